# Monte Carlo for composite nulls: outcomes drawn once from a mixture of
# multinomials at points of the null, the region's probability at any
# candidate estimated from those same draws by importance weights, the
# supremum sought on the estimates, and the probability at the best point
# found estimated afresh from draws there, with its Clopper-Pearson interval.

# A quarter of the search's draws are spread over the null (a lattice and
# the restricted estimate); the rest go, in rounds, to the best point found
# so far, where the estimates then matter most.
mc_pilot_share <- 0.25
mc_pilot_points <- 32L
mc_rounds <- 3L
# The stratified estimate is taken when the values of the sufficient
# statistics were drawn at least this often on average.
mc_stratum_draws <- 4
# Points whose own draws decide where the final draws go.
mc_shortlist <- 4L
# Candidates evaluated on the estimates (each one a pass over the kept
# draws), ascent starts and iterations: fewer than the exact search takes,
# since an estimate is no sharper than its draws.
mc_candidates <- 2000L
mc_starts <- 4L
mc_iterations <- 15L
# The search ranks candidates by the estimate less this many standard
# errors (below 0 if need be, which still ranks): far from every draw an
# estimate rests on a few huge weights, and its noise would otherwise win
# the search.
mc_search_z <- 1
# Workspace for weighing the kept draws against a batch of candidates.
mc_batch_bytes <- 32e6
# The search's draws stop at this share of options(quillmere.max_time).
mc_search_time_share <- 0.5

mc_composite_label <- "Monte Carlo estimate at the least favourable point found, not certified"

# What a refusal of the exact test adds: the draws answer where the exact
# sums do not fit.
mc_suggestion_walk <- ", and `method = \"montecarlo\"` estimates the p-value from random draws"
mc_suggestion <- "; `method = \"montecarlo\"` estimates the p-value from random draws instead"

# Evaluates an exact path, and when it refuses for want of memory or work
# (the sample space, the region or its weights too large) says that the
# draws would answer.
suggest_montecarlo <- function(expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    refused <- grepl("options(quillmere.memory = <bytes>) sets the budget", msg, fixed = TRUE) ||
      grepl("options(quillmere.max_work = <units>)", msg, fixed = TRUE) ||
      grepl("this test can walk", msg, fixed = TRUE)
    if (!refused || grepl("montecarlo", msg, fixed = TRUE)) stop(e)
    stop(paste0(msg, if (grepl("this test can walk", msg, fixed = TRUE)) mc_suggestion_walk else
      mc_suggestion), call. = FALSE)
  })
}

# What the draws do not offer: Berger and Boos' restriction and intervals
# by inverting the test.
check_montecarlo_args <- function(null, gamma, conf.int) {
  if (gamma > 0) {
    stop("`gamma` > 0 is not available with `method = \"montecarlo\"`: the draws estimate the probability at one point of the null",
         call. = FALSE)
  }
  if (conf.int) {
    stop("`conf.int = TRUE` is not available with `method = \"montecarlo\"`", call. = FALSE)
  }
  invisible()
}

# ---- what is drawn, and what the weights need ------------------------------

# A sampling design says how outcomes are drawn at a parameter: one multinomial of
# n (design$sizes NULL) or one per row of a table (rows of design$k categories,
# their totals design$sizes).
mc_draw <- function(design, rows, theta) {
  X <- if (is.null(design$sizes)) {
    t(stats::rmultinom(rows, design$n, theta))
  } else {
    k <- design$k
    do.call(cbind, lapply(seq_along(design$sizes), function(i) {
      t(stats::rmultinom(rows, design$sizes[i], theta[(i - 1L) * k + seq_len(k)]))
    }))
  }
  storage.mode(X) <- "double"
  X
}

# An outcome's probability at theta is c(x) exp(T(x) . eta(theta)), with
# c(x) the same at every theta, so the weights need only the sufficient
# statistics T and the natural parameters eta: the margins under
# independence, the allele counts under Hardy-Weinberg, the column totals
# under homogeneity, the counts themselves otherwise.
mc_suff <- function(reduce, X) {
  switch(reduce$type,
    full = X,
    margins = {
      nr <- reduce$nrow
      nc <- reduce$ncol
      R <- matrix(0, nrow(X), nr)
      C <- matrix(0, nrow(X), nc)
      for (i in seq_len(nr)) {
        blk <- X[, (i - 1L) * nc + seq_len(nc), drop = FALSE]
        R[, i] <- rowSums(blk)
        C <- C + blk
      }
      cbind(R, C)
    },
    columns = {
      C <- 0
      for (i in seq_len(reduce$nrow)) C <- C + X[, (i - 1L) * reduce$ncol + seq_len(reduce$ncol), drop = FALSE]
      C
    },
    alleles = hw_allele_counts(X, reduce$k)
  )
}

