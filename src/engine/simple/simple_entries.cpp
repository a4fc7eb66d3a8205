// The simple-null engine's entry points: the walk itself, its arguments
// checked by the package's R code, and the common call of the test whole
// (counts and probabilities as the user gave them).  Arguments are read in
// place, the engine runs guarded.
#include "common/fp_strict.h"

#include "engine/simple/simple_entries.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "boundary/r_access.h"
#include "engine/common/args.h"
#include "engine/common/budget.h"
#include "engine/common/entry.h"
#include "engine/simple/simple_region.h"
#include "engine/simple/split_halves.h"

// Last: Rmath.h maps short names (choose, ...) to R's own.
#include <Rmath.h>

namespace quillmere::engine {

namespace {

// The problem of a walk or split call, its arguments checked.
SimpleProblem simple_problem(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP lambda,
                             const char* who) {
  double kind = arg::number(type, "type");
  const double size = arg::number(n, "n");
  const double lam = arg::number(lambda, "lambda");
  const std::string name(who);
  if (kind != 0 && kind != 1 && kind != 2 && kind != 3) {
    throw Failure(name + ": unknown `type`");
  }
  if (kind == 3 && !(lam > -1 && std::isfinite(lam))) {
    throw Failure(name + ": `lambda` must be a finite number above -1");
  }
  // Cressie-Read at lambda = 0 is G-squared itself.
  if (kind == 3 && lam == 0) kind = 0;
  if (!(size >= 1 && size <= 2147483000.0) || size != std::floor(size)) {
    throw Failure(name + ": `n` must be a whole number from 1 to 2^31 - 1");
  }
  if (TYPEOF(p) != REALSXP || XLENGTH(p) < 2) {
    throw Failure(name + ": `p` must hold at least two doubles");
  }
  std::span<const double> probs(REAL(p), static_cast<std::size_t>(XLENGTH(p)));
  for (double v : probs) {
    if (!(v > 0) || !std::isfinite(v)) {
      throw Failure(name + ": every entry of `p` must be positive");
    }
  }
  return SimpleProblem{static_cast<SimpleStatistic>(static_cast<int>(kind)),
                       static_cast<int>(size), probs, arg::number(threshold, "threshold"),
                       kind == 3 ? lam : 1};
}

}  // namespace

SEXP quillmere_simple_region(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP probes,
                          SEXP max_work, SEXP other_work, SEXP lambda) {
  return guarded([=](r::ProtectScope& scope) -> SEXP {
    const SimpleProblem problem =
        simple_problem(type, n, p, threshold, lambda, "quillmere_simple_region");
    MemoryBudget budget(arg::number(memory, "memory"));
    const double nprobes = arg::number(probes, "probes");
    SimpleRegionResult res = simple_region(problem, budget, static_cast<int>(nprobes),
                                           arg::number(max_work, "max_work"),
                                           arg::number(other_work, "other_work"));
    SEXP out = r::alloc_vector(scope, REALSXP, 5);
    double* o = REAL(out);
    o[0] = res.log_p;
    o[1] = res.size;
    o[2] = res.estimate;
    o[3] = res.work;
    o[4] = res.ran ? 1 : 0;
    return out;
  });
}

SEXP quillmere_simple_split(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP lambda) {
  return guarded([=](r::ProtectScope& scope) -> SEXP {
    const SimpleProblem problem =
        simple_problem(type, n, p, threshold, lambda, "quillmere_simple_split");
    MemoryBudget budget(arg::number(memory, "memory"));
    const SplitResult res = split_region(problem, budget);
    SEXP out = r::alloc_vector(scope, REALSXP, 3);
    double* o = REAL(out);
    o[0] = res.log_p;
    o[1] = res.log_upper;
    o[2] = res.size;
    return out;
  });
}

namespace {

// The walk's probes before it starts: one descent is enough for three
// categories or fewer, none for a small sample space (R's walk_probes()).
int walk_probes(int d, double space) {
  if (d <= 3) return 1;
  return space <= 1e5 ? 0 : 256;
}

// A double from a plain (classless) double or integer vector of length one;
// NaN for anything else.
double plain_number(SEXP x) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x) || XLENGTH(x) != 1) return NAN;
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  return INTEGER(x)[0] == NA_INTEGER ? NAN : INTEGER(x)[0];
}

// The most categories the common call copies here; more go the general way,
// whose work dwarfs the R code's anyway.
constexpr R_xlen_t most_categories = 10000;

