// The portable scalar build of the exponential and the probability sums,
// and the run-time choice among the compiled paths.
#include "common/fp_strict.h"

#include "probability/exp_kernel.h"

#include <bit>

#include "common/failure.h"
#include "probability/exp_lanes.h"

namespace quillmere::lanes {

namespace scalar {

// One lane: plain doubles, with the selects written as the comparisons the
// vector paths make.
struct Ops {
  using V = double;
  using I = std::uint64_t;
  using M = bool;
  static constexpr int kWidth = 1;
  static constexpr int kUnroll = 2;  // vectors of candidates per batch
  static constexpr int kRows = 2;    // rows taken together

  static V set(double a) { return a; }
  static I set_i(std::uint64_t a) { return a; }
  static V load(const double* p) { return *p; }
  static void store(double* p, V a) { *p = a; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  // Clearing bit 63 drops the sign without any arithmetic, so -0.0 becomes +0.0 and a NaN keeps
  // its payload, as in the vector builds.
  static V abs(V a) { return std::bit_cast<V>(std::bit_cast<I>(a) & 0x7fffffffffffffff); }
  // The three ordered comparisons are false when either side is NaN, matching the vector
  // predicates, so a NaN lane has to be picked out by is_nan.
  static M gt(V a, V b) { return a > b; }
  static M lt(V a, V b) { return a < b; }
  static M le(V a, V b) { return a <= b; }
  static M is_nan(V a) { return a != a; }
  static M and_m(M a, M b) { return a && b; }
  static bool all(M m) { return m; }
  static V select(M m, V a, V b) { return m ? a : b; }
  static I select_i(M m, I a, I b) { return m ? a : b; }
  static I bits(V a) { return std::bit_cast<I>(a); }
  static V from_bits(I a) { return std::bit_cast<V>(a); }
  static I and_i(I a, I b) { return a & b; }
  // Unsigned addition wraps modulo 2^64, which the scale biases rely on: kUpperBias is a negative
  // amount stored as an unsigned value.
  static I add_i(I a, I b) { return a + b; }
  // For k = 35 the shift by 48 gives (2 << 52) + (3 << 48): two binades for the exponent, plus the
  // 3 << 48 that was taken out of table entry 3.
  static I to_exponent(I a) { return a << kExponentShift; }
  // There is no bounds check: j must already be reduced to 0..15, the range kTableMask leaves.
  static void lookup(I j, V& tail, I& scale_bits) {
    tail = kExpTail[j];
    scale_bits = kExpScaleBits[j];
  }
};

#define QUILLMERE_LANE_FN inline
#define QUILLMERE_PATH_FN
#include "probability/exp_lanes.inc"
#undef QUILLMERE_LANE_FN
#undef QUILLMERE_PATH_FN

}  // namespace scalar
}  // namespace quillmere::lanes

namespace quillmere {

namespace {

bool compiled_and_supported(ExpPath path) noexcept {
  switch (path) {
    case ExpPath::scalar:
      return true;
#if QUILLMERE_X86_PATHS
    case ExpPath::sse2:
      return true;  // part of the x86-64 baseline
    case ExpPath::avx2:
      // Initialises the processor data that the next call reads, so the query also holds if it
      // runs during static initialisation.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case ExpPath::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

ExpPath choose_path() noexcept {
  ExpPath best = ExpPath::scalar;
  // Later entries overwrite earlier ones, so the slowest-to-fastest order of kAllExpPaths decides
  // the result: with AVX2 but no AVX-512F, best ends as avx2.
  for (ExpPath p : kAllExpPaths) {
    if (compiled_and_supported(p)) best = p;
  }
  return best;
}

}  // namespace

std::string_view exp_path_name(ExpPath path) noexcept {
  switch (path) {
    case ExpPath::scalar:
      return "scalar";
    case ExpPath::sse2:
      return "sse2";
    case ExpPath::avx2:
      return "avx2";
    case ExpPath::avx512:
      return "avx512";
  }
  return "unknown";
}

bool exp_path_available(ExpPath path) noexcept { return compiled_and_supported(path); }

ExpPath exp_path_chosen() noexcept {
  // A function-local static is initialised once, even with concurrent first callers, so the choice
  // cannot change between calls.
  static const ExpPath chosen = choose_path();
  return chosen;
}

double exp_reproducible(double x) noexcept { return lanes::scalar::exp_lanes(x); }

void exp_reproducible_many(ExpPath path, std::span<const double> in, std::span<double> out) noexcept {
  // The shorter span sets the count: with 5 inputs and room for 3, three are written; surplus
  // outputs stay untouched.
  const std::size_t count = in.size() < out.size() ? in.size() : out.size();
  // Must precede the switch, since entering a path the processor lacks would execute illegal
  // instructions.
  if (!exp_path_available(path)) path = ExpPath::scalar;
  switch (path) {
#if QUILLMERE_X86_PATHS
    case ExpPath::sse2:
      return lanes::sse2::exp_many(in.data(), out.data(), count);
    case ExpPath::avx2:
      return lanes::avx2::exp_many(in.data(), out.data(), count);
    case ExpPath::avx512:
      return lanes::avx512::exp_many(in.data(), out.data(), count);
#endif
    default:
      return lanes::scalar::exp_many(in.data(), out.data(), count);
  }
}

}  // namespace quillmere
