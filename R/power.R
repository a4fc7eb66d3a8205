# Power and sample size of the exact tests: the level-alpha rejection set
# of a design (every outcome whose certified p-value is at most alpha), its
# probability under an alternative, and the search over sample sizes.  The
# search works on a design (a sampling scheme with its null and statistic),
# reached only through the design_* generics at the end of this file.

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
#'   \code{\link{exact_multinom_test}}.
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
#'   \item{n_first, power_first, window, curve}{with \code{n = NULL}: the
#'     first sample size that reaches \code{power}, its power, the length of
#'     the run checked, and a data frame of the power at every scanned
#'     \eqn{n}.}
#' @seealso \code{\link{exact_multinom_test}}; \code{\link[stats]{power.prop.test}}
#'   for the normal approximation in the two-sample case.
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

# ---- the rejection set of one design --------------------------------------

# Levels of the statistic: its distinct values u_1 > u_2 > ..., each with
# the set {T >= region_threshold(u_k)} the test rejects for an outcome
# observed at u_k.  `from` is where that set starts in the outcomes sorted
# by increasing statistic, so every probability of a set is one suffix sum.
statistic_levels <- function(stat, builtin) {
  o <- order(stat)
  ts <- stat[o]
  u <- rev(unique(ts))
  thr <- vapply(u, region_threshold, 0, builtin = builtin)
  from <- findInterval(thr, ts, left.open = TRUE) + 1L
  list(order = o, u = u, threshold = thr, from = from, m = length(ts))
}

# P(set k) for every level k from per-outcome log probabilities: suffix sums
# in the sorted order, added from the most extreme outcome down, so that
# small sets keep full relative precision.
level_probs <- function(lev, logp) {
  p <- exp(logp[lev$order])
  tail <- rev(cumsum(rev(p)))
  ifelse(lev$from <= lev$m, tail[pmin(lev$from, lev$m)], 0)
}

# The rejection set of one design at level alpha, and its power under theta.
design_power <- function(design, theta, alpha) {
  X <- design_outcomes(design)
  stat <- design_statistic(design, X)
  lev <- statistic_levels(stat, design$builtin)
  K <- length(lev$u)
  p_alt <- level_probs(lev, design_log_prob(design, X, theta))
  if (design_simple(design)) {
    p_null <- level_probs(lev, design_log_prob(design, X, design_null_point(design)))
    ok <- which(p_null <= alpha)
    k <- if (length(ok)) max(ok) else 0L
    size <- if (k > 0L) p_null[k] else 0
    nxt <- if (k < K) p_null[k + 1L] else NA_real_
    certified <- TRUE
  } else {
    found <- bisect_levels(design, X, lev, alpha, theta)
    k <- found$k
    size <- found$size
    nxt <- found$p_next
    certified <- found$certified
  }
  list(power = if (k > 0L) p_alt[k] else 0, size = size, k = k,
       critical = if (k > 0L) lev$u[k] else Inf,
       rejected = if (k > 0L) lev$m - lev$from[k] + 1 else 0, p_next = nxt,
       certified = certified, levels = K, outcomes = lev$m)
}

