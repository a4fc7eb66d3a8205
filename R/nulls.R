# Null hypotheses: the constructors users call (null_linear,
# null_independence, null_family), the simple null made from a probability
# vector, their checks against the data, and the ways the search walks over
# them (a box of coordinates mapped onto the null, plus special points).

#' Null hypotheses for exact multinomial tests
#'
#' Composite nulls for \code{\link{exact_multinom_test}}. The simple null is
#' given directly as a probability vector; these constructors describe the
#' others.
#'
#' \code{null_linear} is the polytope of parameter vectors \eqn{\theta} on
#' the unit simplex with \code{A \%*\% theta <= b} and
#' \code{Aeq \%*\% theta == beq}: one-sided comparisons
#' (\eqn{\theta_1 \le \theta_3}), McNemar's null on a paired 2 x 2 table
#' (\eqn{\theta_2 = \theta_3}), non-inferiority margins, marginal homogeneity.
#' Each row of \code{A} or \code{Aeq} is one constraint, with one column per
#' category.
#'
#' \code{null_independence} is independence of rows and columns in an
#' \code{nrow} x \code{ncol} table: \eqn{\theta_{ij} = r_i c_j}, flattened by
#' rows (the order of \code{c(t(x))}). The test is then the unconditional
#' test of independence with the table's total fixed and both margins free.
#'
#' \code{null_family} is any smooth family \eqn{\theta(u)} with \eqn{u} in the
#' box \code{[lower, upper]}.
#'
#' @param A,b Inequality constraints \code{A \%*\% theta <= b}: a matrix with
#'   one column per category (a vector is one row) and a vector with one
#'   entry per row of \code{A}; or both \code{NULL}.
#' @param Aeq,beq Equality constraints \code{Aeq \%*\% theta == beq}, in the
#'   same form.
#' @param nrow,ncol The shape of the table: whole numbers, at least 2.
#' @param theta A function taking a matrix with one \eqn{u} per row (one
#'   column per coordinate) and returning a matrix with one parameter vector
#'   per row (one column per category), each on the unit simplex.
#' @param lower,upper The box of \eqn{u}: numeric vectors of the same length
#'   with \code{lower <= upper}.
#' @param x A null object.
#' @param ... Ignored.
#' @returns An object of class \code{"quillmere_null"} (with a subclass for
#'   its kind), to pass as \code{null} to \code{\link{exact_multinom_test}}.
#' @references
#' Barnard, G. A. (1947). Significance tests for 2 x 2 tables.
#' \emph{Biometrika}, 34(1/2), 123--138.
#'
#' Suissa, S. and Shuster, J. J. (1985). Exact unconditional sample sizes for
#' the 2 x 2 binomial trial. \emph{Journal of the Royal Statistical Society,
#' Series A}, 148(4), 317--327.
#'
#' Suissa, S. and Shuster, J. J. (1991). The 2 x 2 matched-pairs trial: exact
#' unconditional design and analysis. \emph{Biometrics}, 47(2), 361--372.
#' @seealso \code{\link{exact_multinom_test}}
#' @examples
#' # theta_1 <= theta_3 among three categories
#' null_linear(A = rbind(c(1, 0, -1)), b = 0)
#' # McNemar: the two discordant cells of a paired 2 x 2 table are equal
#' null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0)
#' null_independence(2, 2)
#' # Hardy-Weinberg proportions (AA, Aa, aa) for allele frequency u
#' null_family(function(u) cbind(u^2, 2 * u * (1 - u), (1 - u)^2), 0, 1)
#' @name nulls
NULL

constraint_matrix <- function(M, v, mname, vname) {
  if (is.null(M) && is.null(v)) return(NULL)
  if (is.null(M) || is.null(v)) {
    stop(sprintf("`%s` and `%s` must be given together", mname, vname), call. = FALSE)
  }
  if (is.vector(M) && is.numeric(M)) M <- matrix(M, nrow = 1L)
  if (!is.matrix(M) || !is.numeric(M) || length(M) == 0L || anyNA(M) || any(!is.finite(M))) {
    stop(sprintf("`%s` must be a numeric matrix of finite numbers with one column per category", mname),
         call. = FALSE)
  }
  if (!is.numeric(v) || anyNA(v) || any(!is.finite(v)) || length(v) != nrow(M)) {
    stop(sprintf("`%s` must be a vector of %s, one per row of `%s`",
                 vname, count_of(nrow(M), "finite number"), mname), call. = FALSE)
  }
  storage.mode(M) <- "double"
  list(M = unname(M), v = as.double(v))
}

#' @rdname nulls
#' @export
null_linear <- function(A = NULL, b = NULL, Aeq = NULL, beq = NULL) {
  ineq <- constraint_matrix(A, b, "A", "b")
  eq <- constraint_matrix(Aeq, beq, "Aeq", "beq")
  if (!is.null(ineq) && !is.null(eq) && ncol(ineq$M) != ncol(eq$M)) {
    stop(sprintf("`A` has %s but `Aeq` has %d: both need one column per category",
                 count_of(ncol(ineq$M), "column"), ncol(eq$M)), call. = FALSE)
  }
  structure(list(A = ineq$M, b = ineq$v, Aeq = eq$M, beq = eq$v),
            class = c("quillmere_linear", "quillmere_null"))
}

