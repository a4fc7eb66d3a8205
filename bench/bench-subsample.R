# Benchmark of sspace_multinom_sample: the target sizes, then ratios against
# full enumeration + sample() and against a plain R walk, measured in one run,
# and peak memory against the result size.
# Run by hand from the repository root: Rscript bench/bench-subsample.R
source(file.path("bench", "setup.R"))
use_packages("bench")
library(quillmere)

median_s <- function(expr_list, iterations) {
  res <- bench::mark(exprs = expr_list, check = FALSE, iterations = iterations,
                     filter_gc = FALSE)
  setNames(as.numeric(res$median), names(expr_list))
}

cat("Target sizes (median of repeated calls)\n")
targets <- list(
  list(d = 20, n = 40, k = 1000, limit = 0.05),
  list(d = 10, n = 30, k = 1e5, limit = 0.5),
  list(d = 3, n = 2000, k = 1e6, limit = 1)
)
for (t in targets) {
  s <- median_s(list(call = bquote(sspace_multinom_sample(.(t$d), .(t$n), .(t$k)))), 10)
  cat(sprintf("  sspace_multinom_sample(%g, %g, %g), N = %.4g: %.4f s (target < %g s: %s)\n",
              t$d, t$n, t$k, choose(t$n + t$d - 1, t$d - 1), s, t$limit,
              if (s < t$limit) "met" else "MISSED"))
}

# The same result by enumerating everything and keeping sampled rows: the
# obvious R alternative wherever the whole space fits in memory.
via_enumeration <- function(d, n, k) {
  all <- sspace_multinom(d, n)
  N <- length(all) / d
  keep <- sort(union(1, sample.int(N, k)))
  as.vector(t(matrix(all, ncol = d, byrow = TRUE)[keep, , drop = FALSE]))
}

# The walk with a membership test, step for step, in plain R.
via_walk <- function(d, n, k) {
  N <- choose(n + d - 1, d - 1)
  drawn <- sample.int(N, k) - 1
  x <- c(n, integer(d - 1))
  out <- list(x)
  p <- 1
  while (x[d] != n) {
    i <- which(x > 0)[1]
    v <- x[i]
    x[i] <- 0
    x[1] <- v - 1
    x[i + 1] <- x[i + 1] + 1
    if (p %in% drawn) out[[length(out) + 1]] <- x
    p <- p + 1
  }
  as.double(unlist(out))
}

compare <- function(d, n, k, with_walk, iterations) {
  exprs <- list(quillmere = bquote(sspace_multinom_sample(.(d), .(n), .(k))),
                enumerate_and_sample = bquote(via_enumeration(.(d), .(n), .(k))))
  if (with_walk) exprs$r_walk <- bquote(via_walk(.(d), .(n), .(k)))
  s <- median_s(exprs, iterations)
  cat(sprintf("\nd = %g, n = %g, k = %g (N = %.0f)\n", d, n, k, choose(n + d - 1, d - 1)))
  print(data.frame(expression = names(s), median_s = signif(s, 3),
                   ratio_to_quillmere = signif(s / s[["quillmere"]], 3)), row.names = FALSE)
}

# Check the alternatives give results of the same kind before timing them.
set.seed(3)
stopifnot(length(via_walk(4, 5, 20)) %in% (4 * c(20, 21)),
          length(via_enumeration(4, 5, 20)) %in% (4 * c(20, 21)))
compare(6, 10, 100, with_walk = TRUE, iterations = 5)
compare(10, 12, 1000, with_walk = FALSE, iterations = 10)
compare(3, 2000, 1e6, with_walk = FALSE, iterations = 5)

# Peak resident memory of one call in a fresh process, against the result size.
peak <- function(expr) {
  code <- sprintf(paste0(
    "library(quillmere); hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    " grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024;",
    " invisible(gc()); before <- hwm(); x <- %s; cat(hwm() - before, length(x) * 8, '\\n')"),
    expr)
  as.numeric(strsplit(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                              stdout = TRUE), " ")[[1]])
}
cat("\nPeak memory of one call\n")
for (expr in c("sspace_multinom_sample(3, 2000, 1e6)", "sspace_multinom_sample(10, 30, 1e5)",
               "sspace_multinom_sample(20, 40, 1000)")) {
  m <- peak(expr)
  cat(sprintf("  %s: %.1f MB above the baseline for a %.1f MB result (ratio %.2f)\n",
              expr, m[1] / 2^20, m[2] / 2^20, m[1] / m[2]))
}
