# Hardy-Weinberg proportions: the certified unconditional test of
# null_hardy_weinberg() beside the same test through null_family() (a
# search of the supremum without a certificate, the statistic a function)
# and the conditional exact test (two alleles; HardyWeinberg's HWExact where
# it is installed, otherwise Levene's distribution summed here in R, the
# same test), every case measured in this run.  Prints a
# markdown table of seconds, targets, p-values and ratios.  Before anything
# is compared the family's p-value (a lower bound of the supremum) is
# checked to stay below the certified upper bound.
# Run by hand from the repository root (a few minutes):
#   R CMD INSTALL --preclean . && Rscript bench/bench-hardy-weinberg.R
suppressPackageStartupMessages(library(quillmere))
peer <- requireNamespace("HardyWeinberg", quietly = TRUE)
if (!peer) message("HardyWeinberg is not installed: the conditional test is Levene's sum in R")

# The conditional exact test of two alleles: given the allele count, the
# heterozygote count has Levene's distribution, and the p-value sums every
# count no more probable than the observed one (the usual p-value of the
# conditional test; Wigginton, Cutler and Abecasis 2005).
levene_test <- function(x) {
  n <- sum(x)
  a <- 2 * x[1] + x[2]
  het <- seq(a %% 2, min(a, 2 * n - a), by = 2)
  logp <- lgamma(n + 1) - lgamma((a - het) / 2 + 1) - lgamma(het + 1) -
    lgamma((2 * n - a - het) / 2 + 1) + het * log(2) - lchoose(2 * n, a)
  obs <- logp[het == x[2]]
  sum(exp(logp[logp <= obs + 1e-7]))
}
conditional_test <- function(x) {
  if (peer) {
    HardyWeinberg::HWExact(stats::setNames(x, c("AA", "AB", "BB")), verbose = FALSE)$pval
  } else {
    levene_test(x)
  }
}

# Seconds per call: the fastest of three batches for fast calls (other work
# on the machine only ever adds), one run for slow ones.
# Calls below the clock's resolution are repeated in batches.
per_call <- function(f) {
  t1 <- system.time(v <- f())[["elapsed"]]
  if (t1 > 2) return(list(time = t1, value = v))
  reps <- max(1L, min(1000L, as.integer(0.2 / max(t1, 2e-4))))
  best <- min(vapply(1:3, function(i) system.time(for (j in seq_len(reps)) f())[["elapsed"]], 0))
  list(time = best / reps, value = v)
}

hw_family <- null_family(function(u) cbind(u^2, 2 * u * (1 - u), (1 - u)^2), 0, 1)
hw_lr <- function(X) {
  n <- rowSums(X)
  u <- (2 * X[, 1] + X[, 2]) / (2 * n)
  e <- n * cbind(u^2, 2 * u * (1 - u), (1 - u)^2)
  2 * rowSums(ifelse(X > 0, X * log(X / e), 0))
}

# Three alleles through null_family: q = (u1, (1 - u1) u2, the rest).
hw3_theta <- function(U) {
  q <- cbind(U[, 1], (1 - U[, 1]) * U[, 2], (1 - U[, 1]) * (1 - U[, 2]))
  cbind(q[, 1]^2, 2 * q[, 1] * q[, 2], 2 * q[, 1] * q[, 3], q[, 2]^2, 2 * q[, 2] * q[, 3],
        q[, 3]^2)
}
hw3_family <- null_family(hw3_theta, c(0, 0), c(1, 1))
hw3_lr <- function(X) {
  n <- rowSums(X)
  a <- cbind(2 * X[, 1] + X[, 2] + X[, 3], X[, 2] + 2 * X[, 4] + X[, 5],
             X[, 3] + X[, 5] + 2 * X[, 6]) / (2 * n)
  e <- n * cbind(a[, 1]^2, 2 * a[, 1] * a[, 2], 2 * a[, 1] * a[, 3], a[, 2]^2,
                 2 * a[, 2] * a[, 3], a[, 3]^2)
  2 * rowSums(ifelse(X > 0, X * log(X / e), 0))
}

cases <- list(
  list(case = "k = 2, n = 100 (30, 40, 30)", x = c(30, 40, 30), k = 2, target = NA, family = TRUE),
  list(case = "k = 2, n = 1000 (320, 460, 220)", x = c(320, 460, 220), k = 2, target = 1,
       family = TRUE),
  list(case = "k = 2, n = 1000, rare allele (4, 50, 946)", x = c(4, 50, 946), k = 2, target = 1,
       family = TRUE),
  list(case = "k = 2, n = 10000 (3080, 4880, 2040)", x = c(3080, 4880, 2040), k = 2, target = 30,
       family = FALSE),
  list(case = "k = 2, n = 10000, rare allele (2, 170, 9828)", x = c(2, 170, 9828), k = 2,
       target = 30, family = FALSE),
  list(case = "k = 3, n = 30 (5, 6, 3, 4, 7, 5)", x = c(5, 6, 3, 4, 7, 5), k = 3, target = NA,
       family = TRUE),
  list(case = "k = 3, n = 100 (20, 22, 10, 12, 16, 20)", x = c(20, 22, 10, 12, 16, 20), k = 3,
       target = 10, family = FALSE)
)

rows <- list()
for (cs in cases) {
  for (st in if (cs$k == 2 && sum(cs$x) == 1000 && cs$x[1] == 320) c("lr", "pearson", "prob") else "lr") {
    q <- per_call(function() exact_multinom_test(cs$x, null_hardy_weinberg(cs$k), st))
    res <- q$value
    fam <- if (cs$family && st == "lr") {
      per_call(function() {
        if (cs$k == 2) exact_multinom_test(cs$x, hw_family, statistic = hw_lr) else
          exact_multinom_test(cs$x, hw3_family, statistic = hw3_lr)
      })
    }
    if (!is.null(fam) && fam$value$p.value > res$p.value * (1 + 1e-9)) {
      stop(sprintf("%s: the family's %.10g above the certified %.10g", cs$case,
                   fam$value$p.value, res$p.value), call. = FALSE)
    }
    cond <- if (cs$k == 2 && st == "lr") per_call(function() conditional_test(cs$x))
    rows[[length(rows) + 1L]] <- data.frame(
      case = cs$case, statistic = st, seconds = signif(q$time, 2),
      target = if (is.na(cs$target)) "-" else sprintf("<= %g s", cs$target),
      p = sprintf("[%.6g, %.6g]", res$p.lower, res$p.value), certified = res$certified,
      family = if (is.null(fam)) "-" else sprintf("%.3g s, %.6g", fam$time, fam$value$p.value),
      family_ratio = if (is.null(fam)) "-" else sprintf("%.1f", fam$time / q$time),
      conditional = if (is.null(cond)) "-" else sprintf("%.3g s, %.6g", cond$time, cond$value),
      conditional_ratio = if (is.null(cond)) "-" else sprintf("%.2g", cond$time / q$time)
    )
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("| case | statistic | quillmere (s) | target | p-value [p.lower, p.value] | certified | null_family (s, p) | null_family / quillmere | conditional test, %s (s, p) | conditional / quillmere |\n",
            if (peer) "HWExact" else "Levene in R"))
cat("|---|---|---:|---|---|---|---|---:|---|---:|\n")
for (i in seq_len(nrow(tab))) cat("|", paste(unlist(tab[i, ]), collapse = " | "), "|\n")
