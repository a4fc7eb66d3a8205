// The AVX2 build of the exponential and the probability sums: four
// candidates per register.  Only the functions here carry the AVX2 target
// (not FMA: a fused multiply-add would change bits), and they run only after
// the processor has been asked.
#include "common/fp_strict.h"

#include "probability/exp_lanes.h"

#if QUILLMERE_X86_PATHS

#include <immintrin.h>

#include "common/failure.h"

namespace quillmere::lanes::avx2 {

#define QUILLMERE_OP static inline __attribute__((always_inline, target("avx2")))

struct Ops {
  using V = __m256d;
  using I = __m256i;
  using M = __m256d;  // all ones or all zeros per lane
  static constexpr int kWidth = 4;
  static constexpr int kUnroll = 2;  // vectors of candidates per batch
  static constexpr int kRows = 2;    // rows taken together

  QUILLMERE_OP V set(double a) { return _mm256_set1_pd(a); }
  QUILLMERE_OP I set_i(std::uint64_t a) { return _mm256_set1_epi64x(static_cast<long long>(a)); }
  QUILLMERE_OP V load(const double* p) { return _mm256_loadu_pd(p); }
  QUILLMERE_OP void store(double* p, V a) { _mm256_storeu_pd(p, a); }
  QUILLMERE_OP V add(V a, V b) { return _mm256_add_pd(a, b); }
  QUILLMERE_OP V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  QUILLMERE_OP V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  QUILLMERE_OP V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  QUILLMERE_OP M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  QUILLMERE_OP M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  QUILLMERE_OP M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  QUILLMERE_OP M is_nan(V a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
  QUILLMERE_OP M and_m(M a, M b) { return _mm256_and_pd(a, b); }
  QUILLMERE_OP bool all(M m) { return _mm256_movemask_pd(m) == 15; }
  QUILLMERE_OP V select(M m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
  QUILLMERE_OP I select_i(M m, I a, I b) {
    return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(b), _mm256_castsi256_pd(a), m));
  }
  QUILLMERE_OP I bits(V a) { return _mm256_castpd_si256(a); }
  QUILLMERE_OP V from_bits(I a) { return _mm256_castsi256_pd(a); }
  QUILLMERE_OP I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  QUILLMERE_OP I add_i(I a, I b) { return _mm256_add_epi64(a, b); }
  QUILLMERE_OP I to_exponent(I a) { return _mm256_slli_epi64(a, kExponentShift); }
  // One 16-byte load of (tail, bits) per lane rather than a gather (see
  // exp_lanes.h), then a transpose.
  QUILLMERE_OP void lookup(I j, V& tail, I& scale_bits) {
    const __m128i lo = _mm256_castsi256_si128(j);
    const __m128i hi = _mm256_extracti128_si256(j, 1);
    const double* p0 = &kExpPairs[static_cast<std::size_t>(_mm_cvtsi128_si64(lo))].tail;
    const double* p1 = &kExpPairs[static_cast<std::size_t>(_mm_extract_epi64(lo, 1))].tail;
    const double* p2 = &kExpPairs[static_cast<std::size_t>(_mm_cvtsi128_si64(hi))].tail;
    const double* p3 = &kExpPairs[static_cast<std::size_t>(_mm_extract_epi64(hi, 1))].tail;
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(p0)), _mm_load_pd(p2), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(p1)), _mm_load_pd(p3), 1);
    tail = _mm256_unpacklo_pd(a, b);
    scale_bits = _mm256_castpd_si256(_mm256_unpackhi_pd(a, b));
  }
};

#undef QUILLMERE_OP
#define QUILLMERE_LANE_FN inline __attribute__((always_inline, target("avx2")))
#define QUILLMERE_PATH_FN __attribute__((target("avx2")))
#include "probability/exp_lanes.inc"
#undef QUILLMERE_LANE_FN
#undef QUILLMERE_PATH_FN

}  // namespace quillmere::lanes::avx2

#endif
