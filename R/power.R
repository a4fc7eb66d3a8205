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
#' Every sample space is enumerated and held in memory, counted against
#' \code{options(quillmere.memory)} before it is made.
#'
#' @param null A probability vector (the simple null), or a null from
#'   \code{\link{null_linear}} or \code{\link{null_independence}}.
#' @param theta The alternative: a probability vector with one entry per
#'   category (for \code{null_independence} also an \code{nrow} x
#'   \code{ncol} matrix of cell probabilities).
#' @param n The total sample size (a positive whole number), or \code{NULL}
#'   to find it from \code{power}.
#' @param alpha The significance level, in (0, 1).
#' @param statistic \code{"lr"}, \code{"pearson"}, \code{"prob"} or a
#'   function of a matrix of outcomes, as for
#'   \code{\link{exact_multinom_test}}.
#' @param ... Further arguments passed to a \code{statistic} function.
#' @param power The power to reach, in (0, 1), or \code{NULL} when \code{n}
#'   is given.
#' @param tol The relative gap allowed between the certified bounds of each
#'   supremum (composite nulls).
#' @param n_max The largest sample size the search considers.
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
#' @export
#' @examples
#' # Is a die loaded towards six?  Power with 30 throws at level 0.05
#' power_multinom_test(rep(1 / 6, 6), c(rep(0.14, 5), 0.3), n = 30)
#'
#' # One-sided trinomial null theta_1 <= theta_3
#' power_multinom_test(null_linear(A = rbind(c(1, 0, -1)), b = 0),
#'                     c(0.45, 0.35, 0.2), n = 25)
#'
#' # Throws needed for 80% power against a die with P(six) = 0.4
#' power_multinom_test(rep(1 / 6, 6), c(rep(0.12, 5), 0.4), power = 0.8)
power_multinom_test <- function(null, theta, n = NULL, alpha = 0.05, statistic = "lr", ...,
                                power = NULL, tol = 1e-3, n_max = 1000) {
  check_level(alpha, "alpha")
  if (is.null(n) == is.null(power)) {
    stop("exactly one of `n` and `power` must be given, the other left NULL", call. = FALSE)
  }
  if (!is.null(power)) check_level(power, "power")
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0 || tol >= 1) {
    stop("`tol` must be a single number between 0 and 1", call. = FALSE)
  }
  if (!is.null(n)) n <- check_size(n, "n")
  n_max <- check_size(n_max, "n_max")
  spec <- power_null(null)
  theta <- check_theta(theta, spec)
  null <- spec$null
  check_statistic(statistic, null)
  dots <- list(...)
  make <- function(n) design_total(null, n, statistic, dots, tol)

  if (!is.null(n)) {
    res <- design_power(make(n), theta, alpha)
    return(new_power_result(res, n, theta, alpha, statistic, null))
  }
  found <- sample_size_search(make, theta, alpha, power, n_max)
  res <- found$result
  out <- new_power_result(res, found$n, theta, alpha, statistic, null)
  out$n_first <- found$n_first
  out$power_first <- found$power_first
  out$window <- found$window
  out$curve <- found$curve
  out$note <- sample_size_note(found, power)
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

check_theta <- function(theta, spec) {
  d <- spec$null$d
  if (!is.null(spec$shape) && is.matrix(theta)) {
    if (!identical(as.integer(dim(theta)), as.integer(spec$shape))) {
      stop(sprintf("`theta` is a %d x %d matrix but `null` is for a %d x %d table",
                   nrow(theta), ncol(theta), spec$shape[1], spec$shape[2]), call. = FALSE)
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
    if (n > n_max) {
      stop(sprintf(if (is.na(n_first)) "power %s is not reached with n up to `n_max` = %s" else
                     "power %s is first reached at n = %s but does not stay there for %s further sample sizes below `n_max` = %s",
                   format(target), if (is.na(n_first)) fmt_count(n_max) else fmt_count(n_first),
                   if (is.na(n_first)) "" else window, fmt_count(n_max)), call. = FALSE)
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

sample_size_note <- function(found, target) {
  paste0(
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

new_power_result <- function(res, n, theta, alpha, statistic, null) {
  what <- if (is.character(statistic)) statistic_methods[[statistic]] else "user-supplied statistic"
  kind <- if (inherits(null, "quillmere_simple")) "simple null" else
    if (inherits(null, "quillmere_linear")) "linear null" else
      sprintf("independence of rows and columns (%d x %d)", null$nrow, null$ncol)
  out <- list(n = n, theta = theta, sig.level = alpha, power = res$power, size = res$size,
              critical = res$critical, rejected = res$rejected, p.next = res$p_next,
              method = paste0(if (inherits(null, "quillmere_simple")) "Exact multinomial test" else
                "Exact unconditional multinomial test", " power: ", kind, ", ", what))
  if (!isTRUE(res$certified)) {
    out$note <- "the size of the rejection set is a valid upper bound but was not certified within `tol` (options(quillmere.max_time))"
  }
  structure(out, class = c("quillmere_power", "power.htest"))
}

#' @export
print.quillmere_power <- function(x, digits = getOption("digits"), ...) {
  y <- unclass(x)
  y$curve <- NULL
  y$theta <- paste(format(y$theta, digits = 3), collapse = ", ")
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
