// The bodies of the registered routines: plain functions over native values
// that return a newly owned result or throw quillmere::Failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/conversions.h"
#include "lib/routine_table.h"

namespace quillmere {

r::DoubleFill body_sample_unit_simplexn(std::uint32_t d, std::uint32_t n);
r::DoubleFill body_calc_multinom_probs(std::vector<double> sar, std::vector<double> logt,
                                             std::vector<double> logc, std::uint32_t d,
                                             std::uint32_t n, std::uint32_t nt);
r::DoubleFill body_sspace_multinom(std::uint32_t d, std::uint32_t n);
r::DoubleFill body_sspace_multinom_sample(std::uint32_t d, std::uint32_t n, std::uint32_t k);
RoutineTable body_get_quillmere_metadata();
std::string body_make_quillmere_wrappers(bool use_symbols, std::string package_name);

}  // namespace quillmere
