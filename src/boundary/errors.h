// The failure path: the process-wide slot holding the message of the most
// recent R error raised by the library, the report written to R's error
// stream, and the raise itself.
#pragma once

#include <string_view>

#include <Rinternals.h>

namespace quillmere::r {

// How a call wrapper's guarded part ended.
enum class Outcome { value, error, interrupt, unwind };

// Copy the message into the slot (never throws; on exhausted memory a fixed
// text stands in).
void set_message(std::string_view message) noexcept;

// Keep a report for the error stream, written just before the raise.
void set_report(std::string_view report) noexcept;

// Ends the call as the outcome says: returns the result, or raises an R
// error, an R interrupt or the intercepted R jump.  Must be called from a
// frame that owns no C++ object.
SEXP finish(Outcome outcome, SEXP result);

}  // namespace quillmere::r
