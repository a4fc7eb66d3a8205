# Benchmark of sample_unit_simplexn against gtools::rdirichlet with all
# parameters 1 (the same uniform distribution on the simplex) and against the
# sorted runif spacings in plain R (the same values bit for bit), with runif
# alone for the same number of uniforms as the floor every method sits on.
# Measured once with freed memory reused and once with fresh pages for every
# large vector (see bench/setup.R), all methods in one process each time.
# Run by hand from the repository root: Rscript bench/bench-simplex.R
source(file.path("bench", "setup.R"))
use_packages(c("bench", "gtools"))

if (malloc_setting() == "") {
  status <- 0L
  for (setting in names(malloc_settings)) status <- max(status, run_under_malloc_setting(setting))
  quit(save = "no", status = status)
}

library(quillmere)

# Each row's uniforms sorted at once by ordering on row, then value.
spacings <- function(d, m) {
  u <- matrix(runif(m * (d - 1)), ncol = d - 1, byrow = TRUE)
  cuts <- cbind(0, matrix(u[order(row(u), u)], ncol = d - 1, byrow = TRUE), 1)
  as.vector(t(cuts[, -1, drop = FALSE] - cuts[, -(d + 1), drop = FALSE]))
}

n <- 1e5
rows <- list()
for (d in c(3, 10)) {
  set.seed(1); a <- sample_unit_simplexn(d, n); after_a <- .Random.seed
  set.seed(1); b <- spacings(d, n); after_b <- .Random.seed
  stopifnot(identical(a, b), identical(after_a, after_b))
  res <- bench::mark(
    quillmere = sample_unit_simplexn(d, n),
    rdirichlet = gtools::rdirichlet(n, rep(1, d)),
    spacings = spacings(d, n),
    runif = runif(n * (d - 1)),
    check = FALSE, min_iterations = 30, filter_gc = FALSE, memory = FALSE
  )
  med <- setNames(as.numeric(res$median), as.character(res$expression))
  rows[[length(rows) + 1]] <- data.frame(
    d = d, n = n,
    quillmere_ms = signif(med[["quillmere"]] * 1e3, 3),
    rdirichlet_ms = signif(med[["rdirichlet"]] * 1e3, 3),
    spacings_ms = signif(med[["spacings"]] * 1e3, 3),
    runif_ms = signif(med[["runif"]] * 1e3, 3),
    rdirichlet_ratio = signif(med[["rdirichlet"]] / med[["quillmere"]], 3),
    spacings_ratio = signif(med[["spacings"]] / med[["quillmere"]], 3)
  )
}
cat(sprintf("\nmemory %s (medians; ratios = alternative / quillmere)\n", malloc_setting()))
print(do.call(rbind, rows), row.names = FALSE)
