// Drawing the subsample's walk positions and computing the compositions at
// given positions directly from binomial coefficients (unranking).
#include "sample_space/subsample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "common/failure.h"
#include "sample_space/compositions.h"

namespace quillmere {

namespace {

// a * b / c for a product that c divides exactly.  Most products here fit
// in 64 bits, and a 64-bit division is several times cheaper than the
// 128-bit one, so take the wide path only when needed.
inline std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product / c;
  return static_cast<std::uint64_t>(static_cast<Uint128>(a) * b / c);
}

// C(r + c, c) for a value known to fit in 64 bits, from the shorter of its
// two product forms.  Every partial product C(t + i, i) is at most the
// answer, and times (t + i) stays far inside 128 bits.
std::uint64_t binomial(std::uint64_t r, std::uint64_t c) {
  const std::uint64_t s = std::min(r, c);
  const std::uint64_t t = std::max(r, c);
  std::uint64_t b = 1;
  for (std::uint64_t i = 1; i <= s; ++i) b = mul_div(b, t + i, i);
  return b;
}

// Up to this many units left for a column, scanning its candidate values one
// by one beats a search.
constexpr std::uint64_t kScanLimit = 64;

struct ColumnSplit {
  std::uint64_t rest;   // units left for the columns before this one
  std::uint64_t count;  // C(rest + c, c)
};

// Computes compositions from walk positions.  The walk is co-lexicographic:
// the last column changes slowest, and among compositions with equal later
// columns, a larger count in column c comes later.  So, column by column
// from the last, the count is fixed by how many arrangements of the earlier
// columns come before the position.
class Unranker {
 public:
  // With `tabulate`, every C(r + c, c) for c < d, r <= n is kept in a table
  // of d (n + 1) words, which turns each step below into a lookup instead of
  // a division; callers ask for it only when the table is no larger than a
  // few times the rows it serves.
  Unranker(std::uint32_t d, std::uint32_t n, std::uint64_t N, bool tabulate)
      : d_(d), n_(n), N_(N), stride_(std::size_t{n} + 1) {
    if (!tabulate) return;
    table_.resize(std::size_t{d} * stride_);
    std::fill_n(table_.begin(), stride_, 1);  // C(r, 0)
    for (std::size_t c = 1; c < d; ++c) {
      // Pascal's rule, C(r + c, c) = C(r + c - 1, c - 1) + C(r - 1 + c, c):
      // additions only, and no entry exceeds N.
      std::uint64_t* row = &table_[c * stride_];
      const std::uint64_t* up = row - stride_;
      row[0] = 1;
      for (std::size_t r = 1; r < stride_; ++r) row[r] = up[r] + row[r - 1];
    }
  }

  // Writes the d counts of the composition at position p < N into x.
  void operator()(std::uint64_t p, std::uint32_t* x) const {
    std::uint64_t m = n_;  // units in columns 0..c
    std::uint64_t T = N_;  // C(m + c, c): arrangements of those columns; p < T
    for (std::uint64_t c = d_ - 1; c >= 2; --c) {
      if (m == 0) {
        std::fill(x, x + c + 1, 0u);
        return;
      }
      // Arrangements with column c holding m - r come before p exactly when
      // more than r units would be left; there are T - C(r + c, c) of those.
      const ColumnSplit s = split(c, m, T, T - p);
      x[c] = static_cast<std::uint32_t>(m - s.rest);
      p -= T - s.count;
      T = table_.empty() ? mul_div(s.count, c, s.rest + c)  // C(r + c - 1, c - 1)
                         : table_[(c - 1) * stride_ + s.rest];
      m = s.rest;
    }
    if (d_ == 1) {
      x[0] = n_;
    } else {  // two columns left: (m - p, p)
      x[1] = static_cast<std::uint32_t>(p);
      x[0] = static_cast<std::uint32_t>(m - p);
    }
  }

 private:
  // For columns 0..c holding m units (T = C(m + c, c) arrangements), the
  // smallest rest r in [0, m] with C(r + c, c) >= q, 1 <= q <= T.
  ColumnSplit split(std::uint64_t c, std::uint64_t m, std::uint64_t T, std::uint64_t q) const {
    if (!table_.empty()) {
      const std::uint64_t* row = &table_[c * stride_];
      std::uint64_t r = m;
      if (m <= kScanLimit) {
        while (r > 0 && row[r - 1] >= q) --r;
      } else {
        r = static_cast<std::uint64_t>(std::lower_bound(row, row + m + 1, q) - row);
      }
      return {r, row[r]};
    }
    std::uint64_t r = m;
    std::uint64_t b = T;
    if (m > kScanLimit) {
      // C(r + c, c) <= (r + (c + 1) / 2)^c / c! (arithmetic against geometric
      // mean of the factors), so r >= (q c!)^(1/c) - (c + 1) / 2, a bound
      // tight to a unit or two once r is large.  A space that fits in 64
      // bits and has more than kScanLimit units in such a column has
      // c <= 20, so c! is an ordinary double.  The estimate only picks the
      // start: the exact steps settle r whatever the rounding did.
      double factorial = 1;
      for (std::uint64_t i = 2; i <= c; ++i) factorial *= static_cast<double>(i);
      double guess = std::floor(std::pow(static_cast<double>(q) * factorial, 1.0 / c) -
                                static_cast<double>(c + 1) / 2);
      if (!(guess > 0)) guess = 0;  // NaN too
      if (guess < static_cast<double>(m)) {
        r = static_cast<std::uint64_t>(guess);
        b = binomial(r, c);
        while (b < q) {  // C(r + c, c) = C(r - 1 + c, c) (r + c) / r
          ++r;
          b = mul_div(b, r + c, r);
        }
      }
    }
    while (r > 0) {  // C(r - 1 + c, c) = C(r + c, c) r / (r + c)
      const std::uint64_t below = mul_div(b, r, r + c);
      if (below < q) break;
      b = below;
      --r;
    }
    return {r, b};
  }

