# Benchmark of calc_multinom_probs against what users write without it,
# colSums(exp(S %*% t(L) + logc)), measured in one run: d = 3 over about
# 10^4 sample-space rows and d = 10 over about 5 x 10^3 rows, 10^3 candidates.
# Run by hand from the repository root: Rscript bench/bench-probability.R
source(file.path("bench", "setup.R"))
use_packages("bench")
library(quillmere)

set.seed(20240601)
cases <- list(c(d = 3, n = 139), c(d = 10, n = 6))  # 9870 and 5005 rows
nt <- 1000L

rows <- list()
for (cs in cases) {
  d <- cs[["d"]]
  n <- cs[["n"]]
  sar <- sspace_multinom(d, n)
  S <- matrix(sar, ncol = d, byrow = TRUE)
  logc <- log_multinom_coef(S, n)
  logt <- log(sample_unit_simplexn(d, nt))
  L <- matrix(logt, ncol = d, byrow = TRUE)
  nrow_s <- nrow(S)

  ours <- calc_multinom_probs(sar, logt, logc, d, nrow_s, nt)
  base <- colSums(exp(S %*% t(L) + logc))
  stopifnot(isTRUE(all.equal(ours, base, tolerance = 1e-12)))

  res <- bench::mark(
    quillmere = calc_multinom_probs(sar, logt, logc, d, nrow_s, nt),
    base_R = colSums(exp(S %*% t(L) + logc)),
    check = FALSE, min_iterations = 10, filter_gc = FALSE
  )
  med <- as.numeric(res$median)
  names(med) <- as.character(res$expression)
  terms <- nrow_s * nt
  rows[[length(rows) + 1]] <- data.frame(
    d = d, rows = nrow_s, candidates = nt,
    quillmere_ns_per_term = signif(med[["quillmere"]] / terms * 1e9, 3),
    base_R_ns_per_term = signif(med[["base_R"]] / terms * 1e9, 3),
    ratio = signif(med[["base_R"]] / med[["quillmere"]], 3)
  )
}
cat("calc_multinom_probs against colSums(exp(S %*% t(L) + logc)), medians:\n")
print(do.call(rbind, rows), row.names = FALSE)
