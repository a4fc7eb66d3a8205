# Certified suprema of a rejection probability over a composite null, the
# two front ends of the branch and bound: a polytope (a linear null, perhaps
# with merged categories) and independence (a product of two margins).

#' Certified supremum of a rejection probability over a polytope
#'
#' @param f Function `f(theta, grad = FALSE)`: `theta` a matrix of points on
#'   the simplex, one per row; returns their probabilities of the region,
#'   with attribute `"rel_err"` bounding the relative rounding error of each.
#' @param vertices Matrix of points on the simplex, one per row, whose convex
#'   hull is the null.
#' @param n Sample size.
#' @param tol Relative gap at which the supremum counts as certified.
#' @param incumbent `NULL` or `list(value =, theta =)`, a point of the null
#'   already known to be good; it seeds the lower bound (its probability is
#'   computed again with `f`).
#' @param max_evals Budget of evaluations (rows passed to `f`).
#' @param max_time Seconds after which the bounds reached so far are
#'   returned (uncertified when they are not yet within `tol`).
#' @param progress `NULL` or a function called with a fraction in `[0, 1]`.
#' @param groups `NULL`, or an integer vector with one entry per column of
#'   `vertices` assigning categories to merged categories `1:G` (see
#'   `merge_groups()`); then `f` takes points with `G` columns, the merged
#'   probabilities, while `vertices`, `incumbent$theta` and the returned
#'   `theta` stay in the full categories.
#' @returns `list(lower, upper, theta, evaluations, certified)`: `lower` is a
#'   probability attained at `theta` in the null, `upper` a rigorous upper
#'   bound of the supremum, `certified` is `upper <= lower * (1 + tol)`.
#' @noRd
certify_polytope <- function(f, vertices, n, tol = 1e-3, incumbent = NULL,
                             max_evals = 2e6, progress = NULL, groups = NULL, max_time = Inf) {
  check_certify_args(f, n, tol, max_evals, progress)
  if (!is.matrix(vertices) || !is.numeric(vertices) || nrow(vertices) < 1L ||
      ncol(vertices) < 2L || any(!is.finite(vertices)) || any(vertices < 0) ||
      any(abs(rowSums(vertices) - 1) > 1e-8)) {
    stop("`vertices` must be a numeric matrix with at least one row, each row a point of the simplex",
         call. = FALSE)
  }
  d <- ncol(vertices)
  V <- unclass(vertices)
  attributes(V) <- list(dim = dim(V))
  V <- V / rowSums(V)
  M <- diag(d)
  if (!is.null(groups)) {
    if (!is.numeric(groups) || length(groups) != d || anyNA(groups) ||
        any(groups != floor(groups)) || !setequal(groups, seq_len(max(groups)))) {
      stop(sprintf("`groups` must assign each of the %d categories to one of 1, ..., G, using each", d),
           call. = FALSE)
    }
    M <- outer(seq_len(max(groups)), groups, `==`) + 0
  }
  reduce <- function(theta) theta %*% t(M)
  hull <- hull_simplices(reduce(V))
  factors <- list(new_factor(hull$points, hull$simplices, lift = V[hull$index, , drop = FALSE]))
  run_bound(f, factors, function(p) p[[1L]], reduce, d, n, tol, incumbent, max_evals,
            progress, kappa = 1, max_time = max_time)
}

