// Hardy-Weinberg's region, allele counts by allele counts.  For fixed
// allele counts the statistics differ between genotype vectors only through
// sums of per-genotype pieces (x log x, log x!, x^2 / e), so each is a
// constant of the allele counts plus a running sum over the genotypes; the
// walk fixes the heterozygote counts row by row of the genotype triangle,
// and the homozygote count of an allele follows once its row is done.  The
// same running sums give log P(x | a), the conditional (Levene-Haldane)
// probability, whose region total is kept as a running log-sum so that
// conditional probabilities far below the smallest double keep their
// value.
#include "common/fp_strict.h"

#include "engine/hardy_weinberg/hw_region.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
const double log2 = std::log(2.0);

// Tables of the pieces for counts 0..n and the constants of one vector of
// allele counts.
class Pieces {
 public:
  Pieces(HwStatistic type, unsigned k, unsigned n) : type_(type), k_(k), n_(n) {
    lfact_.resize(2 * static_cast<std::size_t>(n) + 1);
    for (std::size_t x = 0; x < lfact_.size(); ++x) lfact_[x] = std::lgamma(static_cast<double>(x) + 1);
    het_l_.resize(n + 1);
    for (unsigned x = 0; x <= n; ++x) het_l_[x] = lfact_[x] - x * log2;
    if (type == HwStatistic::lr) {
      hom_s_.resize(n + 1);
      het_s_.resize(n + 1);
      for (unsigned x = 0; x <= n; ++x) {
        const double xlx = x == 0 ? 0.0 : x * std::log(static_cast<double>(x));
        hom_s_[x] = xlx;
        het_s_[x] = xlx - x * log2;
      }
    }
    w_.assign(static_cast<std::size_t>(k) * k, 0.0);
  }

  // Fixes the allele counts: the statistic's constant, the weights of
  // X-squared's pieces and log of the conditional probability's numerator.
  void set_alleles(const unsigned* a) {
    const double two_n = 2.0 * n_;
    double sum_alog = 0;
    double lfa = 0;
    for (unsigned i = 0; i < k_; ++i) {
      if (a[i] > 0) sum_alog += a[i] * std::log(a[i] / two_n);
      lfa += lfact_[a[i]];
    }
    log_k_ = lfact_[n_] + lfa - lfact_[2 * static_cast<std::size_t>(n_)];
    const double nn = n_;
    switch (type_) {
      case HwStatistic::lr:
        constant_ = -(nn * std::log(nn)) - sum_alog;
        break;
      case HwStatistic::prob:
        constant_ = -lfact_[n_] - sum_alog;
        break;
      case HwStatistic::pearson:
        constant_ = -nn;
        for (unsigned i = 0; i < k_; ++i) {
          for (unsigned j = i; j < k_; ++j) {
            const double qi = a[i] / two_n, qj = a[j] / two_n;
            // An absent allele's genotypes are never seen: weight 0, not 1/0.
            double w = 0;
            if (a[i] > 0 && a[j] > 0) w = i == j ? 1 / (nn * qi * qi) : 1 / (2 * nn * qi * qj);
            w_[i * k_ + j] = w;
          }
        }
        break;
    }
  }

  // The statistic's running sum: a heterozygote (i, j) or a homozygote i.
  double het_s(unsigned i, unsigned j, unsigned x) const {
    switch (type_) {
      case HwStatistic::lr: return het_s_[x];
      case HwStatistic::prob: return het_l_[x];
      default: return static_cast<double>(x) * x * w_[i * k_ + j];
    }
  }
  double hom_s(unsigned i, unsigned x) const {
    switch (type_) {
      case HwStatistic::lr: return hom_s_[x];
      case HwStatistic::prob: return lfact_[x];
      default: return static_cast<double>(x) * x * w_[i * k_ + i];
    }
  }
  // The conditional probability's running sum (log x!, less x log 2 for a
  // heterozygote).
  double het_l(unsigned x) const { return het_l_[x]; }
  double hom_l(unsigned x) const { return lfact_[x]; }

  double statistic(double s) const {
    switch (type_) {
      case HwStatistic::lr: return 2 * (s + constant_);
      default: return s + constant_;
    }
  }
  double log_k() const { return log_k_; }
  double log_factorial(std::size_t x) const { return lfact_[x]; }

