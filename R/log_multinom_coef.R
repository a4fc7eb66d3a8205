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
#' @param x A numeric vector of non-negative whole counts.
#' @param sumx The sample size: a single non-negative whole number equal to
#'   \code{sum(x)}.
#' @returns A single number, \code{log(factorial(sumx) / prod(factorial(x)))}.
#' @export
#' @examples
#' log_multinom_coef(c(2, 1, 0), sumx = 3)   # log(3)
#' sspace <- matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)
#' logc <- apply(sspace, 1, log_multinom_coef, sumx = 5)
#' sum(exp(logc)) == 3^5
log_multinom_coef <- function(x, sumx) {
  if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(!is.finite(x)) ||
      any(x < 0) || any(x != floor(x))) {
    stop("`x` must be a non-empty numeric vector of non-negative whole counts", call. = FALSE)
  }
  if (!is.numeric(sumx) || length(sumx) != 1L || is.na(sumx) || !is.finite(sumx) ||
      sumx < 0 || sumx != floor(sumx)) {
    stop("`sumx` must be a single non-negative whole number", call. = FALSE)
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