// A plain numeric vector without dimensions, as doubles; false otherwise,
// when an entry is NA, or when it is longer than most_categories.
bool plain_doubles(SEXP x, std::vector<double>& out) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x) ||
      XLENGTH(x) > most_categories || Rf_getAttrib(x, R_DimSymbol) != R_NilValue) {
    return false;
  }
  const R_xlen_t len = XLENGTH(x);
  out.resize(static_cast<std::size_t>(len));
  for (R_xlen_t i = 0; i < len; ++i) {
    if (TYPEOF(x) == REALSXP) {
      out[i] = REAL(x)[i];
    } else {
      if (INTEGER(x)[i] == NA_INTEGER) return false;
      out[i] = INTEGER(x)[i];
    }
  }
  return true;
}

// sum() of a double vector as R adds it: in long double, in order.
double r_sum(const std::vector<double>& v) {
  long double s = 0;
  for (double e : v) s += e;
  return static_cast<double>(s);
}

// The position of a result's field; a template without it is a fault of
// the package's R code.
R_xlen_t field_index(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(names); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
    }
  }
  throw Failure(std::string("quillmere_simple_test: the result template has no `") + name + "`");
}

// Where the numbers go in a result, and what they are.
struct ResultFields {
  R_xlen_t statistic, p_value, p_lower, p_upper, estimate, theta, region, space, dname, tol, gamma;
};

struct ResultValues {
  double statistic, p_value, region, space;
  const double* estimate;
  const double* theta;
  R_xlen_t d;
  SEXP dname, labels, tol, gamma;
};

// The template with the values in: R calls only (it runs under unwind
// protection, and nothing here has a destructor).
SEXP fill_result(SEXP tmpl, const ResultFields& at, const ResultValues& v) {
  SEXP out = PROTECT(Rf_shallow_duplicate(tmpl));
  SEXP stat = Rf_shallow_duplicate(VECTOR_ELT(out, at.statistic));
  SET_VECTOR_ELT(out, at.statistic, stat);
  REAL(stat)[0] = v.statistic;
  SEXP pv = Rf_ScalarReal(v.p_value);
  SET_VECTOR_ELT(out, at.p_value, pv);
  SET_VECTOR_ELT(out, at.p_lower, pv);
  SET_VECTOR_ELT(out, at.p_upper, pv);
  SEXP estimate = Rf_allocVector(REALSXP, v.d);
  SET_VECTOR_ELT(out, at.estimate, estimate);
  std::copy(v.estimate, v.estimate + v.d, REAL(estimate));
  Rf_setAttrib(estimate, R_NamesSymbol, v.labels);
  SEXP theta = Rf_allocVector(REALSXP, v.d);
  SET_VECTOR_ELT(out, at.theta, theta);
  std::copy(v.theta, v.theta + v.d, REAL(theta));
  Rf_setAttrib(theta, R_NamesSymbol, v.labels);
  SET_VECTOR_ELT(out, at.region, Rf_ScalarReal(v.region));
  SET_VECTOR_ELT(out, at.space, Rf_ScalarReal(v.space));
  SET_VECTOR_ELT(out, at.dname, v.dname);
  SET_VECTOR_ELT(out, at.tol, v.tol);
  SET_VECTOR_ELT(out, at.gamma, v.gamma);
  UNPROTECT(1);
  return out;
}

}  // namespace

