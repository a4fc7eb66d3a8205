# One benchmark of every routine against what an R user would pick instead,
# all measured in this process and this run, printed as a markdown table of
# medians and ratios (the table in README.md comes from here).
# Run by hand from the repository root: Rscript bench/bench-all.R
source(file.path("bench", "setup.R"))
use_packages(c("bench", "partitions", "gtools"))
library(quillmere)

median_s <- function(exprs, iterations) {
  res <- bench::mark(exprs = exprs, iterations = iterations, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
  setNames(as.numeric(res$median), names(exprs))
}

rows <- list()
record <- function(routine, case, s, alternatives) {
  for (alt in names(alternatives)) {
    rows[[length(rows) + 1]] <<- data.frame(
      routine = routine, case = case, alternative = alternatives[[alt]],
      quillmere = s[["quillmere"]], other = s[[alt]])
  }
}

# Sample space: partitions::compositions lists the same rows in the same
# order (column-major d x N is our row-major N x d), so the results must be
# identical before either is timed.
d <- 8; n <- 20
stopifnot(identical(sspace_multinom(d, n), as.double(partitions::compositions(n, d))))
s <- median_s(list(quillmere = quote(sspace_multinom(d, n)),
                   partitions = quote(as.double(partitions::compositions(n, d)))), 10)
record("sspace_multinom", sprintf("d = %d, n = %d (%s rows)", d, n,
                                  format(choose(n + d - 1, d - 1), big.mark = ",")),
       s, c(partitions = "`partitions::compositions`"))

# Simplex: the spacings of sorted uniforms from R's stream are our draws
# exactly (each row's uniforms sorted at once by ordering on row, then value),
# so that alternative must match bit for bit under one seed;
# gtools::rdirichlet draws the same distribution from gamma variates.  The
# large vectors freed above leave glibc reusing freed memory for vectors of
# this size, so these rows time each method's own work; bench-simplex.R
# also measures them with fresh pages for every vector.
spacings <- function(d, m) {
  u <- matrix(runif(m * (d - 1)), ncol = d - 1, byrow = TRUE)
  cuts <- cbind(0, matrix(u[order(row(u), u)], ncol = d - 1, byrow = TRUE), 1)
  as.vector(t(cuts[, -1, drop = FALSE] - cuts[, -(d + 1), drop = FALSE]))
}
dirichlet <- function(d, m) as.vector(t(gtools::rdirichlet(m, rep(1, d))))
m <- 1e5
for (d in c(3, 10)) {
  set.seed(1); a <- sample_unit_simplexn(d, m)
  set.seed(1); b <- spacings(d, m)
  stopifnot(identical(a, b), length(dirichlet(d, 10)) == 10 * d)
  s <- median_s(list(quillmere = quote(sample_unit_simplexn(d, m)),
                     rdirichlet = quote(dirichlet(d, m)),
                     spacings = quote(spacings(d, m))), 20)
  record("sample_unit_simplexn",
         sprintf("d = %d, %s points", d, format(m, big.mark = ",", scientific = FALSE)), s,
         c(rdirichlet = "`gtools::rdirichlet`", spacings = "sorted `runif` spacings in R"))
}

# Log coefficients of a whole sample space: the matrix form against the
# row-by-row apply() it replaces, which gives identical values.
d <- 3; n <- 300
S <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
stopifnot(identical(log_multinom_coef(S, n), apply(S, 1, log_multinom_coef, sumx = n)))
s <- median_s(list(quillmere = quote(log_multinom_coef(S, n)),
                   apply = quote(apply(S, 1, log_multinom_coef, sumx = n))), 10)
record("log_multinom_coef",
       sprintf("d = %d, n = %d (%s rows)", d, n, format(nrow(S), big.mark = ",")),
       s, c(apply = "`apply(S, 1, log_multinom_coef, sumx = n)`"))

# Probability sums: the matrix product with BLAS, then exp and colSums, is the
# vectorised R answer; it holds the whole rows x candidates matrix.
d <- 4; n <- 40; nt <- 1000
S <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
set.seed(2)
L <- log(matrix(sample_unit_simplexn(d, nt), ncol = d, byrow = TRUE))
logc <- log_multinom_coef(S, n)
sar <- c(t(S)); logt <- c(t(L))
stopifnot(isTRUE(all.equal(calc_multinom_probs(sar, logt, logc, d, nrow(S), nt),
                           colSums(exp(S %*% t(L) + logc)), tolerance = 1e-12)))
s <- median_s(list(quillmere = quote(calc_multinom_probs(sar, logt, logc, d, nrow(S), nt)),
                   matrix_product = quote(colSums(exp(S %*% t(L) + logc)))), 10)
record("calc_multinom_probs",
       sprintf("d = %d, %s rows x %s candidates", d, format(nrow(S), big.mark = ","),
               format(nt, big.mark = ",")),
       s, c(matrix_product = "`colSums(exp(S %*% t(L) + logc))`"))

# Subsample: enumerate everything and keep sampled rows (what fits in memory),
# or walk the sample space in R and keep the drawn positions.
via_enumeration <- function(d, n, k) {
  all <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  keep <- sort(union(1, sample.int(nrow(all), k)))
  as.vector(t(all[keep, , drop = FALSE]))
}
via_walk <- function(d, n, k) {
  N <- choose(n + d - 1, d - 1)
  keep <- logical(N)
  keep[c(1, sample.int(N, k))] <- TRUE
  out <- matrix(0, sum(keep), d)
  x <- c(n, integer(d - 1))
  out[1, ] <- x
  j <- 1
  for (p in seq_len(N - 1)) {
    i <- which(x > 0)[1]
    v <- x[i]
    x[i] <- 0
    x[1] <- v - 1
    x[i + 1] <- x[i + 1] + 1
    if (keep[p + 1]) {
      j <- j + 1
      out[j, ] <- x
    }
  }
  as.vector(t(out))
}
# The draws differ from run to run; check the shape: the first row, k or
# k + 1 rows, every row a row of the sample space, in walk order.
walk_order <- function(v, d, n) {
  r <- matrix(v, ncol = d, byrow = TRUE)
  all <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  pos <- match(apply(r, 1, paste, collapse = ","), apply(all, 1, paste, collapse = ","))
  !anyNA(pos) && pos[1] == 1 && !is.unsorted(pos, strictly = TRUE)
}
for (f in list(sspace_multinom_sample, via_enumeration, via_walk)) {
  v <- f(5, 6, 20)
  stopifnot(length(v) %in% (5 * c(20, 21)), walk_order(v, 5, 6))
}
d <- 8; n <- 20; k <- 1000
s <- median_s(list(quillmere = quote(sspace_multinom_sample(d, n, k)),
                   enumeration = quote(via_enumeration(d, n, k)),
                   walk = quote(via_walk(d, n, k))), 3)
record("sspace_multinom_sample",
       sprintf("d = %d, n = %d, k = %s of %s rows", d, n, format(k, big.mark = ","),
               format(choose(n + d - 1, d - 1), big.mark = ",")),
       s, c(enumeration = "full enumeration + `sample()`", walk = "the same walk in plain R"))

tab <- do.call(rbind, rows)
fmt <- function(x) trimws(formatC(x, digits = 3, format = "fg", big.mark = ","))
cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1])
} else NA
cat(sprintf("%s, %s, BLAS %s\n\n", R.version.string,
            if (is.na(cpu)) Sys.info()[["machine"]] else cpu, basename(sessionInfo()$BLAS)))
cat("| routine | case | alternative | quillmere (ms) | alternative (ms) | alternative / quillmere |\n")
cat("|---|---|---|---:|---:|---:|\n")
cat(sprintf("| `%s` | %s | %s | %s | %s | %s |\n", tab$routine, tab$case, tab$alternative,
            fmt(1000 * tab$quillmere), fmt(1000 * tab$other), fmt(tab$other / tab$quillmere)),
    sep = "")
