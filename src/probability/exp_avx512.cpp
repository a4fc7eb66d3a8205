// The AVX-512 build of the exponential and the probability sums: eight
// candidates per register.  AVX-512F contains fused multiply-adds; none is
// written here and contraction is off (fp_strict.h), so none is emitted.
#include "common/fp_strict.h"

#include "probability/exp_lanes.h"

#if QUILLMERE_X86_PATHS

#include <immintrin.h>

#include "common/failure.h"

namespace quillmere::lanes::avx512 {

#define QUILLMERE_OP static inline __attribute__((always_inline, target("avx512f")))

struct Ops {
  using V = __m512d;
  using I = __m512i;
  using M = __mmask8;
  static constexpr int kWidth = 8;
  static constexpr int kUnroll = 2;  // vectors of candidates per batch
  static constexpr int kRows = 2;    // rows taken together

  QUILLMERE_OP V set(double a) { return _mm512_set1_pd(a); }
  QUILLMERE_OP I set_i(std::uint64_t a) { return _mm512_set1_epi64(static_cast<long long>(a)); }
  QUILLMERE_OP V load(const double* p) { return _mm512_loadu_pd(p); }
  QUILLMERE_OP void store(double* p, V a) { _mm512_storeu_pd(p, a); }
  QUILLMERE_OP V add(V a, V b) { return _mm512_add_pd(a, b); }
  QUILLMERE_OP V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  QUILLMERE_OP V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  QUILLMERE_OP V abs(V a) {
    return _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(0x7fffffffffffffff)));
  }
  QUILLMERE_OP M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  QUILLMERE_OP M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  QUILLMERE_OP M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  QUILLMERE_OP M is_nan(V a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
  QUILLMERE_OP M and_m(M a, M b) { return static_cast<M>(a & b); }
  QUILLMERE_OP bool all(M m) { return m == 0xFF; }
  QUILLMERE_OP V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
  QUILLMERE_OP I select_i(M m, I a, I b) { return _mm512_mask_blend_epi64(m, b, a); }
  QUILLMERE_OP I bits(V a) { return _mm512_castpd_si512(a); }
  QUILLMERE_OP V from_bits(I a) { return _mm512_castsi512_pd(a); }
  QUILLMERE_OP I and_i(I a, I b) { return _mm512_and_si512(a, b); }
  QUILLMERE_OP I add_i(I a, I b) { return _mm512_add_epi64(a, b); }
  // The all-lanes masked shift: the unmasked one starts from an undefined
  // register, which GCC 12 reports as a maybe-uninitialised read.
  QUILLMERE_OP I to_exponent(I a) { return _mm512_maskz_slli_epi64(0xFF, a, kExponentShift); }
  // The table held in two registers, read with one permute.
  QUILLMERE_OP void lookup(I j, V& tail, I& scale_bits) {
    tail = _mm512_permutex2var_pd(_mm512_load_pd(kExpTail), j, _mm512_load_pd(kExpTail + 8));
    scale_bits = _mm512_permutex2var_epi64(_mm512_load_si512(kExpScaleBits), j,
                                           _mm512_load_si512(kExpScaleBits + 8));
  }
};

#undef QUILLMERE_OP
#define QUILLMERE_LANE_FN inline __attribute__((always_inline, target("avx512f")))
#define QUILLMERE_PATH_FN __attribute__((target("avx512f")))
#include "probability/exp_lanes.inc"
#undef QUILLMERE_LANE_FN
#undef QUILLMERE_PATH_FN

}  // namespace quillmere::lanes::avx512

#endif