 private:
  HwStatistic type_;
  unsigned k_, n_;
  std::vector<double> lfact_, het_l_, hom_s_, het_s_, w_;
  double constant_ = 0, log_k_ = 0;
};

// The walk over the genotype vectors of one vector of allele counts.
class Walk {
 public:
  Walk(const Pieces& pieces, unsigned k, double threshold)
      : p_(pieces), k_(k), threshold_(threshold), rem_(k) {}

  void run(const unsigned* a) {
    std::copy(a, a + k_, rem_.begin());
    m_ = -std::numeric_limits<double>::infinity();
    s_ = 0;
    count_ = 0;
    tables_ = 0;
    row(0, 0.0, 0.0);
  }

  bool any() const { return count_ > 0; }
  double log_beta() const { return m_ + std::log(s_); }
  double outcomes() const { return count_; }
  double tables() const { return tables_; }
  double largest_terms() const { return largest_; }

 private:
  // Row i of the triangle: its heterozygotes (i, j), j > i, one after the
  // other, then its homozygote.
  void row(unsigned i, double s, double l) {
    if (i + 2 == k_) {
      last_row(s, l);
      return;
    }
    cell(i, i + 1, s, l);
  }

  void cell(unsigned i, unsigned j, double s, double l) {
    const unsigned top = std::min(rem_[i], rem_[j]);
    if (j + 1 == k_) {
      // The row's last heterozygote leaves an even count for the homozygote.
      for (unsigned x = rem_[i] & 1u; x <= top; x += 2) {
        rem_[i] -= x;
        rem_[j] -= x;
        const unsigned h = rem_[i] / 2;
        row(i + 1, (s + p_.het_s(i, j, x)) + p_.hom_s(i, h), (l + p_.het_l(x)) + p_.hom_l(h));
        rem_[i] += x;
        rem_[j] += x;
      }
      return;
    }
    for (unsigned x = 0; x <= top; ++x) {
      rem_[i] -= x;
      rem_[j] -= x;
      cell(i, j + 1, s + p_.het_s(i, j, x), l + p_.het_l(x));
      rem_[i] += x;
      rem_[j] += x;
    }
  }

  // The last two alleles: one heterozygote count decides both homozygotes.
  void last_row(double s, double l) {
    const unsigned i = k_ - 2, j = k_ - 1;
    const unsigned ri = rem_[i], rj = rem_[j];
    const unsigned top = std::min(ri, rj);
    const double log_k = p_.log_k();
    double terms = 0;
    for (unsigned x = ri & 1u; x <= top; x += 2) {
      const unsigned hi = (ri - x) / 2, hj = (rj - x) / 2;
      const double stat = p_.statistic(((s + p_.het_s(i, j, x)) + p_.hom_s(i, hi)) + p_.hom_s(j, hj));
      terms += 1;
      if (!(stat >= threshold_)) continue;
      const double lp = log_k - (((l + p_.het_l(x)) + p_.hom_l(hi)) + p_.hom_l(hj));
      if (lp > m_) {
        s_ = s_ * std::exp(m_ - lp) + 1;
        m_ = lp;
      } else {
        s_ += std::exp(lp - m_);
      }
      count_ += 1;
    }
    tables_ += terms;
    largest_ = std::max(largest_, count_);
  }

  const Pieces& p_;
  unsigned k_;
  double threshold_;
  std::vector<unsigned> rem_;
  double m_ = 0, s_ = 0, count_ = 0, tables_ = 0, largest_ = 0;
};

// Calls f(a) for every composition a of `total` into k parts, from
// (total, 0, ..., 0) to (0, ..., 0, total).
template <typename F>
void for_each_composition(unsigned k, unsigned total, F&& f) {
  std::vector<unsigned> a(k, 0);
  a[0] = total;
  while (true) {
    f(a.data());
    // The rightmost part but the last that can give one to its neighbour;
    // the last part's count moves along with it.
    int j = static_cast<int>(k) - 2;
    while (j >= 0 && a[j] == 0) --j;
    if (j < 0) return;
    const unsigned tail = a[k - 1];
    a[k - 1] = 0;
    a[j] -= 1;
    a[j + 1] = tail + 1;
  }
}

}  // namespace