# The parameters behind each row of theta (m x d) in the form T's weights
# take them: margins, allele frequencies or the common distribution.
mc_param <- function(reduce, theta) {
  theta <- rbind(theta)
  switch(reduce$type,
    full = theta,
    margins = mc_suff(reduce, theta),
    columns = mc_suff(reduce, theta) / reduce$nrow,
    alleles = hw_allele_counts(theta, reduce$k) / 2
  )
}

mc_eta <- function(reduce, theta) safe_log(mc_param(reduce, theta))

# The gradient along the null, from S = sum of weight * T over the kept
# draws (m x s): g with sum_j g_j dtheta_j = dP for every move within the
# null, as the search's ascent takes it.
mc_grad <- function(reduce, S, theta) {
  par <- mc_param(reduce, theta)
  h <- ifelse(S == 0 | par <= 0, 0, S / pmax(par, 1e-300))
  switch(reduce$type,
    full = h,
    margins = {
      nr <- reduce$nrow
      nc <- reduce$ncol
      h[, rep(seq_len(nr), each = nc), drop = FALSE] + h[, nr + rep(seq_len(nc), times = nr), drop = FALSE]
    },
    columns = h[, rep(seq_len(reduce$ncol), times = reduce$nrow), drop = FALSE] / reduce$nrow,
    alleles = {
      ij <- hw_pairs(reduce$k)
      (h[, ij[, 1], drop = FALSE] + h[, ij[, 2], drop = FALSE]) / 2
    }
  )
}

# The search's view of Hardy-Weinberg proportions: allele frequencies by
# stick breaking.
hw_box <- function(null) {
  k <- null$k
  list(k = k - 1L, lower = rep(0, k - 1L), upper = rep(1, k - 1L),
       map = function(U) hw_theta(stick_break(U)))
}

# ---- the draws, in blocks ---------------------------------------------------

# One block: `rows` outcomes at theta from the block's own stream; the
# sufficient statistics of those in the region, or only their number.
mc_composite_block <- function(seed, rows, theta, draw, stat_fun, threshold, reduce, keep) {
  X <- with_rng_restored(function() {
    assign(".Random.seed", seed, envir = globalenv())
    mc_draw(draw, rows, theta)
  })
  hit <- in_region(X, stat_fun, threshold)
  if (!keep) return(sum(hit))
  # Where the statistics collapse the outcomes, every draw is kept: how
  # often each value of them was drawn is what the stratified estimate
  # divides by.
  if (reduce$type == "full") return(cbind(mc_suff(reduce, X[hit, , drop = FALSE]), rep(1, sum(hit))))
  cbind(mc_suff(reduce, X), as.double(hit))
}

mc_composite_task <- function(task, draw, stat_fun, threshold, reduce, keep) {
  lapply(seq_along(task$rows), function(i) {
    mc_composite_block(task$seeds[i, ], task$rows[i], task$thetas[i, ], draw, stat_fun, threshold,
                       reduce, keep)
  })
}

# Blocks for `alloc` draws at each of the rows of a theta matrix: a
# component's draws in blocks of at most `per` rows, in component order.
mc_plan_blocks <- function(alloc, per) {
  comp <- integer()
  rows <- numeric()
  for (j in seq_along(alloc)) {
    if (alloc[j] <= 0) next
    b <- ceiling(alloc[j] / per)
    comp <- c(comp, rep(j, b))
    rows <- c(rows, rep(per, b - 1), alloc[j] - per * (b - 1))
  }
  list(comp = comp, rows = rows)
}

# Even shares of `total` draws over `k` components, the first ones taking
# the remainder.
mc_even <- function(total, k) {
  base <- floor(total / k)
  base + c(rep(1, total - base * k), rep(0, k - (total - base * k)))
}

