// Documentation texts of the routines, rendered into the package's roxygen
// comments and shown by the metadata list.  Each line begins with the space
// that follows "#'" in the rendered comment.
#pragma once

#include <string_view>

namespace quillmere::docs {

// Describes a flat result: the example's d = 3 and n = 10 give 30 values, which byrow = TRUE folds
// into 10 rows of 3.
inline constexpr std::string_view sample_unit_simplexn =
    " Sample n times from the unit simplex in d dimensions\n"
    " @param d the dimension\n"
    " @param n the number of samples to take uniformly in the d space\n"
    " @returns The grid over Theta, the parameter space. To be converted to a matrix with d columns and nsamp rows\n"
    " @export\n"
    " @examples\n"
    " matrix(sample_unit_simplexn(3, 10), ncol = 3, byrow = TRUE)";

// The doubled backslash puts a single one in the text, as the link markup needs. This text ends
// with a newline, which its length below counts. In the example the 3, 5 and 10 must agree with
// the calls that build the inputs: 21 rows of 3 counts, and 10 sampled thetas.
inline constexpr std::string_view calc_multinom_probs =
    " Calculate multinomial probabilities\n"
    " @param sar The unrolled matrix containing the portion of the sample space to sum over\n"
    " @param logt The vector of candidate theta values, as sampled from the null space\n"
    " @param logc The vector of log multinomial coefficients see \\link{log_multinom_coef}\n"
    " @param d The total dimension, sum(d_j)\n"
    " @param n The sample size\n"
    " @param nt The number of candidate theta values\n"
    " @returns A vector of probabilities\n"
    " @export\n"
    " @examples\n"
    " sspace_3_5 <- sspace_multinom(3, 5)\n"
    " calc_multinom_probs(sspace_3_5, sample_unit_simplexn(3, 10),\n"
    "   apply(matrix(sspace_3_5, ncol = 3, byrow = TRUE), 1, log_multinom_coef, sumx = 5), 3, 5, 10)\n";

// For the example, choose(5 + 3 - 1, 3 - 1) = 21 rows, so 63 values.
inline constexpr std::string_view sspace_multinom =
    " Enumerate the multinomial sample space\n"
    " @param d The dimension\n"
    " @param n The sample size\n"
    " @returns A vector enumerating the sample space, to be converted to a matrix\n"
    " with d columns and choose(n + d - 1, d - 1) rows\n"
    " @export\n"
    " @examples\n"
    " matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)";

// The example keeps 10 of the 21 rows.
inline constexpr std::string_view sspace_multinom_sample =
    " Get a sumsample of the multinomial sample space\n"
    " @param d The dimension\n"
    " @param n The sample size\n"
    " @param k The number of elements to keep\n"
    " @returns A vector with a subsample from the sample space, to be converted to a matrix\n"
    " with d columns and k <= choose(n + d - 1, d - 1) rows\n"
    " @export\n"
    " @examples\n"
    " matrix(sspace_multinom_sample(3, 5, 10), ncol = 3, byrow = TRUE)";

// Unlike the texts above, this one and the next have no leading space and no tags.
inline constexpr std::string_view get_quillmere_metadata = "Metadata access function.";

inline constexpr std::string_view make_quillmere_wrappers = "Wrapper generator.";

// Pins each text's length at compile time, so an edit that changes it must update the number too.
// An escape such as \n counts as one character, adjacent literals join with nothing between them,
// and the terminating null is not counted.
static_assert(sample_unit_simplexn.size() == 333);
static_assert(calc_multinom_probs.size() == 656);
static_assert(sspace_multinom.size() == 291);
static_assert(sspace_multinom_sample.size() == 367);
static_assert(get_quillmere_metadata.size() == 25);
static_assert(make_quillmere_wrappers.size() == 18);

}  // namespace quillmere::docs
