# The simple null with a built-in statistic, evaluated without walking the
# sample space: the statistic and the log probability both add up over
# categories, so the categories split into two halves.  For each way m + (n -
# m) of sharing n between the halves, each half's outcomes are enumerated
# once, one half sorted by its part of the statistic with cumulative sums of
# its probability weights, and the other half paired with it by binary
# search.  The cost is the halves' sizes (times a log), not their product.

# Sizes of the halves' outcome lists, summed over every m: the compositions of
# at most n into h parts number choose(n + h, h).
split_cost <- function(d, n) {
  h <- d %/% 2
  choose(n + h, h) + choose(n + d - h, d - h)
}

max_split_rows <- 4e8

# The most bytes the split evaluation holds at once, counted from the code
# below as if R collected no garbage while a half is built (a large run
# lags far enough behind that the lighter count fell short).  Each step of
# half_outcomes() makes per new row an index, a count and its sequence, a
# total twice, and for the statistic and the weight a gathered double, an
# offset count, the looked-up piece and the sum: 84 bytes.  A finished half
# keeps 20 bytes a row and its order() 4 more, and order() works in another
# 24 or so.  Each m then copies its two groups (at most the outcomes of a
# half with total exactly n) into about ten vectors, 80 bytes a row.
split_bytes <- function(d, n) {
  h <- d %/% 2
  at_most <- function(k) choose(n + k, k)
  exactly <- function(k) choose(n + k - 1, k - 1)
  build <- function(k) 84 * sum(at_most(seq_len(k)))
  right <- at_most(d - h)
  left <- at_most(h)
  max(build(d - h), 48 * right, 24 * right + build(h), 24 * right + 48 * left,
      24 * (right + left) + 80 * (exactly(h) + exactly(d - h)))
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

# Neither evaluation runs: where the split one would be within the work
# limit but not within the memory budget, the refusal names the memory (the
# work limit's refusal follows otherwise).
check_split_memory <- function(d, n, walk_work, max_work) {
  cost <- split_cost(d, n)
  if (cost > max_split_rows || cost * split_row_work > max_work) return(invisible())
  check_memory(split_bytes(d, n), split_what(d, n),
               sprintf(" (the walk would need an estimated %s units of work, more than the limit of %s that options(quillmere.max_work = <units>) sets)",
                       sprintf("%.2g", walk_work), sprintf("%.2g", max_work)),
               budget = simple_memory())
}

# One category's share of the statistic and of the log weight, for counts
# 0..n: tables indexed by count + 1.
category_tables <- function(type, n, p, lambda = default_lambda) {
  k <- 0:n
  logw <- xlogp(k, log(p)) - lgamma(k + 1)
  piece <- if (type == "prob") -logw else stat_pieces(type, k, n * p, lambda = lambda)
  list(piece = piece, logw = logw)
}

# Every outcome of a half with total at most n, built one category at a
# time (each outcome so far extended by every count that still fits):
# each outcome's total, its part of the statistic and its log weight.
half_outcomes <- function(tabs, n) {
  total <- 0:n
  s <- tabs[[1]]$piece
  lw <- tabs[[1]]$logw
  for (j in seq_along(tabs)[-1L]) {
    len <- n - total + 1L
    idx <- rep.int(seq_along(total), len)
    k <- sequence(len) - 1L
    total <- total[idx] + k
    s <- s[idx] + tabs[[j]]$piece[k + 1L]
    lw <- lw[idx] + tabs[[j]]$logw[k + 1L]
  }
  list(total = total, s = s, lw = lw)
}

# P(statistic >= threshold) and the number of such outcomes.  For "prob"
# the statistic here lacks the constant -lgamma(n + 1), which the threshold
# carries instead.
split_region_sum <- function(type, n, p, threshold, progress, lambda = default_lambda) {
  d <- length(p)
  check_memory(split_bytes(d, n), split_what(d, n), budget = simple_memory())
  h <- d %/% 2
  tabs <- lapply(p, category_tables, type = type, n = n, lambda = lambda)
  left <- tabs[seq_len(h)]
  right <- tabs[h + seq_len(d - h)]
  b <- half_outcomes(right, n)
  # Both halves grouped by total; the right half sorted by its part of the
  # statistic within each group.  Equal halves (a uniform null, say) are
  # enumerated and sorted once.
  ob <- order(b$total, b$s)
  if (identical(left, right)) {
    a <- b
    oa <- ob
  } else {
    a <- half_outcomes(left, n)
    oa <- order(a$total)
  }
  a_end <- cumsum(tabulate(a$total + 1, n + 1))
  b_end <- cumsum(tabulate(b$total + 1, n + 1))
  a_start <- c(1L, a_end[-(n + 1)] + 1L)
  b_start <- c(1L, b_end[-(n + 1)] + 1L)
  logn <- lgamma(n + 1)
  total <- 0
  size <- 0
  for (m in 0:n) {
    ia <- oa[a_start[m + 1]:a_end[m + 1]]
    ib <- ob[b_start[n - m + 1]:b_end[n - m + 1]]
    bs <- b$s[ib]
    lw <- b$lw[ib]
    top <- max(lw)
    nb <- length(ib)
    # First right-half position whose part reaches threshold - s_A; ties up
    # to the tolerance are already in the threshold.
    need <- threshold - a$s[ia]
    need[is.nan(need)] <- -Inf
    first <- findInterval(need, bs, left.open = TRUE) + 1L
    hit <- first <= nb
    size <- size + sum(nb - first[hit] + 1)
    lwa <- a$lw[ia]
    ok <- hit & is.finite(lwa)
    if (any(ok) && is.finite(top)) {
      # Suffix sums of the weights, scaled by the group's largest weight so
      # that they keep full relative precision.
      tail_w <- rev(cumsum(rev(exp(lw - top))))
      total <- total + sum(exp(logn + lwa[ok] + top) * tail_w[first[ok]])
    }
    progress((m + 1) / (n + 1))
  }
  list(p = total, size = size)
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
  cost <- split_cost(d, n)
  other <- split_work(cost, d, n)
  thr <- if (type == "prob") threshold + lgamma(n + 1) else threshold
  probes <- walk_probes(dp, space)
  # The walk, where it is cheap; beyond walk_cap the two halves (when
  # cheaper still) or the bracket.
  walk <- function(probes, other) {
    .Call(quillmere_simple_region, match(type, c(builtin_statistics, cressie_read)) - 1,
          as.double(n), if (dp == d) as.double(p) else as.double(p[pos]), thr, simple_memory(),
          probes, max_work, other, if (is.null(lam)) 1 else lam)
  }
  r <- walk(probes, min(other, walk_cap))
  if (r[5] == 1) return(list(p = exp(r[1]), size = r[2] + impossible))
  if (other > min(walk_cap, max_work)) {
    # Where the walk is within reach, the bracket gets a few times as long
    # as the walk's estimate (which runs low in far tails: 2 s estimated,
    # a minute walked), and the walk answers exactly if the bracket falls
    # short.
    walk_ok <- r[3] <= max_work
    limit <- bracket_time_limit()
    seconds <- if (walk_ok) min(limit, max(5, 3 * r[3] / work_per_second)) else limit
    started <- proc.time()[["elapsed"]]
    b <- simple_bracket_sum(type, counts, p, threshold, tol, lam, seconds = seconds)
    if (b$certified || !walk_ok) return(b)
    r <- walk(0, Inf)
    if (r[5] == 1) return(list(p = exp(r[1]), size = r[2] + impossible))
    # The walk's estimate was short of its work: the bracket gets the rest
    # of its time after all.
    left <- limit - (proc.time()[["elapsed"]] - started)
    if (identical(b$stopped, "time") && left > seconds) {
      b <- simple_bracket_sum(type, counts, p, threshold, tol, lam, seconds = left)
    }
    return(b)
  }
  if (other <= max_work) {
    if (is.null(progress)) {
      progress <- progress_bar()
      on.exit(progress(NULL), add = TRUE)
    }
    return(split_region_sum(type, n, p, thr, progress, if (is.null(lam)) default_lambda else lam))
  }
  check_split_memory(d, n, r[3], max_work)
  stop(sprintf("the exact p-value needs an estimated %s units of work (d = %d, n = %s; roughly %s), more than the limit of %s; options(quillmere.max_work = <units>) sets the limit",
               sprintf("%.2g", min(r[3], other)), d, fmt_count(n),
               fmt_duration(min(r[3], other) / work_per_second),
               sprintf("%.2g", max_work)), call. = FALSE)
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
split_row_work <- 4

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
