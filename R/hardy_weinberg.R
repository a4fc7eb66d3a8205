# Hardy-Weinberg proportions as a null: the constructor, the genotype
# frequencies of allele frequencies q, the built-in statistics' fit, and the
# test, whose supremum over q is certified through the region's conditional
# probabilities given the allele counts (src/engine/hardy_weinberg/) and the
# simplex engine's Bernstein search (src/engine/simplex/).

#' Hardy-Weinberg proportions as a null hypothesis
#'
#' The composite null of Hardy-Weinberg equilibrium for one locus with
#' \code{k} alleles, for \code{\link{exact_multinom_test}}: the genotype
#' frequencies are those of random union of gametes with allele
#' frequencies \eqn{q} on the simplex, \eqn{\theta_{ii} = q_i^2} and
#' \eqn{\theta_{ij} = 2 q_i q_j} (\eqn{i < j}).
#'
#' The counts \code{x} are genotype counts in the order of the upper
#' triangle of the genotype table by rows: for \code{k = 2}, \code{AA, Aa,
#' aa}; in general \code{A1A1, A1A2, ..., A1Ak, A2A2, A2A3, ..., AkAk}, so
#' \code{k (k + 1) / 2} counts.
#'
#' The test is unconditional: its p-value is the supremum over \eqn{q} of
#' the probability of the rejection region, every genotype vector with the
#' observed number of individuals \eqn{n} whose statistic reaches the
#' observed one. The allele counts \eqn{a} are sufficient for \eqn{q}, and
#' given them the genotype counts follow a distribution that does not
#' depend on \eqn{q} (Levene's; the conditional exact test, as
#' \code{HardyWeinberg::HWExact} computes it, is the region's probability
#' under it at the observed allele counts). The region's probability is
#' therefore \eqn{\sum_a \beta_a \mathrm{Mult}(a; 2n, q)}, \eqn{\beta_a} the
#' region's conditional probability given \eqn{a}: a polynomial of degree
#' \eqn{2n} in \eqn{q} with non-negative coefficients in Bernstein form. The
#' region is reduced to the \eqn{\beta_a} once, in compiled code, and the
#' supremum is certified by subdividing the simplex of \eqn{q} (as for
#' homogeneity with \code{fixed = "rows"}): the p-value is a certified upper
#' bound within \code{tol} of a probability attained at some \eqn{q}
#' (\code{p.lower}), and \code{theta_sup} the genotype frequencies there.
#'
#' The built-in statistics are against the genotype frequencies at the
#' allele frequencies' estimate \eqn{\hat q_i = (2 x_{ii} + \sum_{j \ne i}
#' x_{ij}) / (2n)}: \code{"lr"} (\eqn{G^2}), \code{"pearson"} (\eqn{X^2})
#' and \code{"prob"} (\eqn{-\log} of the outcome's multinomial probability
#' there; among outcomes with the same allele counts it orders them as
#' their conditional probability does). A statistic function works too: the
#' sample space is then walked in R and reduced the same way.
#'
#' The work is the size of the genotype sample space, \code{choose(n + g -
#' 1, g - 1)} with \code{g = k (k + 1) / 2}: about \eqn{n^2 / 2} for two
#' alleles (5e7 outcomes, about a second, at \eqn{n = 10000}), \eqn{n^5 /
#' 120} for three (1e8 at \eqn{n = 100}). Larger
#' spaces than \code{options(quillmere.max_work)} (default \code{5e9}) are
#' refused, and the region's tables count against
#' \code{options(quillmere.memory)}; at most 32,767 individuals are taken.
#' Many alleles with few individuals are slow to certify: the simplex of
#' allele frequencies has \code{k - 1} dimensions, and past five or six the
#' subdivision may stop at \code{options(quillmere.max_time)} with the
#' bracket reached (\code{certified = FALSE}). A p-value below the smallest
#' double is reported as that (\code{2^-1074}), with both ends' powers of
#' ten in \code{note}. The test runs in this process (\code{cl} is not
#' used), and \code{gamma > 0}, \code{conf.int} and
#' \code{\link{power_multinom_test}} are not available for this null;
#' \code{method = "montecarlo"} estimates the p-value from draws where the
#' sample space is too large.
#'
#' @param k The number of alleles: a whole number, at least 2 (at most 64).
#' @param x A \code{null_hardy_weinberg()} null.
#' @param ... Ignored.
#' @returns An object of class \code{"quillmere_hardy_weinberg"} (a
#'   \code{"quillmere_null"}), to pass as \code{null} to
#'   \code{\link{exact_multinom_test}}; it prints the null and the genotype
#'   order.
#' @references
#' Levene, H. (1949). On a matching problem arising in genetics.
#' \emph{Annals of Mathematical Statistics}, 20(1), 91--94.
#'
#' Wigginton, J. E., Cutler, D. J. and Abecasis, G. R. (2005). A note on
#' exact tests of Hardy-Weinberg equilibrium. \emph{American Journal of
#' Human Genetics}, 76(5), 887--893.
#' @seealso \code{\link{exact_multinom_test}}, \code{\link{nulls}}
#' @export
#' @examples
#' null_hardy_weinberg(2)
#' # 12 AA, 31 Aa and 5 aa: too many heterozygotes?
#' exact_multinom_test(c(AA = 12, Aa = 31, aa = 5), null_hardy_weinberg(2))
#' # Three alleles: A1A1, A1A2, A1A3, A2A2, A2A3, A3A3
#' exact_multinom_test(c(5, 9, 3, 4, 6, 1), null_hardy_weinberg(3), "pearson")
null_hardy_weinberg <- function(k = 2) {
  k <- whole_at_least(k, "k", 2)
  if (k > 64L) stop("`k` must be at most 64 alleles", call. = FALSE)
  structure(list(k = k, genotypes = hw_genotype_labels(k)),
            class = c("quillmere_hardy_weinberg", "quillmere_null"))
}

