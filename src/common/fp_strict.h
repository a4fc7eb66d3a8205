// Included first by every file whose floating-point results are part of a
// contract: a fused multiply-add would change the last bit of a result, so
// contraction is switched off here rather than with compiler flags (which
// are not portable in a package's Makevars).
#pragma once

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