whole_at_least <- function(v, name, least) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || v != floor(v) || v < least) {
    stop(sprintf("`%s` must be a whole number of at least %d", name, least), call. = FALSE)
  }
  as.integer(v)
}

#' @rdname nulls
#' @export
null_independence <- function(nrow, ncol) {
  structure(list(nrow = whole_at_least(nrow, "nrow", 2), ncol = whole_at_least(ncol, "ncol", 2)),
            class = c("quillmere_independence", "quillmere_null"))
}

#' @rdname nulls
#' @export
null_family <- function(theta, lower, upper) {
  if (!is.function(theta)) stop("`theta` must be a function of a matrix of u values", call. = FALSE)
  for (nm in c("lower", "upper")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) == 0L || anyNA(v) || any(!is.finite(v))) {
      stop(sprintf("`%s` must be a non-empty vector of finite numbers", nm), call. = FALSE)
    }
  }
  if (length(lower) != length(upper)) {
    stop(sprintf("`lower` has %s but `upper` has %d", count_of(length(lower), "entry", "entries"),
                 length(upper)),
         call. = FALSE)
  }
  if (any(lower > upper)) {
    stop(sprintf("`lower` must not exceed `upper`: coordinate %d has lower %g > upper %g",
                 which(lower > upper)[1], lower[lower > upper][1], upper[lower > upper][1]),
         call. = FALSE)
  }
  structure(list(theta = theta, lower = as.double(lower), upper = as.double(upper)),
            class = c("quillmere_family", "quillmere_null"))
}

null_kind <- function(null) UseMethod("null_kind")
#' @exportS3Method
null_kind.quillmere_simple <- function(null) "the simple null"
#' @exportS3Method
null_kind.quillmere_linear <- function(null) "a null_linear() with more than one constraint"
#' @exportS3Method
null_kind.quillmere_independence <- function(null) "null_independence()"
#' @exportS3Method
null_kind.quillmere_family <- function(null) "null_family()"

#' @rdname nulls
#' @export
format.quillmere_null <- function(x, ...) {
  fmt_rows <- function(M, v, op) {
    if (is.null(M)) return(character())
    vapply(seq_len(nrow(M)), function(i) {
      r <- M[i, ]
      j <- which(r != 0)
      mag <- ifelse(abs(r[j]) == 1, "", paste0(vapply(abs(r[j]), format, "", digits = 4), "*"))
      sgn <- ifelse(r[j] < 0, "- ", "+ ")
      sgn[1] <- if (r[j[1]] < 0) "-" else ""
      lhs <- if (length(j)) paste0(sgn, mag, "theta", j, collapse = " ") else "0"
      paste(lhs, op, format(v[i], digits = 4))
    }, "")
  }
  switch(class(x)[1],
    quillmere_linear = c("Linear null on the simplex:",
                         paste0("  ", c(fmt_rows(x$A, x$b, "<="), fmt_rows(x$Aeq, x$beq, "==")))),
    quillmere_independence = sprintf("Independence null for a %d x %d table: theta[i, j] = r[i] * c[j]",
                                     x$nrow, x$ncol),
    quillmere_family = sprintf("Family null theta(u) with u in a box of %s%s",
                               count_of(length(x$lower), "coordinate"),
                               if (length(x$lower) <= 4)
                                 paste0(": [", paste(format(x$lower, digits = 4), collapse = ", "),
                                        "] to [", paste(format(x$upper, digits = 4), collapse = ", "), "]")
                               else ""),
    quillmere_simple = paste0("Simple null: p = (", paste(format(x$p, digits = 4), collapse = ", "), ")")
  )
}

#' @rdname nulls
#' @export
print.quillmere_null <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# ---- binding a null to the data -------------------------------------------

# Check the null against d categories (and a table shape) and precompute what
# the search needs.  Returns the null with its d-specific parts filled in.
bind_null <- function(null, d, shape) UseMethod("bind_null")

#' @exportS3Method
bind_null.default <- function(null, d, shape) {
  if (!is.numeric(null) || is.object(null)) {
    stop("`null` must be a probability vector or a null from null_linear(), null_independence() or null_family()",
         call. = FALSE)
  }
  p <- as.double(null)
  if (length(p) != d) {
    stop(sprintf("`null` has %s but `x` has %d counts",
                 count_of(length(p), "probability", "probabilities"), d), call. = FALSE)
  }
  if (anyNA(p) || any(!is.finite(p)) || any(p < 0)) {
    stop("`null` must be a probability vector: non-negative finite numbers", call. = FALSE)
  }
  if (abs(sum(p) - 1) > 1e-8) {
    stop(sprintf("`null` must be a probability vector summing to 1, but it sums to %s",
                 format(sum(p), digits = 10)), call. = FALSE)
  }
  structure(list(p = p / sum(p), d = d), class = c("quillmere_simple", "quillmere_null"))
}

