// Argument and result conversions with their messages.
#include "boundary/conversions.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <R_ext/Altrep.h>

#include "common/failure.h"

namespace quillmere::r {

namespace {

constexpr std::string_view expected_non_zero = "Expected non zero length";
constexpr std::string_view expected_scalar = "Expected Scalar, got ";
constexpr std::string_view must_not_be_na = "Must not be NA.";
constexpr std::string_view expected_numeric = "Expected Numeric, got ";
constexpr std::string_view value_too_big = "The value is too big: ";
constexpr std::string_view float_to_whole = "Failed to convert a float to a whole number: ";
constexpr std::string_view actual_value = ". Actual value received: ";
constexpr std::string_view expected_doubles = "Expected Doubles got ";
constexpr std::string_view expected_logicals = "Expected Logicals got ";
constexpr std::string_view expected_strings = "Expected Strings got ";

// Since this never returns, the switches in to_u32 and to_text can end on a call to it without a
// return value or an unset variable.
[[noreturn]] void fail(std::string_view text, std::string_view tail) {
  std::string message(text);
  message.append(tail);
  throw ConversionError(std::move(message));
}

// STRING_ELT of an ALTREP vector may allocate (deferred strings), so it
// runs under unwind protection; plain vectors are read directly.
SEXP string_elt(SEXP x, R_xlen_t i) {
  if (!ALTREP(x)) return STRING_ELT(x, i);
  return unwind_protect([&] { return STRING_ELT(x, i); });
}

// The NA test shared by the scalar conversions (length 1 already known).
bool is_na_scalar(SEXP x) {
  // Reads element 0, so callers must check the length first. Types outside this list count as not
  // NA and are left to the caller's own type check.
  switch (TYPEOF(x)) {
    case LGLSXP:
      return LOGICAL_ELT(x, 0) == NA_LOGICAL;
    case INTSXP:
      return INTEGER_ELT(x, 0) == NA_INTEGER;
    case REALSXP:
      // R_IsNA is true for R's NA but false for an ordinary NaN, so to_u32 reports NaN as "not a
      // whole number" instead.
      return R_IsNA(REAL_ELT(x, 0)) != 0;
    case CPLXSXP:
      return R_IsNA(COMPLEX_ELT(x, 0).r) != 0;
    case STRSXP:
      return string_elt(x, 0) == NA_STRING;
    case CHARSXP:
      return x == NA_STRING;
    default:
      return false;
  }
}

std::string render_value(std::string digits, SEXP x) {
  // A classed value shows its class after the digits: -1 with class "foo" becomes
  // -1.set_class(["foo"]).
  digits += render_class_suffix(x);
  return digits;
}

[[noreturn]] void fail_float(std::string_view kind, double value, SEXP x) {
  std::string message(float_to_whole);
  message.append(kind);
  message.append(actual_value);
  message += render_value(render_double(value), x);
  throw ConversionError(std::move(message));
}

// Bytes from 0x80 up are copied unchanged, so multibyte characters stay whole.
void append_escaped(std::string& out, const char* s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char* p = s; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string_view type_word(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: return "Null";
    case SYMSXP: return "Symbol";
    case LISTSXP: return "Pairlist";
    case CLOSXP: return "Function";
    case ENVSXP: return "Environment";
    case PROMSXP: return "Promise";
    case LANGSXP: return "Language";
    case SPECIALSXP: return "Special";
    case BUILTINSXP: return "Builtin";
    case CHARSXP: return "Rstr";
    case LGLSXP: return "Logicals";
    case INTSXP: return "Integers";
    case REALSXP: return "Doubles";
    case CPLXSXP: return "Complexes";
    case STRSXP: return "Strings";
    case DOTSXP: return "Dot";
    case ANYSXP: return "Any";
    case VECSXP: return "List";
    case EXPRSXP: return "Expressions";
    case BCODESXP: return "Bytecode";
    case EXTPTRSXP: return "ExternalPtr";
    case WEAKREFSXP: return "WeakRef";
    case RAWSXP: return "Raw";
    case S4SXP: return "S4";
    default: return "Unknown";
  }
}

std::string render_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const double magnitude = std::fabs(x);
  // Zero needs its own test because it lies below 1e-4 yet is written positionally, as "0.0".
  // Within these bounds the digits fit easily in buf.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // Shortest round-trip digits, written positionally, always with a
    // fractional part.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string out(buf, end);
    // to_chars writes 3.0 as "3", which becomes "3.0" here.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // Scientific: "1e16", "2.5e20", "1e-5" -- no "+" and no leading zeros in
  // the exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = s.find('e');
  // to_chars gives at least two exponent digits. For "1e-05" this keeps "1e", the sign branch adds
  // "-", the loop skips the "0" and the rest adds "5", giving "1e-5". For "1e+16" the plus is
  // dropped. The loop's bound always leaves one digit.
  std::string out(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
  return out;
}

std::string render_class_suffix(SEXP x) {
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  // Without a class attribute the lookup yields NULL rather than a string vector, so unclassed
  // values get no suffix.
  if (TYPEOF(klass) != STRSXP) return {};
  std::string out = ".set_class([";
  const R_xlen_t n = Rf_xlength(klass);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += '"';
    append_escaped(out, R_CHAR(string_elt(klass, i)));
    out += '"';
  }
  out += "])";
  return out;
}

std::uint32_t to_u32(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  // The length is settled before the NA test and the type test, so NULL is reported as having zero
  // length and a longer vector as not scalar, whatever its type.
  if (len == 0) fail(expected_non_zero, {});
  if (len != 1) fail(expected_scalar, type_word(x));
  if (is_na_scalar(x)) fail(must_not_be_na, {});
  switch (TYPEOF(x)) {
    case INTSXP: {
      const int v = INTEGER_ELT(x, 0);
      // NA_INTEGER is the smallest int and was refused above, so what arrives here is an ordinary
      // negative number. Every other int fits the result type.
      if (v < 0) fail(value_too_big, render_value(std::to_string(v), x));
      return static_cast<std::uint32_t>(v);
    }
    case REALSXP: {
      const double v = REAL_ELT(x, 0);
      if (std::isinf(v)) fail_float(v > 0 ? "overflow" : "underflow", v, x);
      // Negative zero compares equal too and becomes 0.
      if (v == 0.0) return 0;
      if (std::isnan(v) || std::fpclassify(v) == FP_SUBNORMAL) fail_float("not a whole number", v, x);
      // The range is tested on the truncated value, so the fraction decides only near the limits:
      // -0.5 truncates to zero and is "not a whole number", while -1.5 truncates to -1 and is
      // "underflow". Likewise 4294967295.5 is "not a whole number", but 4294967296 is "overflow".
      const double t = std::trunc(v);
      if (t < 0.0) fail_float("underflow", v, x);
      if (t > 4294967295.0) fail_float("overflow", v, x);
      if (v != t) fail_float("not a whole number", v, x);
      // Here t is whole and between 0 and 4294967295, so the cast is exact.
      return static_cast<std::uint32_t>(t);
    }
    default:
      fail(expected_numeric, type_word(x));
  }
}

std::vector<double> to_doubles(SEXP x) {
  // Integer vectors are refused rather than widened. NA and NaN elements pass through untouched,
  // and any length is accepted, including 0.
  if (TYPEOF(x) != REALSXP) fail(expected_doubles, type_word(x));
  const R_xlen_t len = XLENGTH(x);
  std::vector<double> out(static_cast<std::size_t>(len));
  if (len == 0) return out;
  if (ALTREP(x)) {
    // Reading an ALTREP vector may run R code that allocates.
    double* dest = out.data();
    // The destination is allocated beforehand, so the lambda only calls R. If R jumps,
    // unwind_protect throws Unwind from this frame and the vector is freed normally.
    unwind_protect([&] {
      REAL_GET_REGION(x, 0, len, dest);
      return R_NilValue;
    });
  } else {
    std::memcpy(out.data(), REAL(x), static_cast<std::size_t>(len) * sizeof(double));
  }
  return out;
}

bool to_bool(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  // The NA test precedes the type test, so a lone NA_integer_ gives "Must not be NA." while 1L
  // gives "Expected Logicals got Integers". The type is checked before the length, so NULL is
  // reported by type here, unlike in to_u32.
  if (len == 1 && is_na_scalar(x)) fail(must_not_be_na, {});
  if (TYPEOF(x) != LGLSXP) fail(expected_logicals, type_word(x));
  if (len == 0) fail(expected_non_zero, {});
  if (len != 1) fail(expected_scalar, "Logicals");
  return LOGICAL_ELT(x, 0) != 0;
}

std::string to_text(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  if (len == 1 && is_na_scalar(x)) fail(must_not_be_na, {});
  if (len == 0) fail(expected_non_zero, {});
  // Length comes before type: c(1, 2) fails as "Expected Scalar, got Doubles", a single 1 as
  // "Expected Strings got Doubles".
  if (len != 1) fail(expected_scalar, type_word(x));
  SEXP chars;
  switch (TYPEOF(x)) {
    case STRSXP: chars = string_elt(x, 0); break;
    case CHARSXP: chars = x; break;
    // A symbol is accepted as text and yields its name.
    case SYMSXP: chars = PRINTNAME(x); break;
    default: fail(expected_strings, type_word(x));
  }
  // The bytes as R stores them, not re-encoded.
  return std::string(R_CHAR(chars), static_cast<std::size_t>(LENGTH(chars)));
}

void check_vector_length(std::uint64_t length) {
  if (length > max_vector_length) {
    throw Failure("result too large: " + std::to_string(length) +
                  " values exceed the maximum length of an R vector (" +
                  std::to_string(max_vector_length) + ")");
  }
}

SEXP from_result(ProtectScope& scope, const DoubleFill& result) {
  // Must come before the cast below, which turns the unsigned length into R's signed length type.
  check_vector_length(result.length);
  SEXP out = alloc_vector(scope, REALSXP, static_cast<R_xlen_t>(result.length));
  // The body's values are computed here, inside the guarded run, with out already held by scope,
  // so fill may throw and the protection is still released. An empty result never calls fill,
  // which may then be unset.
  if (result.length > 0) result.fill(std::span<double>(REAL(out), result.length));
  return out;
}

SEXP from_result(ProtectScope& scope, const std::string& text) {
  // The vector is held before the string is made, because that second allocation may trigger a
  // garbage collection that would otherwise reclaim it.
  SEXP out = alloc_vector(scope, STRSXP, 1);
  SEXP chars = make_utf8(scope, text.data(), text.size());
  SET_STRING_ELT(out, 0, chars);
  return out;
}

}  // namespace quillmere::r
