# Geometry of polytope nulls on the simplex: vertex enumeration by active
# sets, and the triangulation of a convex hull into simplices that the
# branch and bound in certify.R starts from.

#' Vertices of a polytope null
#'
#' The null {theta >= 0, sum(theta) = 1, A theta <= b, Aeq theta = beq} is
#' small in practice (d up to about 12, a few constraint rows), so every
#' choice of active inequalities that pins a point is tried.
#'
#' @param A,b Inequality rows (`NULL` or a matrix with `d` columns) and their
#'   right-hand sides.
#' @param Aeq,beq Equality rows and right-hand sides, likewise.
#' @param d Number of categories.
#' @returns A matrix with one vertex per row (each clamped to >= 0 and summing
#'   to 1), 0 rows when the polytope is empty. Attribute `"active"`: a logical
#'   matrix, one row per vertex, whose columns are the inequalities
#'   `theta_1 >= 0, ..., theta_d >= 0` followed by the rows of `A`, TRUE where
#'   the inequality holds with equality (to 1e-9). Attribute `"dimension"`: the
#'   affine dimension of the polytope (-1 when empty).
#' @noRd
polytope_vertices <- function(A = NULL, b = NULL, Aeq = NULL, beq = NULL, d) {
  tol <- 1e-9
  if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 1 || d != floor(d)) {
    stop("`d` must be a single positive whole number", call. = FALSE)
  }
  d <- as.integer(d)
  A <- constraint_rows(A, b, d, "A", "b")
  Aeq <- constraint_rows(Aeq, beq, d, "Aeq", "beq")
  G <- rbind(-diag(d), A$m)
  h <- c(numeric(d), A$rhs)
  colnames_active <- c(paste0("theta", seq_len(d), ">=0"),
                       if (length(A$rhs)) paste0("A", seq_along(A$rhs)))
  empty <- function() {
    out <- matrix(numeric(0), 0L, d)
    attr(out, "active") <- matrix(logical(0), 0L, length(h),
                                  dimnames = list(NULL, colnames_active))
    attr(out, "dimension") <- -1L
    out
  }

  # Rows of A that are zero are either always true or make the null empty;
  # the rest are scaled to unit length so that one tolerance fits all.
  norms <- sqrt(rowSums(G^2))
  if (any(norms == 0 & h < -tol)) return(empty())
  keep <- norms > 0
  Gs <- G
  hs <- h
  Gs[keep, ] <- G[keep, , drop = FALSE] / norms[keep]
  hs[keep] <- h[keep] / norms[keep]

  # The equalities (sum to one and Aeq) reduced to independent rows, and the
  # affine set they define written as theta0 + N z.
  E <- rbind(rep(1, d), Aeq$m)
  e <- c(1, Aeq$rhs)
  sc <- sqrt(rowSums(E^2))
  nz <- sc > 0
  if (any(!nz & abs(e) > tol)) return(empty())
  E <- E[nz, , drop = FALSE] / sc[nz]
  e <- e[nz] / sc[nz]
  qe <- qr(t(E), tol = 1e-10)
  rank_e <- qe$rank
  rows <- qe$pivot[seq_len(rank_e)]
  theta0 <- qr.solve(E[rows, , drop = FALSE] %*% t(E[rows, , drop = FALSE]),
                     e[rows], tol = 1e-12)
  theta0 <- drop(t(E[rows, , drop = FALSE]) %*% theta0)
  if (any(abs(E %*% theta0 - e) > 1e-8)) return(empty())
  k <- d - rank_e
  N <- if (k > 0) qr.Q(qr(t(E[rows, , drop = FALSE])), complete = TRUE)[, rank_e + seq_len(k), drop = FALSE]
       else matrix(0, d, 0)

  GN <- Gs %*% N
  slack0 <- hs - drop(Gs %*% theta0)
  usable <- which(rowSums(abs(GN)) > 1e-12)
  if (k == 0L) {
    cand <- matrix(theta0, 1L)
  } else {
    if (length(usable) < k) return(empty())
    ncomb <- choose(length(usable), k)
    if (ncomb > 2e5) {
      stop(sprintf(paste0("the null polytope has too many candidate vertices to enumerate ",
                          "(%.0f choices of %d active constraints among %d); ",
                          "use fewer constraint rows or categories"),
                   ncomb, k, length(usable)), call. = FALSE)
    }
    combos <- if (length(usable) == k) matrix(usable, k) else utils::combn(usable, k)
    z <- matrix(NA_real_, ncol(combos), k)
    for (i in seq_len(ncol(combos))) {
      M <- GN[combos[, i], , drop = FALSE]
      if (rcond(M) < 1e-12) next
      z[i, ] <- solve(M, slack0[combos[, i]])
    }
    z <- z[!is.na(z[, 1L]), , drop = FALSE]
    cand <- sweep(z %*% t(N), 2L, theta0, `+`)
  }
  feasible <- apply(sweep(cand %*% t(Gs), 2L, hs, `-`) <= tol, 1L, all)
  cand <- cand[feasible, , drop = FALSE]
  if (nrow(cand) == 0L) return(empty())

  cand[abs(cand) <= tol | cand < 0] <- 0
  cand <- cand / rowSums(cand)
  cand <- dedupe_rows(cand, 1e-8)
  active <- sweep(cand %*% t(Gs), 2L, hs, `-`) >= -tol
  active[, !keep] <- FALSE
  colnames(active) <- colnames_active
  attr(cand, "active") <- active
  attr(cand, "dimension") <- affine_dim(cand)
  cand
}