SEXP quillmere_simple_test(SEXP x, SEXP null, SEXP statistic, SEXP tol, SEXP gamma, SEXP dname,
                           SEXP labels, SEXP fixed) {
  return guarded([=](r::ProtectScope& scope) -> SEXP {
    if (TYPEOF(fixed) != VECSXP || XLENGTH(fixed) != 2) {
      throw Failure("quillmere_simple_test: `fixed` must be a list of templates and settings");
    }
    SEXP templates = VECTOR_ELT(fixed, 0);
    const std::span<const double> set = arg::doubles(VECTOR_ELT(fixed, 1), "settings");
    if (set.size() != 6) throw Failure("quillmere_simple_test: `settings` must hold 6 numbers");
    if (TYPEOF(templates) != VECSXP || XLENGTH(templates) != 3) {
      throw Failure("quillmere_simple_test: `templates` must be a list of 3 results");
    }
    // The options of the memory budget and the work limit: unset, their
    // defaults; set to anything but a positive number, the general path
    // says what is wrong.
    SEXP memory_option = R_NilValue;
    SEXP work_option = R_NilValue;
    {
      std::lock_guard<std::recursive_mutex> guard(r::access_lock());
      r::unwind_protect([&] {
        memory_option = Rf_GetOption1(Rf_install("quillmere.memory"));
        work_option = Rf_GetOption1(Rf_install("quillmere.max_work"));
        return R_NilValue;
      });
    }
    const double memory = memory_option == R_NilValue ? set[0] : plain_number(memory_option);
    const double max_work = work_option == R_NilValue ? set[1] : plain_number(work_option);
    if (!(memory > 0) || !(max_work > 0)) return R_NilValue;
    const double tie_tolerance = set[2], split_row_work = set[3], max_split_rows = set[4];
    if (TYPEOF(statistic) != STRSXP || XLENGTH(statistic) != 1 ||
        STRING_ELT(statistic, 0) == NA_STRING) {
      return R_NilValue;
    }
    const char* name = CHAR(STRING_ELT(statistic, 0));
    int type = -1;
    if (std::strcmp(name, "lr") == 0) type = 0;
    if (std::strcmp(name, "pearson") == 0) type = 1;
    if (std::strcmp(name, "prob") == 0) type = 2;
    const double g = plain_number(gamma), t = plain_number(tol);
    std::vector<double> counts, p;
    if (type < 0 || !(g == 0) || !(t > 0 && t < 1) || !plain_doubles(x, counts) ||
        !plain_doubles(null, p) || counts.size() < 2 || p.size() != counts.size() ||
        TYPEOF(labels) != STRSXP || XLENGTH(labels) != XLENGTH(x)) {
      return R_NilValue;
    }
    const double n = r_sum(counts), total = r_sum(p);
    if (!std::isfinite(n) || n <= 0 || n > 2147483000.0 || !std::isfinite(total) ||
        std::fabs(total - 1) > 1e-8) {
      return R_NilValue;
    }
    for (std::size_t j = 0; j < counts.size(); ++j) {
      if (counts[j] < 0 || counts[j] != std::floor(counts[j]) || !(p[j] > 0)) return R_NilValue;
    }
    for (double& v : p) v = v / total;
    // The observed statistic, term by term as the R code computes it.
    long double acc = 0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
      const double c = counts[j], e = n * p[j];
      switch (type) {
        case 0: acc += 2 * (c == 0 ? 0.0 : c * std::log(c / e)); break;
        case 1: acc += ((c - e) * (c - e)) / e; break;
        default: acc += lgammafn(c + 1) - (c == 0 ? 0.0 : c * std::log(p[j])); break;
      }
    }
    double t_obs = static_cast<double>(acc);
    if (type == 2) t_obs = t_obs - lgammafn(n + 1);
    if (!std::isfinite(t_obs)) return R_NilValue;
    double threshold = t_obs - tie_tolerance * std::max(std::fabs(t_obs), 1.0);
    if (type == 2) threshold = threshold + lgammafn(n + 1);
    const int d = static_cast<int>(counts.size());
    const double space = choose(n + d - 1, d - 1);
    const double cost = split_items(static_cast<int>(n), std::span<const double>(p));
    // Beyond the walk cap the bracket answers (on the general path).
    const double other = std::min(cost <= max_split_rows ? cost * split_row_work : INFINITY, set[5]);

    SimpleProblem problem{static_cast<SimpleStatistic>(type), static_cast<int>(n),
                          std::span<const double>(p), threshold};
    MemoryBudget budget(memory);
    SimpleRegionResult res = simple_region(problem, budget, walk_probes(d, space), max_work, other);
    if (!res.ran) return R_NilValue;
    // Below the smallest double the general path keeps the p-value's power
    // of ten.
    if (std::exp(res.log_p) == 0 && std::isfinite(res.log_p)) return R_NilValue;

    // The result: the template's constant fields, the numbers filled in,
    // all of it in one protected stretch of R calls.
    SEXP tmpl = VECTOR_ELT(templates, type);
    if (TYPEOF(tmpl) != VECSXP) throw Failure("quillmere_simple_test: malformed result template");
    ResultFields at;
    at.statistic = field_index(tmpl, "statistic");
    SEXP stat = VECTOR_ELT(tmpl, at.statistic);
    if (TYPEOF(stat) != REALSXP || XLENGTH(stat) != 1) {
      throw Failure("quillmere_simple_test: malformed result template");
    }
    at.p_value = field_index(tmpl, "p.value");
    at.p_lower = field_index(tmpl, "p.lower");
    at.p_upper = field_index(tmpl, "p.upper");
    at.estimate = field_index(tmpl, "estimate");
    at.theta = field_index(tmpl, "theta_sup");
    at.region = field_index(tmpl, "region_size");
    at.space = field_index(tmpl, "sample_space_size");
    at.dname = field_index(tmpl, "data.name");
    at.tol = field_index(tmpl, "tol");
    at.gamma = field_index(tmpl, "gamma");
    for (double& c : counts) c = c / n;
    const ResultValues values{t_obs, std::min(1.0, std::exp(res.log_p)), res.size, space,
                              counts.data(), p.data(), static_cast<R_xlen_t>(counts.size()),
                              dname, labels, tol, gamma};
    SEXP out;
    {
      std::lock_guard<std::recursive_mutex> guard(r::access_lock());
      out = scope.hold(r::unwind_protect([&] { return fill_result(tmpl, at, values); }));
    }
    return out;
  });
}

}  // namespace quillmere::engine
