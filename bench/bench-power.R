# power_multinom_test beside the power and sample size functions of the
# peers that compute the same number, every case measured in this process
# and this run and printed as a markdown table with the ratio of times.
# Before anything is timed the powers are checked against the peer's (to
# 1e-9 relative; the sample sizes must agree).  Cases without a peer are
# timed alone.  Run by hand (about ten minutes, most of it exact2x2's):
#   R CMD INSTALL --preclean . && Rscript bench/bench-power.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-power.R" else script), "setup.R"))
use_packages(c("bench", "exact2x2", "Exact"))
suppressPackageStartupMessages(library(quillmere))
suppressPackageStartupMessages(library(exact2x2))

median_s <- function(expr, iterations) {
  res <- bench::mark(exprs = list(expr), iterations = iterations, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
  as.numeric(res$median)
}
same <- function(a, b, tol = 1e-9) abs(a - b) <= tol * abs(b)
check <- function(ok, what) if (!isTRUE(ok)) stop("results disagree: ", what, call. = FALSE)

rows <- list()
record <- function(case, value, s_ours, peer = "", peer_value = NA, s_peer = NA) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, value = value, s_ours = s_ours,
                                          peer = peer, peer_value = peer_value, s_peer = s_peer)
}

# (a) Two-sided exact binomial test of 1/2 (two categories, total fixed):
# the likelihood ratio orders outcomes as the central binomial test does,
# and powerBinom(strict = TRUE) counts rejections on both sides, as we do.
for (n in c(20, 200, 2000)) {
  ours <- bquote(power_multinom_test(c(0.5, 0.5), c(0.4, 0.6), n = .(n)))
  peer <- bquote(powerBinom(n = .(n), p0 = 0.5, p1 = 0.6, strict = TRUE))
  a <- eval(ours)$power
  b <- eval(peer)$power
  check(same(a, b), sprintf("binomial power, n = %d", n))
  record(sprintf("binomial power, 1/2 against 0.6, n = %d", n), a, median_s(ours, 10),
         "`exact2x2::powerBinom(strict = TRUE)`", b, median_s(peer, 10))
}

# (b) Sample size for 80% power, the same test against 0.8 and 0.6.
for (p1 in c(0.8, 0.6)) {
  ours <- bquote(power_multinom_test(c(0.5, 0.5), c(1 - .(p1), .(p1)), power = 0.8))
  peer <- bquote(powerBinom(power = 0.8, p0 = 0.5, p1 = .(p1), strict = TRUE))
  a <- eval(ours)
  b <- eval(peer)
  check(a$n_first == b$n, sprintf("binomial sample size, p1 = %g", p1))
  record(sprintf("binomial sample size for 80%%, 1/2 against %g (n_first; n stays above from %d)",
                 p1, a$n), a$n_first, median_s(ours, 3),
         "`exact2x2::powerBinom(power = 0.8, strict = TRUE)`", b$n, median_s(peer, 3))
}

# (c) Cases no peer computes: a trinomial with a simple null, a one-sided
# linear null, and independence in a 2 x 2 table with only the total fixed.
alone <- list(
  list("trinomial, simple null (0.5, 0.3, 0.2) against (0.3, 0.3, 0.4), n = 100",
       quote(power_multinom_test(c(0.5, 0.3, 0.2), c(0.3, 0.3, 0.4), n = 100)), 5),
  list("trinomial, theta1 <= theta3 against (0.45, 0.35, 0.2), n = 60",
       quote(power_multinom_test(null_linear(A = rbind(c(1, 0, -1)), b = 0), c(0.45, 0.35, 0.2),
                                 n = 60)), 3),
  list("2 x 2 independence, total fixed, (0.1, 0.4 / 0.3, 0.2), n = 50",
       quote(power_multinom_test(null_independence(2, 2), matrix(c(0.1, 0.4, 0.3, 0.2), 2,
                                                                 byrow = TRUE), n = 50)), 3),
  list("2 x 2 independence, total fixed, sample size for 80%",
       quote(power_multinom_test(null_independence(2, 2), matrix(c(0.1, 0.4, 0.3, 0.2), 2,
                                                                 byrow = TRUE), power = 0.8)), 1)
)
for (cs in alone) {
  r <- eval(cs[[2]])
  record(cs[[1]], if (is.null(r$n_first)) r$power else r$n, median_s(cs[[2]], cs[[3]]))
}

