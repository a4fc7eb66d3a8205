// .Call entry points of the Hardy-Weinberg engine (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_hw_region(type, k, genotypes, memory): the observed statistic
// and the region by allele counts, list(statistic = c(t, threshold),
// alleles = k counts per row, log_beta = one per row, info = c(outcomes,
// rel_err)).
SEXP quillmere_hw_region(SEXP type, SEXP k, SEXP genotypes, SEXP memory);
}
