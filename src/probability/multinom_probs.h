// Sums of multinomial probabilities over a block of sample-space rows, for
// many candidate parameter vectors given on the log scale.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "probability/exp_kernel.h"

namespace quillmere {

// Entry t is the sum over rows i < n of
//   exp((sar[i*d] * logt[t*d] + ... + sar[i*d+d-1] * logt[t*d+d-1]) + logc[i]),
// products rounded one by one and added from k = 0 on, terms added from
// i = 0 on, with exp_reproducible as the exponential.  nt = 0 gives an empty
// result and n = 0 gives nt zeros; neither reads any input.  A read past the
// end of sar, logt or logc throws index_out_of_bounds naming the vector that
// the order above (sar then logt at each k, then logc; all rows for candidate
// 0 before candidate 1) would read out of range first.
std::vector<double> calc_multinom_probs(std::span<const double> sar, std::span<const double> logt,
                                        std::span<const double> logc, std::uint32_t d,
                                        std::uint32_t n, std::uint32_t nt);

// Throws the failure that calc_multinom_probs would meet reading sar, logt
// or logc (lengths given), if any; nothing when n or nt is 0.  Lets a caller
// refuse a call before allocating its result.
void check_multinom_probs_reads(std::uint64_t len_sar, std::uint64_t len_logt,
                                std::uint64_t len_logc, std::uint32_t d, std::uint32_t n,
                                std::uint32_t nt);

// The same sums written into out, which holds exactly nt values.
void calc_multinom_probs_into(std::span<const double> sar, std::span<const double> logt,
                              std::span<const double> logc, std::uint32_t d, std::uint32_t n,
                              std::span<double> out);

// The same on a chosen path (scalar when that path is not available); every
// path returns the same bits.
std::vector<double> calc_multinom_probs_on(ExpPath path, std::span<const double> sar,
                                           std::span<const double> logt,
                                           std::span<const double> logc, std::uint32_t d,
                                           std::uint32_t n, std::uint32_t nt);

}  // namespace quillmere
