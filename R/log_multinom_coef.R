#' Log multinomial coefficient
#'
#' The logarithm of the multinomial coefficient \eqn{n! / (x_1! \cdots x_d!)}
#' of a vector of counts \code{x} with total \code{sumx}: the term that
#' \code{\link{calc_multinom_probs}} adds to the log probability of each row of
#' the sample space.
#'
#' When the coefficient is below \eqn{2^{53}} it is formed exactly as a product
#' of binomial coefficients before the logarithm is taken; larger coefficients
#' use \code{lgamma}.
#'
#' Given a matrix with one count vector per row, such as a block of the sample
#' space, it returns one value per row, \code{identical()} to applying it to
#' each row in turn (named by the row names, as \code{apply} would), and
#' many times faster.
#'
#' @param x A numeric vector of non-negative whole counts, or a numeric matrix
#'   of them with one count vector per row.
#' @param sumx The sample size: a single non-negative whole number equal to
#'   \code{sum(x)}, or to every row sum when \code{x} is a matrix.
#' @returns A single number, \code{log(factorial(sumx) / prod(factorial(x)))};
#'   for a matrix, one such number per row.
#' @seealso \code{\link{calc_multinom_probs}}, which adds these to the log
#'   probabilities of the rows; \code{\link{sspace_multinom}} for the rows.
#' @export
#' @examples
#' log_multinom_coef(c(2, 1, 0), sumx = 3)   # log(3)
#' sspace <- matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)
#' logc <- log_multinom_coef(sspace, sumx = 5)
#' sum(exp(logc)) == 3^5
log_multinom_coef <- function(x, sumx) {
  if (is.matrix(x)) {
    if (!is.numeric(x) || ncol(x) == 0L || !whole_counts(x)) {
      stop("`x` must be a numeric matrix of non-negative whole counts with at least one column",
           call. = FALSE)
    }
  } else if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(!is.finite(x)) ||
             any(x < 0) || any(x != floor(x))) {
    stop("`x` must be a non-empty numeric vector of non-negative whole counts", call. = FALSE)
  }
  if (!is.numeric(sumx) || length(sumx) != 1L || is.na(sumx) || !is.finite(sumx) ||
      sumx < 0 || sumx != floor(sumx)) {
    stop("`sumx` must be a single non-negative whole number", call. = FALSE)
  }
  if (is.matrix(x)) {
    if (any(rowSums(x) != sumx)) {
      stop("the counts in every row of `x` must sum to `sumx`", call. = FALSE)
    }
    return(log_multinom_coef_rows(x, sumx))
  }
  if (sum(x) != sumx) {
    stop("the counts in `x` must sum to `sumx`", call. = FALSE)
  }
  # n! / prod(x_j!) = prod_j choose(x_1 + ... + x_j, x_j); every factor is
  # an exact integer and the running product never exceeds the final one.
  coef <- prod(choose(cumsum(as.double(x)), x))
  if (is.finite(coef) && coef <= 2^53) {
    return(log(coef))
  }
  lgamma(sumx + 1) - sum(lgamma(x + 1))
}

# One pass for range() catches NA, negatives and infinities at once.
whole_counts <- function(x) {
  if (length(x) == 0L) return(TRUE)
  r <- range(x)
  !anyNA(r) && r[1L] >= 0 && r[2L] < Inf && (is.integer(x) || !any(x != trunc(x)))
}

# Every row of a checked count matrix, in the same arithmetic as the vector
# form.  The lgamma form comes first for all rows (from a table of lgamma
# values when that is shorter than the matrix); only rows whose coefficient it
# puts anywhere near 2^53 need the exact product, which is then formed column
# by column.  Up to a total of 2^53 every partial sum, and every product up to
# 2^53, is exact in doubles, so the running product takes the same branch with
# the same value as prod(), and rowSums() adds in the same order and precision
# as sum().  Past that total the rounding of long running sums can differ, and
# such rows go one by one.
log_multinom_coef_rows <- function(x, sumx) {
  if (sumx > 2^53) {
    out <- vapply(seq_len(nrow(x)), function(i) log_multinom_coef(x[i, ], sumx), 0)
    names(out) <- rownames(x)
    return(out)
  }
  storage.mode(x) <- "double"
  lg <- if (sumx < length(x)) lgamma(seq_len(sumx + 1))[x + 1] else lgamma(x + 1)
  dim(lg) <- dim(x)
  out <- lgamma(sumx + 1) - rowSums(lg)
  # The lgamma form is off by a few units in the last place of lgamma(sumx +
  # 1) per term at most; a margin many thousand times that (and at least one
  # unit on the log scale) keeps every row at or below 2^53 in the exact set.
  margin <- 1 + 1e-12 * (ncol(x) + 1) * lgamma(sumx + 1)
  near <- which(out <= 53 * log(2) + margin)
  if (length(near) > 0L) {
    part <- x[near, , drop = FALSE]
    partial <- part[, 1L]
    coef <- rep(1, length(near))
    for (j in seq_len(ncol(part))[-1L]) {
      partial <- partial + part[, j]
      coef <- coef * choose(partial, part[, j])
    }
    exact <- is.finite(coef) & coef <= 2^53
    out[near[exact]] <- log(coef[exact])
  }
  names(out) <- rownames(x)
  out
}
