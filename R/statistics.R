# Test statistics: the built-in ones ("lr", "pearson", "prob") as functions of
# a matrix of outcomes, each against the null's maximum likelihood estimate,
# and the checks a user's statistic function has to pass.

builtin_statistics <- c("lr", "pearson", "prob")

# The Cressie-Read power divergence, 2 / (lambda (lambda + 1)) sum x ((x /
# e)^lambda - 1), for a simple null: lambda (from `...`, default 2/3) must
# exceed -1; 0 is G-squared and 1 X-squared.
cressie_read <- "cressie_read"
default_lambda <- 2 / 3

statistic_labels <- c(lr = "G-squared", pearson = "X-squared", prob = "-log P",
                      cressie_read = "Cressie-Read")
statistic_methods <- c(lr = "likelihood ratio", pearson = "Pearson's X-squared",
                       prob = "probability", cressie_read = "Cressie-Read power divergence")

# Relative tolerance for ties with the observed statistic: outcomes whose
# statistic falls short of it by no more than this (relative to its size, and
# for the built-ins at least this much absolutely, since G-squared and
# X-squared of tied outcomes are both ~0 with rounding of either sign) belong
# to the rejection region.
tie_tolerance <- 1e-9

region_threshold <- function(t_obs, builtin) {
  # An infinite observed statistic (an outcome impossible under the null's
  # estimate) is tied only with other infinite ones.
  if (!is.finite(t_obs)) return(t_obs)
  t_obs - tie_tolerance * if (builtin) max(abs(t_obs), 1) else abs(t_obs)
}

# x log(x / e) with 0 log 0 = 0; e = 0 with x > 0 gives Inf.
xlogx_over <- function(x, e) {
  out <- x * log(x / e)
  out[x == 0] <- 0
  out
}

# Per-category pieces of the built-ins against fixed expected counts `e`
# (matrices of the same shape, or e recycled by rows): every built-in adds up
# over categories, which the split evaluation of the simple null relies on.
stat_pieces <- function(type, X, e, logp = NULL, lambda = default_lambda) {
  switch(type,
    cressie_read = {
      if (lambda == 0) return(2 * xlogx_over(X, e))
      out <- 2 / (lambda * (lambda + 1)) * X * ((X / e)^lambda - 1)
      out[X == 0] <- 0
      out
    },
    lr = 2 * xlogx_over(X, e),
    pearson = {
      out <- (X - e)^2 / e
      out[X == 0 & e == 0] <- 0
      out
    },
    prob = lgamma(X + 1) - xlogp(X, logp)
  )
}

# x * log p with 0 * log 0 = 0 (outcomes impossible under p get +Inf in -log P).
xlogp <- function(X, logp) {
  out <- X * logp
  out[X == 0] <- 0
  out
}

# Expected counts per row of X (m x d) under the null's maximum likelihood
# estimate; NULL when the null offers no built-in estimate.
null_fit <- function(null, X, n) UseMethod("null_fit")

#' @exportS3Method
null_fit.default <- function(null, X, n) NULL

#' @exportS3Method
null_fit.quillmere_simple <- function(null, X, n) {
  matrix(n * null$p, nrow(X), ncol(X), byrow = TRUE)
}

#' @exportS3Method
null_fit.quillmere_independence <- function(null, X, n) {
  r <- null$nrow
  k <- null$ncol
  m <- nrow(X)
  # Row i of the table holds columns (i - 1) * k + 1:k of the flattened row.
  rs <- matrix(0, m, r)
  for (i in seq_len(r)) rs[, i] <- rowSums(X[, (i - 1) * k + seq_len(k), drop = FALSE])
  cs <- matrix(0, m, k)
  for (i in seq_len(r)) cs <- cs + X[, (i - 1) * k + seq_len(k), drop = FALSE]
  rs[, rep(seq_len(r), each = k), drop = FALSE] * cs[, rep(seq_len(k), times = r), drop = FALSE] / n
}

#' @exportS3Method
null_fit.quillmere_linear <- function(null, X, n) {
  if (is.null(null$single)) return(NULL)
  n * linear_mle(X, n, null$single$c, null$single$equality)
}

