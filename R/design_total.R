# The design of exact_multinom_test's default: one multinomial sample with
# its total fixed.

# The existing design of exact_multinom_test: one multinomial sample of d
# categories with its total n fixed.
design_total <- function(null, n, statistic, dots, tol) {
  d <- null$d
  structure(list(null = null, n = n, d = d, statistic = statistic,
                 builtin = is.character(statistic),
                 stat_fun = make_statistic(statistic, null, n, dots),
                 size = sspace_size(d, n), tol = tol, cache = new.env(parent = emptyenv())),
            class = "quillmere_design_total")
}

#' @exportS3Method
design_outcomes.quillmere_design_total <- function(design) {
  if (!is.null(design$cache$X)) return(design$cache$X)
  d <- design$d
  n <- design$n
  check_walkable(design$size, d, n)
  # The outcomes, their log coefficients, statistic, two log probabilities
  # and the sort's order and sums.
  check_memory(design$size * (d + 8) * 8,
               sprintf("the sample space of %s outcomes (d = %d, n = %s)", fmt_count(design$size),
                       d, fmt_count(n)))
  X <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  design$cache$X <- X
  design$cache$logc <- log_coef_rows(X, n)
  X
}

#' @exportS3Method
design_statistic.quillmere_design_total <- function(design, X) design$stat_fun(X)

#' @exportS3Method
design_log_prob.quillmere_design_total <- function(design, X, theta) {
  design$cache$logc + drop(X %*% safe_log(theta))
}

#' @exportS3Method
design_supremum.quillmere_design_total <- function(design, threshold) {
  counts <- c(design$n, numeric(design$d - 1L))
  r <- test_composite(design$null, counts, design$statistic, design$stat_fun, threshold,
                      design$size, NULL, design$tol, 0, function(fraction) invisible(NULL))
  list(upper = r$upper, lower = r$lower, certified = r$certified, theta = r$theta)
}

# Points of the null whose probabilities bound suprema from below: its
# centre, the vertices of a linear null, and the null point closest to
# theta where it has a closed form (the product of the margins under
# independence).
#' @exportS3Method
design_null_points.quillmere_design_total <- function(design, theta) {
  null <- design$null
  if (inherits(null, "quillmere_simple")) return(rbind(null$p))
  box <- null_box(null)
  pts <- box$map(rbind((box$lower + box$upper) / 2))
  if (inherits(null, "quillmere_linear")) {
    pts <- rbind(pts, null$vertices)
    if (!is.null(null$single)) pts <- rbind(null_fit(null, rbind(theta), 1), pts)
  } else {
    tab <- matrix(theta, null$nrow, null$ncol, byrow = TRUE)
    pts <- rbind(as.vector(t(outer(rowSums(tab), colSums(tab)))), pts)
  }
  pts
}