# Runs a stage's blocks; returns each block's result (NULL where the time
# ran out first, which only a serial run checks: a cluster's blocks are all
# handed out at once) in block order.
mc_run_blocks <- function(plan, thetas, seeds, ctx, keep, cl, progress, deadline) {
  nb <- length(plan$rows)
  out <- vector("list", nb)
  if (nb == 0L) return(out)
  if (is.null(cl)) {
    for (i in seq_len(nb)) {
      if (i > 1L && proc.time()[["elapsed"]] > deadline) break
      out[[i]] <- mc_composite_block(seeds[i, ], plan$rows[i], thetas[plan$comp[i], ],
                                     ctx$draw, ctx$stat_fun, ctx$threshold, ctx$reduce, keep)
      progress(i / nb)
    }
    return(out)
  }
  per_task <- ceiling(nb / (4 * backend_workers(cl)))
  tasks <- split(seq_len(nb), ceiling(seq_len(nb) / per_task))
  tasks <- lapply(tasks, function(ids) {
    list(seeds = seeds[ids, , drop = FALSE], rows = plan$rows[ids],
         thetas = thetas[plan$comp[ids], , drop = FALSE])
  })
  parts <- backend_lapply(cl, tasks, mc_composite_task, draw = ctx$draw, stat_fun = ctx$stat_fun,
                          threshold = ctx$threshold, reduce = ctx$reduce, keep = keep)
  progress(1)
  unlist(parts, recursive = FALSE)
}

# ---- independence with few margins: every pair of margins ----------------

# One block of margin pairs: m[i] tables drawn with the margins of pair
# pairs[i] (stats::r2dtable, from the block's own stream), and how many of
# them are in the region.
mc_pairs_block <- function(seed, pairs, m, Rm, Cm, stat_fun, threshold) {
  nc <- ncol(Cm)
  with_rng_restored(function() {
    assign(".Random.seed", seed, envir = globalenv())
    vapply(seq_along(pairs), function(k) {
      if (m[k] <= 0) return(0)
      p <- pairs[k]
      i <- (p - 1) %/% nrow(Cm) + 1
      j <- (p - 1) %% nrow(Cm) + 1
      tabs <- stats::r2dtable(m[k], Rm[i, ], Cm[j, ])
      X <- matrix(as.double(unlist(lapply(tabs, t))), ncol = ncol(Rm) * nc, byrow = TRUE)
      sum(in_region(X, stat_fun, threshold))
    }, 0)
  })
}

mc_pairs_task <- function(task, Rm, Cm, stat_fun, threshold) {
  lapply(seq_along(task$blocks), function(i) {
    b <- task$blocks[[i]]
    mc_pairs_block(task$seeds[i, ], b$pairs, b$m, Rm, Cm, stat_fun, threshold)
  })
}

# Pairs with their numbers of tables m, cut into `blocks` blocks of about
# the same number of tables (pairs without tables left out); the number of
# blocks is fixed beforehand, so that the streams are.
mc_pair_blocks <- function(m, blocks) {
  pairs <- which(m > 0)
  at <- if (length(pairs)) ceiling(cumsum(m[pairs]) / sum(m[pairs]) * blocks) else integer()
  lapply(seq_len(blocks), function(b) {
    i <- pairs[at == b]
    list(pairs = i, m = m[i])
  })
}

mc_pass_blocks <- function(tables) max(1, ceiling(tables / mc_block_rows))

# Runs blocks of pairs; hits per pair (NA where the time ran out first).
mc_run_pairs <- function(blocks, seeds, Rm, Cm, pairs, stat_fun, threshold, cl, progress, deadline) {
  h <- rep(NA_real_, pairs)
  if (is.null(cl)) {
    for (b in seq_along(blocks)) {
      if (b > 1L && proc.time()[["elapsed"]] > deadline) break
      h[blocks[[b]]$pairs] <- mc_pairs_block(seeds[b, ], blocks[[b]]$pairs, blocks[[b]]$m, Rm, Cm,
                                             stat_fun, threshold)
      progress(b / length(blocks))
    }
  } else {
    per_task <- ceiling(length(blocks) / (4 * backend_workers(cl)))
    groups <- split(seq_along(blocks), ceiling(seq_along(blocks) / per_task))
    tasks <- lapply(groups, function(ids) list(seeds = seeds[ids, , drop = FALSE], blocks = blocks[ids]))
    parts <- unlist(backend_lapply(cl, tasks, mc_pairs_task, Rm = Rm, Cm = Cm,
                                   stat_fun = stat_fun, threshold = threshold),
                    recursive = FALSE)
    for (b in seq_along(blocks)) h[blocks[[b]]$pairs] <- parts[[b]]
    progress(1)
  }
  h
}