# Maximum likelihood under one linear constraint c'theta = 0 (or <= 0) on the
# simplex, for every row of X at once.  Rows that already satisfy it keep
# x / n.  Otherwise the maximum lies on c'theta = 0, at theta_j =
# x_j / (n + lambda c_j) with g(lambda) = sum_j x_j c_j / (n + lambda c_j) = 0.
linear_mle <- function(X, n, c, equality) {
  theta <- X / n
  lhs <- as.vector(X %*% c)
  small <- 1e-12 * n * max(abs(c))
  up <- lhs > small
  down <- equality & lhs < -small
  if (any(up)) theta[up, ] <- linear_mle_side(X[up, , drop = FALSE], n, c)
  # c'x < 0 is the mirror image: lambda changes sign with c.
  if (any(down)) theta[down, ] <- linear_mle_side(X[down, , drop = FALSE], n, -c)
  theta
}

# Rows with c'x > 0: g(0) > 0 and g decreases, so the root is positive and
# below the first lambda that makes some n + lambda c_j vanish.  A category
# with a positive count cannot reach that limit (g falls to -Inf there); an
# empty one can, and when g is still positive at its limit the maximum puts
# the remaining mass on that empty category.  With no negative c_j at all,
# the constraint forces theta_j = 0 wherever c_j > 0.
linear_mle_side <- function(X, n, c) {
  # With two distinct non-zero coefficients of opposite signs (theta_i =
  # theta_j, theta_i <= theta_j, ...), g is a sum of two fractions and its
  # root has a closed form wherever both groups have positive counts; the
  # root keeps every n + lambda c_j positive.
  vals <- unique(c[c != 0])
  if (length(vals) == 2L && prod(vals) < 0) {
    sa <- as.vector(X %*% (c == vals[1]))
    sb <- as.vector(X %*% (c == vals[2]))
    closed <- sa > 0 & sb > 0
    if (any(closed)) {
      lam <- -n * (sa[closed] * vals[1] + sb[closed] * vals[2]) /
        (vals[1] * vals[2] * (sa[closed] + sb[closed]))
      th <- matrix(0, nrow(X), ncol(X))
      th[closed, ] <- X[closed, , drop = FALSE] / (n + outer(lam, c))
      if (any(!closed)) th[!closed, ] <- linear_mle_general(X[!closed, , drop = FALSE], n, c)
      return(th)
    }
  }
  linear_mle_general(X, n, c)
}

linear_mle_general <- function(X, n, c) {
  restricted_mle(X, n, matrix(c, nrow(X), ncol(X), byrow = TRUE), bisect_root)
}

# The root of g in (0, hi) for the given rows, g decreasing there from
# g(0) > 0, by bisection to a few units in the last place.
bisect_root <- function(g, rows, X, C, n, hi) {
  la <- numeric(length(rows))
  lb <- hi
  for (i in seq_len(1100)) {
    mm <- (la + lb) / 2
    gv <- g(mm, rows)
    la <- ifelse(gv > 0, mm, la)
    lb <- ifelse(gv > 0, lb, mm)
    if (all(lb - la <= 4 * .Machine$double.eps * lb)) break
  }
  (la + lb) / 2
}

# The maximum likelihood estimate under c_i'theta = 0 (a row of C per row
# of X) for rows with c'x > 0: the root lambda of
# g(lambda) = sum_j x_j c_j / (n + lambda c_j), decreasing from g(0) > 0,
# below the first pole, found by `root`; or the boundary where an empty
# category takes the remaining mass; or, with no negative c_j, the face
# c_j > 0 emptied.
restricted_mle <- function(X, n, C, root) {
  m <- nrow(X)
  d <- ncol(X)
  pos <- X > 0
  lim <- ifelse(C < 0, n / -C, Inf)
  lim_pos <- ifelse(pos, lim, Inf)
  lim_emp <- ifelse(pos, Inf, lim)
  hi_pos <- do.call(pmin, c(list(Inf), lapply(seq_len(d), function(j) lim_pos[, j])))
  hi_emp <- do.call(pmin, c(list(Inf), lapply(seq_len(d), function(j) lim_emp[, j])))
  # An empty category's term is 0, also where its denominator vanishes.
  XC <- X * C
  g <- function(lam, rows) {
    rowSums(ifelse(pos[rows, , drop = FALSE],
                   XC[rows, , drop = FALSE] / (n + lam * C[rows, , drop = FALSE]), 0))
  }
  face <- !is.finite(hi_pos) & !is.finite(hi_emp)
  bnd <- rep(FALSE, m)
  cand <- which(!face & hi_emp < hi_pos)
  if (length(cand)) bnd[cand] <- g(hi_emp[cand], cand) >= 0
  lam <- ifelse(bnd, hi_emp, 0)
  mid <- which(!face & !bnd)
  if (length(mid)) lam[mid] <- root(g, mid, X, C, n, pmin(hi_pos, hi_emp)[mid])
  th <- ifelse(pos, X / (n + lam * C), 0)
  for (i in which(bnd)) {
    k <- which(lim_emp[i, ] == hi_emp[i])[1]
    th[i, k] <- max(1 - sum(th[i, ]), 0)
  }
  if (any(face)) {
    # The mass goes to the categories outside the constraint, in their
    # observed proportions (equally where none was observed).
    Z <- C[face, , drop = FALSE] == 0
    Xf <- X[face, , drop = FALSE]
    s <- rowSums(Xf * Z)
    seen <- matrix(s > 0, nrow(Xf), d)
    th[face, ] <- ifelse(Z, ifelse(seen, Xf / s, 1 / rowSums(Z)), 0)
  }
  th
}

