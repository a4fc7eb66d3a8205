# The simple null with a built-in statistic, evaluated without walking the
# sample space: the statistic and the log probability both add up over
# categories, so the categories split into two halves.  For each way m + (n -
# m) of sharing n between the halves, each half's outcomes are enumerated
# once, one half sorted by its part of the statistic with cumulative sums of
# its probability weights, and the other half paired with it by binary
# search.  The cost is the halves' sizes (times a log), not their product.

# Sizes of the halves' outcome lists, summed over every m: the compositions of
# at most n into h parts number choose(n + h, h).
split_cost <- function(d, n) {
  h <- d %/% 2
  choose(n + h, h) + choose(n + d - h, d - h)
}

max_split_rows <- 4e8

# One category's share of the statistic and of the log weight, for counts
# 0..n: tables indexed by count + 1.
category_tables <- function(type, n, p) {
  k <- 0:n
  logw <- xlogp(k, log(p)) - lgamma(k + 1)
  piece <- if (type == "prob") -logw else stat_pieces(type, k, n * p)
  list(piece = piece, logw = logw)
}

# Every outcome of a half with total at most n, built one category at a
# time (each outcome so far extended by every count that still fits):
# each outcome's total, its part of the statistic and its log weight.
half_outcomes <- function(tabs, n) {
  total <- 0:n
  s <- tabs[[1]]$piece
  lw <- tabs[[1]]$logw
  for (j in seq_along(tabs)[-1L]) {
    len <- n - total + 1L
    idx <- rep.int(seq_along(total), len)
    k <- sequence(len) - 1L
    total <- total[idx] + k
    s <- s[idx] + tabs[[j]]$piece[k + 1L]
    lw <- lw[idx] + tabs[[j]]$logw[k + 1L]
  }
  list(total = total, s = s, lw = lw)
}

# P(statistic >= threshold) and the number of such outcomes.  For "prob"
# the statistic here lacks the constant -lgamma(n + 1), which the threshold
# carries instead.
split_region_sum <- function(type, n, p, threshold, progress) {
  d <- length(p)
  h <- d %/% 2
  tabs <- lapply(p, category_tables, type = type, n = n)
  left <- tabs[seq_len(h)]
  right <- tabs[h + seq_len(d - h)]
  b <- half_outcomes(right, n)
  # Both halves grouped by total; the right half sorted by its part of the
  # statistic within each group.  Equal halves (a uniform null, say) are
  # enumerated and sorted once.
  ob <- order(b$total, b$s)
  if (identical(left, right)) {
    a <- b
    oa <- ob
  } else {
    a <- half_outcomes(left, n)
    oa <- order(a$total)
  }
  a_end <- cumsum(tabulate(a$total + 1, n + 1))
  b_end <- cumsum(tabulate(b$total + 1, n + 1))
  a_start <- c(1L, a_end[-(n + 1)] + 1L)
  b_start <- c(1L, b_end[-(n + 1)] + 1L)
  logn <- lgamma(n + 1)
  total <- 0
  size <- 0
  for (m in 0:n) {
    ia <- oa[a_start[m + 1]:a_end[m + 1]]
    ib <- ob[b_start[n - m + 1]:b_end[n - m + 1]]
    bs <- b$s[ib]
    lw <- b$lw[ib]
    top <- max(lw)
    nb <- length(ib)
    # First right-half position whose part reaches threshold - s_A; ties up
    # to the tolerance are already in the threshold.
    need <- threshold - a$s[ia]
    need[is.nan(need)] <- -Inf
    first <- findInterval(need, bs, left.open = TRUE) + 1L
    hit <- first <= nb
    size <- size + sum(nb - first[hit] + 1)
    lwa <- a$lw[ia]
    ok <- hit & is.finite(lwa)
    if (any(ok) && is.finite(top)) {
      # Suffix sums of the weights, scaled by the group's largest weight so
      # that they keep full relative precision.
      tail_w <- rev(cumsum(rev(exp(lw - top))))
      total <- total + sum(exp(logn + lwa[ok] + top) * tail_w[first[ok]])
    }
    progress((m + 1) / (n + 1))
  }
  list(p = total, size = size)
}
