// R's generator behind the UniformSource interface.
#include "boundary/rng.h"

#include <algorithm>
#include <mutex>

#include <R_ext/Random.h>

#include "boundary/r_access.h"

// Last: Rmath.h maps many short names (beta, choose, ...) to R's own.
#include <Rmath.h>

namespace quillmere::r {

namespace {

SEXP seed_symbol() { return Rf_install(".Random.seed"); }

// .Random.seed as GetRNGstate reads it.
SEXP current_seed() {
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, seed_symbol());
  if (TYPEOF(seed) == PROMSXP) seed = Rf_eval(seed_symbol(), R_GlobalEnv);
  return seed;
}

// A seed that GetRNGstate takes as it stands, rather than seeding afresh from
// the clock (absent, only the kind, or not integers).
bool complete(SEXP seed) { return TYPEOF(seed) == INTSXP && XLENGTH(seed) > 1; }

}  // namespace

void RUniformSource::load() {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  SEXP seed = unwind_protect([] {
    SEXP s = current_seed();
    if (complete(s)) {
      GetRNGstate();
    } else {
      // GetRNGstate would seed afresh, which cannot be repeated: save that
      // fresh state at once, so that a replay starts from it.
      GetRNGstate();
      PutRNGstate();
      s = current_seed();
    }
    return s;
  });
  // No R call since: seed is still the value bound to .Random.seed.
  if (TYPEOF(seed) == INTSXP) {
    const int* values = INTEGER(seed);
    start_.assign(values, values + XLENGTH(seed));
  } else {
    start_.clear();
  }
}

namespace {
// What runif(0, 1) does, down to the last bit: R's own generators stay
// strictly inside (0, 1), and a user-supplied one is asked again until it
// does; a NaN leaves the loop and comes back as it is.
inline double runif01() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}
}  // namespace

void RUniformSource::draw(std::span<double> into) {
  for (double& u : into) u = runif01();
}

void RUniformSource::save() {
  // PutRNGstate allocates the new .Random.seed vector.
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  unwind_protect([] {
    PutRNGstate();
    return R_NilValue;
  });
}

void RUniformSource::replay(std::uint64_t draws) {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  const std::vector<int>& start = start_;
  unwind_protect([&start, draws] {
    SEXP seed = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(start.size())));
    std::copy(start.begin(), start.end(), INTEGER(seed));
    Rf_defineVar(seed_symbol(), seed, R_GlobalEnv);
    UNPROTECT(1);
    GetRNGstate();
    for (std::uint64_t i = 0; i < draws; ++i) runif01();
    PutRNGstate();
    return R_NilValue;
  });
}

}  // namespace quillmere::r
