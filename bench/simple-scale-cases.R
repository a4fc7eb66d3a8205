# The simple-null cases at the sizes of real data, shared by
# bench/bench-simple.R and the child processes it starts.  "drawn" counts
# are drawn from the null itself, "mid" counts are moved towards another
# distribution until G-squared's chi-squared p-value is near 1e-7, "far"
# counts are drawn from a clearly different distribution; unequal p are
# normalised exponential draws.  Every case is fixed by its seeds.
scale_unequal <- function(d, seed) {
  set.seed(seed)
  p <- stats::rexp(d)
  p / sum(p)
}
scale_drawn <- function(p, n, seed) {
  set.seed(seed)
  as.vector(stats::rmultinom(1, n, p))
}
scale_far <- function(p, n, seed) {
  set.seed(seed + 1000)
  q <- stats::rexp(length(p))
  as.vector(stats::rmultinom(1, n, q / sum(q)))
}
scale_mid <- function(p, n, seed, k = 7) {
  set.seed(seed + 2000)
  q <- stats::rexp(length(p))
  q <- q / sum(q)
  g2 <- function(x) 2 * sum(ifelse(x > 0, x * log(x / (n * p)), 0))
  towards <- function(a) {
    v <- n * ((1 - a) * p + a * q)
    x <- floor(v)
    up <- order(v - x, decreasing = TRUE)[seq_len(n - sum(x))]
    x[up] <- x[up] + 1
    x
  }
  f <- function(a) {
    stats::pchisq(g2(towards(a)), length(p) - 1, lower.tail = FALSE, log.p = TRUE) / log(10) + k
  }
  towards(stats::uniroot(f, c(0, 1))$root)
}

scale_cases <- local({
  benford <- log10(1 + 1 / (1:9))
  out <- list()
  add <- function(name, target, x, p) out[[length(out) + 1L]] <<- list(name = name, target = target, x = x, p = p)
  p20 <- scale_unequal(20, 20)
  add("d = 20, n = 200, unequal p, drawn", 5, scale_drawn(p20, 200, 1), p20)
  add("d = 20, n = 200, unequal p, far", 5, scale_far(p20, 200, 1), p20)
  for (d in c(12, 15)) {
    pd <- scale_unequal(d, d)
    add(sprintf("d = %d, n = 100, unequal p, drawn", d), 1, scale_drawn(pd, 100, 1), pd)
    add(sprintf("d = %d, n = 100, unequal p, mid", d), 1, scale_mid(pd, 100, 1), pd)
    add(sprintf("d = %d, n = 100, unequal p, far", d), 1, scale_far(pd, 100, 1), pd)
  }
  for (n in c(1000, 2000, 10000)) {
    add(sprintf("Benford, n = %d, drawn", n), 1, scale_drawn(benford, n, 1), benford)
    add(sprintf("Benford, n = %d, mid", n), 1, scale_mid(benford, n, 1), benford)
  }
  p6 <- scale_unequal(6, 6)
  add("d = 6, n = 1000, unequal p, far", 1, scale_far(p6, 1000, 1), p6)
  add("d = 8, n = 100, equal p", 0.1, c(22, 17, 13, 12, 10, 10, 9, 7), rep(1 / 8, 8))
  add("d = 8, n = 120, equal p", 0.1, c(26, 21, 15, 14, 12, 12, 11, 9), rep(1 / 8, 8))
  add("d = 8, n = 140, equal p", 0.1, c(30, 24, 18, 16, 14, 14, 13, 11), rep(1 / 8, 8))
  poll <- c(1283, 481, 444, 1424, 553, 1090)
  add("d = 6, n = 400, polling table", 0.5, c(173, 31, 36, 110, 42, 8), poll / sum(poll))
  out
})
