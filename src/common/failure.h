// The one exception type that the library's kernels throw, and the signal
// used to abandon a computation when the user interrupts it.  Plain C++: the
// boundary turns these into R errors once every C++ frame has closed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace quillmere {

// Where a failure arose.  The compiler builtins (GCC and Clang alike) stand
// in for std::source_location, which not every standard library in use with
// R's toolchains provides yet.
struct SourcePlace {
  const char* file;
  unsigned line;

  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) noexcept {
    return {file, line};
  }
  const char* file_name() const noexcept { return file; }
  unsigned line_number() const noexcept { return line; }
};

// A failure inside a routine's body.  The text becomes the R error message;
// the source place goes into the report written to R's error stream.
class Failure : public std::exception {
 public:
  explicit Failure(std::string text, SourcePlace where = SourcePlace::current())
      : text_(std::move(text)), where_(where) {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const SourcePlace& where() const noexcept { return where_; }

 private:
  std::string text_;
  SourcePlace where_;
};

// The bounds-violation failure, worded the way R users of this package see it.
inline Failure index_out_of_bounds(std::uint64_t len, std::uint64_t index,
                                   SourcePlace where = SourcePlace::current()) {
  return Failure("index out of bounds: the len is " + std::to_string(len) +
                     " but the index is " + std::to_string(index),
                 where);
}

// Thrown by check_interrupt(); the boundary answers it with an R interrupt
// after the kernel's frames are gone.
struct Interrupted {};

// Answered by the boundary (a check that cannot longjmp); native test
// programs link a stub that returns false.
bool interrupt_requested() noexcept;

// Long-running kernels call this every few milliseconds of work.
inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

}  // namespace quillmere
