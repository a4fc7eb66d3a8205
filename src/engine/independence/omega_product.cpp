// Builds of the eight-lane matrix product, and the choice among them.
#include "common/fp_strict.h"

#include "engine/independence/omega_product.h"

#include <cstring>
#include <string_view>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
// Both branches define this as 1 or 0, so later tests can use plain #if. GNU or Clang is required
// as well as x86-64 because the wider builds rely on the target attribute and on
// __builtin_cpu_supports.
#define QUILLMERE_ENGINE_X86 1
#include <immintrin.h>
#else
#define QUILLMERE_ENGINE_X86 0
#endif

namespace quillmere::engine {

namespace {

// Lanes g0 .. g0 + 7 of one result row.
inline void put(double* V, std::size_t NR, std::size_t a, std::size_t g0, std::size_t G,
                const double* s) {
  // The second bound drops the padding lanes of the last octet: with G = 10, the octet at g0 = 8
  // writes lanes 8 and 9 and discards six sums. Writing them would run past the G * NR entries of
  // V.
  for (std::size_t g = 0; g < 8 && g0 + g < G; ++g) V[(g0 + g) * NR + a] = s[g];
}

// One row at a time, eight scalar sums per octet of lanes: the reference
// every build matches, and the rows left over by the wider builds.
void rows_generic(const double* M, std::size_t a0, std::size_t NR, std::size_t NC,
                  const double* Wi, std::size_t G, double* V) {
  // Rounds up so a partial octet still gets a pass: G = 10 gives 2, and G = 0 gives 0, which
  // leaves V untouched.
  const std::size_t octets = (G + 7) / 8;
  for (std::size_t a = a0; a < NR; ++a) {
    const double* row = M + a * NC;
    for (std::size_t o = 0; o < octets; ++o) {
      const double* W = Wi + o * NC * 8;
      double s[8] = {};
      // Terms must be added in increasing b. Floating-point addition is not associative, so
      // another order, or splitting one lane's sum into partial sums, could change the low bits
      // and break agreement between builds.
      for (std::size_t b = 0; b < NC; ++b) {
        const double x = row[b];
        for (std::size_t g = 0; g < 8; ++g) s[g] += x * W[b * 8 + g];
      }
      put(V, NR, a, o * 8, G, s);
    }
  }
}

#if QUILLMERE_ENGINE_X86

// SSE2 (the x86-64 baseline): two rows, four registers of two lanes each.
void product_sse2(const double* M, std::size_t NR, std::size_t NC, const double* Wi,
                  std::size_t G, double* V) {
  const std::size_t octets = (G + 7) / 8;
  std::size_t a = 0;
  // Written as a + 1 < NR because NR - 1 would wrap around for an unsigned NR of 0. With NR = 5
  // the pairs are rows 0-1 and 2-3, and a stops at 4.
  for (; a + 1 < NR; a += 2) {
    const double* r0 = M + a * NC;
    const double* r1 = r0 + NC;
    for (std::size_t oc = 0; oc < octets; ++oc) {
      const double* W = Wi + oc * NC * 8;
      __m128d s[4], t[4];
      for (int k = 0; k < 4; ++k) s[k] = t[k] = _mm_setzero_pd();
      for (std::size_t b = 0; b < NC; ++b) {
        const double* w = W + b * 8;
        const __m128d o = _mm_set1_pd(r0[b]);
        const __m128d p = _mm_set1_pd(r1[b]);
        for (int k = 0; k < 4; ++k) {
          // Unaligned loads, so Wi needs no more than the ordinary alignment of a double.
          const __m128d wk = _mm_loadu_pd(w + 2 * k);
          // Multiply and add stay separate. A fused operation would round once instead of twice
          // and give different bits from the other builds.
          s[k] = _mm_add_pd(s[k], _mm_mul_pd(o, wk));
          t[k] = _mm_add_pd(t[k], _mm_mul_pd(p, wk));
        }
      }
      double out0[8], out1[8];
      for (int k = 0; k < 4; ++k) {
        _mm_storeu_pd(out0 + 2 * k, s[k]);
        _mm_storeu_pd(out1 + 2 * k, t[k]);
      }
      put(V, NR, a, oc * 8, G, out0);
      put(V, NR, a + 1, oc * 8, G, out1);
    }
  }
  // Starts at the first row not yet done, so nothing is computed twice; when NR is even this call
  // does nothing.
  rows_generic(M, a, NR, NC, Wi, G, V);
}

// AVX2: four rows, two registers of four lanes each.
__attribute__((target("avx2"))) void product_avx2(const double* M, std::size_t NR,
                                                  std::size_t NC, const double* Wi,
                                                  std::size_t G, double* V) {
  const std::size_t octets = (G + 7) / 8;
  std::size_t a = 0;
  for (; a + 3 < NR; a += 4) {
    const double* r = M + a * NC;
    for (std::size_t oc = 0; oc < octets; ++oc) {
      const double* W = Wi + oc * NC * 8;
      // Indexed by row of the block, then by half of the octet: [j][0] sums lanes 0-3 and [j][1]
      // lanes 4-7.
      __m256d s[4][2];
      for (int j = 0; j < 4; ++j) s[j][0] = s[j][1] = _mm256_setzero_pd();
      for (std::size_t b = 0; b < NC; ++b) {
        const __m256d w0 = _mm256_loadu_pd(W + b * 8);
        const __m256d w1 = _mm256_loadu_pd(W + b * 8 + 4);
        for (int j = 0; j < 4; ++j) {
          // Each weight pair is loaded once and reused for four rows; only this broadcast matrix
          // entry differs between them.
          const __m256d o = _mm256_set1_pd(r[j * NC + b]);
          s[j][0] = _mm256_add_pd(s[j][0], _mm256_mul_pd(o, w0));
          s[j][1] = _mm256_add_pd(s[j][1], _mm256_mul_pd(o, w1));
        }
      }
      for (int j = 0; j < 4; ++j) {
        double out[8];
        _mm256_storeu_pd(out, s[j][0]);
        _mm256_storeu_pd(out + 4, s[j][1]);
        put(V, NR, a + j, oc * 8, G, out);
      }
    }
  }
  // Takes the last NR mod 4 rows: with NR = 11 the blocks cover 0-7 and rows 8 to 10 are done
  // here.
  rows_generic(M, a, NR, NC, Wi, G, V);
}

// AVX-512: eight rows, one register of eight lanes each.
__attribute__((target("avx512f"))) void product_avx512(const double* M, std::size_t NR,
                                                       std::size_t NC, const double* Wi,
                                                       std::size_t G, double* V) {
  const std::size_t octets = (G + 7) / 8;
  std::size_t a = 0;
  for (; a + 7 < NR; a += 8) {
    const double* r = M + a * NC;
    for (std::size_t oc = 0; oc < octets; ++oc) {
      const double* W = Wi + oc * NC * 8;
      // One register holds a whole octet for one row, so j counts rows here, not lanes.
      __m512d s[8];
      for (int j = 0; j < 8; ++j) s[j] = _mm512_setzero_pd();
      for (std::size_t b = 0; b < NC; ++b) {
        const __m512d w = _mm512_loadu_pd(W + b * 8);
        for (int j = 0; j < 8; ++j) {
          s[j] = _mm512_add_pd(s[j], _mm512_mul_pd(_mm512_set1_pd(r[j * NC + b]), w));
        }
      }
      for (int j = 0; j < 8; ++j) {
        double out[8];
        _mm512_storeu_pd(out, s[j]);
        put(V, NR, a + j, oc * 8, G, out);
      }
    }
  }
  // Up to seven rows can be left; a table with fewer than eight rows is computed entirely here.
  rows_generic(M, a, NR, NC, Wi, G, V);
}

#endif

using Product = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t,
                         double*);

// Keeps the function and its name together, so the reported path is the one that product8 runs.
struct Choice {
  Product fn;
  const char* name;
};

Choice choose() noexcept {
#if QUILLMERE_ENGINE_X86
  __builtin_cpu_init();
  // Widest first: processors with AVX-512F also support AVX2, so testing AVX2 earlier would hide
  // this build.
  if (__builtin_cpu_supports("avx512f")) return {&product_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2")) return {&product_avx2, "avx2"};
  // Needs no test, since SSE2 is part of every x86-64 processor.
  return {&product_sse2, "sse2"};
#else
  // The captureless lambda converts to a Product pointer and fixes the starting row at 0, a
  // parameter the Product signature lacks.
  return {[](const double* M, std::size_t NR, std::size_t NC, const double* Wi, std::size_t G,
             double* V) { rows_generic(M, 0, NR, NC, Wi, G, V); },
          "generic"};
#endif
}

const Choice& chosen() noexcept {
  // Detection runs once, on first use; initialization of a local static is thread-safe, so
  // concurrent first calls are fine.
  static const Choice c = choose();
  return c;
}

}  // namespace

// V is overwritten, not added to, and must hold G * NR doubles. Wi must hold whole octets, because
// the padding lanes are read even though their sums are dropped.
void product8(const double* M, std::size_t NR, std::size_t NC, const double* Wi, std::size_t G,
              double* V) {
  chosen().fn(M, NR, NC, Wi, G, V);
}

const char* product8_path() { return chosen().name; }

// When the result is false, V has not been written. The path must not be null, since a string_view
// is built from it.
bool product8_on(const char* path, const double* M, std::size_t NR, std::size_t NC,
                 const double* Wi, std::size_t G, double* V) {
  const std::string_view p(path);
  if (p == "generic") {
    rows_generic(M, 0, NR, NC, Wi, G, V);
    return true;
  }
#if QUILLMERE_ENGINE_X86
  __builtin_cpu_init();
  if (p == "sse2") {
    product_sse2(M, NR, NC, Wi, G, V);
    return true;
  }
  // The processor test comes before the call because executing AVX2 instructions without support
  // would fault.
  if (p == "avx2" && __builtin_cpu_supports("avx2")) {
    product_avx2(M, NR, NC, Wi, G, V);
    return true;
  }
  if (p == "avx512" && __builtin_cpu_supports("avx512f")) {
    product_avx512(M, NR, NC, Wi, G, V);
    return true;
  }
#endif
  // Reached for unknown names, for builds the processor cannot run and, where the x86 builds are
  // compiled out, for every name but "generic".
  return false;
}

}  // namespace quillmere::engine
