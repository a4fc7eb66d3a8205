// Recording a body's failure: the R error message and the report for R's
// error stream.
#include "boundary/call.h"

namespace quillmere::r::detail {

namespace {

// Reached from the catch clauses of detail::run, so it must not throw.
void record(const RoutineRow& routine, const char* text, const char* file, unsigned line) noexcept {
  try {
    std::string message = text;
    // An empty text, as passed for an exception of unknown type, gives "User function panicked: "
    // plus the routine name.
    if (message.empty()) message = "User function panicked: " + std::string(routine.name);
    std::string report = "quillmere: `" + std::string(routine.name) + "` failed";
    if (file != nullptr) report += " at " + std::string(file) + ":" + std::to_string(line);
    report += ": " + message + "\n";
    // Both strings are complete before either slot is touched, so an exception while building them
    // leaves no half-written pair.
    set_report(report);
    set_message(message);
  } catch (...) {
    // Replaces any earlier report, so finish() prints no stale text.
    set_report({});
    set_message("cannot allocate memory for the failure message");
  }
}

}  // namespace

void record_failure(const RoutineRow& routine, const Failure& failure) noexcept {
  record(routine, failure.what(), failure.where().file_name(), failure.where().line_number());
}

void record_failure(const RoutineRow& routine, const char* text) noexcept {
  record(routine, text, nullptr, 0);
}

}  // namespace quillmere::r::detail
