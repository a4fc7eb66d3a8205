# Benchmark of sample_unit_simplexn against gtools::rdirichlet with all
# parameters 1 (the same uniform distribution on the simplex), and the share
# of its time spent loading and saving R's generator state once per sample.
# Run by hand: Rscript bench/bench-simplex.R
for (pkg in c("bench", "gtools")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    install.packages(pkg, repos = "https://cloud.r-project.org")
  }
}
library(quillmere)

median_s <- function(res) {
  med <- as.numeric(res$median)
  names(med) <- as.character(res$expression)
  med
}

n <- 1e5
rows <- list()
for (d in c(3, 20)) {
  res <- bench::mark(
    quillmere = sample_unit_simplexn(d, n),
    rdirichlet = gtools::rdirichlet(n, rep(1, d)),
    # The same uniforms drawn by R in one call, with no per-sample state
    # round trip.
    runif = runif(n * (d - 1)),
    # d = 1 draws nothing: what is left is the per-sample GetRNGstate and
    # PutRNGstate (and a two-value sort), n times.
    state_only = sample_unit_simplexn(1, n),
    check = FALSE, min_iterations = 20, filter_gc = FALSE
  )
  med <- median_s(res)
  rows[[length(rows) + 1]] <- data.frame(
    d = d, n = n,
    quillmere_ms = signif(med[["quillmere"]] * 1e3, 3),
    rdirichlet_ms = signif(med[["rdirichlet"]] * 1e3, 3),
    rdirichlet_over_quillmere = signif(med[["rdirichlet"]] / med[["quillmere"]], 3),
    runif_ms = signif(med[["runif"]] * 1e3, 3),
    state_only_ms = signif(med[["state_only"]] * 1e3, 3),
    state_share = signif(med[["state_only"]] / med[["quillmere"]], 3),
    state_us_per_sample = signif(med[["state_only"]] / n * 1e6, 3)
  )
}
print(do.call(rbind, rows), row.names = FALSE)
