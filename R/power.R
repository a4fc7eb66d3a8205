# power_multinom_test: the power of the exact tests at a given sample size,
# or the sample size for a given power; reads and checks the arguments and
# builds the design the computation works on (design.R).

#' Power and sample size of the exact multinomial test
#'
#' The power of \code{\link{exact_multinom_test}} at level \code{alpha}
#' against an alternative \eqn{\theta}, or the sample size that reaches a
#' given power.
#'
#' The test rejects every outcome whose p-value is at most \code{alpha}.
#' The p-value falls as the statistic grows, so this rejection set is
#' \eqn{\{T \ge t_{crit}\}} for one critical value (outcomes tied with
#' \eqn{t_{crit}} up to the test's tie tolerance included, as the test
#' includes them). Under a simple null the p-value of every distinct value
#' of the statistic comes from one sort of the sample space and cumulative
#' sums, and the set is exact. Under a composite null the critical value is
#' found by bisection over the distinct values of the statistic, each step
#' one certified supremum of \code{exact_multinom_test} (with relative gap
#' \code{tol}); the set kept is the largest whose certified upper bound is
#' at most \code{alpha}, so its size over the whole null is guaranteed not
#' to exceed \code{alpha}. Probabilities attained at points of the null
#' (the one closest to \eqn{\theta}, the vertices of a linear null, the
#' maximisers found along the way) rule out larger sets without a
#' certificate. The power is the set's exact probability under
#' \eqn{\theta}; \code{size} is the certified supremum of its probability
#' over the null (exact under a simple null).
#'
#' \strong{Sample size} (\code{n = NULL}): the power of an exact test is not
#' monotone in \eqn{n}; it saw-tooths as the discrete rejection sets change.
#' The search first finds the smallest \eqn{n} at which even the most
#' powerful (randomised, Neyman-Pearson) level-\code{alpha} test of the null
#' point closest to \eqn{\theta} against \eqn{\theta} reaches the target:
#' no test of the null does better there, and that bound does rise with
#' \eqn{n}. From there it computes the exact power at every \eqn{n} in turn
#' and reports \code{n_first}, the first \eqn{n} that reaches the target,
#' and \code{n}, the start of the first run of \code{window} consecutive
#' sample sizes that all reach it, where \code{window} is the larger of 10
#' and a quarter of \code{n_first}. Power is not checked beyond that run:
#' the result says that power stays at or above the target from \code{n}
#' for \code{window} sample sizes, not for ever. The power at every scanned
#' \eqn{n} is kept in \code{curve}.
#'
#' \strong{Independent samples} (\code{fixed = "rows"}): each row of the
#' table is its own multinomial sample with its total fixed, as in
#' \code{exact_multinom_test(fixed = "rows")}; \code{theta} holds one
#' probability vector per sample (row), \code{n} the samples' sizes, and
#' \code{null_independence} is homogeneity of the samples. For a 2 x 2
#' design (two binomial samples) the statistics \code{"z_pooled"},
#' \code{"z_unpooled"} and \code{"boschloo"} and one-sided
#' \code{alternative}s are available, and each supremum comes from the
#' two-sample engine along the null's line \eqn{p_1 - p_2 = \delta}; the
#' power there is the number \code{Exact::power.exact.test} computes from a
#' grid of the nuisance parameter, with a certified size. The sample size
#' search keeps every sample the same size.
#'
#' Every sample space is enumerated and held in memory, counted against
#' \code{options(quillmere.memory)} before it is made.
#'
#' @param null A probability vector (the simple null), or a null from
#'   \code{\link{null_linear}} or \code{\link{null_independence}}.
#' @param theta The alternative: a probability vector with one entry per
#'   category (for \code{null_independence} also an \code{nrow} x
#'   \code{ncol} matrix of cell probabilities); with \code{fixed = "rows"} a
#'   matrix with one probability vector per sample (row).
#' @param n The total sample size (a positive whole number); with
#'   \code{fixed = "rows"} the samples' sizes (one per row of \code{theta},
#'   or one for all). \code{NULL} to find it from \code{power}.
#' @param alpha The significance level, in (0, 1).
#' @param statistic \code{"lr"}, \code{"pearson"}, \code{"prob"} or a
#'   function of a matrix of outcomes, as for
#'   \code{\link{exact_multinom_test}} (with \code{fixed = "rows"} also
#'   \code{"z_pooled"}, \code{"z_unpooled"} and \code{"boschloo"}; Exact's
#'   \code{"z-pooled"} and \code{"z-unpooled"} are read as the first two).
#' @param ... Further arguments passed to a \code{statistic} function.
#' @param power The power to reach, in (0, 1), or \code{NULL} when \code{n}
#'   is given.
#' @param fixed \code{"total"} (one multinomial sample of \code{n}) or
#'   \code{"rows"} (independent samples, one per row of \code{theta}).
#' @param alternative For two binomial samples (\code{fixed = "rows"}, a
#'   2 x 2 design) and the z and Boschloo statistics: \code{"greater"},
#'   \code{"less"} or \code{"two.sided"}, as in
#'   \code{\link{exact_multinom_test}}.
#' @param tol The relative gap allowed between the certified bounds of each
#'   supremum (composite nulls).
#' @param n_max The largest sample size the search considers (per sample
#'   with \code{fixed = "rows"}).
#' @returns An object of class \code{"power.htest"} (and
#'   \code{"quillmere_power"}): \code{n}, \code{power}, \code{sig.level},
#'   \code{method}, \code{note}, and
#'   \item{size}{the certified supremum over the null of the rejection set's
#'     probability, at most \code{sig.level};}
#'   \item{critical}{the critical value \eqn{t_{crit}} (\code{Inf} when no
#'     outcome can be rejected);}
#'   \item{rejected}{the number of outcomes in the rejection set;}
#'   \item{p.next}{the certified p-value (or a probability attained in the
#'     null, which bounds it from below) of the next larger set of the form
#'     \eqn{\{T \ge t\}}: above \code{sig.level}, so the set is maximal;}
#'   \item{theta}{the alternative;}
#'   \item{p1, p2}{for two binomial samples (a 2 x 2 \code{theta} with
#'     \code{fixed = "rows"}): the first column of \code{theta}, the names
#'     \code{power.prop.test} gives them;}
#'   \item{n_first, power_first, window, curve}{with \code{n = NULL}: the
#'     first sample size that reaches \code{power}, its power, the length of
#'     the run checked, and a data frame of the power at every scanned
#'     \eqn{n}.}
#' @seealso \code{\link{exact_multinom_test}}; \code{\link[stats]{power.prop.test}}
#'   for the normal approximation in the two-sample case;
#'   \code{\link{tidy.quillmere_test}} for the result as a one-row data frame.
#' @references
#' Suissa, S. and Shuster, J. J. (1985). Exact unconditional sample sizes for
#' the 2 x 2 binomial trial. \emph{Journal of the Royal Statistical Society,
#' Series A}, 148(4), 317--327.
#' @export
#' @examples
#' # Is a die loaded towards six?  Power with 20 throws at level 0.05
#' power_multinom_test(rep(1 / 6, 6), c(rep(0.14, 5), 0.3), n = 20)
#'
#' # One-sided trinomial null theta_1 <= theta_3
#' power_multinom_test(null_linear(A = rbind(c(1, 0, -1)), b = 0),
#'                     c(0.45, 0.35, 0.2), n = 25)
#'
#' # Trials needed for 80% power: a trinomial null against an alternative
#' plan <- power_multinom_test(c(0.5, 0.3, 0.2), c(0.3, 0.3, 0.4), power = 0.8)
#' plan
#' plot(plan$curve, type = "b")
#'
#' # Barnard's test of two binomial samples of 50: success rates 0.3 and 0.6
#' power_multinom_test(null_independence(2, 2), rbind(c(0.3, 0.7), c(0.6, 0.4)), n = 50,
#'                     statistic = "z_pooled", fixed = "rows")
#' # ... and the size per sample for 80% power, one-sided
#' power_multinom_test(null_independence(2, 2), rbind(c(0.3, 0.7), c(0.6, 0.4)),
#'                     power = 0.8, statistic = "z_pooled", fixed = "rows",
#'                     alternative = "less")
power_multinom_test <- function(null, theta, n = NULL, alpha = 0.05, statistic = "lr", ...,
                                power = NULL, fixed = c("total", "rows"),
                                alternative = c("two.sided", "less", "greater"), tol = 1e-3,
                                n_max = 1000) {
  statistic <- canonical_statistic(statistic)
  fixed <- match.arg(fixed)
  alternative <- match.arg(alternative)
  check_level(alpha, "alpha")
  if (is.null(n) == is.null(power)) {
    stop("exactly one of `n` and `power` must be given, the other left NULL", call. = FALSE)
  }
  if (!is.null(power)) check_level(power, "power")
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0 || tol >= 1) {
    stop("`tol` must be a single number between 0 and 1", call. = FALSE)
  }
  n_max <- check_size(n_max, "n_max")
  dots <- list(...)
  if (fixed == "rows") {
    setup <- rows_power_setup(null, theta, statistic, alternative)
    theta <- setup$theta
    if (!is.null(n)) n <- check_row_sizes(n, nrow(theta))
    make <- function(n) design_rows(setup, n, statistic, dots, alternative, tol)
    method <- rows_method(setup$null, statistic, nrow(theta), ncol(theta))
    # A common size per sample while searching.
    size_of <- function(m) rep(m, nrow(theta))
  } else {
    if (alternative != "two.sided") {
      stop("`alternative` other than \"two.sided\" is for two independent samples: a 2 x 2 design with `fixed = \"rows\"`",
           call. = FALSE)
    }
    if (!is.null(n)) n <- check_size(n, "n")
    setup <- power_null(null)
    theta <- check_theta(theta, setup)
    null <- setup$null
    check_statistic(statistic, null)
    make <- function(n) design_total(null, n, statistic, dots, tol)
    method <- test_method(null, statistic, 0)
    size_of <- identity
  }
  method <- paste(method, "(power)")

  if (!is.null(n)) {
    res <- design_power(make(n), theta, alpha)
    return(new_power_result(res, n, theta, alpha, method, alternative, fixed))
  }
  found <- sample_size_search(function(m) make(size_of(m)), theta, alpha, power, n_max)
  out <- new_power_result(found$result, size_of(found$n), theta, alpha, method, alternative, fixed)
  out$n_first <- size_of(found$n_first)
  out$power_first <- found$power_first
  out$window <- found$window
  out$curve <- found$curve
  out$note <- sample_size_note(found, power, fixed)
  out
}