# The largest level whose certified supremum is at most alpha.  The sets
# grow with k, so probabilities attained at points of the null are lower
# bounds that settle every level above the first they exceed alpha at;
# the bisection certifies only between, and each maximiser it finds joins
# the points.
bisect_levels <- function(design, X, lev, alpha, theta) {
  K <- length(lev$u)
  attained <- rep(0, K)
  add_point <- function(th) {
    attained <<- pmax(attained, level_probs(lev, design_log_prob(design, X, th)))
  }
  pts <- design_null_points(design, theta)
  for (i in seq_len(nrow(pts))) add_point(pts[i, ])
  first_over <- function() {
    w <- which(attained > alpha)
    if (length(w)) min(w) else K + 1L
  }
  lo <- 0L
  hi <- first_over()
  upper <- rep(NA_real_, K)
  certified <- TRUE
  # Once a maximiser is among the points, the attained bounds are close to
  # the suprema, and the level just below the first one they exclude is
  # usually the answer: it is tried first, a few times, before bisecting.
  top_tries <- 0L
  while (hi - lo > 1L) {
    mid <- if (top_tries < 3L) hi - 1L else (lo + hi) %/% 2L
    top_tries <- top_tries + 1L
    r <- design_supremum(design, lev$threshold[mid])
    upper[mid] <- r$upper
    if (!is.null(r$theta)) add_point(r$theta)
    if (r$upper <= alpha) {
      lo <- mid
      certified <- r$certified
    } else {
      hi <- mid
    }
    hi <- min(hi, first_over())
  }
  p_next <- if (hi > K) NA_real_ else if (!is.na(upper[hi])) upper[hi] else attained[hi]
  list(k = lo, size = if (lo > 0L) upper[lo] else 0, p_next = p_next, certified = certified)
}

# ---- sample size ------------------------------------------------------------

# An upper bound on the power of every level-alpha test of the null at
# sample size n: the randomised Neyman-Pearson test of each null point
# against theta (outcomes by decreasing likelihood ratio, the last one
# taken in part), least over the points.  It never falls as n grows, since
# a test at n is also one at n + 1 that ignores the last observation.
np_bound <- function(design, theta, alpha) {
  X <- design_outcomes(design)
  l1 <- design_log_prob(design, X, theta)
  pts <- design_null_points(design, theta)
  best <- 1
  for (i in seq_len(nrow(pts))) {
    l0 <- design_log_prob(design, X, pts[i, ])
    r <- l1 - l0
    r[is.nan(r)] <- -Inf
    o <- order(r, decreasing = TRUE)
    p0 <- exp(l0[o])
    p1 <- exp(l1[o])
    c0 <- cumsum(p0)
    j <- sum(c0 <= alpha)
    pw <- if (j > 0L) sum(p1[seq_len(j)]) else 0
    if (j < length(o) && p0[j + 1L] > 0) {
      pw <- pw + (alpha - if (j > 0L) c0[j] else 0) / p0[j + 1L] * p1[j + 1L]
    }
    best <- min(best, pw)
  }
  best
}

sample_size_search <- function(make, theta, alpha, target, n_max) {
  # Rounding in the bound's sums must not skip a sample size that reaches
  # the target.
  reaches <- function(n) np_bound(make(n), theta, alpha) >= target - 1e-9
  # The bound never falls as n grows: doubling, then bisection.
  hi <- 1
  while (!reaches(hi)) {
    if (hi >= n_max) {
      stop(sprintf("no level-%s test reaches power %s with n up to `n_max` = %s: even the most powerful test against the null point closest to `theta` falls short there",
                   format(alpha), format(target), fmt_count(n_max)), call. = FALSE)
    }
    hi <- min(n_max, 2 * hi)
  }
  lo <- if (hi == 1) 0 else hi / 2
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (reaches(mid)) hi <- mid else lo <- mid
  }
  start <- hi
  ns <- numeric()
  pw <- numeric()
  results <- list()
  n_first <- NA_real_
  run <- 0
  window <- NA_real_
  n <- start
  repeat {
    if (n > n_max && is.na(n_first)) {
      stop(sprintf("power %s is not reached with n up to `n_max` = %s", format(target),
                   fmt_count(n_max)), call. = FALSE)
    }
    if (n > n_max) {
      stop(sprintf("power %s is first reached at n = %s, but no run of %s sample sizes that all reach it ends by `n_max` = %s",
                   format(target), fmt_count(n_first), window, fmt_count(n_max)), call. = FALSE)
    }
    r <- design_power(make(n), theta, alpha)
    ns <- c(ns, n)
    pw <- c(pw, r$power)
    if (r$power >= target) {
      if (is.na(n_first)) {
        n_first <- n
        power_first <- r$power
        window <- max(10, ceiling(n_first / 4))
      }
      run <- run + 1
      if (run == 1) results$start <- r
      if (run >= window) break
    } else {
      run <- 0
    }
    n <- n + 1
  }
  n_stable <- n - window + 1
  list(n = n_stable, result = results$start, n_first = n_first, power_first = power_first,
       window = window, curve = data.frame(n = ns, power = pw), start = start)
}