#' Certified supremum over an independence null
#'
#' The null is theta = r (x) c flattened by rows, r on the simplex of `nrow`
#' categories and c on that of `ncol`, optionally with each margin confined
#' to a box `list(lower =, upper =)`.
#'
#' @inheritParams certify_polytope
#' @param nrow,ncol Table dimensions.
#' @param row_box,col_box `NULL` or `list(lower =, upper =)` for the margins.
#' @param ordered Logical `c(rows, cols)`: restrict the row (column) margin
#'   to decreasing order. Only valid when the region is unchanged by
#'   permuting the table's rows (columns), see `region_symmetry()`, and the
#'   box, if any, treats them alike; the supremum is then the same, and the
#'   search avoids the copies of each maximum (four in a 2 x 2 table).
#' @returns As for `certify_polytope()`; `theta` is the flattened table of
#'   probabilities.
#' @noRd
certify_independence <- function(f, nrow, ncol, n, tol = 1e-3, incumbent = NULL,
                                 row_box = NULL, col_box = NULL, max_evals = 2e6,
                                 progress = NULL, ordered = c(FALSE, FALSE), max_time = Inf) {
  check_certify_args(f, n, tol, max_evals, progress)
  for (arg in list(list(nrow, "nrow"), list(ncol, "ncol"))) {
    v <- arg[[1L]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 || v != floor(v)) {
      stop(sprintf("`%s` must be a single positive whole number", arg[[2L]]), call. = FALSE)
    }
  }
  nrow <- as.integer(nrow)
  ncol <- as.integer(ncol)
  if (!is.logical(ordered) || length(ordered) != 2L || anyNA(ordered)) {
    stop("`ordered` must be two logical values (rows, columns)", call. = FALSE)
  }
  margin <- function(k, box, name, ord) {
    if (is.null(box) && !ord) return(new_factor(diag(k), matrix(seq_len(k), 1L)))
    A <- matrix(0, 0L, k)
    b <- numeric(0)
    if (!is.null(box)) {
      if (!is.list(box) || !all(c("lower", "upper") %in% names(box))) {
        stop(sprintf("`%s` must be NULL or a list with elements `lower` and `upper`", name),
             call. = FALSE)
      }
      lo <- rep_len(as.numeric(box$lower), k)
      hi <- rep_len(as.numeric(box$upper), k)
      if (anyNA(lo) || anyNA(hi) || any(lo > hi)) {
        stop(sprintf("`%s` must have lower <= upper, without NA", name), call. = FALSE)
      }
      if (ord && (any(lo != lo[1L]) || any(hi != hi[1L]))) {
        stop(sprintf("`%s` must be the same for every category when that margin is `ordered`",
                     name), call. = FALSE)
      }
      A <- rbind(diag(k), -diag(k))
      b <- c(hi, -lo)
    }
    if (ord && k > 1L) {
      # decreasing order, as rows theta_(i+1) - theta_i <= 0
      A <- rbind(A, cbind(diag(-1, k - 1L), 0) + cbind(0, diag(k - 1L)))
      b <- c(b, numeric(k - 1L))
    }
    pv <- polytope_vertices(A = A, b = b, d = k)
    if (nrow(pv) == 0L) {
      stop(sprintf("`%s` leaves no point of the simplex", name), call. = FALSE)
    }
    hull <- hull_simplices(unclass(pv)[, , drop = FALSE])
    new_factor(hull$points, hull$simplices)
  }
  factors <- list(margin(nrow, row_box, "row_box", ordered[1L]),
                  margin(ncol, col_box, "col_box", ordered[2L]))
  ri <- rep(seq_len(nrow), each = ncol)
  ci <- rep(seq_len(ncol), times = nrow)
  combine <- function(p) p[[1L]][, ri, drop = FALSE] * p[[2L]][, ci, drop = FALSE]
  run_bound(f, factors, combine, function(theta) theta, nrow * ncol, n, tol,
            incumbent, max_evals, progress, kappa = sqrt(1 + 1 / (2 * n)), max_time = max_time)
}

#' Argument checks shared by the two entry points.
#' @noRd
check_certify_args <- function(f, n, tol, max_evals, progress) {
  if (!is.function(f)) stop("`f` must be a function", call. = FALSE)
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 || n != floor(n)) {
    stop("`n` must be a single non-negative whole number", call. = FALSE)
  }
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    stop("`tol` must be a single non-negative number", call. = FALSE)
  }
  if (!is.numeric(max_evals) || length(max_evals) != 1L || is.na(max_evals) || max_evals < 1) {
    stop("`max_evals` must be a single number >= 1", call. = FALSE)
  }
  if (!is.null(progress) && !is.function(progress)) {
    stop("`progress` must be NULL or a function", call. = FALSE)
  }
}
