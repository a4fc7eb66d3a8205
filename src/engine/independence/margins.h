// Margins of a table: the compositions of n into k parts, listed in a fixed
// order (last part slowest) with their ranks and log multinomial
// coefficients.  Under independence the row and the column margins are the
// sufficient statistics, so the engine indexes everything by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere::engine {

// log(k!) for k = 0..n.
std::vector<double> log_factorials(unsigned n);

// Refuses a table the engine does not take: fewer than 2 rows or columns,
// or a total past what a margin's 16-bit parts hold.
void check_shape(unsigned nrow, unsigned ncol, unsigned n);

// The number of compositions of n into k parts, choose(n + k - 1, k - 1), as
// a double (exact while below 2^53).
double composition_count(unsigned k, unsigned n);

class Margins {
 public:
  Margins(unsigned k, unsigned n, const std::vector<double>& lfact);

  unsigned parts() const noexcept { return k_; }
  std::size_t size() const noexcept { return count_; }
  const std::uint16_t* at(std::size_t i) const noexcept { return &parts_[i * k_]; }
  // log n! / prod R_i!
  double log_coef(std::size_t i) const noexcept { return log_coef_[i]; }
  // The position of a composition of n in the list.
  std::size_t rank(const std::uint16_t* R) const noexcept;
  template <typename T>
  std::size_t rank_of(const T* R) const noexcept {
    std::size_t r = 0;
    unsigned m = n_;
    for (unsigned j = k_ - 1; j >= 1; --j) {
      const unsigned v = static_cast<unsigned>(R[j]);
      // compositions of m - u into j parts, for u = 0 .. v - 1
      r += static_cast<std::size_t>(cum_[j * (n_ + 2) + m + 1] - cum_[j * (n_ + 2) + m - v + 1]);
      m -= v;
    }
    return r;
  }

  // Bytes a Margins of this shape holds.
  static double bytes(unsigned k, unsigned n);

 private:
  unsigned k_;
  unsigned n_;
  std::size_t count_;
  std::vector<std::uint16_t> parts_;
  std::vector<double> log_coef_;
  // cum_[j * (n + 2) + t + 1]: compositions of 0..t into j parts, summed.
  std::vector<double> cum_;
};

// Margins up to the order of their parts.  Permuting a table's rows (columns)
// leaves its hypergeometric probability and the built-in statistics as they
// are, so a region of those statistics has one weight per pair of orbits:
// `list` holds the margins in decreasing order, `orbit` maps every margin to
// the position of its decreasing rearrangement in `list`.
struct MarginOrbits {
  std::vector<std::size_t> list;
  std::vector<std::uint32_t> orbit;
  // Bytes the orbits of `count` margins hold, at most.
  static double bytes(double count) { return count * 12; }
};
MarginOrbits margin_orbits(const Margins& M);

}  // namespace quillmere::engine
