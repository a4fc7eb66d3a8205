// The one call protocol shared by every registered routine: hold the R
// arguments, convert them in parameter order, run the body guarded, convert
// its result, and leave through finish() from a frame that owns nothing.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/conversions.h"
#include "boundary/errors.h"
#include "boundary/r_access.h"
#include "common/failure.h"
#include "lib/routine_table.h"

namespace quillmere::r {

// The conversion that each native parameter type selects, and the label that
// the routine table must give that parameter.
template <typename T>
struct Param;
template <>
struct Param<std::uint32_t> {
  static constexpr std::string_view label = label::u32;
  static std::uint32_t convert(SEXP x) { return to_u32(x); }
};
template <>
struct Param<std::vector<double>> {
  static constexpr std::string_view label = label::vec;
  static std::vector<double> convert(SEXP x) { return to_doubles(x); }
};
template <>
struct Param<bool> {
  static constexpr std::string_view label = label::boolean;
  static bool convert(SEXP x) { return to_bool(x); }
};
template <>
struct Param<std::string> {
  static constexpr std::string_view label = label::text;
  static std::string convert(SEXP x) { return to_text(x); }
};

// True when a body's parameter types match the labels of its table row.
template <typename... P, std::size_t N>
constexpr bool labels_match(const std::array<ParamRow, N>& params) {
  if (sizeof...(P) != N) return false;
  const std::string_view labels[] = {Param<std::decay_t<P>>::label..., {}};
  for (std::size_t i = 0; i < N; ++i) {
    if (params[i].arg_type != labels[i]) return false;
  }
  return true;
}

namespace detail {

void record_failure(const RoutineRow& routine, const Failure& failure) noexcept;
void record_failure(const RoutineRow& routine, const char* text) noexcept;

template <typename Result, typename... P, std::size_t... I>
Outcome run(Result (*body)(P...), const RoutineRow& routine, const SEXP* args, SEXP* out,
            std::index_sequence<I...>) noexcept {
  try {
    ProtectScope scope;
    (scope.hold(args[I]), ...);
    // Braced initialisation converts strictly left to right, so the first
    // argument that fails is the one reported.
    std::tuple<std::decay_t<P>...> values{Param<std::decay_t<P>>::convert(args[I])...};
    SEXP result;
    {
      Result native = body(std::move(std::get<I>(values))...);
      result = from_result(scope, native);
    }
    *out = result;
    return Outcome::value;
  } catch (const ConversionError& e) {
    set_message(e.message());
    return Outcome::error;
  } catch (const Failure& e) {
    record_failure(routine, e);
    return Outcome::error;
  } catch (const Interrupted&) {
    return Outcome::interrupt;
  } catch (const Unwind&) {
    return Outcome::unwind;
  } catch (const std::bad_alloc&) {
    record_failure(routine, "cannot allocate memory: the request is too large for the memory available");
    return Outcome::error;
  } catch (const std::exception& e) {
    record_failure(routine, e.what());
    return Outcome::error;
  } catch (...) {
    record_failure(routine, "");
    return Outcome::error;
  }
}

}  // namespace detail

// Runs one routine call.  The guarded part lives in detail::run; this frame
// holds no C++ object, so the raise in finish() skips no destructor.
template <std::size_t Row, typename Result, typename... P, typename... Sexp>
SEXP call(Result (*body)(P...), Sexp... args) {
  static_assert(sizeof...(P) == sizeof...(Sexp));
  SEXP argv[sizeof...(Sexp) + 1] = {args..., R_NilValue};
  SEXP result = R_NilValue;
  Outcome outcome = detail::run(body, routines[Row], argv, &result,
                                std::index_sequence_for<P...>{});
  return finish(outcome, result);
}

}  // namespace quillmere::r
