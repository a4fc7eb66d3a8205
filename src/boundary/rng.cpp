// R's generator behind the UniformSource interface.
#include "boundary/rng.h"

#include <mutex>

#include <R_ext/Random.h>

#include "boundary/r_access.h"

// Last: Rmath.h maps many short names (beta, choose, ...) to R's own.
#include <Rmath.h>

namespace quillmere::r {

void RUniformSource::load() {
  // GetRNGstate reads .Random.seed, and seeds it afresh when it is absent.
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  unwind_protect([] {
    GetRNGstate();
    return R_NilValue;
  });
}

double RUniformSource::draw() { return Rf_runif(0.0, 1.0); }

void RUniformSource::save() {
  // PutRNGstate allocates the new .Random.seed vector.
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  unwind_protect([] {
    PutRNGstate();
    return R_NilValue;
  });
}

}  // namespace quillmere::r
