// Shared by the native tests: the text of the Failure that a call throws, and
// the flag behind the stand-in interrupt check.
#pragma once

#include <string>

#include "common/failure.h"

namespace native_test {
// What interrupt_requested() answers; false unless a test sets it.
extern bool interrupt_pending;
}  // namespace native_test

template <typename F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const quillmere::Failure& e) {
    return e.text();
  }
  return "<no failure>";
}