# Under independence the region's probability is the sum over pairs of
# margins (R, C) of omega(R, C) Mult(R; n, r) Mult(C; n, c), omega the
# region's probability among tables with those margins, which no parameter
# changes.  Where the pairs are few, each one's omega is estimated from
# tables drawn with its margins, and the estimate is that sum: no pair is
# left out, and its errors are shared by every parameter.  Half the tables
# go evenly to every pair; the other half, once the search has found a
# point, to the pairs in proportion to their probability there times the
# spread of their omega, where the estimate near that point needs them.
mc_pairs_search <- function(setup, n, B, seeds, stat_fun, threshold, cl, progress, deadline,
                            workspace) {
  null <- setup$search_null
  Rm <- margin_list(null$nrow, n)
  Cm <- margin_list(null$ncol, n)
  pairs <- nrow(Rm) * nrow(Cm)
  reduce <- list(type = "margins", nrow = null$nrow, ncol = null$ncol)
  i_of <- (seq_len(pairs) - 1) %/% nrow(Cm) + 1
  j_of <- (seq_len(pairs) - 1) %% nrow(Cm) + 1
  m1 <- floor(B / 2 / pairs)
  blocks1 <- mc_pair_blocks(rep(m1, pairs), mc_pass_blocks(m1 * pairs))
  nb1 <- length(blocks1)
  h1 <- mc_run_pairs(blocks1, seeds[seq_len(nb1), , drop = FALSE], Rm, Cm, pairs, stat_fun,
                     threshold, cl, stage(progress, 0, 0.4), deadline)
  # Pairs the time left undrawn count as outside the region: the estimate
  # only falls, and the search goes on.
  m <- ifelse(is.na(h1), 0, m1)
  h <- ifelse(is.na(h1), 0, h1)
  region_of <- function(h, m) {
    keep <- h > 0
    Tm <- cbind(Rm[i_of[keep], , drop = FALSE], Cm[j_of[keep], , drop = FALSE])
    storage.mode(Tm) <- "double"
    hk <- h[keep]
    mk <- m[keep]
    counter <- new.env()
    counter$evaluations <- 0
    structure(list(T = Tm, mult = hk / mk, off = mc_log_coef(reduce, Tm, n),
                   v = (hk + 1) * (mk - hk + 1) / ((mk + 2)^2 * (mk + 3)), e = 0, B = sum(m),
                   reduce = reduce, d = null$nrow * null$ncol, workspace = workspace, z = 0,
                   counter = counter, stratified = TRUE),
              class = "quillmere_mc_region")
  }
  search <- function(region, prog) {
    search_supremum(region, null, setup$box, mc_candidates, mc_starts, prog,
                    iterations = mc_iterations)
  }
  region <- region_of(h, m)
  first <- search(region, stage(progress, 0.4, 0.5))
  evaluations <- region$counter$evaluations
  # The second half, by each pair's probability at the point found and the
  # spread of its omega as drawn so far.
  T_all <- cbind(Rm[i_of, , drop = FALSE], Cm[j_of, , drop = FALSE])
  lp <- mc_log_coef(reduce, T_all, n) + drop(T_all %*% mc_eta(reduce, rbind(first$theta))[1, ])
  om <- (h + 1) / (m + 2)
  w <- exp(lp - max(lp)) * sqrt(om * (1 - om))
  B2 <- B - m1 * pairs
  m2 <- floor(B2 * w / sum(w))
  blocks2 <- mc_pair_blocks(m2, mc_pass_blocks(B - 2 * m1 * pairs + mc_block_rows))
  h2 <- mc_run_pairs(blocks2, seeds[nb1 + seq_along(blocks2), , drop = FALSE], Rm, Cm, pairs,
                     stat_fun, threshold, cl, stage(progress, 0.5, 0.9), deadline)
  drawn2 <- !is.na(h2)
  h[drawn2] <- h[drawn2] + h2[drawn2]
  m[drawn2] <- m[drawn2] + m2[drawn2]
  region <- region_of(h, m)
  best <- search(region, stage(progress, 0.9, 1))
  list(theta = best$theta, first = first$theta,
       evaluations = evaluations + region$counter$evaluations, draws = sum(m),
       estimate = attr(mc_region_prob(region, rbind(best$theta)), "estimate"))
}

