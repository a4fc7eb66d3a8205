// The R-access lock, the unwind token and protected allocation.
#include "boundary/r_access.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace quillmere::r {

std::recursive_mutex& access_lock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
void make_token(void* out) {
  SEXP t = R_MakeUnwindCont();
  R_PreserveObject(t);
  *static_cast<SEXP*>(out) = t;
}
}  // namespace

SEXP unwind_token() {
  // Made on first use (never at load) and kept for the life of the process:
  // R_UnwindProtect rewrites it on every use.  Making it may itself fail for
  // want of memory, so it runs in a top-level context that cannot jump.
  static SEXP token = [] {
    SEXP t = nullptr;
    if (!R_ToplevelExec(&make_token, &t) || t == nullptr) throw std::bad_alloc();
    return t;
  }();
  return token;
}

void detail::jump_back(void* jmpbuf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
}

SEXP alloc_vector(ProtectScope& scope, SEXPTYPE type, R_xlen_t length) {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  SEXP x = unwind_protect([&] { return Rf_allocVector(type, length); });
  return scope.hold(x);
}

SEXP make_utf8(ProtectScope& scope, const char* data, std::size_t size) {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("text too long for an R string");
  }
  const int len = static_cast<int>(size);
  SEXP x = unwind_protect([&] { return Rf_mkCharLenCE(data, len, CE_UTF8); });
  return scope.hold(x);
}

void set_attrib(SEXP x, SEXP name, SEXP value) {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  unwind_protect([&] {
    Rf_setAttrib(x, name, value);
    return R_NilValue;
  });
}

}  // namespace quillmere::r
