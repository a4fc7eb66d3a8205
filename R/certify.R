# Certified suprema of a rejection probability over a composite null: branch
# and bound over cells of the null, each bounded from the probabilities at its
# corners, so that the reported upper bound is never below the truth.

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

#' Categories that a rejection region cannot tell apart
#'
#' Categories j and k can be merged when the region is closed under moving
#' one count from j to k and back: membership then depends on x_j + x_k
#' only, so the probability of the region depends on theta_j + theta_k only,
#' and the supremum over a null equals that over its image with the two
#' categories merged (McNemar's null theta2 = theta3 in d = 4 becomes a
#' segment in d = 3, which certifies far faster than the triangle).
#'
#' @param region Matrix of outcomes (count vectors, one per row) forming the
#'   region.
#' @returns An integer vector with one entry per category: the merged
#'   category it belongs to, numbered 1, ..., G in order of first appearance.
#' @noRd
merge_groups <- function(region) {
  if (!is.matrix(region) || !is.numeric(region) || ncol(region) < 1L) {
    stop("`region` must be a numeric matrix of counts, one outcome per row", call. = FALSE)
  }
  d <- ncol(region)
  parent <- seq_len(d)
  find <- function(j) {
    while (parent[j] != j) j <- parent[j]
    j
  }
  if (nrow(region) > 0L && d > 1L) {
    n <- sum(region[1L, ])
    # Outcomes coded as numbers in base n + 1; exact while (n + 1)^d < 2^53,
    # otherwise pasted as text.
    numeric_keys <- d * log2(n + 1) < 52
    pw <- (n + 1)^(seq_len(d) - 1)
    keys_of <- function(X) if (numeric_keys) drop(X %*% pw) else do.call(paste, as.data.frame(X))
    keys <- keys_of(region)
    for (j in seq_len(d - 1L)) for (k in (j + 1L):d) {
      if (find(j) == find(k)) next
      closed <- TRUE
      for (dir in 1:2) {
        from <- if (dir == 1L) j else k
        to <- if (dir == 1L) k else j
        rows <- region[region[, from] > 0, , drop = FALSE]
        if (nrow(rows) == 0L) next
        rows[, from] <- rows[, from] - 1
        rows[, to] <- rows[, to] + 1
        if (anyNA(match(keys_of(rows), keys))) {
          closed <- FALSE
          break
        }
      }
      if (closed) parent[find(k)] <- find(j)
    }
  }
  roots <- vapply(seq_len(d), find, integer(1))
  match(roots, unique(roots))
}