# The number of blocks of both passes, known before anything is drawn.
mc_pairs_blocks <- function(pairs, B) {
  m1 <- floor(B / 2 / pairs)
  mc_pass_blocks(m1 * pairs) + mc_pass_blocks(B - 2 * m1 * pairs + mc_block_rows)
}

# ---- the estimates ----------------------------------------------------------

# The kept draws of a search as a region the search can evaluate, each
# distinct value t of the sufficient statistics with a multiplier m and an
# offset o, the estimate at theta being sum m exp(t . eta(theta) + o) and
# its variance sum v exp(2 (t . eta + o)) - e estimate^2.  K holds the kept
# rows (the statistics, then 1 for a draw in the region), drawn[j] of the B
# draws having come from the j-th row of `design`.
#
# Two estimates.  Where the statistics collapse the outcomes (margins,
# allele counts) and every value of them was drawn several times on
# average, the region's probability given t, omega(t), which no parameter
# changes, is estimated by the share of t's draws in the region, and the
# estimate is sum omega(t) P_theta(t) over the values drawn: a smooth
# function of theta whose noise is the same at every theta, so the
# search's maximum is not the largest of independent errors.  Otherwise
# every draw in the region is weighed by the ratio of its probability at
# theta to the mixture's (importance sampling, with the mixture's
# components in the proportions drawn).
mc_region <- function(K, design, drawn, reduce, d, n, workspace, z = mc_search_z) {
  B <- sum(drawn)
  s <- ncol(K) - 1L
  hit <- K[, s + 1L] > 0
  stratified <- FALSE
  if (reduce$type != "full" && nrow(K) > 0L) {
    key <- mc_keys(K[, seq_len(s), drop = FALSE], max(K[, seq_len(s)]))
    first <- !duplicated(key)
    stratified <- sum(first) * mc_stratum_draws <= nrow(K)
  }
  if (stratified) {
    g <- match(key, key[first])
    cnt <- tabulate(g, sum(first))
    h <- tabulate(g[hit], sum(first))
    keep <- h > 0
    Tm <- K[first, seq_len(s), drop = FALSE][keep, , drop = FALSE]
    cnt <- cnt[keep]
    h <- h[keep]
    mult <- h / cnt
    off <- mc_log_coef(reduce, Tm, n)
    # The posterior variance of omega under a uniform prior: a value drawn
    # once still counts as uncertain.
    v <- (h + 1) * (cnt - h + 1) / ((cnt + 2)^2 * (cnt + 3))
    e <- 0
  } else {
    u <- mc_distinct(K[hit, seq_len(s), drop = FALSE])
    Tm <- u$T
    off <- numeric(0)
    if (nrow(Tm) > 0L) {
      use <- drawn > 0
      L <- Tm %*% t(mc_eta(reduce, design[use, , drop = FALSE]))
      L <- L + matrix(log(drawn[use] / B), nrow(L), ncol(L), byrow = TRUE)
      top <- apply(L, 1, max)
      off <- -(top + log(rowSums(exp(L - top))))
    }
    mult <- u$count / B
    v <- u$count / B^2
    e <- 1 / B
  }
  counter <- new.env()
  counter$evaluations <- 0
  structure(list(T = Tm, mult = mult, off = off, v = v, e = e, B = B, reduce = reduce, d = d,
                 workspace = workspace, z = z, counter = counter, stratified = stratified),
            class = "quillmere_mc_region")
}

# log P_theta(t) - t . eta(theta): the log multinomial coefficients of the
# margins (independent under the null) or of the allele counts.
mc_log_coef <- function(reduce, Tm, n) {
  lmc <- function(M, total) lgamma(total + 1) - rowSums(lgamma(M + 1))
  switch(reduce$type,
    margins = lmc(Tm[, seq_len(reduce$nrow), drop = FALSE], n) +
      lmc(Tm[, reduce$nrow + seq_len(reduce$ncol), drop = FALSE], n),
    alleles = lmc(Tm, 2 * n)
  )
}

