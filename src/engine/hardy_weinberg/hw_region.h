// The rejection region of a test of Hardy-Weinberg proportions, reduced to
// what the supremum needs.  The allele counts a are sufficient for the
// allele frequencies q, and given a the genotype counts follow a
// distribution free of q; so the region's probability under q is
// sum over a of beta_a Mult(a; 2n, q), beta_a the region's conditional
// probability given a: a polynomial in Bernstein form over the simplex of
// q.  Plain C++.
#pragma once

#include <span>
#include <vector>

#include "engine/common/budget.h"

namespace quillmere::engine {

// The statistics, each against the genotype frequencies at the allele
// frequencies' estimate q_i = a_i / (2n): G-squared, X-squared, and -log of
// the outcome's probability there.
enum class HwStatistic { lr = 0, pearson = 1, prob = 2 };

// Genotypes are ordered A1A1, A1A2, ..., A1Ak, A2A2, ..., AkAk (the upper
// triangle by rows), k (k + 1) / 2 of them.
unsigned hw_genotypes(unsigned k);

// The statistic of one vector of genotype counts, rounded exactly as the
// region's enumeration rounds it, so the observed outcome always belongs
// to its own region.
double hw_statistic(HwStatistic type, unsigned k, std::span<const double> genotypes);

struct HwRegion {
  std::vector<double> alleles;   // allele counts with some outcome in the region, k per row
  std::vector<double> log_beta;  // log of the region's conditional probability given them
  double outcomes = 0;           // genotype vectors in the region
  double rel_err = 0;            // bound on the relative rounding of every beta
};

// Every genotype vector of n individuals whose statistic is at least
// `threshold`, grouped by allele counts.  The work is the size of the
// sample space; the caller has checked it.
HwRegion hw_region(HwStatistic type, unsigned k, unsigned n, double threshold,
                   MemoryBudget& budget);

}  // namespace quillmere::engine