check_level <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0 || v >= 1) {
    stop(sprintf("`%s` must be a single number strictly between 0 and 1", name), call. = FALSE)
  }
  invisible(v)
}

check_size <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || v < 1 || v != floor(v)) {
    stop(sprintf("`%s` must be a single positive whole number", name), call. = FALSE)
  }
  as.double(v)
}

# The null bound to its number of categories (and a table's shape).
power_null <- function(null) {
  if (inherits(null, "quillmere_family")) {
    stop("`null` must be a probability vector, a null_linear() or a null_independence(): the power of a null_family() test cannot be certified",
         call. = FALSE)
  }
  if (inherits(null, "quillmere_independence")) {
    return(list(null = bind_null(null, null$nrow * null$ncol, c(null$nrow, null$ncol)),
                shape = c(null$nrow, null$ncol)))
  }
  if (inherits(null, "quillmere_linear")) {
    d <- ncol(if (!is.null(null$A)) null$A else null$Aeq)
    if (is.null(d)) stop("`null` has no constraints: give `A` and `b` or `Aeq` and `beq`", call. = FALSE)
    return(list(null = bind_null(null, d, NULL)))
  }
  if (!is.numeric(null) || is.object(null)) {
    stop("`null` must be a probability vector, a null_linear() or a null_independence()",
         call. = FALSE)
  }
  if (length(null) < 2L) stop("`null` must have at least 2 categories", call. = FALSE)
  list(null = bind_null(null, length(null), NULL))
}

check_theta <- function(theta, setup) {
  d <- setup$null$d
  if (!is.null(setup$shape) && is.matrix(theta)) {
    if (!identical(as.integer(dim(theta)), as.integer(setup$shape))) {
      stop(sprintf("`theta` is a %d x %d matrix but `null` is for a %d x %d table",
                   nrow(theta), ncol(theta), setup$shape[1], setup$shape[2]), call. = FALSE)
    }
    theta <- as.vector(t(theta))
  }
  if (!is.numeric(theta) || is.object(theta)) {
    stop("`theta` must be a probability vector", call. = FALSE)
  }
  if (length(theta) != d) {
    stop(sprintf("`theta` has %s but the null has %d categories",
                 count_of(length(theta), "entry", "entries"), d), call. = FALSE)
  }
  if (anyNA(theta) || any(!is.finite(theta)) || any(theta < 0)) {
    stop("`theta` must be a probability vector: non-negative finite numbers", call. = FALSE)
  }
  if (abs(sum(theta) - 1) > 1e-8) {
    stop(sprintf("`theta` must be a probability vector summing to 1, but it sums to %s",
                 format(sum(theta), digits = 10)), call. = FALSE)
  }
  as.double(theta) / sum(theta)
}
