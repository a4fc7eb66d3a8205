# The rejection region: the sample space walked in blocks, each block's
# statistic computed and only the outcomes at least as extreme as the
# observed one kept, in fixed work units; and the probability of the region
# (with its gradient) under many parameter vectors at once.

# Largest number of sample-space rows a work unit enumerates at once.
unit_rows <- 2^18

# Largest sample space the test walks outcome by outcome.
max_outcomes <- 2e9

sspace_size <- function(d, n) choose(n + d - 1, d - 1)

# Blocks of the walk in walk order: the rows with trailing counts `tail` are
# the sample space of the first `dd` categories summing to `nn`, with `tail`
# appended.  Blocks larger than `max_rows` are split by their own last count.
sspace_blocks <- function(d, n, max_rows) {
  split_block <- function(dd, nn, tail) {
    if (dd == 1L || sspace_size(dd, nn) <= max_rows) {
      return(list(list(dd = dd, nn = nn, tail = tail)))
    }
    unlist(lapply(0:nn, function(k) split_block(dd - 1L, nn - k, c(k, tail))),
           recursive = FALSE)
  }
  split_block(as.integer(d), as.integer(n), integer())
}

block_rows <- function(b) {
  head <- matrix(sspace_multinom(b$dd, b$nn), ncol = b$dd, byrow = TRUE)
  if (length(b$tail) == 0L) return(head)
  cbind(head, matrix(b$tail, nrow(head), length(b$tail), byrow = TRUE))
}

# Work units: consecutive blocks grouped up to `unit_rows` rows.  They depend
# on d and n only, never on the number of workers, so every sum the test
# forms has the same order of additions serially and on a cluster.
work_units <- function(d, n) {
  blocks <- sspace_blocks(d, n, unit_rows)
  sizes <- vapply(blocks, function(b) sspace_size(b$dd, b$nn), 0)
  unit <- integer(length(blocks))
  u <- 1L
  acc <- 0
  for (i in seq_along(blocks)) {
    if (acc > 0 && acc + sizes[i] > unit_rows) {
      u <- u + 1L
      acc <- 0
    }
    unit[i] <- u
    acc <- acc + sizes[i]
  }
  unname(split(blocks, unit))
}

# The rows come from the walk, so they are checked counts already.
log_coef_rows <- function(X, n) unname(log_multinom_coef_rows(X, n))

# One work unit: the outcomes of its blocks whose statistic reaches the
# threshold, as a chunk ready for calc_multinom_probs.  With g >= 2 it also
# tells whether the region cannot distinguish the first g categories (every
# outcome in it with all its re-splits of x_1 + ... + x_g), and holds the
# lumped chunk: one outcome (x_1 + ... + x_g, x_(g+1), ..., x_d) per such
# fiber.  In walk order the first categories vary fastest, so a fiber is a
# run of consecutive rows of one block, starting where x_2 = ... = x_g = 0.
#
# With weight_g >= 2 the rows are already lumped over weight_g categories in
# their first count, and each stands for choose(x_1 + weight_g - 1,
# weight_g - 1) outcomes of the full sample space.
unit_region <- function(blocks, stat_fun, threshold, n, g = 0L, weight_g = 1L) {
  lumpable <- g >= 2L
  kept <- lapply(blocks, function(b) {
    X <- block_rows(b)
    keep <- in_region(X, stat_fun, threshold)
    if (lumpable) {
      if (b$dd < g) {
        lumpable <<- FALSE
      } else {
        start <- fibre_starts(X, g)
        first <- which(start)
        lumpable <<- lumpable && all(keep == keep[first][cumsum(start)])
      }
    }
    X[keep, , drop = FALSE]
  })
  X <- do.call(rbind, kept)
  ch <- make_chunk(X, n)
  ch$lumpable <- lumpable
  ch$outcomes <- if (weight_g > 1L) sum(choose(X[, 1] + weight_g - 1, weight_g - 1)) else nrow(X)
  if (lumpable) {
    rep_rows <- fibre_starts(X, g)
    ch$lumped <- make_chunk(X[rep_rows, c(1L, seq_len(ncol(X))[-seq_len(g)]), drop = FALSE], n)
  }
  ch
}

# Which rows of X reach the threshold (NA counts as not).
in_region <- function(X, stat_fun, threshold) {
  keep <- stat_fun(X) >= threshold
  keep[is.na(keep)] <- FALSE
  keep
}

