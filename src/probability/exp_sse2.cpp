// The SSE2 build of the exponential and the probability sums: two candidates
// per register.  SSE2 is part of x86-64 itself, so this path needs no check.
#include "common/fp_strict.h"

#include "probability/exp_lanes.h"

#if QUILLMERE_X86_PATHS

#include <immintrin.h>

#include "common/failure.h"

namespace quillmere::lanes::sse2 {

#define QUILLMERE_OP static inline __attribute__((always_inline))

struct Ops {
  using V = __m128d;
  using I = __m128i;
  using M = __m128d;  // all ones or all zeros per lane
  static constexpr int kWidth = 2;
  static constexpr int kUnroll = 2;  // vectors of candidates per batch
  static constexpr int kRows = 2;    // rows taken together

  QUILLMERE_OP V set(double a) { return _mm_set1_pd(a); }
  QUILLMERE_OP I set_i(std::uint64_t a) { return _mm_set1_epi64x(static_cast<long long>(a)); }
  QUILLMERE_OP V load(const double* p) { return _mm_loadu_pd(p); }
  QUILLMERE_OP void store(double* p, V a) { _mm_storeu_pd(p, a); }
  QUILLMERE_OP V add(V a, V b) { return _mm_add_pd(a, b); }
  QUILLMERE_OP V sub(V a, V b) { return _mm_sub_pd(a, b); }
  QUILLMERE_OP V mul(V a, V b) { return _mm_mul_pd(a, b); }
  QUILLMERE_OP V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
  QUILLMERE_OP M gt(V a, V b) { return _mm_cmpgt_pd(a, b); }
  QUILLMERE_OP M lt(V a, V b) { return _mm_cmplt_pd(a, b); }
  QUILLMERE_OP M le(V a, V b) { return _mm_cmple_pd(a, b); }
  QUILLMERE_OP M is_nan(V a) { return _mm_cmpunord_pd(a, a); }
  QUILLMERE_OP M and_m(M a, M b) { return _mm_and_pd(a, b); }
  QUILLMERE_OP bool all(M m) { return _mm_movemask_pd(m) == 3; }
  QUILLMERE_OP V select(M m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
  QUILLMERE_OP I select_i(M m, I a, I b) {
    return _mm_castpd_si128(select(m, _mm_castsi128_pd(a), _mm_castsi128_pd(b)));
  }
  QUILLMERE_OP I bits(V a) { return _mm_castpd_si128(a); }
  QUILLMERE_OP V from_bits(I a) { return _mm_castsi128_pd(a); }
  QUILLMERE_OP I and_i(I a, I b) { return _mm_and_si128(a, b); }
  QUILLMERE_OP I add_i(I a, I b) { return _mm_add_epi64(a, b); }
  QUILLMERE_OP I to_exponent(I a) { return _mm_slli_epi64(a, kExponentShift); }
  // One 16-byte load of (tail, bits) per lane, then a transpose.
  QUILLMERE_OP void lookup(I j, V& tail, I& scale_bits) {
    const auto j0 = static_cast<std::size_t>(_mm_cvtsi128_si64(j));
    const auto j1 = static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(j, j)));
    const __m128d a = _mm_load_pd(&kExpPairs[j0].tail);
    const __m128d b = _mm_load_pd(&kExpPairs[j1].tail);
    tail = _mm_unpacklo_pd(a, b);
    scale_bits = _mm_castpd_si128(_mm_unpackhi_pd(a, b));
  }
};

#undef QUILLMERE_OP
#define QUILLMERE_LANE_FN inline __attribute__((always_inline))
#define QUILLMERE_PATH_FN
#include "probability/exp_lanes.inc"
#undef QUILLMERE_LANE_FN
#undef QUILLMERE_PATH_FN

}  // namespace quillmere::lanes::sse2

#endif