hw_genotype_labels <- function(k) {
  if (k == 2L) return(c("AA", "Aa", "aa"))
  ij <- hw_pairs(k)
  paste0("A", ij[, 1], "A", ij[, 2])
}

# The alleles (i, j), i <= j, of every genotype, in the documented order.
hw_pairs <- function(k) {
  i <- rep(seq_len(k), times = rev(seq_len(k)))
  j <- unlist(lapply(seq_len(k), function(a) a:k))
  cbind(i, j)
}

#' @rdname null_hardy_weinberg
#' @export
format.quillmere_hardy_weinberg <- function(x, ...) {
  g <- x$genotypes
  shown <- if (length(g) <= 10L) paste(g, collapse = ", ") else
    paste(c(g[1:4], "...", g[length(g)]), collapse = ", ")
  c(sprintf("Hardy-Weinberg null for %d alleles: theta[ii] = q[i]^2, theta[ij] = 2 q[i] q[j], q on the simplex",
            x$k),
    sprintf("  genotypes in order: %s", shown))
}

#' @exportS3Method
null_kind.quillmere_hardy_weinberg <- function(null) "null_hardy_weinberg()"

#' @exportS3Method
bind_null.quillmere_hardy_weinberg <- function(null, d, shape) {
  g <- length(null$genotypes)
  if (d != g) {
    stop(sprintf("`null` is for %d alleles, whose %d genotypes need %d counts, but `x` has %d",
                 null$k, g, g, d), call. = FALSE)
  }
  null$d <- d
  null
}

# Allele counts of every row of genotype counts X (m x g).
hw_allele_counts <- function(X, k) {
  ij <- hw_pairs(k)
  M <- matrix(0, nrow(ij), k)
  M[cbind(seq_len(nrow(ij)), ij[, 1])] <- 1
  M[cbind(seq_len(nrow(ij)), ij[, 2])] <- M[cbind(seq_len(nrow(ij)), ij[, 2])] + 1
  X %*% M
}

# Genotype frequencies for allele frequencies Q (m x k), one row each.
hw_theta <- function(Q) {
  Q <- rbind(Q)
  ij <- hw_pairs(ncol(Q))
  Q[, ij[, 1], drop = FALSE] * Q[, ij[, 2], drop = FALSE] *
    matrix(ifelse(ij[, 1] == ij[, 2], 1, 2), nrow(Q), nrow(ij), byrow = TRUE)
}

# The genotype frequencies at each row's own allele frequencies.
hw_fit_theta <- function(null, X, n) hw_theta(hw_allele_counts(X, null$k) / (2 * n))

#' @exportS3Method
null_fit.quillmere_hardy_weinberg <- function(null, X, n) n * hw_fit_theta(null, X, n)

# -log of each row's multinomial probability at its own fit.
hw_prob_statistic <- function(null, X, n) {
  th <- hw_fit_theta(null, X, n)
  rowSums(lgamma(X + 1) - xlogp(X, log(th))) - lgamma(n + 1)
}

hw_statistic_codes <- c(lr = 0, pearson = 1, prob = 2)
hw_max_n <- 32767