sample_size_note <- function(found, target, fixed) {
  paste0(
    if (fixed == "rows") "every sample has the same size n; " else "",
    sprintf("n is the first of %s consecutive sample sizes (%s to %s) whose power is all at least %s; ",
            found$window, fmt_count(found$n), fmt_count(found$n + found$window - 1),
            format(target)),
    if (found$n_first < found$n) {
      sprintf("power first reaches it at n = %s (power %s) but falls below it again before n = %s; ",
              fmt_count(found$n_first), format(found$power_first, digits = 4), fmt_count(found$n))
    } else "",
    sprintf("sizes below %s cannot reach it (not even with the most powerful test of the nearest null point), and power beyond the scanned sizes is not checked",
            fmt_count(found$start)))
}

# ---- the result ---------------------------------------------------------------

new_power_result <- function(res, n, theta, alpha, method, alternative, fixed) {
  out <- list(n = n, theta = theta, sig.level = alpha, power = res$power, size = res$size,
              critical = res$critical, rejected = res$rejected, p.next = res$p_next)
  if (fixed == "rows") out$alternative <- alternative
  out$method <- method
  if (!isTRUE(res$certified)) {
    out$note <- "the size of the rejection set is a valid upper bound but was not certified within `tol` (options(quillmere.max_time))"
  }
  structure(out, class = c("quillmere_power", "power.htest"))
}

#' @export
print.quillmere_power <- function(x, digits = getOption("digits"), ...) {
  y <- unclass(x)
  y$curve <- NULL
  y$theta <- if (is.matrix(y$theta)) {
    paste(apply(format(y$theta, digits = 3), 1, paste, collapse = ", "), collapse = " / ")
  } else {
    paste(format(y$theta, digits = 3), collapse = ", ")
  }
  print(structure(y, class = "power.htest"), digits = digits, ...)
  invisible(x)
}

# ---- designs ------------------------------------------------------------------

# A design is one sampling scheme with its null, statistic and sample size.
# The power computation needs of it: its outcomes (one per row), their
# statistic, their log probability under a parameter, whether its null is
# simple (and that null's point), points of a composite null, and the
# certified supremum of a set {T >= threshold} over the null.

design_outcomes <- function(design) UseMethod("design_outcomes")
design_statistic <- function(design, X) UseMethod("design_statistic")
design_log_prob <- function(design, X, theta) UseMethod("design_log_prob")
design_supremum <- function(design, threshold) UseMethod("design_supremum")
design_null_points <- function(design, theta) UseMethod("design_null_points")
design_simple <- function(design) inherits(design$null, "quillmere_simple")
design_null_point <- function(design) design$null$p

# The existing design of exact_multinom_test: one multinomial sample of d
# categories with its total n fixed.
design_total <- function(null, n, statistic, dots, tol) {
  d <- null$d
  structure(list(null = null, n = n, d = d, statistic = statistic,
                 builtin = is.character(statistic),
                 stat_fun = make_statistic(statistic, null, n, dots),
                 size = sspace_size(d, n), tol = tol, cache = new.env(parent = emptyenv())),
            class = "quillmere_design_total")
}

