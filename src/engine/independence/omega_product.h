// The engine's innermost loop: a matrix (row-major) times many weight
// vectors at once.  Builds for SSE2, AVX2 and AVX-512 are chosen at run
// time; every lane adds its terms one at a time in column order (a rounded
// product, then a rounded sum), so every build gives the same bits.
#pragma once

#include <cstddef>

namespace quillmere::engine {

// V[g * NR + a] = sum_b M[a * NC + b] * W_g[b] for g < G: the weights in
// octets of lanes, octet o at Wi + o * NC * 8 holding W_(8o + k)[b] at
// [b * 8 + k] (unused lanes zero).  M is read from memory once for all G.
void product8(const double* M, std::size_t NR, std::size_t NC, const double* Wi, std::size_t G,
              double* V);

// The build in use ("generic", "sse2", "avx2", "avx512").
const char* product8_path();

// The named build, where this processor runs it (for tests); false when it
// does not.
bool product8_on(const char* path, const double* M, std::size_t NR, std::size_t NC,
                 const double* Wi, std::size_t G, double* V);

}  // namespace quillmere::engine
