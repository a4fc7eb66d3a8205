// Counting and enumerating the multinomial sample space.
#include "sample_space/compositions.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/failure.h"

namespace quillmere {

std::uint64_t sspace_count(std::uint32_t d, std::uint32_t n) {
  if (d < 2) return 1;
  // C(m, k) with k = min(n, d - 1): the symmetric form keeps every
  // intermediate at most C(m, k) * m, so 128 bits hold it whenever the
  // answer itself fits in 64.  The partial products C(m - k + i, i) grow
  // with i, so the first one past 2^64 - 1 proves the answer is too.
  const std::uint64_t m = std::uint64_t{n} + d - 1;
  const std::uint64_t k = std::min<std::uint64_t>(n, d - 1);
  constexpr unsigned __int128 limit = std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 c = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    c = c * (m - k + i) / i;
    if (c > limit) {
      throw Failure("sample space too large: choose(n + d - 1, d - 1) exceeds 2^64 - 1 for d = " +
                    std::to_string(d) + " and n = " + std::to_string(n));
    }
  }
  return static_cast<std::uint64_t>(c);
}

void fill_sample_space(std::uint32_t d, std::uint32_t n, std::span<double> out) {
  if (d == 0) throw index_out_of_bounds(0, 0);
  const std::size_t width = d;
  std::vector<std::uint32_t> x(width, 0);
  x[0] = n;
  double* row = out.data();
  double* const end = out.data() + out.size();
  std::fill(row, row + width, 0.0);
  row[0] = n;

  // Most steps only move one unit from x[0] to x[1]; those rows are the
  // previous row with two entries changed, so copy and patch rather than
  // convert all d counts again.
  std::uint64_t since_check = 0;
  while (x[width - 1] != n) {
    double* next = row + width;
    if (next >= end) break;  // defensive: never write past the buffer
    if (x[0] > 0) {
      std::copy(row, row + width, next);
      --x[0];
      ++x[1];
      next[0] = x[0];
      next[1] = x[1];
    } else {
      next_composition(x);
      for (std::size_t j = 0; j < width; ++j) next[j] = x[j];
    }
    row = next;
    if (++since_check == (1u << 18)) {
      since_check = 0;
      check_interrupt();
    }
  }
}

}  // namespace quillmere