# Rows where a fibre of the first g categories starts: x_2 = ... = x_g = 0.
fibre_starts <- function(X, g) {
  if (g == 2L) return(X[, 2L] == 0)
  rowSums(X[, 2:g, drop = FALSE]) == 0
}

# A chunk's log coefficients are added only once it is known to be used
# (the full chunk or its lumped form, see finish_chunk).
make_chunk <- function(X, n) list(X = X, rows = nrow(X), d = ncol(X), n = n)

finish_chunk <- function(ch, lump) {
  if (lump) ch <- ch$lumped
  list(sar = as.vector(t(ch$X)), logc = log_coef_rows(ch$X, ch$n), rows = ch$rows, d = ch$d,
       cache = new.env(parent = emptyenv()))
}

# Logarithms for the kernel: a zero probability becomes a huge negative
# finite number, so outcomes with a positive count there vanish and those
# with count 0 add nothing (log 0 would give 0 * -Inf, not a number).
safe_log <- function(theta) {
  out <- log(pmax(theta, 0))
  out[!is.finite(out)] <- -1e300
  out
}

# Per-candidate sums over one chunk (lt: the candidates' logs, flat by
# rows); with grad, also the partial derivative
# in every category, from the rows with x_j >= 1 lowered by one in category
# j and weighted by x_j (the derivative of the polynomial in theta).
chunk_sums <- function(ch, lt, m, grad) {
  d <- ch$d
  if (ch$rows == 0L) {
    return(if (grad) matrix(0, m, d + 1L) else numeric(m))
  }
  v <- calc_multinom_probs(ch$sar, lt, ch$logc, d, ch$rows, m)
  if (!grad) return(v)
  parts <- gradient_rows(ch)
  out <- matrix(0, m, d + 1L)
  out[, 1L] <- v
  for (j in seq_len(d)) {
    p <- parts[[j]]
    if (p$rows > 0L) out[, j + 1L] <- calc_multinom_probs(p$sar, lt, p$logc, d, p$rows, m)
  }
  out
}

# The lowered rows of every category, made on first use and kept with the
# chunk while they are small.
gradient_rows <- function(ch) {
  if (!is.null(ch$cache$grad)) return(ch$cache$grad)
  X <- matrix(ch$sar, ncol = ch$d, byrow = TRUE)
  parts <- lapply(seq_len(ch$d), function(j) {
    keep <- X[, j] >= 1
    Xj <- X[keep, , drop = FALSE]
    lc <- ch$logc[keep] + log(Xj[, j])
    Xj[, j] <- Xj[, j] - 1
    list(sar = as.vector(t(Xj)), logc = lc, rows = nrow(Xj))
  })
  if (ch$rows * ch$d * ch$d <= 2^24) ch$cache$grad <- parts
  parts
}

# The region's probability under every row of theta (m x d); with grad =
# TRUE a list of the values and the m x d gradient.  Chunks are summed in
# their fixed order, on the workers of `cl` when there is one.  The values
# carry "rel_err", a bound on their relative rounding error.
region_prob <- function(region, theta, grad = FALSE) {
  if (inherits(region, "quillmere_margin_region")) return(margin_region_prob(region, theta, grad))
  if (inherits(region, "quillmere_mc_region")) return(mc_region_prob(region, theta, grad))
  if (!is.null(region$reduce) && NCOL(theta) == region$d_full) {
    # Full parameter vectors onto group totals; the gradient back by the
    # chain rule (each category's partial is its group's).
    out <- region_prob(region, matrix(theta, ncol = region$d_full) %*% region$reduce, grad)
    if (grad) out$grad <- out$grad[, region$groups, drop = FALSE]
    return(out)
  }
  theta <- matrix(theta, ncol = region$d)
  m <- nrow(theta)
  d <- region$d
  if (m == 0L) return(if (grad) list(value = numeric(), grad = matrix(0, 0, d)) else numeric())
  logt <- safe_log(theta)
  lt <- as.vector(t(logt))
  parts <- if (is.null(region$cl)) {
    lapply(region$chunks, chunk_sums, lt = lt, m = m, grad = grad)
  } else {
    in_unit_order(region, parallel::clusterCall(region$cl, worker_sums, key = region$key,
                                                lt = lt, m = m, grad = grad))
  }
  total <- parts[[1L]]
  for (p in parts[-1L]) total <- total + p
  region$counter$evaluations <- region$counter$evaluations + m * (if (grad) d + 1L else 1L)
  # Each term's exponent carries rounding of order eps times the size of
  # its parts; the sums add one rounding per term.
  big <- row_max(abs(ifelse(logt <= -1e299, 0, logt)))
  rel <- 8 * .Machine$double.eps * ((d + 2) * (lgamma(region$n + 1) + region$n * big) +
                                      region$size + 2)
  if (!grad) {
    v <- pmin(pmax(total, 0), 1)
    attr(v, "rel_err") <- rel
    return(v)
  }
  total <- matrix(total, nrow = m)
  v <- pmin(pmax(total[, 1L], 0), 1)
  attr(v, "rel_err") <- rel
  list(value = v, grad = total[, -1L, drop = FALSE])
}

