# Randomised check of the Monte Carlo test of independence: for random small
# tables (2 x 2 to 3 x 3) whose certified exact p-value is computable, the
# 99% interval of the Monte Carlo estimate at the least favourable point
# found must hold the certified value in at least 99% of the cases, less
# the binomial slack of that many cases (and a point found below the
# supremum only lowers the rate).  Run by hand after installing the
# package:
#   Rscript tools/check-montecarlo.R [tables] [seed] [draws]
library(quillmere)
args <- commandArgs(TRUE)
tables <- if (length(args) >= 1) as.integer(args[1]) else 200L
seed <- if (length(args) >= 2) as.integer(args[2]) else 26L
draws <- if (length(args) >= 3) as.numeric(args[3]) else 2e4
set.seed(seed)

# Random shapes and totals where the exact test takes a second or so, and
# a random table with random margins: from independence or a little away.
random_table <- function() {
  shape <- list(c(2, 2), c(2, 3), c(3, 2), c(3, 3))[[sample(4, 1)]]
  n <- switch(paste(shape, collapse = "x"), "2x2" = sample(5:40, 1), "2x3" = sample(5:20, 1),
              "3x2" = sample(5:20, 1), "3x3" = sample(5:12, 1))
  r <- stats::rgamma(shape[1], 2)
  cc <- stats::rgamma(shape[2], 2)
  p <- outer(r, cc) * matrix(stats::rgamma(prod(shape), 8), shape[1])
  matrix(stats::rmultinom(1, n, p / sum(p)), shape[1], shape[2])
}

rows <- list()
start <- proc.time()[["elapsed"]]
for (i in seq_len(tables)) {
  x <- random_table()
  st <- sample(c("lr", "pearson"), 1)
  null <- null_independence(nrow(x), ncol(x))
  t0 <- proc.time()[["elapsed"]]
  ex <- exact_multinom_test(x, null, st)
  t1 <- proc.time()[["elapsed"]]
  mc <- exact_multinom_test(x, null, st, method = "montecarlo", B = draws)
  t2 <- proc.time()[["elapsed"]]
  ci <- as.vector(mc$p.interval)
  inside <- ci[1] <= ex$p.value && ex$p.lower <= ci[2]
  rows[[i]] <- data.frame(table = paste(c(dim(x), ":", as.vector(t(x))), collapse = " "),
                          statistic = st, certified = ex$certified, exact = ex$p.value,
                          lower = ci[1], upper = ci[2], inside = inside,
                          exact_s = t1 - t0, mc_s = t2 - t1)
  if (!inside) {
    cat(sprintf("OUTSIDE: %s %s exact [%.6g, %.6g], Monte Carlo %.6g in [%.6g, %.6g]\n",
                rows[[i]]$table, st, ex$p.lower, ex$p.value, mc$p.value, ci[1], ci[2]))
  }
}
res <- do.call(rbind, rows)
k <- sum(res$inside)
# The smallest number of hits a 99% coverage passes with at level 0.001:
# the binomial slack of this many cases.
least <- stats::qbinom(0.001, tables, 0.99)
cat(sprintf("%d tables (seed %d, B = %s): the interval holds the certified value in %d (%.1f%%); at least %d needed (99%% less the binomial slack); %s\n",
            tables, seed, format(draws), k, 100 * k / tables, least,
            if (k >= least) "PASS" else "FAIL"))
cat(sprintf("certified exact values: %d of %d; seconds: exact %.1f, Monte Carlo %.1f (median %.2f per table); total %.0f\n",
            sum(res$certified), tables, sum(res$exact_s), sum(res$mc_s), stats::median(res$mc_s),
            proc.time()[["elapsed"]] - start))