# The built-in statistic of every row of X (m x d) under `null`.
builtin_statistic <- function(type, null, X, n, lambda = default_lambda) {
  if (type == "prob" && inherits(null, "quillmere_hardy_weinberg")) {
    return(hw_prob_statistic(null, X, n))
  }
  if (type == "prob") {
    logp <- matrix(log(null$p), nrow(X), ncol(X), byrow = TRUE)
    return(rowSums(stat_pieces("prob", X, NULL, logp)) - lgamma(n + 1))
  }
  e <- null_fit(null, X, n)
  rowSums(stat_pieces(type, X, e, lambda = lambda))
}

# A statistic as one function of a matrix of outcomes, checked on use.
make_statistic <- function(statistic, null, n, dots) {
  if (is.character(statistic)) {
    type <- statistic
    lambda <- cr_lambda(dots)
    return(function(X) builtin_statistic(type, null, X, n, lambda))
  }
  fun <- statistic
  function(X) {
    s <- do.call(fun, c(list(X), dots))
    if (!is.numeric(s) || length(s) != nrow(X)) {
      stop(sprintf("`statistic` must return one number per row: it returned %s of length %d for %s",
                   class(s)[1], length(s), count_of(nrow(X), "outcome")), call. = FALSE)
    }
    if (anyNA(s)) {
      bad <- which(is.na(s))[1]
      stop(sprintf("`statistic` returned NA for the outcome (%s)",
                   paste(X[bad, ], collapse = ", ")), call. = FALSE)
    }
    as.double(s)
  }
}

check_statistic <- function(statistic, null) {
  if (is.function(statistic)) return(invisible())
  if (!is.character(statistic) || length(statistic) != 1L || is.na(statistic)) {
    stop("`statistic` must be a function or one of \"lr\", \"pearson\", \"prob\"", call. = FALSE)
  }
  if (statistic == cressie_read) {
    if (!inherits(null, "quillmere_simple")) {
      stop("`statistic` \"cressie_read\" needs a simple null (a probability vector): use \"lr\", \"pearson\" or a function",
           call. = FALSE)
    }
    return(invisible())
  }
  if (!statistic %in% builtin_statistics) {
    stop(sprintf("`statistic` \"%s\" is unknown: use \"lr\", \"pearson\", \"prob\" or a function",
                 statistic), call. = FALSE)
  }
  if (statistic == "prob" && !inherits(null, c("quillmere_simple", "quillmere_hardy_weinberg"))) {
    stop("`statistic` \"prob\" needs a simple null (a probability vector): use \"lr\", \"pearson\" or a function",
         call. = FALSE)
  }
  if (statistic != "prob" && !builtin_available(null)) {
    stop(sprintf("`statistic` \"%s\" is not available for %s: supply a function of the outcomes",
                 statistic, null_kind(null)), call. = FALSE)
  }
  invisible()
}

builtin_available <- function(null) {
  inherits(null, c("quillmere_simple", "quillmere_independence", "quillmere_hardy_weinberg")) ||
    (inherits(null, "quillmere_linear") && !is.null(null$single))
}

# Cressie-Read's lambda from the test's `...`: one finite number above -1.
cr_lambda <- function(dots) {
  lambda <- dots$lambda
  if (is.null(lambda)) return(default_lambda)
  if (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda <= -1) {
    stop("`lambda` must be a single finite number greater than -1", call. = FALSE)
  }
  as.double(lambda)
}