# One key per row of counts of at most `top`: a number where the row's
# digits in base top + 1 fit a double exactly, a string otherwise.
mc_keys <- function(Tm, top) {
  base <- top + 1
  if (base^ncol(Tm) < 2^52) return(drop(Tm %*% base^(seq_len(ncol(Tm)) - 1)))
  do.call(paste, c(as.data.frame(Tm), sep = " "))
}

# Distinct rows of the kept statistics, with how often each was drawn.
mc_distinct <- function(Tm) {
  if (nrow(Tm) == 0L) return(list(T = Tm, count = numeric()))
  key <- mc_keys(Tm, max(Tm))
  first <- !duplicated(key)
  list(T = Tm[first, , drop = FALSE], count = tabulate(match(key, key[first]), sum(first)))
}

# The estimates at every row of theta: the value the search ranks (the
# estimate less region$z standard errors, at most 1) with
# the estimate itself and its standard error as attributes; with grad, a
# list with the estimate's gradient along the null.
mc_region_prob <- function(region, theta, grad = FALSE) {
  theta <- rbind(theta)
  m <- nrow(theta)
  B <- region$B
  H <- nrow(region$T)
  est <- numeric(m)
  sq <- numeric(m)
  S <- if (grad) matrix(0, m, ncol(region$T))
  if (H > 0L && m > 0L) {
    eta <- mc_eta(region$reduce, theta)
    batch <- max(1L, min(m, floor(region$workspace / (24 * H))))
    for (from in seq(1L, m, by = batch)) {
      i <- from:min(m, from + batch - 1L)
      W <- exp(region$T %*% t(eta[i, , drop = FALSE]) + region$off)
      Wc <- W * region$mult
      est[i] <- colSums(Wc)
      sq[i] <- colSums(W * W * region$v)
      if (grad) S[i, ] <- crossprod(Wc, region$T)
    }
  }
  region$counter$evaluations <- region$counter$evaluations + m * (if (grad) region$d + 1L else 1L)
  se <- sqrt(pmax(0, sq - region$e * est^2))
  v <- pmin(1, est - region$z * se)
  attr(v, "estimate") <- est
  attr(v, "se") <- se
  if (!grad) return(v)
  list(value = v, grad = mc_grad(region$reduce, S, theta))
}

# ---- the test ---------------------------------------------------------------

# What the Monte Carlo of a composite null works with: the null's box, the
# draws, the weights' statistics and a starting point (the restricted
# estimate, where the null has one).
mc_setup <- function(null, counts, shape = NULL) {
  n <- sum(counts)
  d <- length(counts)
  fit <- null_fit(null, rbind(counts), n)
  if (!is.null(fit)) fit <- fit / n
  if (inherits(null, "quillmere_independence")) {
    return(list(box = null_box(null), search_null = null, draw = list(n = n),
                reduce = list(type = "margins", nrow = null$nrow, ncol = null$ncol),
                fit = fit, centre = rep(1 / d, d), s = null$nrow + null$ncol,
                pairs = margin_count(null$nrow, n) * margin_count(null$ncol, n)))
  }
  if (inherits(null, "quillmere_hardy_weinberg")) {
    return(list(box = hw_box(null), search_null = null, draw = list(n = n),
                reduce = list(type = "alleles", k = null$k), fit = fit,
                centre = hw_theta(rep(1 / null$k, null$k))[1, ], s = null$k))
  }
  box <- null_box(null)
  centre <- if (inherits(null, "quillmere_linear")) colMeans(null$vertices) else
    box$map(rbind((box$lower + box$upper) / 2))[1, ]
  list(box = box, search_null = null, draw = list(n = n), reduce = list(type = "full"), fit = fit,
       centre = centre, s = d)
}

# Bytes the test holds besides what the statistic itself makes: the
# blocks' seeds, one block per drawing process, and the kept draws of the
# search (at most all of them) with the workspace for weighing them.
mc_composite_bytes <- function(B, d, s, cl) {
  per <- mc_rows_per_block(d)
  search <- B
  blocks <- 2 * ceiling(B / per) + mc_pilot_points + mc_rounds + 2
  blocks * mc_seed_bytes + backend_workers(cl) * per * d * mc_cell_bytes +
    search * (2 * 8 * s + 160) + search * 24
}