# ---- building the region ----------------------------------------------------

# The rejection region for outcomes of d categories summing to n: chunks
# kept on this process, or on the workers of `cl` (one chunk per work unit
# either way).  With g >= 2 the region also records whether it can be lumped
# over the first g categories (see unit_region).
build_region <- function(d, n, stat_fun, threshold, cl, progress, g = 0L, weight_g = 1L) {
  units <- work_units(d, n)
  counter <- new.env()
  counter$evaluations <- 0
  if (!keeps_state(cl)) {
    if (is.null(cl)) {
      chunks <- vector("list", length(units))
      for (i in seq_along(units)) {
        chunks[[i]] <- unit_region(units[[i]], stat_fun, threshold, n, g, weight_g)
        progress(i / length(units))
      }
    } else {
      chunks <- backend_lapply(cl, units, unit_region, stat_fun = stat_fun,
                               threshold = threshold, n = n, g = g, weight_g = weight_g)
      progress(1)
    }
    cl <- NULL
  }
  region <- list(d = d, n = n, cl = cl, counter = counter)
  if (is.null(cl)) {
    region$chunks <- chunks
    region$size <- sum(vapply(chunks, `[[`, 0, "rows"))
    region$outcomes <- sum(vapply(chunks, `[[`, 0, "outcomes"))
    region$lumpable <- g >= 2L && all(vapply(chunks, `[[`, NA, "lumpable"))
  } else {
    region <- worker_build(region, units, stat_fun, threshold, g, weight_g)
  }
  if (region$lumpable) return(lump_region(region, g))
  if (is.null(cl)) {
    region$chunks <- lapply(region$chunks, finish_chunk, lump = FALSE)
  } else {
    parallel::clusterCall(cl, worker_finish, key = region$key, lump = FALSE)
  }
  region
}

# The same region over the lumped categories (x_1 + ... + x_g, x_(g+1), ...):
# its probability depends on theta only through the lumped theta.
lump_region <- function(region, g) {
  if (is.null(region$cl)) {
    region$chunks <- lapply(region$chunks, finish_chunk, lump = TRUE)
    region$size <- sum(vapply(region$chunks, `[[`, 0, "rows"))
  } else {
    sizes <- parallel::clusterCall(region$cl, worker_finish, key = region$key, lump = TRUE)
    region$size <- sum(unlist(sizes))
  }
  region$d <- region$d - g + 1L
  region
}

# Probability of the region under the simple null, unit by unit, without
# keeping the region: only its size and the sum are needed.
simple_region_sum <- function(d, n, stat_fun, threshold, p, cl, progress) {
  units <- work_units(d, n)
  lt <- safe_log(p)
  parts <- if (is.null(cl)) {
    out <- vector("list", length(units))
    for (i in seq_along(units)) {
      out[[i]] <- simple_unit(units[[i]], stat_fun, threshold, n, lt)
      progress(i / length(units))
    }
    out
  } else {
    backend_lapply(cl, units, simple_unit, stat_fun = stat_fun, threshold = threshold, n = n,
                   lt = lt)
  }
  total <- 0
  size <- 0
  for (p in parts) {
    size <- size + p[1]
    total <- total + p[2]
  }
  list(p = total, size = size)
}

simple_unit <- function(blocks, stat_fun, threshold, n, lt) {
  ch <- finish_chunk(unit_region(blocks, stat_fun, threshold, n), lump = FALSE)
  c(ch$rows, chunk_sums(ch, lt, 1L, FALSE))
}

# ---- the region on a cluster ------------------------------------------------