#' @exportS3Method
design_outcomes.quillmere_design_total <- function(design) {
  if (!is.null(design$cache$X)) return(design$cache$X)
  d <- design$d
  n <- design$n
  check_walkable(design$size, d, n)
  # The outcomes, their log coefficients, statistic, two log probabilities
  # and the sort's order and sums.
  check_memory(design$size * (d + 8) * 8,
               sprintf("the sample space of %s outcomes (d = %d, n = %s)", fmt_count(design$size),
                       d, fmt_count(n)))
  X <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  design$cache$X <- X
  design$cache$logc <- log_coef_rows(X, n)
  X
}

#' @exportS3Method
design_statistic.quillmere_design_total <- function(design, X) design$stat_fun(X)

#' @exportS3Method
design_log_prob.quillmere_design_total <- function(design, X, theta) {
  design$cache$logc + drop(X %*% safe_log(theta))
}

#' @exportS3Method
design_supremum.quillmere_design_total <- function(design, threshold) {
  counts <- c(design$n, numeric(design$d - 1L))
  r <- test_composite(design$null, counts, design$statistic, design$stat_fun, threshold,
                      design$size, NULL, design$tol, 0, function(fraction) invisible(NULL))
  list(upper = r$upper, lower = r$lower, certified = r$certified, theta = r$theta)
}

# Points of the null whose probabilities bound suprema from below: its
# centre, the vertices of a linear null, and the null point closest to
# theta where it has a closed form (the product of the margins under
# independence).
#' @exportS3Method
design_null_points.quillmere_design_total <- function(design, theta) {
  null <- design$null
  if (inherits(null, "quillmere_simple")) return(rbind(null$p))
  box <- null_box(null)
  pts <- box$map(rbind((box$lower + box$upper) / 2))
  if (inherits(null, "quillmere_linear")) {
    pts <- rbind(pts, null$vertices)
    if (!is.null(null$single)) pts <- rbind(null_fit(null, rbind(theta), 1), pts)
  } else {
    tab <- matrix(theta, null$nrow, null$ncol, byrow = TRUE)
    pts <- rbind(as.vector(t(outer(rowSums(tab), colSums(tab)))), pts)
  }
  pts
}

# ---- independent samples ----------------------------------------------------

# Checks for fixed = "rows": theta one probability vector per sample (row),
# the null and statistic as exact_multinom_test(fixed = "rows") takes them.
rows_power_setup <- function(null, theta, statistic, alternative) {
  if (!is.matrix(theta) || !is.numeric(theta)) {
    stop("with `fixed = \"rows\"`, `theta` must be a matrix with one probability vector per sample (row)",
         call. = FALSE)
  }
  r <- nrow(theta)
  k <- ncol(theta)
  if (r < 2L || k < 2L) {
    stop("`theta` must have at least 2 rows (samples) and 2 columns (categories)", call. = FALSE)
  }
  if (anyNA(theta) || any(!is.finite(theta)) || any(theta < 0)) {
    stop("`theta` must hold probabilities: non-negative finite numbers", call. = FALSE)
  }
  bad <- which(abs(rowSums(theta) - 1) > 1e-8)
  if (length(bad)) {
    stop(sprintf("every row of `theta` must sum to 1, but row %d sums to %s", bad[1],
                 format(sum(theta[bad[1], ]), digits = 10)), call. = FALSE)
  }
  theta <- unname(theta / rowSums(theta))
  checked <- rows_checks(null, statistic, r, k, alternative, "design")
  list(null = checked$null, theta = theta, line = checked$line, r = r, k = k)
}

check_row_sizes <- function(n, r) {
  if (!is.numeric(n) || !length(n) %in% c(1L, r) || anyNA(n) || any(!is.finite(n)) ||
      any(n < 1) || any(n != floor(n))) {
    stop(sprintf("with `fixed = \"rows\"`, `n` must be the samples' sizes: %d positive whole numbers, or one for every sample",
                 r), call. = FALSE)
  }
  rep_len(as.double(n), r)
}

