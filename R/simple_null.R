# The simple null with a built-in statistic, evaluated without walking the
# sample space (src/engine/simple/split_halves.cpp): the statistic and the
# log probability both add up over categories, so the categories split into
# two halves.  For each way m + (n - m) of sharing n between the halves,
# each half's outcomes are listed once, one half sorted by its part of the
# statistic with suffix sums of its weights, and the other paired with it
# by binary search.  The cost is the halves' sizes (times a log), not their
# product; equally likely categories inside a half are listed once per
# multiset of counts.

# Items the halves list over every m: the compositions of at most n into h
# parts number choose(n + h, h), and a run of k equally likely categories
# lists about 1 / k! of its orderings.
split_cost <- function(d, n, p) {
  h <- d %/% 2
  q <- sort(p)
  half <- function(v) {
    runs <- rle(v)$lengths
    choose(n + length(v), length(v)) / prod(factorial(runs))
  }
  half(q[seq_len(h)]) + half(q[h + seq_len(d - h)])
}

max_split_rows <- 4e9

# The most bytes the split evaluation holds at once: its tables, and for one
# m the lists of both halves (24 bytes an item) with the sorted half's
# three suffix sums.
split_bytes <- function(d, n) {
  h <- d %/% 2
  exactly <- function(k) choose(n + k - 1, k - 1)
  8 * (2 * d + 3) * (n + 1) + 24 * exactly(h) + 48 * exactly(d - h)
}

# The split evaluation's work in the walk's units, or Inf where its rows
# or its memory are beyond reach, so that the walk is not held back for it.
split_work <- function(cost, d, n) {
  if (cost > max_split_rows || split_bytes(d, n) > simple_memory()) return(Inf)
  cost * split_row_work
}

# What the split evaluation is called in its refusals.
split_what <- function(d, n) {
  sprintf("the exact p-value by two halves of the categories (d = %d, n = %s)", d, fmt_count(n))
}

# P(statistic >= threshold) and the number of such outcomes, by the native
# split evaluation (categories with p_j > 0 only).  For "prob" the threshold
# carries the constant lgamma(n + 1).  What fell below the doubles' range
# is bounded, and the result says so where that bound is not negligible.
split_region_sum <- function(type, n, p, threshold, progress, lambda = NULL) {
  d <- length(p)
  check_memory(split_bytes(d, n), split_what(d, n), budget = simple_memory())
  r <- .Call(quillmere_simple_split, match(type, c(builtin_statistics, cressie_read)) - 1,
             as.double(n), as.double(p), threshold, simple_memory(),
             if (is.null(lambda)) 1 else lambda)
  progress(1)
  list(p = exp(r[1]), log_p = r[1], log_upper = r[2], size = r[3])
}

# ---- the native evaluation ----------------------------------------------------