#' @exportS3Method
bind_null.quillmere_linear <- function(null, d, shape) {
  for (nm in c("A", "Aeq")) {
    M <- null[[nm]]
    if (!is.null(M) && ncol(M) != d) {
      stop(sprintf("`%s` has %s but `x` has %d categories", nm, count_of(ncol(M), "column"), d),
           call. = FALSE)
    }
  }
  null$d <- d
  null$vertices <- polytope_vertices(null$A, null$b, null$Aeq, null$beq, d)
  if (nrow(null$vertices) == 0L) {
    stop("the null polytope is empty: no theta on the simplex satisfies the constraints of `null`",
         call. = FALSE)
  }
  # One constraint row: its maximum likelihood estimate has a closed form
  # up to one root, so the built-in statistics are available.
  rows <- (if (is.null(null$A)) 0L else nrow(null$A)) + (if (is.null(null$Aeq)) 0L else nrow(null$Aeq))
  null$single <- if (rows == 1L) {
    eq <- !is.null(null$Aeq)
    a <- if (eq) null$Aeq[1, ] else null$A[1, ]
    b <- if (eq) null$beq[1] else null$b[1]
    list(c = a - b, equality = eq)
  }
  null
}

#' @exportS3Method
bind_null.quillmere_independence <- function(null, d, shape) {
  if (null$nrow * null$ncol != d) {
    stop(sprintf("`null` is for a %d x %d table (%d cells) but `x` has %d counts",
                 null$nrow, null$ncol, null$nrow * null$ncol, d), call. = FALSE)
  }
  if (!is.null(shape) && length(shape) == 2L && !all(shape == c(null$nrow, null$ncol))) {
    stop(sprintf("`x` is a %d x %d table but `null` is for a %d x %d table",
                 shape[1], shape[2], null$nrow, null$ncol), call. = FALSE)
  }
  null$d <- d
  null
}

#' @exportS3Method
bind_null.quillmere_family <- function(null, d, shape) {
  null$d <- d
  family_theta(null, rbind((null$lower + null$upper) / 2))
  null
}

# Evaluate a family and insist on points of the simplex.
family_theta <- function(null, U) {
  th <- null$theta(U)
  if (is.vector(th) && is.numeric(th) && nrow(U) == 1L) th <- matrix(th, nrow = 1L)
  if (!is.matrix(th) || !is.numeric(th) || nrow(th) != nrow(U) || ncol(th) != null$d) {
    stop(sprintf("`theta` of null_family() must return a matrix with %s and %d columns (one parameter vector per row of u)",
                 count_of(nrow(U), "row"), null$d), call. = FALSE)
  }
  bad <- !is.finite(rowSums(th)) | apply(th, 1, function(r) any(r < -1e-12)) |
    abs(rowSums(th) - 1) > 1e-8
  if (any(bad)) {
    i <- which(bad)[1]
    stop(sprintf("`theta` of null_family() leaves the simplex at u = (%s): theta = (%s)",
                 paste(format(U[i, ], digits = 6), collapse = ", "),
                 paste(format(th[i, ], digits = 6), collapse = ", ")), call. = FALSE)
  }
  th <- pmax(th, 0)
  th / rowSums(th)
}

# ---- the null as a box of coordinates -------------------------------------

# Points of the simplex from points of the unit cube by stick breaking: the
# cube's faces reach the simplex's faces, so boundary suprema are reachable.
stick_break <- function(U) {
  k <- ncol(U)
  out <- matrix(0, nrow(U), k + 1L)
  rest <- rep(1, nrow(U))
  for (j in seq_len(k)) {
    out[, j] <- rest * U[, j]
    rest <- rest * (1 - U[, j])
  }
  out[, k + 1L] <- rest
  out
}

# The search's view of a null: a box [lower, upper] of k coordinates and a
# map from a matrix of coordinates to a matrix of parameter vectors.
null_box <- function(null) UseMethod("null_box")

#' @exportS3Method
null_box.quillmere_linear <- function(null) {
  V <- null$vertices
  k <- nrow(V) - 1L
  list(k = k, lower = rep(0, k), upper = rep(1, k),
       map = function(U) {
         if (k == 0L) return(V[rep(1L, nrow(U)), , drop = FALSE])
         th <- stick_break(U) %*% V
         th <- pmax(th, 0)
         th / rowSums(th)
       })
}

#' @exportS3Method
null_box.quillmere_independence <- function(null) {
  r <- null$nrow
  k <- null$ncol
  list(k = r + k - 2L, lower = rep(0, r + k - 2L), upper = rep(1, r + k - 2L),
       map = function(U) {
         rm <- stick_break(U[, seq_len(r - 1L), drop = FALSE])
         cm <- stick_break(U[, r - 1L + seq_len(k - 1L), drop = FALSE])
         rm[, rep(seq_len(r), each = k), drop = FALSE] * cm[, rep(seq_len(k), times = r), drop = FALSE]
       })
}

#' @exportS3Method
null_box.quillmere_family <- function(null) {
  list(k = length(null$lower), lower = null$lower, upper = null$upper,
       map = function(U) family_theta(null, U))
}