# Independent samples, one per row of the table, each with its total
# fixed.  A 2 x 2 design whose null is a line p1 - p2 = delta (or a
# half-plane on it) has its suprema from the two-sample engine; any other
# from the multinomial embedding of the whole table (samples.R).
design_rows <- function(setup, sizes, statistic, dots, alternative, tol) {
  r <- setup$r
  k <- setup$k
  two <- !is.null(setup$line)
  builtin <- is.character(statistic)
  stat_fun <- if (two && builtin) {
    n1 <- sizes[1]
    n2 <- sizes[2]
    delta <- setup$line$delta
    function(X) two_sample_extreme(statistic, X[, 1], X[, 3], n1, n2, delta, alternative)$t
  } else {
    rows_statistic(statistic, r, k, sum(sizes), dots)
  }
  structure(list(null = setup$null, line = setup$line, sizes = sizes, r = r, k = k, d = r * k,
                 builtin = builtin, stat_fun = stat_fun,
                 size = prod(choose(sizes + k - 1, k - 1)), tol = tol,
                 cache = new.env(parent = emptyenv())),
            class = "quillmere_design_rows")
}

#' @exportS3Method
design_outcomes.quillmere_design_rows <- function(design) {
  if (!is.null(design$cache$X)) return(design$cache$X)
  sizes <- design$sizes
  k <- design$k
  if (design$size > max_outcomes) {
    stop(sprintf("the samples' sample space has %s outcomes: more than the %s this test can walk",
                 fmt_count(design$size), fmt_count(max_outcomes)), call. = FALSE)
  }
  check_memory(design$size * (design$d + 8) * 8,
               sprintf("the sample space of %s outcomes of %d samples (sizes %s)",
                       fmt_count(design$size), design$r, paste(sizes, collapse = ", ")))
  spaces <- lapply(sizes, function(m) matrix(sspace_multinom(k, m), ncol = k, byrow = TRUE))
  # The last sample varies fastest, the order of the two-sample engine's
  # mask over (x1, x2).
  index <- rev(expand.grid(lapply(rev(lengths(spaces) / k), seq_len)))
  X <- do.call(cbind, lapply(seq_along(sizes), function(i) spaces[[i]][index[[i]], , drop = FALSE]))
  logc <- numeric(nrow(X))
  for (i in seq_along(sizes)) logc <- logc + log_coef_rows(spaces[[i]], sizes[i])[index[[i]]]
  design$cache$X <- X
  design$cache$logc <- logc
  X
}

#' @exportS3Method
design_statistic.quillmere_design_rows <- function(design, X) {
  design$cache$t <- design$stat_fun(X)
  design$cache$t
}

#' @exportS3Method
design_log_prob.quillmere_design_rows <- function(design, X, theta) {
  if (is.matrix(theta)) theta <- as.vector(t(theta))
  design$cache$logc + drop(X %*% safe_log(theta))
}

#' @exportS3Method
design_supremum.quillmere_design_rows <- function(design, threshold) {
  if (!is.null(design$line)) {
    t <- design$cache$t
    sup <- two_sample_sup(!is.na(t) & t >= threshold, design$sizes[1], design$sizes[2],
                          design$line, design$tol)
    if (!is.null(sup)) return(sup)
  }
  rows_supremum(design$null, design$sizes, design$k, design$stat_fun, threshold, design$tol)
}


# Homogeneity: every sample at the pooled alternative, and at the uniform;
# a linear null: the vertices of its polytope and their mean.
#' @exportS3Method
design_null_points.quillmere_design_rows <- function(design, theta) {
  r <- design$r
  k <- design$k
  if (inherits(design$null, "quillmere_independence")) {
    pooled <- colSums(theta * design$sizes) / sum(design$sizes)
    return(rbind(rep(pooled, r), rep(1 / k, r * k)))
  }
  w <- design$sizes / sum(design$sizes)
  V <- bind_null(embedded_null(design$null, r, k, design$sizes), design$d, NULL)$vertices
  V <- sweep(V, 2, rep(w, each = k), "/")
  rbind(colMeans(V), V)
}
