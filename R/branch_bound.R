# The branch and bound behind every certificate: cells of the null split on
# their longest edge until none can hold more than the incumbent allows, so
# that the reported upper bound is never below the truth.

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
  # factor ids (ids stay far below 2^26), kept sorted so that a batch is
  # looked up by binary search instead of hashing every key again.
  if (K > 2L) stop("the branch and bound takes at most two factors", call. = FALSE)
  keys <- numeric(0)
  vals_up <- numeric(0)
  vals_lo <- numeric(0)
  best <- list(value = 0, theta = NULL)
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

  # The keys of every corner of every cell, one block of cells per corner
  # combination, so that matrix(, m, Q) undoes it.
  corner_keys <- function(cells) {
    m <- nrow(cells)
    out <- numeric(m * Q)
    for (q in seq_len(Q)) {
      k <- cells[, col_of[[1L]][combos[q, 1L]]] + 0
      if (K == 2L) k <- k * 2^26 + cells[, col_of[[2L]][combos[q, 2L]]]
      out[(q - 1L) * m + seq_len(m)] <- k
    }
    out
  }
  key_ids <- function(k) {
    if (K == 1L) return(matrix(as.integer(k), ncol = 1L))
    hi <- floor(k / 2^26)
    cbind(as.integer(hi), as.integer(k - hi * 2^26))
  }
  # Keys not yet known among `k`, sorted (with repeats). The queries are
  # sorted first, so that every search in the keys starts where the
  # previous one ended.
  unknown <- function(k) {
    ks <- sort.int(k, method = "radix")
    at <- findInterval(ks, keys)
    known <- at > 0L
    known[known] <- keys[at[known]] == ks[known]
    ks[!known]
  }
  # Evaluates the corners with (sorted) keys `k` and merges them into the
  # sorted keys.
  learn <- function(k) {
    if (length(k) == 0L) return(invisible())
    fresh <- k[c(TRUE, diff(k) != 0)]
    ids <- key_ids(fresh)
    pv <- call_f(to_theta(ids), function(i) to_full(ids[i, , drop = FALSE]))
    total <- length(keys) + length(fresh)
    old_at <- seq_along(keys) + findInterval(keys, fresh)
    new_at <- seq_along(fresh) + findInterval(fresh, keys)
    merge <- function(old, new) {
      out <- numeric(total)
      out[old_at] <- old
      out[new_at] <- new
      out
    }
    keys <<- merge(keys, fresh)
    vals_up <<- merge(vals_up, pv$up)
    vals_lo <<- merge(vals_lo, pv$lo)
    invisible()
  }
  # Both roundings of the probabilities at known corners.
  corner_values <- function(k) {
    o <- order(k, method = "radix")
    at <- findInterval(k[o], keys)
    up <- lo <- numeric(length(k))
    up[o] <- vals_up[at]
    lo[o] <- vals_lo[at]
    list(up = up, lo = lo)
  }
  # Bounds of new cells: the corners they bring are evaluated in one batch,
  # then the cells are bounded in blocks, so that the workspace of a large
  # batch of splits stays a block's.
  block <- 65536L
  bound_cells <- function(cells, thresh) {
    m <- nrow(cells)
    blocks <- split(seq_len(m), (seq_len(m) - 1L) %/% block)
    rows <- function(i) cells[i, , drop = FALSE]
    learn(sort.int(unlist(lapply(blocks, function(i) unknown(corner_keys(rows(i))))),
                   method = "radix"))
    U <- numeric(m)
    A <- numeric(m)
    for (i in blocks) {
      b <- cell_bounds(rows(i), factors, col_of, combos, corner_values(corner_keys(rows(i))), n,
                       kappa, slack, thresh)
      U[i] <- b
      A[i] <- attr(b, "amax")
    }
    structure(U, amax = A)
  }

  # Memory: every cell, known corner and factor point is counted against
  # options(quillmere.memory) before a split makes them, with the copies R
  # makes while the lists are cut and joined (three of the cells, about
  # three of the keys and their values), the new cells' corners not yet
  # known and the workspace of bounding one block of them; a search that
  # would pass the budget stops at once.
  budget <- memory_budget()
  dims <- vapply(factors, function(fa) ncol(fa$get(1L)), 0)
  cell_bytes <- 3 * (4 * sum(nv) + 20)
  kid_bytes <- 4 * 3 * sum(nv) + 16 + 16 * Q / min(nv)
  block_bytes <- Q * (K * 4 + 8 * 9) + 8 * 3 * sum(nv * dims)
  point_bytes <- 2 * (3 * 8 * max(dims) + 12)
  new_keys <- if (K == 1L) 1 else max(nv)
  hold <- function(cells_after, kids) {
    splits <- kids / 2
    points <- sum(vapply(factors, function(fa) fa$size(), 0)) + splits
    bytes <- cells_after * cell_bytes + (length(keys) + splits * new_keys) * 80 +
      kids * kid_bytes + min(kids, block) * block_bytes + points * point_bytes
    check_memory(bytes, sprintf("the certificate's branch and bound at %s cells",
                                fmt_count(cells_after)), after = mc_suggestion, budget = budget)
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
  hold(nrow(cells), nrow(cells))
  U <- bound_cells(cells, -Inf)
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
    hold(nrow(cells) + length(take), 2L * length(take))
    kids <- split_cells(cells[take, , drop = FALSE], factors, col_of)
    stuck <- kids$stuck
    if (any(stuck)) {
      # Cells too small to split keep their bound for good.
      closed_max <- max(closed_max, U[take[stuck]])
    }
    cells <- rbind(cells[-take, , drop = FALSE], kids$cells)
    Uk <- bound_cells(kids$cells, best$value * (1 + tol))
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