# The simple null with a built-in statistic, by the native walk
# (src/engine/simple/) or, where its estimate of the work says so, by the
# split evaluation above or the bracket (R/simple_bracket.R).  Categories with p_j = 0 are left to
# this function: an outcome with a positive count there has statistic Inf
# and probability 0, so it is in the region and adds nothing to the p-value.
simple_builtin_sum <- function(type, counts, p, threshold, size, stat_fun, progress,
                               tol = 1e-3, lambda = NULL) {
  d <- length(counts)
  n <- sum(counts)
  pos <- p > 0
  dp <- sum(pos)
  space <- if (dp == d) size else sspace_size(dp, n)
  impossible <- size - space
  # The power divergence is walked like the others, its lambda passed along
  # (NULL for the others).  With lambda < 0 an outcome with a count where
  # p_j = 0 has a finite statistic, so how many of those lie in the region
  # is not known.
  lam <- if (type == cressie_read) cr_lambda(list(lambda = lambda)) else NULL
  if (!is.null(lam) && lam < 0 && impossible > 0) impossible <- NA_real_
  # An observed outcome impossible under the null ties only with the others.
  if (!is.finite(threshold)) return(list(p = 0, size = impossible))
  if (dp == 1L) {
    only <- numeric(d)
    only[pos] <- n
    hit <- unname(stat_fun(rbind(only)) >= threshold)
    return(list(p = as.numeric(hit), size = impossible + hit))
  }
  # Pieces beyond the doubles (an extreme lambda) are left to the bracket.
  if (!is.null(lam) && !cr_walkable(n, p[pos], lam)) {
    return(simple_bracket_sum(type, counts, p, threshold, tol, lam))
  }
  max_work <- work_limit()
  cost <- split_cost(dp, n, p[pos])
  other <- split_work(cost, dp, n)
  thr <- if (type == "prob") threshold + lgamma(n + 1) else threshold
  probes <- walk_probes(dp, space)
  # The walk, where it is cheap; beyond walk_cap the two halves (when
  # cheaper still) or the bracket.
  walk <- function(probes, other) {
    .Call(quillmere_simple_region, match(type, c(builtin_statistics, cressie_read)) - 1,
          as.double(n), if (dp == d) as.double(p) else as.double(p[pos]), thr, simple_memory(),
          probes, max_work, other, if (is.null(lam)) 1 else lam)
  }
  split <- function() {
    if (is.null(progress)) {
      progress <- progress_bar()
      on.exit(progress(NULL), add = TRUE)
    }
    s <- split_region_sum(type, n, p[pos], thr, progress, lam)
    # Terms below the doubles' range are bounded, not summed: where that
    # bound matters (p-values near 1e-300), the bracket answers instead.
    if (s$log_upper - s$log_p <= 1e-9) return(exact_sum(s$log_p, s$size + impossible))
    simple_bracket_sum(type, counts, p, threshold, tol, lam)
  }
  r <- walk(probes, min(other, walk_cap))
  if (r[5] == 1) return(exact_sum(r[1], r[2] + impossible))
  # The two halves answer exactly where they take a few seconds at most
  # (their cost is known in advance, unlike the walk's).
  if (other <= min(split_cap, max_work)) return(split())
  # Otherwise the bracket first.  Where an exact route is within the work
  # limit, the bracket gets half the two halves' time (their estimate
  # holds) or a few times the walk's (which runs low in far tails: 2 s
  # estimated, a minute walked), and that route answers exactly if the
  # bracket falls short.
  walk_ok <- r[3] <= max_work
  split_ok <- other <= max_work
  exact_ok <- walk_ok || split_ok
  by_split <- split_ok && (!walk_ok || other <= 2 * r[3])
  limit <- bracket_time_limit()
  seconds <- if (by_split) {
    min(limit, max(1, 0.5 * other / work_per_second))
  } else if (walk_ok) {
    min(limit, max(5, 3 * r[3] / work_per_second))
  } else limit
  started <- proc.time()[["elapsed"]]
  b <- simple_bracket_sum(type, counts, p, threshold, tol, lam, seconds = seconds)
  if (b$certified || !exact_ok) return(b)
  if (by_split) return(split())
  r <- walk(0, Inf)
  if (r[5] == 1) return(exact_sum(r[1], r[2] + impossible))
  # The walk's estimate was short of its work: the bracket gets the rest
  # of its time after all.
  left <- limit - (proc.time()[["elapsed"]] - started)
  if (identical(b$stopped, "time") && left > seconds) {
    b <- simple_bracket_sum(type, counts, p, threshold, tol, lam, seconds = left)
  }
  b
}

# An exact sum from its logarithm: below the smallest double the p-value
# itself is 0, and its power of ten is kept to be printed.
exact_sum <- function(log_p, size) {
  p <- exp(log_p)
  out <- list(p = p, size = size)
  if (p == 0 && is.finite(log_p)) out$log10 <- c(lower = log_p, upper = log_p) / log(10)
  out
}

# Whether Cressie-Read's pieces, and their sums, stay finite over every
# count 0..n of the categories (probabilities q > 0): each piece is convex
# and 0 at count 0, so it is largest at n, and it is no lower than -2 n /
# |lambda (lambda + 1)|.
cr_walkable <- function(n, q, lambda) {
  top <- stat_pieces(cressie_read, rep(n, length(q)), n * q, lambda = lambda)
  lambda == 0 || is.finite(sum(top) + 2 * n * length(q) / abs(lambda * (lambda + 1)))
}

# The walk's probes before it starts: one descent is enough for three
# categories or fewer, none for a small sample space (the common call's
# native path follows the same rule).
walk_probes <- function(d, space) if (d <= 3L) 1 else if (space <= 1e5) 0 else 256

# The memory budget, with the machine's default read once per session: a
# small test should not pay for reading /proc/meminfo.
simple_memory <- function() {
  if (!is.null(getOption("quillmere.memory"))) return(memory_budget())
  if (is.null(simple_state$memory)) simple_state$memory <- default_memory_budget()
  simple_state$memory
}

simple_state <- new.env(parent = emptyenv())

# The method line of a simple null's result, per built-in statistic (as
# test_method() words it).
simple_methods <- c(lr = "Exact multinomial test: simple null, likelihood ratio",
                    pearson = "Exact multinomial test: simple null, Pearson's X-squared",
                    prob = "Exact multinomial test: simple null, probability")

