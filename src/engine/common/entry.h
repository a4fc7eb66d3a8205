// The shape of the engine's .Call entry points: the body runs guarded, any
// failure becomes a message in the boundary's slot, and the raise happens
// in a frame that owns no C++ object (as for the six routines).
#pragma once

#include <exception>
#include <new>

#include <Rinternals.h>

#include "boundary/errors.h"
#include "boundary/r_access.h"
#include "common/failure.h"

namespace quillmere::engine {

template <typename F>
r::Outcome run_guarded(F& body, SEXP* out) noexcept {
  try {
    r::ProtectScope scope;
    *out = body(scope);
    return r::Outcome::value;
  } catch (const Failure& e) {
    r::set_message(e.text());
    return r::Outcome::error;
  } catch (const Interrupted&) {
    return r::Outcome::interrupt;
  } catch (const r::Unwind&) {
    return r::Outcome::unwind;
  } catch (const std::bad_alloc&) {
    r::set_message("cannot allocate memory: the request is too large for the memory available");
    return r::Outcome::error;
  } catch (const std::exception& e) {
    r::set_message(e.what());
    return r::Outcome::error;
  } catch (...) {
    r::set_message("the test engine failed");
    return r::Outcome::error;
  }
}

// `body` is a lambda over SEXPs only (nothing with a destructor is left in
// this frame when finish() raises).  The result must be held by the scope
// the body is given; it is returned unprotected, as .Call expects.
template <typename F>
SEXP guarded(F body) {
  SEXP result = R_NilValue;
  r::Outcome outcome = run_guarded(body, &result);
  return r::finish(outcome, result);
}

}  // namespace quillmere::engine
