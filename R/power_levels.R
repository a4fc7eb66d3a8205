# The level-alpha rejection set of one design (every outcome whose
# certified p-value is at most alpha) and its probability under an
# alternative.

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
