# The design of independent samples (fixed = "rows"): one multinomial
# sample per row of the table, each with its total fixed.

# Checks for fixed = "rows": theta one probability vector per sample (row),
# the null and statistic as exact_multinom_test(fixed = "rows") takes them.
rows_power_setup <- function(null, theta, statistic, alternative) {
  if (!is.matrix(theta) || !is.numeric(theta)) {
    stop("with `fixed = \"rows\"`, `theta` must be a matrix with one probability vector per sample (row)",
         call. = FALSE)
  }
  r <- nrow(theta)
  k <- ncol(theta)
  if (r < 2L || k < 2L) {
    stop("`theta` must have at least 2 rows (samples) and 2 columns (categories)", call. = FALSE)
  }
  if (anyNA(theta) || any(!is.finite(theta)) || any(theta < 0)) {
    stop("`theta` must hold probabilities: non-negative finite numbers", call. = FALSE)
  }
  bad <- which(abs(rowSums(theta) - 1) > 1e-8)
  if (length(bad)) {
    stop(sprintf("every row of `theta` must sum to 1, but row %d sums to %s", bad[1],
                 format(sum(theta[bad[1], ]), digits = 10)), call. = FALSE)
  }
  theta <- unname(theta / rowSums(theta))
  checked <- rows_checks(null, statistic, r, k, alternative, "design")
  list(null = checked$null, theta = theta, line = checked$line, r = r, k = k)
}

check_row_sizes <- function(n, r) {
  if (!is.numeric(n) || !length(n) %in% c(1L, r) || anyNA(n) || any(!is.finite(n)) ||
      any(n < 1) || any(n != floor(n))) {
    stop(sprintf("with `fixed = \"rows\"`, `n` must be the samples' sizes: %d positive whole numbers, or one for every sample",
                 r), call. = FALSE)
  }
  rep_len(as.double(n), r)
}

# Independent samples, one per row of the table, each with its total
# fixed.  A 2 x 2 design whose null is a line p1 - p2 = delta (or a
# half-plane on it) has its suprema from the two-sample engine; any other
# from the multinomial embedding of the whole table (samples.R).
design_rows <- function(setup, sizes, statistic, dots, alternative, tol) {
  r <- setup$r
  k <- setup$k
  two <- !is.null(setup$line)
  builtin <- is.character(statistic)
  stat_fun <- if (two && builtin) {
    n1 <- sizes[1]
    n2 <- sizes[2]
    delta <- setup$line$delta
    function(X) two_sample_extreme(statistic, X[, 1], X[, 3], n1, n2, delta, alternative)$t
  } else {
    rows_statistic(statistic, r, k, sum(sizes), dots)
  }
  structure(list(null = setup$null, line = setup$line, sizes = sizes, r = r, k = k, d = r * k,
                 builtin = builtin, stat_fun = stat_fun,
                 size = prod(choose(sizes + k - 1, k - 1)), tol = tol,
                 cache = new.env(parent = emptyenv())),
            class = "quillmere_design_rows")
}

#' @exportS3Method
design_outcomes.quillmere_design_rows <- function(design) {
  if (!is.null(design$cache$X)) return(design$cache$X)
  sizes <- design$sizes
  k <- design$k
  if (design$size > max_outcomes) {
    stop(sprintf("the samples' sample space has %s outcomes: more than the %s this test can walk",
                 fmt_count(design$size), fmt_count(max_outcomes)), call. = FALSE)
  }
  check_memory(design$size * (design$d + 8) * 8,
               sprintf("the sample space of %s outcomes of %d samples (sizes %s)",
                       fmt_count(design$size), design$r, paste(sizes, collapse = ", ")))
  spaces <- lapply(sizes, function(m) matrix(sspace_multinom(k, m), ncol = k, byrow = TRUE))
  # The last sample varies fastest, the order of the two-sample engine's
  # mask over (x1, x2).
  index <- rev(expand.grid(lapply(rev(lengths(spaces) / k), seq_len)))
  X <- do.call(cbind, lapply(seq_along(sizes), function(i) spaces[[i]][index[[i]], , drop = FALSE]))
  logc <- numeric(nrow(X))
  for (i in seq_along(sizes)) logc <- logc + log_coef_rows(spaces[[i]], sizes[i])[index[[i]]]
  design$cache$X <- X
  design$cache$logc <- logc
  X
}

#' @exportS3Method
design_statistic.quillmere_design_rows <- function(design, X) {
  design$cache$t <- design$stat_fun(X)
  design$cache$t
}

#' @exportS3Method
design_log_prob.quillmere_design_rows <- function(design, X, theta) {
  if (is.matrix(theta)) theta <- as.vector(t(theta))
  design$cache$logc + drop(X %*% safe_log(theta))
}

#' @exportS3Method
design_supremum.quillmere_design_rows <- function(design, threshold) {
  if (!is.null(design$line)) {
    t <- design$cache$t
    sup <- two_sample_sup(!is.na(t) & t >= threshold, design$sizes[1], design$sizes[2],
                          design$line, design$tol)
    if (!is.null(sup)) return(sup)
  }
  rows_supremum(design$null, design$sizes, design$k, design$stat_fun, threshold, design$tol)
}


# Homogeneity: every sample at the pooled alternative, and at the uniform;
# a linear null: the vertices of its polytope and their mean.
#' @exportS3Method
design_null_points.quillmere_design_rows <- function(design, theta) {
  r <- design$r
  k <- design$k
  if (inherits(design$null, "quillmere_independence")) {
    pooled <- colSums(theta * design$sizes) / sum(design$sizes)
    return(rbind(rep(pooled, r), rep(1 / k, r * k)))
  }
  w <- design$sizes / sum(design$sizes)
  V <- bind_null(embedded_null(design$null, r, k, design$sizes), design$d, NULL)$vertices
  V <- sweep(V, 2, rep(w, each = k), "/")
  rbind(colMeans(V), V)
}