# Workers keep their units' chunks between calls, in this environment of the
# package namespace (on each worker), under a key unique to the test.
worker_store <- new.env(parent = emptyenv())

worker_keep <- function(blocks_list, key, stat_fun, threshold, n, g, weight_g) {
  chunks <- lapply(blocks_list, unit_region, stat_fun = stat_fun, threshold = threshold, n = n,
                   g = g, weight_g = weight_g)
  assign(key, chunks, envir = worker_store)
  list(rows = vapply(chunks, `[[`, 0, "rows"), outcomes = vapply(chunks, `[[`, 0, "outcomes"),
       lumpable = vapply(chunks, `[[`, NA, "lumpable"))
}

worker_finish <- function(key, lump) {
  chunks <- lapply(get(key, envir = worker_store), finish_chunk, lump = lump)
  assign(key, chunks, envir = worker_store)
  vapply(chunks, `[[`, 0, "rows")
}

worker_sums <- function(key, lt, m, grad) {
  lapply(get(key, envir = worker_store), chunk_sums, lt = lt, m = m, grad = grad)
}

worker_drop <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  invisible(NULL)
}

# A key for what workers keep for one test, unique across this process's
# tests and across the processes sharing the workers.
worker_key <- function(what) {
  worker_store$serial <- (if (is.null(worker_store$serial)) 0 else worker_store$serial) + 1
  sprintf("%s_%d_%.0f_%.0f", what, Sys.getpid(), as.numeric(Sys.time()) * 1e6,
          worker_store$serial)
}

worker_build <- function(region, units, stat_fun, threshold, g, weight_g) {
  cl <- region$cl
  w <- length(cl)
  # Contiguous runs of units per worker; the split only decides who holds
  # which unit, not how anything is added.
  owner <- if (length(units)) sort(rep_len(seq_len(w), length(units))) else integer()
  key <- worker_key("region")
  ids <- split(seq_along(units), factor(owner, levels = seq_len(w)))
  sizes <- parallel::clusterApply(cl, lapply(ids, function(i) units[i]), worker_keep,
                                  key = key, stat_fun = stat_fun, threshold = threshold,
                                  n = region$n, g = g, weight_g = weight_g)
  region$key <- key
  region$ids <- ids
  region$size <- sum(unlist(lapply(sizes, `[[`, "rows")))
  region$outcomes <- sum(unlist(lapply(sizes, `[[`, "outcomes")))
  region$lumpable <- g >= 2L && all(unlist(lapply(sizes, `[[`, "lumpable")))
  region
}

# The workers' per-chunk results (one list per worker) back in unit order.
in_unit_order <- function(region, got) {
  parts <- vector("list", sum(lengths(region$ids)))
  for (w in seq_along(got)) parts[region$ids[[w]]] <- got[[w]]
  parts
}

# Every outcome of the region as one matrix, in chunk order.
region_rows <- function(region) {
  chunks <- if (is.null(region$cl)) region$chunks else
    in_unit_order(region, parallel::clusterCall(region$cl, worker_chunks, key = region$key))
  do.call(rbind, lapply(chunks, function(ch) matrix(ch$sar, ncol = ch$d, byrow = TRUE)))
}

worker_chunks <- function(key) {
  lapply(get(key, envir = worker_store), function(ch) ch[c("sar", "d")])
}

release_region <- function(region) {
  if (!is.null(region$cl) && !is.null(region$key)) {
    try(parallel::clusterCall(region$cl, worker_drop, key = region$key), silent = TRUE)
  }
  invisible(NULL)
}

# ---- categories in fixed proportions --------------------------------------

# Categories whose shares stay in one fixed proportion over the whole null
# (McNemar's discordant cells, theta_2 = theta_3): for every vertex of the
# polytope theta_G = t_v pi.  Then only their total is free, and under the
# null the region's probability is that of the group totals y, each
# weighted by omega(y), the conditional probability of the region given y
# (a product of multinomial splits of each group's total in proportions
# pi).  Returns the group of each category and pi, or NULL when every group
# is a single category.
proportion_groups <- function(V) {
  d <- ncol(V)
  parent <- seq_len(d)
  find <- function(j) {
    while (parent[j] != j) j <- parent[j]
    j
  }
  for (j in seq_len(d - 1L)) for (k in (j + 1L):d) {
    if (find(j) == find(k)) next
    vj <- V[, j]
    vk <- V[, k]
    if (all(vj == 0) || all(vk == 0)) next
    v0 <- which.max(vj)
    ratio <- vk[v0] / vj[v0]
    if (ratio > 0 && all(abs(vk - ratio * vj) <= 1e-12 * pmax(vk, 1))) parent[find(k)] <- find(j)
  }
  roots <- vapply(seq_len(d), find, integer(1))
  groups <- match(roots, unique(roots))
  if (max(groups) == d) return(NULL)
  pi <- numeric(d)
  for (g in seq_len(max(groups))) {
    cols <- which(groups == g)
    tot <- rowSums(V[, cols, drop = FALSE])
    v <- which.max(tot)
    pi[cols] <- V[v, cols] / tot[v]
  }
  list(groups = groups, pi = pi)
}

