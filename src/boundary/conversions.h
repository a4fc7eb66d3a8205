// Argument and result conversions between R objects and the native values
// that the routines' bodies take and return.  A failed argument conversion
// throws ConversionError carrying the exact message that R users see.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Rinternals.h>

#include "boundary/r_access.h"

namespace quillmere::r {

class ConversionError {
 public:
  explicit ConversionError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The word that names an R object's type in conversion messages.
std::string_view type_word(SEXP x);

// Rendering of values inside messages.
std::string render_double(double x);
std::string render_class_suffix(SEXP x);

// Argument conversions, one per parameter type label.
std::uint32_t to_u32(SEXP x);
std::vector<double> to_doubles(SEXP x);
bool to_bool(SEXP x);
std::string to_text(SEXP x);

// A double result whose values a body writes straight into the R vector,
// once the boundary has allocated it: no native staging copy.
struct DoubleFill {
  std::uint64_t length = 0;
  std::function<void(std::span<double>)> fill;
};

// Result conversions: each makes a fresh R vector without attributes, held
// by scope until the wrapper returns it.  Numeric results (values or counts)
// are written by their body straight into the R double vector.
SEXP from_result(ProtectScope& scope, const DoubleFill& result);
SEXP from_result(ProtectScope& scope, const std::string& text);

// The longest double vector R can hold.
inline constexpr std::uint64_t max_vector_length = static_cast<std::uint64_t>(R_XLEN_T_MAX);

// Throws a Failure when length values cannot be one R vector.
void check_vector_length(std::uint64_t length);

}  // namespace quillmere::r