#' Check one block of constraints and return it as a matrix with d columns
#' (a vector of length d is one row) and its right-hand side.
#' @noRd
constraint_rows <- function(M, rhs, d, mname, rname) {
  if (is.null(M) || length(M) == 0L) {
    if (!is.null(rhs) && length(rhs) > 0L) {
      stop(sprintf("`%s` is given without `%s`", rname, mname), call. = FALSE)
    }
    return(list(m = matrix(0, 0L, d), rhs = numeric(0)))
  }
  if (is.null(dim(M)) && is.numeric(M) && length(M) == d) M <- matrix(M, 1L)
  if (!is.matrix(M) || !is.numeric(M) || ncol(M) != d || any(!is.finite(M))) {
    stop(sprintf("`%s` must be a finite numeric matrix with %d columns (one per category)",
                 mname, d), call. = FALSE)
  }
  if (!is.numeric(rhs) || length(rhs) != nrow(M) || any(!is.finite(rhs))) {
    stop(sprintf("`%s` must be a finite numeric vector with one entry per row of `%s` (%d)",
                 rname, mname, nrow(M)), call. = FALSE)
  }
  list(m = unname(M + 0), rhs = as.numeric(rhs))
}

#' Rows of X with near-duplicates (max abs difference <= tol) removed,
#' keeping the first of each group.
#' @noRd
dedupe_rows <- function(X, tol) {
  keep <- logical(nrow(X))
  keep[1L] <- TRUE
  for (i in seq_len(nrow(X))[-1L]) {
    kept <- X[keep, , drop = FALSE]
    keep[i] <- !any(apply(abs(sweep(kept, 2L, X[i, ], `-`)) <= tol, 1L, all))
  }
  out <- X[keep, , drop = FALSE]
  attr(out, "kept") <- which(keep)
  out
}

#' Affine dimension of a set of points (rows), to a relative tolerance.
#' @noRd
affine_dim <- function(X, tol = 1e-9) {
  if (nrow(X) <= 1L) return(nrow(X) - 1L)
  D <- sweep(X[-1L, , drop = FALSE], 2L, X[1L, ], `-`)
  s <- svd(D, nu = 0L, nv = 0L)$d
  sum(s > tol * max(1, s[1L]))
}

#' Triangulate the convex hull of points on the simplex
#'
#' The hull's facets are found by brute force over subsets of points (the
#' hulls met here have few vertices and dimension at most about 5), then the
#' hull is cut into simplices by pulling: cones from one point over the
#' facets that do not contain it, each facet triangulated the same way.
#'
#' @param V A matrix with one point per row.
#' @returns A list: `points`, the distinct rows of `V`; `index`, their row
#'   numbers in `V`; `simplices`, an integer matrix whose rows index `dim + 1`
#'   rows of `points` forming the simplices; `dim`, the affine dimension of
#'   the hull.
#' @noRd
hull_simplices <- function(V, tol = 1e-9) {
  V <- dedupe_rows(V, 1e-12)
  index <- attr(V, "kept")
  attr(V, "kept") <- NULL
  m <- nrow(V)
  k <- affine_dim(V, tol)
  if (k == 0L) {
    return(list(points = V[1L, , drop = FALSE], index = index[1L],
                simplices = matrix(1L, 1L, 1L), dim = 0L))
  }
  D <- sweep(V, 2L, V[1L, ], `-`)
  Y <- D %*% svd(D, nu = 0L, nv = k)$v
  if (k == 1L) {
    return(list(points = V, index = index,
                simplices = matrix(c(which.min(Y), which.max(Y)), 1L), dim = 1L))
  }
  scale <- max(1, abs(Y))
  ncomb <- choose(m, k)
  if (ncomb > 2e5) {
    stop(sprintf("the null has too many vertices (%d in dimension %d) to triangulate", m, k),
         call. = FALSE)
  }
  # Supporting hyperplanes through k points: all points on one side.
  combos <- utils::combn(m, k)
  facets <- list()
  seen <- character(0)
  for (i in seq_len(ncol(combos))) {
    S <- combos[, i]
    E <- sweep(Y[S[-1L], , drop = FALSE], 2L, Y[S[1L], ], `-`)
    sv <- svd(E, nu = 0L, nv = k)
    if (min(sv$d) <= tol * scale) next
    normal <- sv$v[, k]
    dist <- drop(Y %*% normal) - sum(Y[S[1L], ] * normal)
    if (all(dist <= tol * scale) || all(dist >= -tol * scale)) {
      on <- which(abs(dist) <= tol * scale)
      key <- paste(on, collapse = " ")
      if (!key %in% seen) {
        seen <- c(seen, key)
        facets[[length(facets) + 1L]] <- on
      }
    }
  }
  pull <- function(ids, dim) {
    if (length(ids) == dim + 1L) return(matrix(ids, 1L))
    if (dim == 1L) {
      y <- drop(Y[ids, , drop = FALSE] %*% svd(sweep(Y[ids, , drop = FALSE], 2L, Y[ids[1L], ], `-`),
                                               nu = 0L, nv = 1L)$v)
      return(matrix(ids[c(which.min(y), which.max(y))], 1L))
    }
    apex <- ids[1L]
    faces <- lapply(facets, function(fa) intersect(ids, fa))
    faces <- faces[vapply(faces, function(fa) {
      length(fa) >= dim && !(apex %in% fa) && affine_dim(Y[fa, , drop = FALSE], tol) == dim - 1L
    }, logical(1))]
    faces <- faces[!duplicated(vapply(faces, function(fa) paste(sort(fa), collapse = " "), ""))]
    do.call(rbind, lapply(faces, function(fa) cbind(pull(fa, dim - 1L), apex)))
  }
  simplices <- pull(seq_len(m), k)
  dimnames(simplices) <- NULL
  list(points = V, index = index, simplices = simplices, dim = k)
}