#' Whether a region of a table is unchanged by permuting its rows, or its
#' columns
#'
#' Checked on the swaps of neighbouring rows (columns), which generate all
#' permutations; outcomes are flattened by rows as in `certify_independence()`.
#'
#' @param region Matrix of outcomes, one flattened table per row.
#' @param nrow,ncol Table dimensions.
#' @returns Logical `c(rows =, cols =)`, for its `ordered` argument.
#' @noRd
region_symmetry <- function(region, nrow, ncol) {
  if (!is.matrix(region) || ncol(region) != nrow * ncol) {
    stop("`region` must be a matrix with one flattened table (nrow * ncol counts) per row",
         call. = FALSE)
  }
  if (nrow(region) == 0L) return(c(rows = TRUE, cols = TRUE))
  n <- sum(region[1L, ])
  d <- ncol(region)
  keys_of <- if (d * log2(n + 1) < 52) {
    pw <- (n + 1)^(seq_len(d) - 1)
    function(X) drop(X %*% pw)
  } else {
    function(X) do.call(paste, as.data.frame(X))
  }
  keys <- keys_of(region)
  cell <- matrix(seq_len(d), nrow, ncol, byrow = TRUE)
  invariant <- function(perms) {
    all(vapply(perms, function(p) !anyNA(match(keys_of(region[, p, drop = FALSE]), keys)),
               logical(1)))
  }
  swap_rows <- lapply(seq_len(nrow - 1L), function(i) {
    m <- cell
    m[c(i, i + 1L), ] <- cell[c(i + 1L, i), ]
    c(t(m))
  })
  swap_cols <- lapply(seq_len(ncol - 1L), function(j) {
    m <- cell
    m[, c(j, j + 1L)] <- cell[, c(j + 1L, j)]
    c(t(m))
  })
  c(rows = invariant(swap_rows), cols = invariant(swap_cols))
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

#' One factor of the null (the polytope, or one margin): a growing table of
#' points and the initial simplices. `mid(i, j)` returns the id of the point
#' that splits edge (i, j), creating it once, so that neighbouring cells share
#' it and its probability is computed once. `lift` holds, for a null
#' reduced by merging categories, a preimage of each point in the full null;
#' new points take the same convex combination of the preimages.
#' @noRd
new_factor <- function(points, simplices, lift = points) {
  self <- new.env(parent = emptyenv())
  X <- points
  Lf <- lift
  S <- sqrt(points)
  S <- S / sqrt(rowSums(S^2))
  count <- nrow(points)
  # Edges already split: numeric keys lo * 2^26 + hi and the new point ids.
  mid_keys <- numeric(64)
  mid_ids <- integer(64)
  nmid <- 0L
  self$simplices <- simplices
  self$get <- function(ids) X[ids, , drop = FALSE]
  self$sqrt <- function(ids) S[ids, , drop = FALSE]
  self$lift <- function(ids) Lf[ids, , drop = FALSE]
  self$add <- function(p, lp) {
    ids <- count + seq_len(nrow(p))
    if (count + nrow(p) > nrow(X)) {
      grow <- max(nrow(X), nrow(p))
      X <<- rbind(X, matrix(0, grow, ncol(X)))
      S <<- rbind(S, matrix(0, grow, ncol(S)))
      Lf <<- rbind(Lf, matrix(0, grow, ncol(Lf)))
    }
    p <- p / rowSums(p)
    X[ids, ] <<- p
    Lf[ids, ] <<- lp / rowSums(lp)
    sp <- sqrt(p)
    S[ids, ] <<- sp / sqrt(rowSums(sp^2))
    count <<- count + nrow(p)
    ids
  }
  self$mid <- function(i, j) {
    lo <- pmin(i, j)
    hi <- pmax(i, j)
    keys <- lo * 2^26 + hi
    have <- mid_ids[match(keys, mid_keys[seq_len(nmid)])]
    need <- which(is.na(have))
    if (length(need)) {
      ukeys <- unique(keys[need])
      first <- need[match(ukeys, keys[need])]
      t <- split_points(X[lo[first], , drop = FALSE], X[hi[first], , drop = FALSE])
      p <- X[lo[first], , drop = FALSE] * (1 - t) + X[hi[first], , drop = FALSE] * t
      lp <- Lf[lo[first], , drop = FALSE] * (1 - t) + Lf[hi[first], , drop = FALSE] * t
      ids <- self$add(p, lp)
      if (nmid + length(ids) > length(mid_keys)) {
        room <- max(length(mid_keys), length(ids))
        mid_keys <<- c(mid_keys, numeric(room))
        mid_ids <<- c(mid_ids, integer(room))
      }
      mid_keys[nmid + seq_along(ids)] <<- ukeys
      mid_ids[nmid + seq_along(ids)] <<- ids
      nmid <<- nmid + length(ids)
      have[need] <- ids[match(keys[need], ukeys)]
    }
    have
  }
  self
}

#' Where to cut the segments a-b (rows): the fraction t of the way from a to
#' b that halves them in the Fisher-Rao sense (the angles between the square
#' roots on either side are equal). Any point of the segment would keep the
#' bound valid; this one makes the two halves equally hard to bound.
#' @noRd
split_points <- function(a, b) {
  sa <- sqrt(a)
  sb <- sqrt(b)
  lo <- numeric(nrow(a))
  hi <- rep(1, nrow(a))
  for (it in 1:12) {
    t <- (lo + hi) / 2
    sm <- sqrt(a * (1 - t) + b * t)
    left <- rowSums((sm - sa)^2)
    right <- rowSums((sb - sm)^2)
    up <- left < right
    lo[up] <- t[up]
    hi[!up] <- t[!up]
  }
  (lo + hi) / 2
}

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

#' The branch and bound shared by both entry points.
#'
#' A cell is a row of factor point ids (the corners of one simplex per
#' factor); its corners in the null are all combinations of one corner per
#' factor, and `combine` maps a list of per-factor point matrices (matching
#' rows) to the parameter vectors `f` takes. `reduce` maps full parameter
#' vectors to those.
#' @noRd
run_bound <- function(f, factors, combine, reduce, d, n, tol, incumbent,
                      max_evals, progress, kappa, max_time = Inf) {
  deadline <- proc.time()[["elapsed"]] + max_time
  K <- length(factors)
  nv <- vapply(factors, function(fa) ncol(fa$simplices), integer(1))
  col_of <- split(seq_len(sum(nv)), rep(seq_len(K), nv))
  combos <- as.matrix(expand.grid(lapply(nv, seq_len)))
  Q <- nrow(combos)
  # Relative slack on every cell bound: covers the rounding in this file's
  # own arithmetic (terms are formed without cancellation, each off by a few
  # ulps) and points that sit a few ulps off their segments or off the
  # simplex, which moves P by about n ulps; generous for n up to 1e5.
  slack <- 1e-9

  evals <- 0
  # Probabilities at product corners, under numeric keys built from their
  # factor ids (ids stay far below 2^26).
  keys <- numeric(256)
  vals_up <- numeric(256)
  vals_lo <- numeric(256)
  nkeys <- 0L
  best <- list(value = 0, theta = NULL)
  key_of <- function(ids) if (K == 1L) ids[, 1L] + 0 else ids[, 1L] * 2^26 + ids[, 2L]
  to_theta <- function(ids) combine(lapply(seq_len(K), function(k) factors[[k]]$get(ids[, k])))
  to_full <- function(ids) combine(lapply(seq_len(K), function(k) factors[[k]]$lift(ids[, k])))
  # `full(i)` gives the parameter vector of row i in the full categories;
  # NULL for points outside the null, which must not raise the lower bound.
  call_f <- function(theta, full) {
    out <- f(theta, grad = FALSE)
    if (is.list(out)) out <- out$value
    re <- attr(out, "rel_err")
    if (!is.numeric(out) || length(out) != nrow(theta) || anyNA(out)) {
      stop("`f` must return one probability per row of `theta`, without NA", call. = FALSE)
    }
    if (is.null(re)) re <- 1e-12
    re <- rep_len(as.numeric(re), length(out))
    evals <<- evals + nrow(theta)
    up <- ifelse(re < 1, pmin(1, pmax(out, 0) / (1 - re)), 1)
    lo <- pmax(out, 0) / (1 + re)
    i <- which.max(lo)
    if (!is.null(full) && length(i) && lo[i] > best$value) {
      best <<- list(value = lo[i], theta = full(i))
    }
    list(up = up, lo = lo)
  }

  lookup <- function(ids) {
    idx <- match(key_of(ids), keys[seq_len(nkeys)])
    cbind(vals_up[idx], vals_lo[idx])
  }
  evaluate_new <- function(ids) {
    k <- key_of(ids)
    fresh <- !duplicated(k) & is.na(match(k, keys[seq_len(nkeys)]))
    if (!any(fresh)) return(invisible())
    ids <- ids[fresh, , drop = FALSE]
    pv <- call_f(to_theta(ids), function(i) to_full(ids[i, , drop = FALSE]))
    m <- nrow(ids)
    if (nkeys + m > length(keys)) {
      room <- max(length(keys), m)
      keys <<- c(keys, numeric(room))
      vals_up <<- c(vals_up, numeric(room))
      vals_lo <<- c(vals_lo, numeric(room))
    }
    at <- nkeys + seq_len(m)
    keys[at] <<- k[fresh]
    vals_up[at] <<- pv$up
    vals_lo[at] <<- pv$lo
    nkeys <<- nkeys + m
  }
  corner_ids <- function(cells) {
    # one block of rows per corner combination, so matrix(, m, Q) undoes it
    do.call(rbind, lapply(seq_len(Q), function(q) {
      vapply(seq_len(K), function(k) cells[, col_of[[k]][combos[q, k]]], integer(nrow(cells)))
    }))
  }

  # Monotone bound: P is a polynomial with non-negative coefficients in each
  # factor's coordinates, so over a cell it is at most its value at the
  # coordinatewise maximum of the corners, which is s^n times the value at
  # that point scaled back onto the simplex (s its total). One evaluation,
  # outside the null; it settles cells where the probability is negligible,
  # such as near faces where it vanishes, that the other bounds cannot.
  corner_max <- function(cells) {
    lapply(seq_len(K), function(k) {
      Reduce(pmax, lapply(col_of[[k]], function(cl) factors[[k]]$get(cells[, cl])))
    })
  }
  mono_scale <- function(mx) exp(n * Reduce(`+`, lapply(mx, function(m) log(rowSums(m)))))
  mono_bounds <- function(cells) {
    mx <- corner_max(cells)
    pv <- call_f(combine(lapply(mx, function(m) m / rowSums(m))), NULL)
    pmin(1, pv$up * mono_scale(mx) * (1 + slack))
  }

  # Cells of the start: every product of the factors' simplices.
  grid <- as.matrix(expand.grid(lapply(factors, function(fa) seq_len(nrow(fa$simplices)))))
  cells <- do.call(cbind, lapply(seq_len(K), function(k) factors[[k]]$simplices[grid[, k], , drop = FALSE]))
  storage.mode(cells) <- "integer"
  cells <- matrix(cells, ncol = sum(nv))

  # A point of the relative interior: the probability vanishes there only if
  # it vanishes on the whole null (its support is the largest in the null).
  interior <- centroid_ids(factors)
  start <- to_theta(interior)
  start_full <- to_full(interior)
  if (!is.null(incumbent) && !is.null(incumbent$theta)) {
    it <- as.numeric(incumbent$theta)
    if (length(it) != d || any(!is.finite(it)) || any(it < 0) || sum(it) <= 0) {
      stop(sprintf("`incumbent$theta` must be a point of the simplex of length %d", d), call. = FALSE)
    }
    it <- matrix(it / sum(it), 1L)
    start <- rbind(start, reduce(it))
    start_full <- rbind(start_full, it)
  }
  pv0 <- call_f(start, function(i) start_full[i, ])
  if (pv0$up[1L] == 0) {
    return(list(lower = 0, upper = 0, theta = drop(start_full[1L, ]), evaluations = evals,
                certified = TRUE))
  }
  evaluate_new(corner_ids(cells))

  U <- cell_bounds(cells, factors, col_of, combos, lookup, n, kappa, slack)
  A <- attr(U, "amax")
  tried <- logical(length(U))
  closed_max <- 0
  gap0 <- NA_real_
  last_frac <- 0
  repeat {
    L <- best$value
    thresh <- L * (1 + tol)
    done <- U <= thresh
    if (any(done)) closed_max <- max(closed_max, U[done])
    cells <- cells[!done, , drop = FALSE]
    U <- U[!done]
    A <- A[!done]
    tried <- tried[!done]
    upper <- max(closed_max, U, L)
    if (!is.null(progress)) {
      ratio <- log(upper / max(L, .Machine$double.xmin))
      if (is.na(gap0)) gap0 <- max(ratio, log1p(tol) * 2)
      frac <- max(last_frac, evals / max_evals,
                  min(1, 1 - (ratio - log1p(tol)) / (gap0 - log1p(tol))))
      last_frac <- frac
      progress(min(1, frac))
    }
    if (nrow(cells) == 0L) break
    # Past the time budget the bounds reached so far stand, uncertified.
    if (proc.time()[["elapsed"]] > deadline) break
    # Refine the most promising cells first, many per call of f.
    per_split <- Q / min(nv)
    room <- floor((max_evals - evals) / per_split)
    if (room < 1) break
    take <- order(U, decreasing = TRUE)[seq_len(min(nrow(cells), room,
                                                   max(16L, ceiling(nrow(cells) / 2))))]
    # Cells whose corners are all far below the best value, or small enough
    # for the monotone bound to be near their corners, try it once before
    # being split.
    probe <- take[!tried[take]]
    probe <- probe[A[probe] <= 0.01 * L |
                     A[probe] * mono_scale(corner_max(cells[probe, , drop = FALSE])) <= thresh]
    if (length(probe) && evals + length(probe) <= max_evals) {
      U[probe] <- pmin(U[probe], mono_bounds(cells[probe, , drop = FALSE]))
      tried[probe] <- TRUE
      take <- take[U[take] > thresh]
      take <- take[seq_len(min(length(take), floor((max_evals - evals) / per_split)))]
      if (length(take) == 0L) next
    }
    kids <- split_cells(cells[take, , drop = FALSE], factors, col_of)
    stuck <- kids$stuck
    if (any(stuck)) {
      # Cells too small to split keep their bound for good.
      closed_max <- max(closed_max, U[take[stuck]])
    }
    evaluate_new(corner_ids(kids$cells))
    cells <- rbind(cells[-take, , drop = FALSE], kids$cells)
    Uk <- cell_bounds(kids$cells, factors, col_of, combos, lookup, n, kappa, slack,
                      best$value * (1 + tol))
    U <- c(U[-take], Uk)
    A <- c(A[-take], attr(Uk, "amax"))
    tried <- c(tried[-take], logical(length(Uk)))
  }
  L <- best$value
  upper <- max(closed_max, U, L)
  list(lower = L, upper = upper, theta = drop(best$theta), evaluations = evals,
       certified = upper <= L * (1 + tol))
}

#' Ids of the centroid of every factor's points, added as new points.
#' @noRd
centroid_ids <- function(factors) {
  ids <- vapply(factors, function(fa) {
    pts <- unique(c(fa$simplices))
    fa$add(matrix(colMeans(fa$get(pts)), 1L), matrix(colMeans(fa$lift(pts)), 1L))
  }, integer(1))
  matrix(ids, 1L, length(factors))
}

#' Split each cell on its longest edge, measured by the Fisher-Rao angle,
#' over all factors. Returns the children (two per cell, in two blocks) and
#' which cells could not be split (all corners equal).
#' @noRd
split_cells <- function(cells, factors, col_of) {
  m <- nrow(cells)
  best_len <- rep(-1, m)
  best_k <- integer(m)
  best_a <- integer(m)
  best_b <- integer(m)
  for (k in seq_along(factors)) {
    cols <- col_of[[k]]
    if (length(cols) < 2L) next
    pairs <- utils::combn(length(cols), 2L)
    for (p in seq_len(ncol(pairs))) {
      a <- cols[pairs[1L, p]]
      b <- cols[pairs[2L, p]]
      len <- rowSums((factors[[k]]$sqrt(cells[, a]) - factors[[k]]$sqrt(cells[, b]))^2)
      better <- len > best_len
      best_len[better] <- len[better]
      best_k[better] <- k
      best_a[better] <- a
      best_b[better] <- b
    }
  }
  stuck <- best_len <= 1e-24
  cells <- cells[!stuck, , drop = FALSE]
  best_k <- best_k[!stuck]
  best_a <- best_a[!stuck]
  best_b <- best_b[!stuck]
  left <- cells
  right <- cells
  for (k in unique(best_k)) {
    rows <- which(best_k == k)
    ia <- cells[cbind(rows, best_a[rows])]
    ib <- cells[cbind(rows, best_b[rows])]
    mid <- factors[[k]]$mid(ia, ib)
    left[cbind(rows, best_b[rows])] <- mid
    right[cbind(rows, best_a[rows])] <- mid
  }
  list(cells = rbind(left, right), stuck = stuck)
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
#' * E[S] = n sum_j w_j^2 / theta_j gives D = n KL(v || theta') (plain);
#' * Cauchy-Schwarz, E[1_R S] <= sqrt(P) sqrt(E[S^2]), gives D = sqrt(S*)
#'   (n KL + 2 sqrt(n) sum_j (sqrt(v_j) - sqrt(theta'_j))^2 / sqrt(theta'_j));
#' * per category, E[1_R x_j] <= (P / lambda) (log E exp(lambda x_j) +
#'   log(1 / P)) with x_j binomial gives E[1_R x_j] <= n theta_j min(1, S* h_j),
#'   hence D = n sum_j min(1, S* h_j) KL_j (relative, the sharpest for small P);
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
cell_bounds <- function(cells, factors, col_of, combos, lookup, n, kappa, slack, thresh = -Inf) {
  m <- nrow(cells)
  K <- length(factors)
  Q <- nrow(combos)
  # a[i, q]: upper-rounded probability at corner q of cell i; s_low the
  # largest lower-rounded one, a value attained in the cell.
  both <- lookup(do.call(rbind, lapply(seq_len(Q), function(q) {
    vapply(seq_len(K), function(k) cells[, col_of[[k]][combos[q, k]]], integer(m))
  })))
  a <- matrix(both[, 1L], m, Q)
  s_low <- row_max(matrix(both[, 2L], m, Q))
  points <- lapply(seq_len(K), function(k) {
    as.double(unlist(lapply(col_of[[k]], function(cl) factors[[k]]$get(cells[, cl]))))
  })
  dims <- vapply(seq_len(K), function(k) ncol(factors[[k]]$get(1L)), 0)
  res <- .Call(quillmere_cell_bounds, points, as.double(lengths(col_of)), as.double(dims),
               as.double(c(combos)), as.double(a), as.double(s_low), as.double(n),
               as.double(kappa), as.double(slack), as.double(thresh))
  structure(res$upper, amax = res$amax)
}