# log omega per group-total outcome of one chunk: keys of the outcomes y
# and the log of their summed split probabilities (log-sum-exp per key, in
# row order).
chunk_split_weights <- function(ch, groups, pi, n) {
  X <- matrix(ch$sar, ncol = ch$d, byrow = TRUE)
  G <- max(groups)
  if (nrow(X) == 0L) return(list(key = numeric(), logw = numeric()))
  Y <- matrix(0, nrow(X), G)
  for (g in seq_len(G)) Y[, g] <- rowSums(X[, groups == g, drop = FALSE])
  lp <- xlogp(X, matrix(log(pi), nrow(X), ncol(X), byrow = TRUE)) - lgamma(X + 1)
  w <- rowSums(lp) + rowSums(lgamma(Y + 1))
  keep <- is.finite(w)
  key <- drop(Y[keep, , drop = FALSE] %*% (n + 1)^(seq_len(G) - 1))
  w <- w[keep]
  if (!length(w)) return(list(key = numeric(), logw = numeric()))
  # Split probabilities are at most 1: summed directly, and again on the log
  # scale for the few keys whose sum comes near underflow.
  s <- rowsum(exp(w), key, reorder = TRUE)
  keys <- as.numeric(rownames(s))
  logw <- log(s[, 1])
  low <- which(s[, 1] < 1e-250)
  if (length(low)) {
    logw[low] <- vapply(keys[low], function(k) {
      wk <- w[key == k]
      mk <- max(wk)
      mk + log(sum(exp(wk - mk)))
    }, 0)
  }
  list(key = keys, logw = unname(logw))
}

worker_split_weights <- function(key, groups, pi, n) {
  lapply(get(key, envir = worker_store), chunk_split_weights, groups = groups, pi = pi, n = n)
}

# The region over group totals: one chunk, held here, whose rows are the
# outcomes y and whose log coefficients carry log omega(y).  Chunks are
# merged in unit order, so a cluster gives the serial result.
reduce_region <- function(region, null) {
  pg <- proportion_groups(null$vertices)
  if (is.null(pg)) return(region)
  n <- region$n
  G <- max(pg$groups)
  parts <- if (is.null(region$cl)) {
    lapply(region$chunks, chunk_split_weights, groups = pg$groups, pi = pg$pi, n = n)
  } else {
    in_unit_order(region, parallel::clusterCall(region$cl, worker_split_weights, key = region$key,
                                                groups = pg$groups, pi = pg$pi, n = n))
  }
  keys <- numeric()
  logw <- numeric()
  for (p in parts) {
    if (!length(p$key)) next
    at <- match(p$key, keys)
    old <- !is.na(at)
    if (any(old)) {
      a <- logw[at[old]]
      b <- p$logw[old]
      hi <- pmax(a, b)
      logw[at[old]] <- hi + log(exp(a - hi) + exp(b - hi))
    }
    keys <- c(keys, p$key[!old])
    logw <- c(logw, p$logw[!old])
  }
  release_region(region)
  Y <- matrix(0, length(keys), G)
  rest <- keys
  for (g in seq_len(G)) {
    Y[, g] <- rest %% (n + 1)
    rest <- rest %/% (n + 1)
  }
  M <- outer(seq_len(G), pg$groups, `==`) + 0
  ch <- list(sar = as.vector(t(Y)), logc = log_coef_rows(Y, n) + logw, rows = nrow(Y), d = G,
             cache = new.env(parent = emptyenv()))
  region$chunks <- list(ch)
  region$cl <- NULL
  region$key <- NULL
  region$size <- nrow(Y)
  region$d_full <- region$d
  region$d <- G
  region$groups <- pg$groups
  region$reduce <- t(M)
  region
}