  std::uint32_t d_, n_;
  std::uint64_t N_;
  std::size_t stride_;
  std::vector<std::uint64_t> table_;  // C(r + c, c) at c * stride_ + r, or empty
};

// Below this many values a comparison sort wins; above, the LSD radix sort
// is linear, several times faster, and can stop for an interrupt.
constexpr std::size_t kRadixMin = 1 << 12;
constexpr std::size_t kChunk = 1 << 18;

void sort_positions(std::vector<std::uint64_t>& v) {
  if (std::is_sorted(v.begin(), v.end())) return;  // dense draws come back sorted
  if (v.size() < kRadixMin) {
    std::sort(v.begin(), v.end());
    return;
  }
  // Positions lie below N, often far below 2^64: sort only the bits in use,
  // in passes of equal digits of at most 11 bits (a 16 KiB count table).
  const int bits = std::bit_width(*std::max_element(v.begin(), v.end()));
  if (bits == 0) return;
  const int passes = (bits + 10) / 11;
  const int width = (bits + passes - 1) / passes;
  const std::uint64_t digit_mask = (std::uint64_t{1} << width) - 1;
  std::vector<std::size_t> start(std::size_t{1} << width);
  std::vector<std::uint64_t> other(v.size());
  std::uint64_t* src = v.data();
  std::uint64_t* dst = other.data();
  const std::size_t size = v.size();
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * width;
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 0; i < size; ++i) ++start[(src[i] >> shift) & digit_mask];
    std::size_t offset = 0;
    for (auto& s : start) offset += std::exchange(s, offset);
    for (std::size_t lo = 0; lo < size; lo += kChunk) {
      const std::size_t hi = std::min(size, lo + kChunk);
      for (std::size_t i = lo; i < hi; ++i) dst[start[(src[i] >> shift) & digit_mask]++] = src[i];
      check_interrupt();
    }
    std::swap(src, dst);
  }
  if (src != v.data()) v.swap(other);
}

// Ascending positions closer than this are reached faster by stepping the
// walk from the previous row than by unranking afresh.
constexpr std::uint64_t kStepLimit = 32;

}  // namespace

std::vector<std::uint64_t> draw_subsample_positions(std::uint32_t d, std::uint32_t n,
                                                    std::uint32_t k) {
  return draw_subsample_positions(d, n, k, thread_engine());
}

std::vector<std::uint64_t> draw_subsample_positions(std::uint32_t d, std::uint32_t n,
                                                    std::uint32_t k,
                                                    SubsampleEngine& engine) {
  const std::uint64_t N = sspace_count(d, n);
  std::vector<std::uint64_t> positions = sample_distinct(N, k, engine);
  if (d == 0) throw index_out_of_bounds(0, 0);
  sort_positions(positions);
  // The first composition is always returned, drawn or not.
  if (positions.empty() || positions.front() != 0) positions.insert(positions.begin(), 0);
  return positions;
}

void fill_compositions_at(std::uint32_t d, std::uint32_t n,
                          std::span<const std::uint64_t> positions, std::span<double> out) {
  if (d == 0) throw index_out_of_bounds(0, 0);
  const std::size_t width = d;
  if (out.size() % width != 0 || out.size() / width != positions.size()) {
    throw Failure("composition buffer holds " + std::to_string(out.size()) +
                  " values, not " + std::to_string(positions.size()) + " rows of " +
                  std::to_string(d));
  }
  const std::uint64_t N = sspace_count(d, n);
  // The table costs d (n + 1) words; with at least (n + 1) / 4 rows to fill
  // it stays within four times the output.
  const Unranker unrank(d, n, N,
                        d > 2 && std::uint64_t{n} + 1 <= 4 * std::uint64_t{positions.size()});
  std::vector<std::uint32_t> x(width);
  std::uint64_t previous = 0;
  bool have_row = false;  // x holds the row at `previous`
  std::uint64_t work = 0;
  double* row = out.data();
  for (const std::uint64_t p : positions) {
    if (p >= N) throw index_out_of_bounds(N, p);
    if (have_row && p >= previous && p - previous <= kStepLimit) {
      for (std::uint64_t g = p - previous; g > 0; --g) next_composition(x);
      work += p - previous;
    } else {
      unrank(p, x.data());
      have_row = true;
    }
    previous = p;
    std::copy(x.begin(), x.end(), row);
    row += width;
    work += width + kScanLimit;  // roughly what unranking a row costs
    if (work >= (std::uint64_t{1} << 20)) {
      work = 0;
      check_interrupt();
    }
  }
}

}  // namespace quillmere
