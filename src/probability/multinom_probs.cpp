// Sums of multinomial probabilities: the length checks that stand in for the
// reads, and the hand-over to the chosen instruction-set path.
#include "common/fp_strict.h"

#include "probability/multinom_probs.h"

#include <algorithm>
#include <cstddef>

#include "common/failure.h"
#include "probability/exp_lanes.h"

namespace quillmere {

namespace {

// Throws the failure of the first read that the evaluation order would make
// out of range, from the lengths alone (n >= 1 and nt >= 1).  Every vector is
// read without gaps in increasing index order, so a vector of length L fails
// at index L.  During candidate 0 the reads, in order, are at row i, column k:
// sar[i*d + k] then logt[k], and after the row's columns logc[i]; so the three
// possible first failures sit at (row, step) positions
//   sar:  (L / d, 2 (L % d))      logt: (0, 2 L + 1)      logc: (L, 2 d)
// and the earliest one is reported.  When candidate 0 reads nothing out of
// range, only logt can fail later, in candidate L / d.
void check_reads(std::uint64_t len_sar, std::uint64_t len_logt, std::uint64_t len_logc,
                 std::uint64_t d, std::uint64_t n, std::uint64_t nt) {
  if (d == 0) {
    if (len_logc < n) throw index_out_of_bounds(len_logc, len_logc);
    return;
  }
  struct Read {
    std::uint64_t row, step, len;
  };
  bool failing = false;
  Read first{};
  auto consider = [&](Read r) {
    if (!failing || r.row < first.row || (r.row == first.row && r.step < first.step)) first = r;
    failing = true;
  };
  if (len_sar < n * d) consider({len_sar / d, 2 * (len_sar % d), len_sar});
  if (len_logt < d) consider({0, 2 * len_logt + 1, len_logt});
  if (len_logc < n) consider({len_logc, 2 * d, len_logc});
  if (failing) throw index_out_of_bounds(first.len, first.len);
  if (len_logt < nt * d) throw index_out_of_bounds(len_logt, len_logt);
}

using ProbsFn = void (*)(const lanes::ProbsTask&);

struct PathEntry {
  ProbsFn probs;
  std::size_t lanes_per_vector;
  std::size_t lanes_per_batch;
};

PathEntry path_entry(ExpPath path) {
  if (exp_path_available(path)) {
    switch (path) {
#if QUILLMERE_X86_PATHS
      case ExpPath::sse2:
        return {lanes::sse2::probs, lanes::sse2::kLanesPerVector, lanes::sse2::kLanesPerBatch};
      case ExpPath::avx2:
        return {lanes::avx2::probs, lanes::avx2::kLanesPerVector, lanes::avx2::kLanesPerBatch};
      case ExpPath::avx512:
        return {lanes::avx512::probs, lanes::avx512::kLanesPerVector,
                lanes::avx512::kLanesPerBatch};
#endif
      default:
        break;
    }
  }
  return {lanes::scalar::probs, lanes::scalar::kLanesPerVector, lanes::scalar::kLanesPerBatch};
}

}  // namespace

namespace {

// The sums into out; the reads have been checked by the caller.
void probs_into(ExpPath path, std::span<const double> sar, std::span<const double> logt,
                std::span<const double> logc, std::uint32_t d, std::uint32_t n,
                std::span<double> out) {
  const std::uint64_t nt = out.size();
  if (nt == 0) return;
  if (n == 0) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  const PathEntry entry = path_entry(path);
  // Room for one batch of candidates, transposed: besides the result, the
  // only memory the call takes, allocated before the loops.
  const std::size_t lanes = nt >= entry.lanes_per_batch ? entry.lanes_per_batch
                                                          : entry.lanes_per_vector;
  std::vector<double> scratch(lanes * d);
  const lanes::ProbsTask task{sar.data(), logt.data(), logc.data(), d, n,
                              static_cast<std::uint32_t>(nt), out.data(), scratch.data()};
  entry.probs(task);
}

}  // namespace

void check_multinom_probs_reads(std::uint64_t len_sar, std::uint64_t len_logt,
                                std::uint64_t len_logc, std::uint32_t d, std::uint32_t n,
                                std::uint32_t nt) {
  if (n == 0 || nt == 0) return;
  check_reads(len_sar, len_logt, len_logc, d, n, nt);
}

void calc_multinom_probs_into(std::span<const double> sar, std::span<const double> logt,
                              std::span<const double> logc, std::uint32_t d, std::uint32_t n,
                              std::span<double> out) {
  check_multinom_probs_reads(sar.size(), logt.size(), logc.size(), d, n,
                             static_cast<std::uint32_t>(out.size()));
  probs_into(exp_path_chosen(), sar, logt, logc, d, n, out);
}

std::vector<double> calc_multinom_probs_on(ExpPath path, std::span<const double> sar,
                                           std::span<const double> logt,
                                           std::span<const double> logc, std::uint32_t d,
                                           std::uint32_t n, std::uint32_t nt) {
  // A call that must fail should not first ask for memory.
  check_multinom_probs_reads(sar.size(), logt.size(), logc.size(), d, n, nt);
  std::vector<double> out(nt);
  probs_into(path, sar, logt, logc, d, n, out);
  return out;
}

std::vector<double> calc_multinom_probs(std::span<const double> sar, std::span<const double> logt,
                                        std::span<const double> logc, std::uint32_t d,
                                        std::uint32_t n, std::uint32_t nt) {
  return calc_multinom_probs_on(exp_path_chosen(), sar, logt, logc, d, n, nt);
}

}  // namespace quillmere
