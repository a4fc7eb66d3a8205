# Independence nulls on their sufficient statistics.  Under independence
# the row and column margins R ~ Mult(n, r) and C ~ Mult(n, c) are
# independent and, given them, a table does not depend on the parameter, so
# the probability of a rejection region is E[omega(R, C)], omega being the
# region's conditional probability within the fibre of tables with margins
# (R, C).  omega is computed once per test by the native engine (for the
# built-in statistics fibre by fibre, for a statistic function from the
# walk of the sample space); every evaluation is then a sum over margin
# pairs instead of the region's tables.

margin_count <- function(k, n) choose(n + k - 1, k - 1)

# Bytes the engine holds for omega, its transpose, a copy while it is built,
# and the bookkeeping.
margin_region_bytes <- function(nrow, ncol, n) {
  NR <- margin_count(nrow, n)
  NC <- margin_count(ncol, n)
  NR * NC * 8 * 3 + (NR + NC) * 64
}

# Margins in decreasing order: the partitions of n into at most k parts.
orbit_count <- function(k, n) {
  ways <- c(1, numeric(n))
  for (s in seq_len(min(k, n))) {
    for (t in s:n) ways[t + 1] <- ways[t + 1] + ways[t + 1 - s]
  }
  ways[n + 1]
}

# The same for omega kept once per orbit pair (the built-in statistics):
# omega and the tables per fibre while they are built, omega once more in R,
# and per margin its parts, coefficient, orbit and the evaluation's weights.
orbit_region_bytes <- function(nrow, ncol, n) {
  NR <- margin_count(nrow, n)
  NC <- margin_count(ncol, n)
  orbit_count(nrow, n) * orbit_count(ncol, n) * 8 * 3 + (NR + NC) * 80
}

# The region of an independence null as fibre weights: `outcomes` counts the
# tables in it.
margin_region <- function(null, n, statistic, stat_fun, threshold, cl, progress) {
  nr <- null$nrow
  nc <- null$ncol
  if (n > 65535) {
    stop(sprintf("the table's total %s is more than the 65,535 this test handles", fmt_count(n)),
         call. = FALSE)
  }
  check_memory(if (is.character(statistic)) orbit_region_bytes(nr, nc, n) else
                 margin_region_bytes(nr, nc, n),
               sprintf("the fibre weights of a %d x %d table with total %s", nr, nc, fmt_count(n)))
  if (is.character(statistic)) {
    # The built-in statistics see a table only up to the order of its rows
    # and columns, so omega is kept once per pair of orbits.
    w <- .Call(quillmere_orbit_weights, as.double(nr), as.double(nc), as.double(n),
               as.double(statistic == "pearson"), as.double(threshold), memory_budget())
    region <- new_margin_region(w$omega, nr, nc, n, w$size, c(TRUE, TRUE), orbits = TRUE)
    progress(1)
    if (keeps_state(cl)) region <- share_margin_region(region, cl)
    return(region)
  } else {
    d <- nr * nc
    check_walkable(sspace_size(d, n), d, n)
    built <- walk_fibres(d, n, nr, nc, stat_fun, threshold, cl, progress)
    omega <- built$omega
    outcomes <- built$outcomes
    symmetric <- omega_symmetry(omega, nr, nc, n)
    # Sums over permuted fibres agree to rounding only; the largest of each
    # orbit keeps every value an upper bound.
    if (any(symmetric)) omega <- symmetrise_omega(omega, nr, nc, n, symmetric)
  }
  region <- new_margin_region(omega, nr, nc, n, outcomes, symmetric)
  if (keeps_state(cl)) region <- share_margin_region(region, cl)
  region
}

# Workers of `cl` keep omega for evaluating shares of large candidate
# batches (worker_store, dropped by release_region()).
share_margin_region <- function(region, cl) {
  key <- worker_key("omega")
  parallel::clusterCall(cl, worker_keep_omega, key = key, omega = region$omega,
                        omega_t = region$omega_t)
  region$cl <- cl
  region$key <- key
  region
}

worker_keep_omega <- function(key, omega, omega_t) {
  assign(key, list(omega = omega, omega_t = omega_t), envir = worker_store)
  invisible(NULL)
}

worker_margin_probs <- function(share, key, nr, nc, n, orient, budget) {
  om <- get(key, envir = worker_store)
  if (is.null(om$omega_t)) {
    return(.Call(quillmere_orbit_probs, om$omega, nr, nc, n, share$r, share$c, FALSE, orient,
                 budget))
  }
  .Call(quillmere_margin_probs, om$omega, om$omega_t, nr, nc, n, share$r, share$c, FALSE,
        orient, budget)
}

