# power_multinom_test beside the power and sample size functions of the
# peers that compute the same number, every case measured in this process
# and this run and printed as a markdown table with the ratio of times.
# Before anything is timed the powers are checked against the peer's (to
# 1e-9 relative; the sample sizes must agree).  Cases without a peer are
# timed alone.  Run by hand (a minute or two):
#   R CMD INSTALL --preclean . && Rscript bench/bench-power.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-power.R" else script), "setup.R"))
use_packages(c("bench", "exact2x2"))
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
