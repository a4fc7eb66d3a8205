# Berger and Boos: the null intersected with simultaneous Clopper-Pearson
# intervals, per kind of null.

# Simultaneous Clopper-Pearson intervals: each at level 1 - alpha.
cp_box <- function(counts, alpha) {
  n <- sum(counts)
  lower <- ifelse(counts == 0, 0, stats::qbeta(alpha / 2, counts, n - counts + 1))
  upper <- ifelse(counts == n, 1, stats::qbeta(1 - alpha / 2, counts + 1, n - counts))
  list(lower = lower, upper = upper)
}

restrict_null <- function(null, counts, gamma) UseMethod("restrict_null")

#' @exportS3Method
restrict_null.quillmere_linear <- function(null, counts, gamma) {
  d <- length(counts)
  box <- cp_box(counts, gamma / d)
  A <- rbind(null$A, diag(d), -diag(d))
  b <- c(null$b, box$upper, -box$lower)
  null$A <- A
  null$b <- b
  null$vertices <- polytope_vertices(A, b, null$Aeq, null$beq, d)
  if (nrow(null$vertices) == 0L) stop(bb_disjoint())
  null$single <- NULL
  null
}

#' @exportS3Method
restrict_null.quillmere_independence <- function(null, counts, gamma) {
  tab <- matrix(counts, null$nrow, null$ncol, byrow = TRUE)
  alpha <- gamma / (null$nrow + null$ncol)
  null$row_box <- cp_box(rowSums(tab), alpha)
  null$col_box <- cp_box(colSums(tab), alpha)
  null
}

#' @exportS3Method
restrict_null.quillmere_family <- function(null, counts, gamma) {
  stop("`gamma` > 0 needs a null_linear() or null_independence() null", call. = FALSE)
}