# Large batches are cut in contiguous shares, one per worker.
min_shared_batch <- 512L

# omega is kept with its transpose, so that candidates grouped by either
# margin read their product row by row; kept once per orbit pair
# (`orbits`), it is small enough to be read either way.
new_margin_region <- function(omega, nr, nc, n, outcomes = NA_real_, symmetric = c(FALSE, FALSE),
                              orbits = FALSE) {
  NR <- margin_count(nr, n)
  NC <- margin_count(nc, n)
  counter <- new.env()
  counter$evaluations <- 0
  omega_t <- if (!orbits) as.vector(t(matrix(omega, NC, NR)))
  structure(list(omega = omega, omega_t = omega_t, orbits = orbits, nrow = nr,
                 ncol = nc, n = n, d = nr * nc, size = NR * NC, outcomes = outcomes,
                 symmetric = symmetric, counter = counter, cl = NULL),
            class = "quillmere_margin_region")
}

# omega from a statistic function: the sample space walked in work units,
# each unit's region tables summed per fibre (on the workers of `cl` when
# given) and added into omega in unit order, so that serial and cluster runs
# give identical sums.
walk_fibres <- function(d, n, nr, nc, stat_fun, threshold, cl, progress) {
  units <- work_units(d, n)
  NR <- margin_count(nr, n)
  NC <- margin_count(nc, n)
  omega <- numeric(NR * NC)
  outcomes <- 0
  add <- function(p) {
    if (length(p$index)) {
      i <- p$index + 1
      omega[i] <<- omega[i] + p$omega
      outcomes <<- outcomes + sum(p$count)
    }
  }
  budget <- memory_budget()
  if (is.null(cl)) {
    for (i in seq_along(units)) {
      add(unit_fibres(units[[i]], stat_fun, threshold, n, nr, nc, budget))
      progress(i / length(units))
    }
  } else {
    parts <- backend_lapply(cl, units, unit_fibres, stat_fun = stat_fun, threshold = threshold,
                            n = n, nr = nr, nc = nc, budget = budget)
    for (p in parts) add(p)
    progress(1)
  }
  list(omega = pmin(omega, 1), outcomes = outcomes)
}

unit_fibres <- function(blocks, stat_fun, threshold, n, nr, nc, budget) {
  X <- do.call(rbind, lapply(blocks, function(b) {
    X <- block_rows(b)
    X[in_region(X, stat_fun, threshold), , drop = FALSE]
  }))
  .Call(quillmere_table_fibres, as.double(t(X)), as.double(nr), as.double(nc), as.double(n),
        as.double(budget))
}

# Margins in the engine's order (the last part slowest), as a matrix.
margin_list <- function(k, n) {
  S <- matrix(sspace_multinom(k, n), ncol = k, byrow = TRUE)
  S[do.call(order, rev(lapply(seq_len(k), function(j) S[, j]))), , drop = FALSE]
}

# Whether omega is unchanged by permuting the margins of rows (columns):
# the supremum may then be sought over ordered margins.
omega_symmetry <- function(omega, nr, nc, n) {
  Om <- matrix(omega, margin_count(nc, n), margin_count(nr, n))  # columns: row margins
  same <- function(M, perm_idx) {
    all(abs(M - M[perm_idx, , drop = FALSE]) <= 1e-12 * pmax(abs(M), 1e-300) + 1e-300)
  }
  c(rows = same(t(Om), orbit_perm(nr, n)), cols = same(Om, orbit_perm(nc, n)))
}

# For each margin, the index of its decreasing rearrangement.
orbit_perm <- function(k, n) {
  M <- margin_list(k, n)
  key <- function(X) drop(X %*% (n + 1)^(seq_len(k) - 1))
  sorted <- t(apply(M, 1, sort, decreasing = TRUE))
  if (k == 1L) sorted <- t(sorted)
  match(key(sorted), key(M))
}

symmetrise_omega <- function(omega, nr, nc, n, symmetric) {
  Om <- matrix(omega, margin_count(nc, n), margin_count(nr, n))
  # every column of M replaced by the largest over its orbit
  orbit_max <- function(M, p) {
    for (g in split(seq_along(p), p)) {
      if (length(g) > 1L) M[, g] <- do.call(pmax, lapply(g, function(i) M[, i]))
    }
    M
  }
  if (symmetric[["rows"]]) Om <- orbit_max(Om, orbit_perm(nr, n))
  if (symmetric[["cols"]]) Om <- t(orbit_max(t(Om), orbit_perm(nc, n)))
  as.vector(Om)
}

