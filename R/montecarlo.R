# The Monte Carlo p-value of a simple null: outcomes drawn under the null in
# fixed blocks, one random-number stream per block, and the estimate with its
# Clopper-Pearson interval.

mc_default_draws <- 1e5
# A block holds at most this many rows and about this many counts, so its
# memory stays small whatever d is; both depend on d alone, never on the
# cluster, so the streams and hence the draws do not either.
mc_block_rows <- 1e4
mc_block_cells <- 1e6
# Bytes a block costs while it is drawn and evaluated: the integer draws,
# their transpose, the double copy the statistic sees, and as much again for
# the statistic's own temporaries.
mc_cell_bytes <- 4 + 4 + 8 + 8
# Bytes kept per block on the master: its seed (7 integers) and its count.
mc_seed_bytes <- 7 * 4 + 8
mc_conf_level <- 0.99

mc_total_only <- "`method = \"montecarlo\"` needs one multinomial sample (`fixed = \"total\"`)"

check_draws_arg <- function(B) {
  if (!is.numeric(B) || length(B) != 1L || is.na(B) || !is.finite(B) || B < 1 || B != floor(B)) {
    stop("`B` must be a positive whole number of draws", call. = FALSE)
  }
  invisible()
}

mc_rows_per_block <- function(d) max(1, min(mc_block_rows, floor(mc_block_cells / d)))

# The draws themselves are never kept, so what B costs is its blocks' seeds
# and counts, and one block per process that evaluates blocks.
check_draws_memory <- function(B, d, cl) {
  rows <- mc_rows_per_block(d)
  blocks <- ceiling(B / rows)
  processes <- backend_workers(cl)
  check_memory(blocks * mc_seed_bytes + processes * rows * d * mc_cell_bytes,
               sprintf("the Monte Carlo test with B = %s draws (d = %d)",
                       format(B, big.mark = ",", scientific = FALSE), d))
}

# One draw from the user's generator seeds an L'Ecuyer-CMRG stream, and each
# block takes the next stream: that way set.seed() reproduces the test, a
# block's outcomes do not depend on who draws them, and the user's generator
# moves on by that one draw whatever B and the cluster are.
mc_block_seeds <- function(blocks) {
  s <- sample.int(.Machine$integer.max, 1L)
  base <- with_rng_restored(function() {
    set.seed(s, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    get(".Random.seed", envir = globalenv())
  })
  seeds <- matrix(0L, blocks, length(base))
  seeds[1L, ] <- base
  for (i in seq_len(blocks - 1L)) seeds[i + 1L, ] <- parallel::nextRNGStream(seeds[i, ])
  seeds
}

# Runs f() and puts the generator's state back as it was (absent included),
# so drawing a block's outcomes leaves the caller's stream untouched.
with_rng_restored <- function(f) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", old, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  })
  f()
}

# The number of a block's draws at least as extreme as the observed outcome.
mc_block_hits <- function(seed, rows, n, p, stat_fun, threshold) {
  X <- with_rng_restored(function() {
    assign(".Random.seed", seed, envir = globalenv())
    t(stats::rmultinom(rows, n, p))
  })
  storage.mode(X) <- "double"
  sum(in_region(X, stat_fun, threshold))
}

# A worker's share: a run of blocks with their seeds, as one task.
mc_run_task <- function(task, n, p, stat_fun, threshold) {
  vapply(seq_along(task$rows), function(i) {
    mc_block_hits(task$seeds[i, ], task$rows[i], n, p, stat_fun, threshold)
  }, 0)
}

# Counts are whole numbers, so their sum is exact in any order: the cluster
# may group the blocks as it likes and still agree with the serial run.
test_montecarlo <- function(null, counts, stat_fun, threshold, B, cl, progress) {
  n <- sum(counts)
  p <- null$p
  per <- mc_rows_per_block(length(counts))
  blocks <- ceiling(B / per)
  rows <- c(rep(per, blocks - 1), B - per * (blocks - 1))
  seeds <- mc_block_seeds(blocks)
  hits <- if (is.null(cl)) {
    total <- 0
    for (i in seq_len(blocks)) {
      total <- total + mc_block_hits(seeds[i, ], rows[i], n, p, stat_fun, threshold)
      progress(i / blocks)
    }
    total
  } else {
    per_task <- ceiling(blocks / (4 * backend_workers(cl)))
    tasks <- split(seq_len(blocks), ceiling(seq_len(blocks) / per_task))
    tasks <- lapply(tasks, function(ids) list(seeds = seeds[ids, , drop = FALSE], rows = rows[ids]))
    parts <- backend_lapply(cl, tasks, mc_run_task, n = n, p = p, stat_fun = stat_fun,
                            threshold = threshold)
    sum(unlist(parts))
  }
  list(p = (hits + 1) / (B + 1), lower = NA_real_, upper = NA_real_, theta = p, size = NA_real_,
       evaluations = 1, certified = FALSE, draws = B, hits = hits,
       interval = mc_interval(hits, B))
}

# Clopper and Pearson's interval for the probability of the region, from
# `hits` of `B` draws.
mc_interval <- function(hits, B, level = mc_conf_level) {
  a <- (1 - level) / 2
  lo <- if (hits == 0) 0 else stats::qbeta(a, hits, B - hits + 1)
  hi <- if (hits == B) 1 else stats::qbeta(1 - a, hits + 1, B - hits)
  structure(c(lo, hi), conf.level = level)
}

# A composite null's method names the null as the exact test's does, and
# the draws of both stages.
mc_method <- function(statistic, B, null = NULL, search_draws = 0) {
  what <- if (is.character(statistic)) statistic_methods[[statistic]] else "user-supplied statistic"
  if (is.null(null) || inherits(null, "quillmere_simple")) {
    return(sprintf("Monte Carlo multinomial test: simple null, %s (%s)", what, count_of(B, "draw")))
  }
  kind <- sub("^Exact unconditional multinomial test: ", "", test_method(null, statistic, 0))
  sprintf("Monte Carlo unconditional multinomial test: %s (%s at the point found, %s in the search)",
          kind, count_of(B, "draw"), format(search_draws, big.mark = ",", scientific = FALSE))
}
