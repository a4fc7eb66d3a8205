// Entry point of the Hardy-Weinberg region: the genotype counts in, the
// observed statistic and the region's conditional probabilities by allele
// counts out.  The supremum over the allele frequencies is the simplex
// engine's (quillmere_simplex_supremum), called by the package's R code.
#include "common/fp_strict.h"

#include "engine/hardy_weinberg/hw_entries.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/common/args.h"
#include "engine/common/budget.h"
#include "engine/common/entry.h"
#include "engine/common/results.h"
#include "engine/hardy_weinberg/hw_region.h"

using namespace quillmere::engine;
using quillmere::Failure;

extern "C" SEXP quillmere_hw_region(SEXP type, SEXP k, SEXP genotypes, SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) -> SEXP {
    const unsigned kind = arg::count(type, "type", 2);
    const unsigned kk = arg::count(k, "k", 1000);
    if (kk < 2) throw Failure("quillmere_hw_region: `k` must be at least 2");
    const auto x = arg::doubles(genotypes, "genotypes");
    if (x.size() != hw_genotypes(kk)) {
      throw Failure("quillmere_hw_region: `genotypes` must hold k (k + 1) / 2 counts");
    }
    double total = 0;
    for (double v : x) {
      if (!(v >= 0) || v != std::floor(v)) {
        throw Failure("quillmere_hw_region: `genotypes` must be whole numbers");
      }
      total += v;
    }
    if (!(total >= 1 && total <= 1e8)) {
      throw Failure("quillmere_hw_region: the number of individuals must be from 1 to 1e8");
    }
    const auto stat_type = static_cast<HwStatistic>(kind);
    const double t = hw_statistic(stat_type, kk, x);
    // Ties with the observed value up to rounding are in the region, as
    // for every built-in statistic.
    const double threshold = std::isfinite(t) ? t - 1e-9 * std::max(1.0, std::fabs(t)) : t;
    MemoryBudget budget(arg::number(memory, "memory"));
    HwRegion region = hw_region(stat_type, kk, static_cast<unsigned>(total), threshold, budget);
    // The results' R copies.
    budget.take(static_cast<double>(region.alleles.size() + region.log_beta.size()) * sizeof(double),
                "the Hardy-Weinberg region's result");
    const std::vector<double> stat{t, threshold};
    const std::vector<double> info{region.outcomes, region.rel_err};
    return named_list(scope, {{"statistic", &stat},
                              {"alleles", &region.alleles},
                              {"log_beta", &region.log_beta},
                              {"info", &info}});
  });
}
