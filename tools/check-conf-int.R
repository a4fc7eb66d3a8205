# Randomised check of the confidence intervals: for random tables of both
# designs (two independent samples, and a paired table under McNemar's
# null), every value on a fine grid and just outside each end is tested on
# its own, and no value whose test is not rejected may lie outside the
# reported interval.  Run by hand after installing the package:
#   Rscript tools/check-conf-int.R [tables per design] [seed]
library(quillmere)
args <- commandArgs(TRUE)
tables <- if (length(args) >= 1) as.integer(args[1]) else 60L
set.seed(if (length(args) >= 2) as.integer(args[2]) else 28L)
grid <- seq(-0.995, 0.995, by = 0.005)
bad <- 0L
checked <- 0L
report <- function(kind, x, ci, v, p) {
  cat(sprintf("ACCEPTED OUTSIDE: %s %s interval [%.6f, %.6f]: value %.6f has p = %.6g\n",
              kind, paste(x, collapse = " "), ci[1], ci[2], v, p))
}
two <- function() {
  n1 <- sample(3:25, 1)
  n2 <- sample(3:25, 1)
  x <- c(rbinom(1, n1, runif(1)), 0, rbinom(1, n2, runif(1)), 0)
  x[2] <- n1 - x[1]
  x[4] <- n2 - x[3]
  st <- sample(c("z_pooled", "z_unpooled"), 1)
  alt <- sample(c("two.sided", "less", "greater"), 1)
  level <- sample(c(0.9, 0.95, 0.99), 1)
  tab <- matrix(x, 2, byrow = TRUE)
  ci <- as.vector(exact_multinom_test(tab, null_independence(2, 2), st, fixed = "rows",
                                     alternative = alt, conf.int = TRUE,
                                     conf.level = level)$conf.int)
  p_at <- function(v) {
    exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = v), st, fixed = "rows",
                        alternative = alt)$p.value
  }
  outside <- c(grid[grid < ci[1] | grid > ci[2]], ci[1] - 1e-5, ci[2] + 1e-5)
  outside <- outside[outside > -1 & outside < 1]
  for (v in outside) {
    p <- p_at(v)
    checked <<- checked + 1L
    if (p > 1 - level) {
      bad <<- bad + 1L
      report(paste(st, alt, level), x, ci, v, p)
    }
  }
}
paired <- function() {
  n <- sample(8:30, 1)
  x <- as.vector(rmultinom(1, n, runif(4)))
  st <- sample(c("lr", "pearson"), 1)
  level <- sample(c(0.9, 0.95), 1)
  tab <- matrix(x, 2, byrow = TRUE)
  null <- function(b) null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = b)
  ci <- as.vector(exact_multinom_test(tab, null(0), st, conf.int = TRUE,
                                     conf.level = level)$conf.int)
  coarse <- grid[seq(1, length(grid), by = 4)]
  outside <- c(coarse[coarse < ci[1] | coarse > ci[2]], ci[1] - 1e-5, ci[2] + 1e-5)
  outside <- outside[outside > -1 & outside < 1]
  for (v in outside) {
    p <- exact_multinom_test(tab, null(v), st)$p.value
    checked <<- checked + 1L
    if (p > 1 - level) {
      bad <<- bad + 1L
      report(paste("paired", st, level), x, ci, v, p)
    }
  }
}
for (i in seq_len(tables)) two()
cat(sprintf("two samples: %d tables done\n", tables))
for (i in seq_len(tables)) paired()
cat(sprintf("%d tables per design, %d values outside the intervals tested, %d accepted\n",
            tables, checked, bad))
