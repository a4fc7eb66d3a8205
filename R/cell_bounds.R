# Upper bounds of the region's probability over a cell of the null, from the
# probabilities at its corners, and their small helpers.

#' u log u - u + 1 at u = v / t0, times t0: the terms of KL(v || t0), each
#' non-negative and computed without cancellation near u = 1.
#' @noRd
kl_terms <- function(v, t0) {
  out <- numeric(length(v))
  zero <- t0 <= 0
  out[zero & v > 0] <- Inf
  pos <- !zero
  u <- v[pos] / t0[pos]
  dl <- u - 1
  h <- ifelse(u > 0, u * log(u) - dl, 1)
  small <- abs(dl) < 0.01
  x <- dl[small]
  h[small] <- x^2 * (1 / 2 - x * (1 / 6 - x * (1 / 12 - x * (1 / 20 - x * (1 / 30 - x * (1 / 42 - x / 56))))))
  out[pos] <- t0[pos] * h
  out
}

#' (sqrt(v) - sqrt(t0))^2 / sqrt(t0), the Cauchy-Schwarz correction term.
#' @noRd
root_terms <- function(v, t0) {
  out <- numeric(length(v))
  zero <- t0 <= 0
  out[zero & v > 0] <- Inf
  pos <- !zero
  rt <- sqrt(t0[pos])
  out[pos] <- (v[pos] - t0[pos])^2 / (rt * (sqrt(v[pos]) + rt)^2)
  out
}

#' Row-wise maximum and minimum of a matrix with few columns.
#' @noRd
row_max <- function(M) {
  out <- M[, 1L]
  for (j in seq_len(ncol(M))[-1L]) out <- pmax(out, M[, j])
  out
}
row_min <- function(M) -row_max(-M)

#' Upper bounds of the probability over each cell
#'
#' Write P(theta) for the probability of the region R under Mult(n, theta),
#' and move along a straight segment theta(t) with direction w. With l the
#' log likelihood, P'' = E[1_R (l'^2 + l'')] >= -E[1_R S], S = sum_j x_j w_j^2
#' / theta_j^2. Bounds of E[1_R S], integrated against (1 - t) along the
#' segment from a point theta' to a corner v, give in closed form
#'   P(v) >= P(theta') + grad P(theta') . (v - theta') - D(v, theta'):
#' * E[S] = n sum_j w_j^2 / theta_j = n F gives D = n KL(v || theta') (plain);
#' * Cauchy-Schwarz, E[1_R S] <= sqrt(P) sqrt(E[S^2]), gives D = sqrt(S*)
#'   (n KL + 2 sqrt(n) sum_j (sqrt(v_j) - sqrt(theta'_j))^2 / sqrt(theta'_j));
#' * per category, E[1_R x_j] <= (P / lambda) (log E exp(lambda x_j) +
#'   log(1 / P)) with x_j binomial gives E[1_R x_j] <= n theta_j min(1, S* h_j),
#'   hence D = n sum_j min(1, S* h_j) KL_j (relative, the sharpest for small P);
#' * centred, E[1_R S] = P E[S] + Cov(1_R, S) <= P n F + sqrt(P) sd(S) with
#'   Var(S) <= n sum_j w_j^4 / theta_j^3, gives D = S* n KL + sqrt(S*) 2
#'   sqrt(n) sum_j (sqrt(v_j) - sqrt(theta'_j))^2 / sqrt(theta'_j), never
#'   above Cauchy-Schwarz's;
#' * through the complement, P'' = -(1 - P)'' >= -E[1_A l'^2] with A the
#'   complement of R, and Cauchy-Schwarz with the fourth moment of the score,
#'   E[l'^4] <= 3 n^2 F^2 + n sum_j w_j^4 / theta_j^3, give D = sqrt(Q*)
#'   (sqrt(3) n KL + 2 sqrt(n) sum_j (sqrt(v_j) - sqrt(theta'_j))^2 /
#'   sqrt(theta'_j)), Q* the plain bound of 1 - P over the cell (the
#'   sharpest where P is near 1, as for tables close to independence);
#' where S* is the supremum over the cell. Averaging over the corners with the
#' barycentric weights of theta' cancels the gradient, and what remains is
#' concave in the weights, so one tangent plane bounds it on the whole cell:
#'   S* <= max_i [P(v_i) + D(v_i, theta0)]   for any theta0 in the cell,
#' solved for S* where it appears on the right. A first-order bound,
#' arcsin(sqrt(P(theta'))) <= arcsin(sqrt(P(v))) + arccos(BC(v, theta')^n),
#' with the Bhattacharyya coefficient BC concave, serves the large cells at
#' the start. No gradients are needed: a cell costs the probabilities at its
#' corners, which neighbouring cells share.
#'
#' For independence nulls theta = r (x) c the cell is a product of simplices;
#' along a straight segment in (r, c) the scores of rows and columns are
#' independent, so the same holds with the margins' KL divergences added and
#' the Cauchy-Schwarz constant larger by at most sqrt(1 + 1 / (2n)) (kappa).
#' @noRd
cell_bounds <- function(cells, factors, col_of, combos, both, n, kappa, slack, thresh = -Inf) {
  m <- nrow(cells)
  K <- length(factors)
  Q <- nrow(combos)
  # a[i, q]: upper-rounded probability at corner q of cell i (`both$up`,
  # one block of cells per corner, `both$lo` rounded down); s_low the
  # largest lower-rounded one, a value attained in the cell.
  s_low <- row_max(matrix(both$lo, m, Q))
  points <- lapply(seq_len(K), function(k) {
    as.double(unlist(lapply(col_of[[k]], function(cl) factors[[k]]$get(cells[, cl]))))
  })
  dims <- vapply(seq_len(K), function(k) ncol(factors[[k]]$get(1L)), 0)
  res <- .Call(quillmere_cell_bounds, points, as.double(lengths(col_of)), as.double(dims),
               as.double(c(combos)), both$up, as.double(s_low), as.double(n),
               as.double(kappa), as.double(slack), as.double(thresh), both$lo)
  structure(res$upper, amax = res$amax)
}