# The path of exact_multinom_test for null_hardy_weinberg().
test_hardy_weinberg <- function(null, counts, statistic, stat_fun, threshold, size, tol, gamma,
                                progress) {
  if (gamma > 0) {
    stop("`gamma` > 0 is not available for null_hardy_weinberg(): its supremum is certified over all allele frequencies",
         call. = FALSE)
  }
  k <- null$k
  n <- sum(counts)
  g <- length(counts)
  # The supremum's polynomial has degree 2n, which the simplex engine takes
  # up to 65,535.
  if (n > hw_max_n) {
    stop(sprintf("null_hardy_weinberg() takes at most %s individuals, but `x` has %s",
                 fmt_count(hw_max_n), fmt_count(n)), call. = FALSE)
  }
  work <- work_limit()
  if (size > work) {
    stop(sprintf("the genotype sample space has %s outcomes (%d alleles, n = %s): more than the limit of %s that options(quillmere.max_work = <units>) sets",
                 fmt_count(size), k, fmt_count(n), sprintf("%.2g", work)), call. = FALSE)
  }
  region <- if (is.character(statistic)) {
    r <- .Call(quillmere_hw_region, hw_statistic_codes[[statistic]], as.double(k), counts,
               memory_budget())
    list(alleles = r$alleles, log_beta = r$log_beta, outcomes = r$info[1], rel_err = r$info[2])
  } else {
    hw_function_region(k, n, stat_fun, threshold, progress)
  }
  progress(0.5)
  sup <- hw_supremum(k, n, region, tol)
  progress(1)
  sup$size <- region$outcomes
  sup
}

# The region of a statistic function: the sample space walked in R, each
# outcome's conditional probability given its allele counts, summed by
# allele counts on the log scale.
hw_function_region <- function(k, n, stat_fun, threshold, progress) {
  g <- k * (k + 1L) / 2L
  check_walkable(sspace_size(g, n), g, n, keep = TRUE)
  built <- build_region(g, n, stat_fun, threshold, NULL, stage(progress, 0, 0.5))
  X <- region_rows(built)
  A <- hw_allele_counts(X, k)
  het <- hw_pairs(k)[, 1] != hw_pairs(k)[, 2]
  lp <- log_coef_rows(X, n) + log(2) * rowSums(X[, het, drop = FALSE]) -
    (lgamma(2 * n + 1) - rowSums(lgamma(A + 1)))
  key <- do.call(paste, c(as.data.frame(A), sep = ":"))
  groups <- split(seq_along(lp), key)
  first <- vapply(groups, `[[`, 0L, 1L)
  log_beta <- vapply(groups, function(i) {
    m <- max(lp[i])
    m + log(sum(exp(lp[i] - m)))
  }, 0)
  rel <- 64 * .Machine$double.eps * (g + k + 4) * (lgamma(2 * n + 1) + 2 * n * log(2) + 1) +
    4 * .Machine$double.eps * (max(lengths(groups)) + 2)
  list(alleles = as.vector(t(A[first, , drop = FALSE])), log_beta = unname(log_beta),
       outcomes = nrow(X), rel_err = rel)
}

# The smallest positive double (a subnormal).
hw_tiny <- 2^-1074

# The certified supremum over q of sum_a beta_a Mult(a; 2n, q).  The
# coefficients are scaled by their largest (the search is linear in them),
# so conditional probabilities below the smallest double still count; one
# whose scaled value underflows is below 1e-300 and adds at most that much,
# since the Mult(a; 2n, q) add up to 1.  Every beta carries the region's
# rounding, rel_err, which widens the bracket on both sides.
hw_supremum <- function(k, n, region, tol) {
  rel <- region$rel_err
  if (tol <= 4 * rel) {
    stop(sprintf("`tol` = %s is below what this test can certify: its bounds are rounded by up to %s relative, so `tol` must exceed %s",
                 format(tol), format(signif(rel, 2)), format(signif(4 * rel, 2))), call. = FALSE)
  }
  if (length(region$log_beta) == 0L) {
    return(list(p = 0, lower = 0, upper = 0, theta = hw_theta(rep(1 / k, k))[1, ],
                evaluations = 0, certified = TRUE))
  }
  top <- max(region$log_beta)
  beta <- exp(region$log_beta - top)
  v <- .Call(quillmere_simplex_supremum, as.double(k), as.double(2 * n), as.double(region$alleles),
             beta, tol - 3 * rel, 1e6, as.double(time_budget()), memory_budget())
  b <- v$bounds
  log_lower <- log(b[1] * (1 - rel)) + top
  log_upper <- log(b[2] * (1 + rel) + 1e-300) + top
  # An upper end below the smallest double stays an upper bound as the
  # smallest positive one; the note gives both ends' powers of ten.
  upper <- min(1, max(exp(log_upper), hw_tiny))
  out <- list(p = upper, lower = min(1, exp(log_lower)), upper = upper,
              theta = hw_theta(v$at)[1, ], evaluations = b[3], certified = b[4] == 1)
  if (log_upper < log(.Machine$double.xmin)) {
    out$note <- sprintf("the supremum lies below the smallest double: %s in [10^%.4f, 10^%.4f]",
                        if (out$certified) "certified" else "bounded", log_lower / log(10),
                        log_upper / log(10))
  }
  out
}
