# The search over sample sizes: a bound that rises with n to start from,
# then the exact power at every n until a run of them reaches the target.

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