# A row of the split evaluation costs about this many units of the native
# walk's work (nodes and lines not settled by a bound).
split_row_work <- 0.5

# Work (in the walk's units) up to which the two halves answer before the
# bracket is tried: a few seconds.
split_cap <- 1e8

# Units of work the native walk does in a second on one core, roughly.
work_per_second <- 2.5e7

# The most work the simple-null evaluation may take:
# options(quillmere.max_work = <units>), by default 5e9 (three minutes or
# so).
default_max_work <- 5e9
work_limit <- function() {
  if (is.null(getOption("quillmere.max_work"))) return(default_max_work)
  positive_option("quillmere.max_work", "work units", function() default_max_work)
}

fmt_duration <- function(seconds) {
  if (seconds < 1) return("under a second")
  if (seconds < 120) return(sprintf("%.0f seconds", seconds))
  if (seconds < 7200) return(sprintf("%.0f minutes", seconds / 60))
  if (seconds < 2 * 86400) return(sprintf("%.0f hours", seconds / 3600))
  if (seconds < 2 * 365 * 86400) return(sprintf("%.0f days", seconds / 86400))
  sprintf("%s years", format(signif(seconds / (365 * 86400), 2)))
}

# ---- the common call, with little R work ------------------------------------

# theta[1], ..., theta[d], made once for up to 64 categories (pasting them
# costs as much as a small test's engine).
label_cache <- lapply(seq_len(64L), function(d) paste0("theta[", seq_len(d), "]"))
default_labels <- function(d) {
  if (d <= 64L) label_cache[[d]] else paste0("theta[", seq_len(d), "]")
}

# deparse1() of a symbol is its name, and of list$element (syntactic names)
# the two joined by "$"; either costs a tenth of deparse1() or less, which
# is as much as a small test's engine.
data_name <- function(expr) {
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && length(expr) == 3L && identical(expr[[1L]], as.name("$")) &&
      is.name(expr[[2L]]) && is.name(expr[[3L]])) {
    parts <- c(as.character(expr[[2L]]), as.character(expr[[3L]]))
    if (identical(make.names(parts), parts)) return(paste0(parts[1L], "$", parts[2L]))
  }
  deparse1(expr)
}

# exact_multinom_test() for its most common call: plain vectors of counts and
# of positive probabilities, a built-in statistic, no cluster.  The general
# path's checks, name matching and statistic functions cost many times the
# engine's own time on small tests; here one native call checks what such a
# call needs, computes the statistic as builtin_statistic() does, runs the
# walk and fills in the result, which is the general path's to the bit.
# Anything else (names to match, a zero probability, an argument the
# general path would refuse, a region for the split evaluation) gives NULL,
# and the general path answers with its messages.
simple_fast_test <- function(x, null, statistic, cl, tol, gamma, dname) {
  d <- length(x)
  if (!is.null(cl) || d < 2L || d > 10000L) return(NULL)
  xn <- names(x)
  if (!is.null(xn) && !is.null(names(null)) && !identical(xn, names(null))) return(NULL)
  labels <- if (is.null(xn)) default_labels(d) else paste0("theta[", xn, "]")
  fixed <- simple_state$fixed
  if (is.null(fixed)) fixed <- simple_state$fixed <- simple_fixed()
  .Call(quillmere_simple_test, x, null, statistic, tol, gamma, dname, labels, fixed)
}

# What the short path's native call takes the same in every call: the
# result templates, and its settings (the memory budget and the work limit
# when their options are unset, the tie tolerance, the split evaluation's
# cost per row and its largest half).  The options themselves are read in
# each call.
simple_fixed <- function() {
  list(templates = simple_templates(),
       settings = c(default_memory_budget(), default_max_work, tie_tolerance, split_row_work,
                    max_split_rows, walk_cap))
}

# The results of the short path before their numbers are filled in, one per
# built-in statistic: the general path's fields in its order.
simple_templates <- function() {
  lapply(builtin_statistics, function(st) {
    out <- list(statistic = stats::setNames(0, statistic_labels[[st]]), p.value = 0,
                estimate = 0, method = simple_methods[[st]], data.name = "", region_size = 0,
                sample_space_size = 0, evaluations = 1, p.lower = 0, certified = TRUE,
                p.upper = 0, tol = 0, gamma = 0, theta_sup = 0)
    class(out) <- c("quillmere_test", "htest")
    out
  })
}