# The probability of the region at every row of theta (tables flattened by
# rows), with "rel_err"; with grad, a list with the gradient in theta along
# the null: g_ij = dP/dr_i + dP/dc_j, which gives the derivative along every
# direction that keeps r and c on their simplices.
margin_region_prob <- function(region, theta, grad = FALSE) {
  nr <- region$nrow
  nc <- region$ncol
  theta <- matrix(theta, ncol = region$d)
  m <- nrow(theta)
  if (m == 0L) return(if (grad) list(value = numeric(), grad = matrix(0, 0, region$d)) else numeric())
  R <- matrix(0, m, nr)
  C <- matrix(0, m, nc)
  for (i in seq_len(nr)) {
    blk <- theta[, (i - 1L) * nc + seq_len(nc), drop = FALSE]
    R[, i] <- rowSums(blk)
    C <- C + blk
  }
  R <- pmax(R, 0)
  C <- pmax(C, 0)
  # Candidates are grouped by the margin that repeats more, decided here for
  # the whole batch, so that shares on workers give the serial values (a
  # rare clash of the keys counting distinct rows only changes the choice).
  distinct <- function(M) length(unique(drop(M %*% (1 + sqrt(seq_len(ncol(M)) + 1)))))
  orient <- if (!isTRUE(region$orbits)) {
    if (distinct(C) <= distinct(R)) 1 else 2
  } else {
    # On orbits the product is cheap and the margins' own terms cost: each
    # group pays its margin's list, each candidate the other's.
    NR <- margin_count(nr, region$n)
    NC <- margin_count(nc, region$n)
    if (distinct(C) * NC + m * NR <= distinct(R) * NR + m * NC) 1 else 2
  }
  args <- list(as.double(nr), as.double(nc), as.double(region$n))
  out <- if (!grad && !is.null(region$cl) && m >= min_shared_batch) {
    shares <- lapply(split(seq_len(m), sort(rep_len(seq_along(region$cl), m))), function(i) {
      list(r = as.double(t(R[i, , drop = FALSE])), c = as.double(t(C[i, , drop = FALSE])))
    })
    parts <- parallel::clusterApply(region$cl, shares, worker_margin_probs, key = region$key,
                                    nr = args[[1]], nc = args[[2]], n = args[[3]],
                                    orient = as.double(orient), budget = memory_budget())
    list(value = unlist(lapply(parts, `[[`, "value")),
         rel_err = unlist(lapply(parts, `[[`, "rel_err")))
  } else if (isTRUE(region$orbits)) {
    .Call(quillmere_orbit_probs, region$omega, args[[1]], args[[2]], args[[3]],
          as.double(t(R)), as.double(t(C)), grad, as.double(orient), memory_budget())
  } else {
    .Call(quillmere_margin_probs, region$omega, region$omega_t, args[[1]], args[[2]], args[[3]],
          as.double(t(R)), as.double(t(C)), grad, as.double(orient), memory_budget())
  }
  region$counter$evaluations <- region$counter$evaluations + m * (if (grad) region$d + 1L else 1L)
  v <- pmin(pmax(out$value, 0), 1)
  attr(v, "rel_err") <- out$rel_err
  if (!grad) return(v)
  G <- matrix(out$grad, m, nr + nc, byrow = TRUE)
  g <- G[, rep(seq_len(nr), each = nc), drop = FALSE] + G[, nr + rep(seq_len(nc), times = nr), drop = FALSE]
  list(value = v, grad = g)
}

# Search candidates for an independence null: a product of points per
# margin (the corners, edge midpoints and centre of each margin's box, and a
# Kronecker lattice), so that the expensive part of each evaluation is
# shared by every candidate with the same column margin.
independence_coords <- function(null, m) {
  per <- function(k) {
    if (k == 0L) return(matrix(0, 1L, 0L))
    s <- max(8L, ceiling(sqrt(m)))
    grid <- if (k <= 6L) as.matrix(expand.grid(rep(list(c(0, 0.5, 1)), k))) else matrix(0, 0L, k)
    rbind(unname(grid), kronecker_points(s, k))
  }
  Ur <- per(null$nrow - 1L)
  Uc <- per(null$ncol - 1L)
  idx <- expand.grid(seq_len(nrow(Ur)), seq_len(nrow(Uc)))
  cbind(Ur[idx[[1]], , drop = FALSE], Uc[idx[[2]], , drop = FALSE])
}