unsigned hw_genotypes(unsigned k) { return k * (k + 1) / 2; }

double hw_statistic(HwStatistic type, unsigned k, std::span<const double> genotypes) {
  const unsigned g = hw_genotypes(k);
  if (k < 2 || genotypes.size() != g) {
    throw Failure("hw_statistic: `genotypes` must hold k (k + 1) / 2 counts");
  }
  std::vector<unsigned> x(g), a(k, 0);
  double total = 0;
  for (unsigned c = 0; c < g; ++c) {
    x[c] = static_cast<unsigned>(genotypes[c]);
    total += genotypes[c];
  }
  const unsigned n = static_cast<unsigned>(total);
  // The cell of genotype (i, j), i <= j, in the triangle's order.
  auto at = [k](unsigned i, unsigned j) { return i * k - i * (i - 1) / 2 + (j - i); };
  for (unsigned i = 0; i < k; ++i) {
    for (unsigned j = i; j < k; ++j) {
      a[i] += x[at(i, j)];
      a[j] += x[at(i, j)];
    }
  }
  Pieces pieces(type, k, n);
  pieces.set_alleles(a.data());
  // The walk's order of addition: each row's heterozygotes, then its
  // homozygote; the last row ends with both of its homozygotes.
  double s = 0;
  for (unsigned i = 0; i + 1 < k; ++i) {
    if (i + 2 == k) {
      s = ((s + pieces.het_s(i, i + 1, x[at(i, i + 1)])) + pieces.hom_s(i, x[at(i, i)])) +
          pieces.hom_s(i + 1, x[at(i + 1, i + 1)]);
      break;
    }
    for (unsigned j = i + 1; j < k; ++j) s = s + pieces.het_s(i, j, x[at(i, j)]);
    s = s + pieces.hom_s(i, x[at(i, i)]);
  }
  return pieces.statistic(s);
}

HwRegion hw_region(HwStatistic type, unsigned k, unsigned n, double threshold,
                   MemoryBudget& budget) {
  if (k < 2 || n < 1) throw Failure("hw_region: needs k >= 2 alleles and n >= 1 individuals");
  // The allele counts: compositions of 2n into k parts.
  double rows = 1;
  for (unsigned i = 1; i < k; ++i) rows = rows * (2.0 * n + i) / i;
  rows = std::round(rows);
  const double table_bytes = (4.0 * n + 6) * sizeof(double) + k * k * sizeof(double);
  const double row_bytes = (k + 1.0) * sizeof(double);
  BudgetShare tables(budget, table_bytes, "the tables of the Hardy-Weinberg region");
  budget.take(rows * row_bytes, "the Hardy-Weinberg region by allele counts");
  HwRegion out;
  out.alleles.reserve(static_cast<std::size_t>(rows) * k);
  out.log_beta.reserve(static_cast<std::size_t>(rows));
  Pieces pieces(type, k, n);
  Walk walk(pieces, k, threshold);
  double since_check = 0;
  for_each_composition(k, 2 * n, [&](const unsigned* a) {
    pieces.set_alleles(a);
    walk.run(a);
    since_check += walk.tables() + 1;
    if (since_check > 2e6) {
      check_interrupt();
      since_check = 0;
    }
    if (!walk.any()) return;
    for (unsigned i = 0; i < k; ++i) out.alleles.push_back(a[i]);
    out.log_beta.push_back(walk.log_beta());
    out.outcomes += walk.outcomes();
  });
  // Each log probability adds and subtracts about k (k + 1) / 2 + k + 3
  // logarithms of factorials of at most 2n, each within a few units of the
  // last place of log (2n)!; exp and the running sum add their own.
  const double terms = hw_genotypes(k) + k + 4.0;
  const double magnitude = pieces.log_factorial(2 * static_cast<std::size_t>(n)) + 2.0 * n * log2 + 1;
  out.rel_err = 64 * eps * terms * magnitude + 4 * eps * (walk.largest_terms() + 2);
  return out;
}

}  // namespace quillmere::engine