# (d) Two binomial samples (fixed = "rows"): power at 50 per sample beside
# Exact (a grid of 100 nuisance values for each p-value) and exact2x2
# (every table's p-value from uncondExact2x2; run once, it takes a minute
# or more).
theta <- rbind(c(0.3, 0.7), c(0.6, 0.4))
for (st in c("z_pooled", "boschloo")) {
  ours <- bquote(power_multinom_test(null_independence(2, 2), theta, n = 50, statistic = .(st),
                                     fixed = "rows"))
  peer <- bquote(Exact::power.exact.test(0.3, 0.6, 50, 50, method = .(sub("_", "-", st))))
  a <- eval(ours)$power
  b <- eval(peer)$power
  check(same(a, b), paste("two samples of 50,", st))
  record(sprintf("two binomial samples of 50, 0.3 against 0.6, %s", st), a, median_s(ours, 10),
         sprintf("`Exact::power.exact.test(method = \"%s\")`", sub("_", "-", st)), b,
         median_s(peer, 10))
}
ours <- quote(power_multinom_test(null_independence(2, 2), theta, n = 50, statistic = "z_pooled",
                                  fixed = "rows"))
s_peer <- system.time(b <- uncondPower2x2(50, 50, 0.3, 0.6, 0.05, method = "score"))[["elapsed"]]
a <- eval(ours)$power
check(same(a, b), "two samples of 50, uncondPower2x2")
record("two binomial samples of 50, 0.3 against 0.6, z_pooled", a, median_s(ours, 10),
       "`exact2x2::uncondPower2x2(method = \"score\")` (one run)", b, s_peer)

# (e) Size per sample for 80% power.  Exact has no search: its power in a
# loop over n from the smallest size our bound allows (33) up to the first
# that reaches 80%.  SS2x2 steps n from n1start with a p-value function
# applied to every table; started one below the answer, it runs once.
ours <- quote(power_multinom_test(null_independence(2, 2), theta, power = 0.8,
                                  statistic = "z_pooled", fixed = "rows"))
a <- eval(ours)
exact_loop <- quote({
  n <- 32
  repeat {
    n <- n + 1
    if (Exact::power.exact.test(0.3, 0.6, n, n, method = "z-pooled")$power >= 0.8) break
  }
  n
})
b <- eval(exact_loop)
check(a$n_first[1] == b, "two-sample size, Exact loop")
record(sprintf("two binomial samples, size per sample for 80%% (n_first; n stays above from %d)",
               a$n[1]), a$n_first[1], median_s(ours, 3),
       "`Exact::power.exact.test` for n = 33, 34, ... until 80%", b, median_s(exact_loop, 3))
score_p <- function(x1, n1, x2, n2) uncondExact2x2(x1, n1, x2, n2, method = "score")$p.value
s_peer <- system.time(b <- suppressWarnings(
  SS2x2(0.3, 0.6, 0.05, pvalFunc = score_p, power = 0.8, n1start = a$n_first[1] - 1,
        printSteps = FALSE)))[["elapsed"]]
check(a$n_first[1] == b$n1, "two-sample size, SS2x2")
record("two binomial samples, size per sample for 80%", a$n_first[1], median_s(ours, 3),
       sprintf("`exact2x2::SS2x2(n1start = %d)`, score p-values (one run)", a$n_first[1] - 1),
       b$n1, s_peer)

tab <- do.call(rbind, rows)
cat("| case | quillmere | seconds | peer | peer's value | peer's seconds | peer / quillmere |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %s | %.3g | %s | %s | %s | %s |\n", r$case, format(r$value, digits = 10),
              r$s_ours, r$peer, if (is.na(r$peer_value)) "" else format(r$peer_value, digits = 10),
              if (is.na(r$s_peer)) "" else sprintf("%.3g", r$s_peer),
              if (is.na(r$s_peer)) "" else sprintf("%.2fx", r$s_peer / r$s_ours)))
}
