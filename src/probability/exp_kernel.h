// The package's own double-precision exponential: one algorithm built for
// several instruction sets (portable scalar, and SSE2/AVX2/AVX-512 on x86-64),
// chosen at run time, giving the same bits on every path and every machine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere {

// The compiled variants of the exponential and of the probability sums.  The
// order is from slowest to fastest; dispatch takes the last one available.
enum class ExpPath : std::uint8_t { scalar, sse2, avx2, avx512 };

inline constexpr ExpPath kAllExpPaths[] = {ExpPath::scalar, ExpPath::sse2, ExpPath::avx2,
                                           ExpPath::avx512};

std::string_view exp_path_name(ExpPath path) noexcept;

// True when the path is compiled into this build and the processor (and the
// operating system's saved register state) can run it.  scalar always is.
bool exp_path_available(ExpPath path) noexcept;

// The path that calc_multinom_probs and exp_reproducible_many use: the
// fastest available one, decided once per process.
ExpPath exp_path_chosen() noexcept;

// exp(x) within 1 ulp for every double, with the special values of C's exp:
// +Inf above about 709.78, +0 below about -745.13, exp(-Inf) = +0, NaN in,
// NaN out (the payload kept, as x + x keeps it).  Unlike the C library's exp
// the bits do not depend on the processor.
double exp_reproducible(double x) noexcept;

// out[i] = exp_reproducible(in[i]) computed on the given path (on the scalar
// one when that path is not available), for the first min(in.size(),
// out.size()) entries.  Lets the tests compare paths.
void exp_reproducible_many(ExpPath path, std::span<const double> in, std::span<double> out) noexcept;

}  // namespace quillmere
