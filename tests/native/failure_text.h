// Shared by the native tests: the text of the Failure that a call throws.
#pragma once

#include <string>

#include "common/failure.h"

template <typename F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const quillmere::Failure& e) {
    return e.text();
  }
  return "<no failure>";
}