check_composite_draws_memory <- function(B, d, s, cl) {
  check_memory(mc_composite_bytes(B, d, s, cl),
               sprintf("the Monte Carlo test with B = %s draws in the search and as many at the point found (d = %d)",
                       format(B, big.mark = ",", scientific = FALSE), d))
}

# The Monte Carlo test of a composite null: B draws for the search (a
# pilot spread over the null, then rounds at the best point found so far),
# the supremum sought on their importance estimates, and B fresh draws at
# the best point found.  Every block's stream comes from one draw of the
# session's generator, so the result is reproducible and the same on a
# cluster.
test_montecarlo_composite <- function(setup, counts, stat_fun, threshold, B, cl, progress) {
  d <- length(counts)
  start <- proc.time()[["elapsed"]]
  budget <- time_budget()
  search_deadline <- start + mc_search_time_share * budget
  box <- setup$box
  ctx <- list(draw = setup$draw, stat_fun = stat_fun, threshold = threshold,
              reduce = setup$reduce)
  per <- mc_rows_per_block(d)
  fixed_bytes <- mc_composite_bytes(B, d, setup$s, cl) - B * 24
  workspace <- max(24 * B, min(mc_batch_bytes, memory_budget() - fixed_bytes))

  # The pilot's points: a lattice over the null, and the restricted estimate.
  # A null of one point (k = 0) has nothing to search.
  searching <- box$k > 0L
  pilot <- if (searching) box$map(scale_box(kronecker_points(mc_pilot_points, box$k), box))
  # The centre of the null too: symmetric statistics often have their
  # supremum there.
  if (searching) pilot <- rbind(setup$fit, setup$centre, pilot)
  # And the special points of a linear or family null (vertices, points on
  # edges): its supremum is often at its boundary, which only draws near it
  # estimate well.
  if (searching && !inherits(setup$search_null, "quillmere_independence")) {
    sp <- special_coords(setup$search_null, box)
    if (nrow(sp) > 0L) pilot <- rbind(pilot, box$map(utils::head(sp, mc_pilot_points)))
  }
  pilot <- unname(pilot)
  B1 <- if (searching) ceiling(mc_pilot_share * B) else 0
  rounds <- if (searching) mc_even(B - B1, mc_rounds) else numeric()
  plans <- c(list(mc_plan_blocks(mc_even(B1, max(1L, NROW(pilot))), per)),
             lapply(rounds, mc_plan_blocks, per = per), list(mc_plan_blocks(B, per)))
  by_pairs <- !is.null(setup$pairs) && setup$pairs * mc_stratum_draws <= B
  if (by_pairs) {
    plans <- c(list(list(rows = rep(0, mc_pairs_blocks(setup$pairs, B)))), plans[length(plans)])
  }
  nblocks <- vapply(plans, function(pl) length(pl$rows), 0)
  # The shortlist's draws: a quarter of B at each of mc_shortlist points.
  select_plan <- if (searching) mc_plan_blocks(rep(ceiling(B / 4), mc_shortlist), per) else
    mc_plan_blocks(numeric(), per)
  seeds <- mc_block_seeds(sum(nblocks) + length(select_plan$rows))
  select_seeds <- seeds[sum(nblocks) + seq_along(select_plan$rows), , drop = FALSE]
  seeds_of <- function(j) seeds[sum(nblocks[seq_len(j - 1L)]) + seq_len(nblocks[j]), , drop = FALSE]
  span <- 0.6 / (length(plans) - 1)
  draw_stage <- function(j, thetas, keep, deadline) {
    mc_run_blocks(plans[[j]], thetas, seeds_of(j), ctx, keep, cl,
                  stage(progress, (j - 1) * span, (j - 0.5) * span), deadline)
  }

  evaluations <- 0
  search_draws <- 0
  theta <- if (!searching) box$map(matrix(0, 1L, 0L))[1, ]
  search_estimate <- NA_real_
  if (by_pairs) {
    found <- mc_pairs_search(setup, sum(counts), B, seeds_of(1L), stat_fun, threshold, cl,
                             stage(progress, 0, 0.6), search_deadline, workspace)
    theta <- found$theta
    shortlist <- rbind(found$theta, found$first)
    evaluations <- found$evaluations
    search_draws <- found$draws
    search_estimate <- found$estimate
  } else if (searching) {
    kept <- list(matrix(0, 0L, setup$s + 1L))
    shortlist <- NULL
    design <- pilot
    drawn <- numeric()
    add <- function(parts, plan, thetas) {
      done <- !vapply(parts, is.null, TRUE)
      got <- numeric(nrow(thetas))
      for (i in which(done)) got[plan$comp[i]] <- got[plan$comp[i]] + plan$rows[i]
      kept <<- c(kept, parts[done])
      drawn <<- c(drawn, got)
    }
    add(draw_stage(1L, pilot, TRUE, search_deadline), plans[[1L]], pilot)
    design <- pilot
    # Each round searches the estimates as they stand and draws at the best
    # point: where that point's estimate was noise, its own draws correct it.
    for (j in seq_len(length(plans) - 1L)) {
      last <- j == length(plans) - 1L
      region <- mc_region(do.call(rbind, kept), design, drawn, setup$reduce, d, sum(counts),
                          workspace)
      # A stratified estimate's errors are shared by nearby points, so its
      # maximum is followed; importance weights are noisiest far from the
      # draws, and there the search ranks by their lower limit.
      if (region$stratified) region$z <- 0
      best <- search_supremum(region, setup$search_null, box, mc_candidates, mc_starts,
                              stage(progress, (j - 0.5) * span, j * span),
                              iterations = mc_iterations)
      evaluations <- evaluations + region$counter$evaluations
      theta <- best$theta
      shortlist <- rbind(theta, shortlist)
      if (last) {
        search_draws <- region$B
        search_estimate <- attr(mc_region_prob(region, rbind(theta)), "estimate")
        break
      }
      design <- rbind(design, theta)
      add(draw_stage(j + 1L, rbind(theta), TRUE, search_deadline), plans[[j + 1L]], rbind(theta))
    }
    rm(kept, region)
  }

  # No draw of the search in the region leaves every estimate 0 and the
  # point found arbitrary: the restricted estimate is the one worth drawing at.
  if (searching && !is.na(search_estimate) && search_estimate == 0 && !is.null(setup$fit)) {
    theta <- as.vector(setup$fit)
  } else if (searching) {
    # The estimates' noise can put the search's maximum a little off the
    # supremum: the point found, the centre of the null, the restricted
    # estimate and the search's earlier best each get plain draws of their
    # own, and the final draws go to the one with the most hits.
    cand <- unique(rbind(theta, setup$centre, setup$fit, shortlist[-1L, , drop = FALSE]))
    cand <- cand[seq_len(min(nrow(cand), mc_shortlist)), , drop = FALSE]
    use <- select_plan$comp <= nrow(cand)
    sel <- mc_run_blocks(list(comp = select_plan$comp[use], rows = select_plan$rows[use]), cand,
                         select_seeds[use, , drop = FALSE], ctx, FALSE, cl, function(f) NULL,
                         start + budget)
    got <- numeric(nrow(cand))
    tried <- numeric(nrow(cand))
    comp <- select_plan$comp[use]
    for (i in seq_along(sel)) {
      if (is.null(sel[[i]])) next
      got[comp[i]] <- got[comp[i]] + sel[[i]]
      tried[comp[i]] <- tried[comp[i]] + select_plan$rows[use][i]
    }
    rate <- ifelse(tried > 0, got / pmax(tried, 1), -1)
    theta <- unname(cand[which.max(rate), ])
  }
  # Fresh draws at the point found: the estimate reported.
  parts <- mc_run_blocks(plans[[length(plans)]], rbind(theta), seeds_of(length(plans)), ctx, FALSE,
                         cl, stage(progress, 0.6, 1), start + budget)
  done <- !vapply(parts, is.null, TRUE)
  draws <- sum(plans[[length(plans)]]$rows[done])
  hits <- as.double(sum(unlist(parts[done])))
  out <- list(p = (hits + 1) / (draws + 1), lower = NA_real_, upper = NA_real_, theta = theta,
              size = NA_real_, evaluations = evaluations, certified = FALSE, draws = draws,
              hits = hits, interval = mc_interval(hits, draws), search_draws = search_draws,
              search_estimate = search_estimate, composite = TRUE)
  if (draws < B) {
    out$note <- sprintf("options(quillmere.max_time = %s) ran out after %s of the %s draws at the point found",
                        format(budget), format(draws, big.mark = ","), format(B, big.mark = ","))
  }
  out
}
