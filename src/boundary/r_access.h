// Access to R from C++ frames: the process-wide R-access lock, protection of
// the R objects the library holds, and the one helper through which every R
// call that may raise an R error runs while C++ objects are alive.
#pragma once

#include <csetjmp>
#include <mutex>
#include <utility>

#include <Rinternals.h>

namespace quillmere::r {

// An R error (or any other R jump) intercepted at the library's boundary.
// It unwinds the C++ frames normally; the call wrapper then lets R continue
// the jump with R_ContinueUnwind once nothing C++ is left on the stack.
struct Unwind {};

// The continuation token of the most recent intercepted jump.
SEXP unwind_token();

// Held while the boundary makes R objects or protects them.  Re-entrant, so
// nested use on one thread goes on without waiting.
std::recursive_mutex& access_lock();

namespace detail {
template <typename F>
SEXP trampoline(void* data) {
  return (*static_cast<F*>(data))();
}
// Jumps back into the C++ frame that called R_UnwindProtect: only R's own C
// frames lie in between, so no destructor is skipped.
void jump_back(void* jmpbuf, Rboolean jump);
}  // namespace detail

// Runs f, which must only call R (no C++ exception may leave it), and turns
// an R error raised inside it into r::Unwind.
template <typename F>
SEXP unwind_protect(F&& f) {
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw Unwind{};
  using Fn = std::remove_reference_t<F>;
  return R_UnwindProtect(&detail::trampoline<Fn>, static_cast<void*>(&f), &detail::jump_back,
                         static_cast<void*>(&jmpbuf), token);
}

// Counts the objects it protects on R's protection stack and releases them
// when it goes out of scope; an R jump resets the stack past them anyway.
class ProtectScope {
 public:
  ProtectScope() = default;
  ProtectScope(const ProtectScope&) = delete;
  ProtectScope& operator=(const ProtectScope&) = delete;
  ~ProtectScope() {
    if (count_ > 0) Rf_unprotect(count_);
  }
  SEXP hold(SEXP x) {
    std::lock_guard<std::recursive_mutex> guard(access_lock());
    Rf_protect(x);
    ++count_;
    return x;
  }

 private:
  int count_ = 0;
};

// Fresh R vectors, allocated under the access lock and unwind protection,
// and held by scope.
SEXP alloc_vector(ProtectScope& scope, SEXPTYPE type, R_xlen_t length);

// A CHARSXP marked UTF-8 holding the given bytes.
SEXP make_utf8(ProtectScope& scope, const char* data, std::size_t size);

// Sets an attribute of x (for example its names) under the access lock and
// unwind protection: Rf_setAttrib may allocate, and so may raise an R error.
void set_attrib(SEXP x, SEXP name, SEXP value);

}  // namespace quillmere::r
