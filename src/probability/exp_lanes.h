// Internals shared by the builds of the exponential and of the probability
// sums for each instruction set: the constants and table of the algorithm,
// the work description handed to a path, and each path's entry points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The algorithm relies on every addition and multiplication being rounded
// as written (the shift trick, the exact cancellations); fast-math would
// silently break that, so refuse to build.
#if defined(__FAST_MATH__)
#error "the probability kernel needs IEEE arithmetic: build without -ffast-math"
#endif

namespace quillmere::lanes {

// exp(x) = 2^(k/16) * exp(r) with k = round(x * 16 / ln 2) and
// |r| <= ln 2 / 32.  A 16-entry table fits in two AVX-512 registers and is
// looked up with one two-register permute; table reads with gather
// instructions are very slow on processors patched against gather data
// sampling, so no path uses them.
inline constexpr int kTableBits = 4;
inline constexpr std::uint64_t kTableMask = (std::uint64_t{1} << kTableBits) - 1;
inline constexpr int kExponentShift = 52 - kTableBits;  // k << this adds k >> 4 to the exponent

// The splitting constant ln 2 / 16 is held in two parts; the high part has
// 32 significant bits, so kd * high is exact for every |k| < 2^21, which
// covers the clamped argument range below.
inline constexpr double kInvLn2N = 0x1.71547652b82fep+4;
inline constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer
inline constexpr double kNegLn2HiN = -0x1.62e42fee00000p-5;
inline constexpr double kNegLn2LoN = -0x1.a39ef35793c76p-37;

// Taylor coefficients 1/k! of exp(r) - 1 - r.  On |r| <= ln 2 / 32 the first
// omitted term, r^8 / 8!, is below 2^-59 (0.006 ulp), so no minimax fit is
// needed.
inline constexpr double kC2 = 0x1p-1;
inline constexpr double kC3 = 0x1.5555555555555p-3;
inline constexpr double kC4 = 0x1.5555555555555p-5;
inline constexpr double kC5 = 0x1.1111111111111p-7;
inline constexpr double kC6 = 0x1.6c16c16c16c17p-10;
inline constexpr double kC7 = 0x1.a01a01a01a01ap-13;

// Arguments with |x| <= 680 (the ordinary ones) need none of what follows;
// a vector whose lanes are all ordinary skips it, and since every step below
// is the identity on an ordinary lane, skipping changes no bit.  The bound
// keeps 2^(k/16) above 2^-981, so that no intermediate of an ordinary lane
// is subnormal (see the subnormal results in exp_lanes.inc).
inline constexpr double kOrdinaryBound = 680.0;

// Other arguments are clamped into [-746, 710] (NaN is dealt with apart):
// exp(-746) rounds to +0 and exp(710) overflows, so clamping changes no
// result and keeps k inside the range where the bit tricks are exact.
inline constexpr double kClampLo = -746.0;
inline constexpr double kClampHi = 710.0;

// Beyond +-680, 2^(k/16) can leave the normal range (or come close to its
// lower end), so the scale is built 1009 binades lower (or 1022 higher),
// which keeps it within [2^-55, 2^16), and the result is multiplied back by
// a power of two, or for subnormal results rebuilt from its bits.
inline constexpr std::uint64_t kUpperBias = std::uint64_t{0} - (std::uint64_t{1009} << 52);
inline constexpr std::uint64_t kLowerBias = std::uint64_t{1022} << 52;
inline constexpr double kUpperFactor = 0x1p1009;
inline constexpr double kLowerFactor = 0x1p-1022;
inline constexpr std::uint64_t kMinusOneBits = std::uint64_t{0} - 0x3ff0000000000000;

// Entry j: 2^(j/16) = h * (1 + kExpTail[j]) with h the nearest double,
// h = asdouble(kExpScaleBits[j] + (j << kExponentShift)), and the relative
// tail rounded to nearest.  The j << kExponentShift is taken out of the
// stored bits because k << kExponentShift adds it back together with the
// binade k >> 4.  Generated with 60-digit decimal arithmetic:
// v = exp(j ln2 / 16), h = v rounded to nearest, tail = v / h - 1 rounded to
// nearest.
alignas(64) inline constexpr double kExpTail[16] = {
    0x0.0p+0, 0x1.79aa65d837b6dp-54, -0x1.01b15eaa59348p-55,
    0x1.68efde3a8a894p-54, 0x1.34d754db0abb6p-55, 0x1.59f48a72a4c6dp-55,
    0x1.690cebb7aafb0p-56, 0x1.063e1e21c5409p-54, -0x1.3b3efbf5e2228p-54,
    -0x1.b32dcb94da51dp-56, 0x1.db72fc1f0eab4p-55, 0x1.1affc2b91ce27p-56,
    0x1.c1a7792cb3387p-55, 0x1.36eae30af0cb3p-56, 0x1.4a385a63d07a7p-56,
    -0x1.ff7128fd391f0p-55,
};

alignas(64) inline constexpr std::uint64_t kExpScaleBits[16] = {
    0x3ff0000000000000, 0x3fefb5586cf9890f, 0x3fef72b83c7d517b, 0x3fef387a6e756238,
    0x3fef06fe0a31b715, 0x3feedea64c123422, 0x3feebfdad5362a27, 0x3feeab07dd485429,
    0x3feea09e667f3bcd, 0x3feea11473eb0187, 0x3feeace5422aa0db, 0x3feec49182a3f090,
    0x3feee89f995ad3ad, 0x3fef199bdd85529c, 0x3fef5818dcfba487, 0x3fefa4afa2a490da,
};

// The same entries side by side, for paths that read one lane's pair with
// one load.
struct alignas(16) ExpPair {
  double tail;
  std::uint64_t scale_bits;
};
alignas(64) inline constexpr auto kExpPairs = [] {
  std::array<ExpPair, 16> pairs{};
  for (std::size_t j = 0; j < pairs.size(); ++j) pairs[j] = {kExpTail[j], kExpScaleBits[j]};
  return pairs;
}();

// One call's worth of probability sums: rows of sar with their logc, summed
// under every candidate row of logt.  The lengths have been checked.  scratch
// has room for d values per lane of the widest batch the call runs:
// kLanesPerBatch when nt >= kLanesPerBatch, else kLanesPerVector.
struct ProbsTask {
  const double* sar;
  const double* logt;
  const double* logc;
  std::uint64_t d;
  std::uint64_t n;
  std::uint64_t nt;
  double* out;
  double* scratch;
};

// Each path provides the same three things.
#define QUILLMERE_DECLARE_PATH(ns)                                            \
  namespace ns {                                                              \
  extern const std::size_t kLanesPerVector;                                   \
  extern const std::size_t kLanesPerBatch;                                    \
  void probs(const ProbsTask& task);                                          \
  void exp_many(const double* in, double* out, std::size_t count) noexcept;  \
  }

QUILLMERE_DECLARE_PATH(scalar)

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLMERE_X86_PATHS 1
QUILLMERE_DECLARE_PATH(sse2)
QUILLMERE_DECLARE_PATH(avx2)
QUILLMERE_DECLARE_PATH(avx512)
#else
#define QUILLMERE_X86_PATHS 0
#endif

#undef QUILLMERE_DECLARE_PATH

}  // namespace quillmere::lanes
