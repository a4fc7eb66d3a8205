# The package's help overview (?quillmere), and the See also sections of the
# kernels' pages, whose own text is rendered into R/wrappers.R by the library.

#' quillmere: exact multinomial tests
#'
#' Exact tests for the multinomial model: counts in \code{d} categories with
#' total \code{n}, and a null hypothesis about the probabilities
#' \eqn{\theta} of the categories. The p-value is the probability, under the
#' null, of every outcome at least as extreme as the observed one, summed
#' exactly over the sample space rather than approximated by a chi-squared
#' distribution or a simulation.
#'
#' @section Where to start:
#' \code{\link{exact_multinom_test}} runs a test in one call and returns an
#' \code{"htest"}, printed like R's own tests. The null is a probability
#' vector (a fully specified, simple null) or one of the composite nulls of
#' \code{\link{nulls}}: linear constraints on \eqn{\theta}
#' (\code{null_linear}: one-sided comparisons, McNemar's test, marginal
#' homogeneity), independence of rows and columns in a table
#' (\code{null_independence}: the unconditional test of independence) or any
#' smooth family (\code{null_family}). A composite null leaves nuisance
#' parameters free, and the p-value is the supremum over them; for linear and
#' independence nulls it comes with a certified bracket \eqn{[L, U]} of that
#' supremum, and the p-value reported is the upper end.
#'
#' The vignette works through a one-sided trinomial test, McNemar's
#' unconditional test and a test of independence beside the tests R already
#' has, and opens the computation up with the kernels below:
#' \code{vignette("exact-test", package = "quillmere")}.
#'
#' @section Kernels:
#' The test is built on native kernels that are exported for direct use:
#' \code{\link{sspace_multinom}} enumerates the sample space in one fixed
#' order, \code{\link{sspace_multinom_sample}} draws a random subsample of it,
#' \code{\link{sample_unit_simplexn}} draws parameter vectors uniformly from
#' the unit simplex with R's random numbers, \code{\link{log_multinom_coef}}
#' gives the log multinomial coefficients of outcomes, and
#' \code{\link{calc_multinom_probs}} sums the multinomial probabilities of a
#' block of outcomes under many parameter vectors at once.
#'
#' @references
#' Barnard, G. A. (1947). Significance tests for 2 x 2 tables.
#' \emph{Biometrika}, 34(1/2), 123--138.
#'
#' Suissa, S. and Shuster, J. J. (1985). Exact unconditional sample sizes for
#' the 2 x 2 binomial trial. \emph{Journal of the Royal Statistical Society,
#' Series A}, 148(4), 317--327.
#'
#' Suissa, S. and Shuster, J. J. (1991). The 2 x 2 matched-pairs trial: exact
#' unconditional design and analysis. \emph{Biometrics}, 47(2), 361--372.
#'
#' Berger, R. L. and Boos, D. D. (1994). P values maximized over a confidence
#' set for the nuisance parameter. \emph{Journal of the American Statistical
#' Association}, 89(427), 1012--1016.
#' @seealso \code{\link{exact_multinom_test}}, \code{\link{nulls}}
#' @useDynLib quillmere, .registration = TRUE
"_PACKAGE"

#' @rdname sspace_multinom
#' @seealso \code{\link{sspace_multinom_sample}} for a random subsample of the
#'   same space; \code{\link{log_multinom_coef}} and
#'   \code{\link{calc_multinom_probs}} for the probabilities of its rows;
#'   \code{\link{exact_multinom_test}}, which walks the space in blocks.
#' @name sspace_multinom
NULL

#' @rdname sspace_multinom_sample
#' @seealso \code{\link{sspace_multinom}} for the whole space, in the same
#'   row layout; \code{\link{calc_multinom_probs}}.
#' @name sspace_multinom_sample
NULL

#' @rdname sample_unit_simplexn
#' @seealso \code{\link{calc_multinom_probs}}, which takes the logarithms of
#'   such draws as candidate parameter vectors;
#'   \code{\link{exact_multinom_test}}, whose search does not rely on random
#'   draws.
#' @name sample_unit_simplexn
NULL

#' @rdname calc_multinom_probs
#' @seealso \code{\link{sspace_multinom}} for the rows,
#'   \code{\link{log_multinom_coef}} for \code{logc},
#'   \code{\link{sample_unit_simplexn}} for candidate parameter vectors;
#'   \code{\link{exact_multinom_test}}, which sums rejection regions with it.
#' @name calc_multinom_probs
NULL
