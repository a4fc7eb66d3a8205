# Confidence intervals by inverting the test: for a null with one equality
# a . theta = b, the interval for a . theta is the smallest one holding
# every b whose test does not reject at level 1 - conf.level.  Values are
# left out only where a certified upper bound of the p-value over a whole
# range of them is at most 1 - conf.level, so the interval holds every
# accepted value, to within the search's width at each end.

# Width of the last range left undecided at each end, relative to the range.
conf_int_width <- 1e-6

# Ranges each side of the estimate is cut into before the search.
conf_int_pieces <- 4L

# Values whose statistic over the lumped sample space a paired interval
# keeps at a time.
memo_kept <- 6L

# Values whose statistics over every table a two-sample interval keeps at
# a time: a range's start comes back up to seven values later.
range_ends_kept <- 8L

# Values inside each side at which the test is run once more, to report
# rejected values within the interval (gaps in the accepted set).
conf_int_checks <- 4L

check_conf_args <- function(conf.int, conf.level) {
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int)) {
    stop("`conf.int` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.numeric(conf.level) || length(conf.level) != 1L || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1) {
    stop("`conf.level` must be a single number between 0 and 1", call. = FALSE)
  }
  invisible()
}

# The one equality a . theta = b of a linear null (no inequalities); NULL
# when the null has another form.
single_equality <- function(null) {
  if (!inherits(null, "quillmere_linear") || !is.null(null$A) || is.null(null$Aeq) ||
      nrow(null$Aeq) != 1L) {
    return(NULL)
  }
  list(a = null$Aeq[1, ], b = null$beq[1])
}

# A statistic function has one region whatever the value tested, so its
# test does not measure the distance from b; inverting it gives the values
# where that fixed region happens to be unlikely, not an interval.
conf_int_function_refusal <- "`conf.int = TRUE` inverts the test of each value of the difference, which needs a built-in statistic that is measured from that value: a statistic function keeps one region for every value"

# The end of the accepted set on one side of the estimate, toward `outer`.
# bound(u, v) is a certified upper bound of the p-value at every value
# between u and v, and p_at(v) the certified bracket c(lower, upper) of the
# p-value at v, decided against alpha.  Ranges are taken from the outside
# in; one whose bound is at most alpha holds no accepted value and is
# dropped.  Of any other, the outer end is tested: accepted, it is the end.
# Otherwise, with the inner end accepted, the crossing between them is
# closed in on and the range beyond it bounded (the end, when that bound is
# at most alpha); failing that, the range is halved.  Beyond the value
# returned every value has been shown to be rejected.
accepted_end <- function(p_at, bound, estimate, outer, alpha, width, clamp) {
  cuts <- clamp(estimate + (outer - estimate) * (0:conf_int_pieces) / conf_int_pieces)
  cuts[conf_int_pieces + 1L] <- outer
  # The stack's top is the range farthest out.
  stack <- lapply(seq_len(conf_int_pieces), function(i) c(cuts[i + 0:1], 0))
  push <- function(near, far, accepted = FALSE) {
    stack[[length(stack) + 1L]] <<- c(near, far, accepted)
  }
  span_bound <- function(u, v) bound(min(u, v), max(u, v))
  while (length(stack)) {
    piece <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    near <- piece[1]
    far <- piece[2]
    # A crossing's pair (accepted, rejected) comes back once all beyond it
    # is ruled out: the end is its rejected side.
    if (isTRUE(piece[3] == 1)) return(far)
    if (span_bound(near, far) <= alpha) next
    if (abs(far - near) <= width) return(far)
    pf <- p_at(far)
    if (pf[2] > alpha) return(far)
    pn <- p_at(near)
    if (pn[2] > alpha) {
      cr <- crossing(p_at, near, far, pn, pf, alpha, width, clamp)
      # Past the crossing, ranges growing from it are bounded in turn (a
      # range's bound grows with its width, and the p-value falls away
      # from the crossing); one that stays above alpha even when as narrow
      # as `width` may hold an accepted value, and the halving takes over.
      from <- cr[2]
      step <- 4 * width
      while (from != far) {
        to <- if (abs(far - from) <= step) far else clamp(from + sign(far - from) * step)
        if (span_bound(from, to) <= alpha) {
          from <- to
          step <- step * 4
        } else if (step > width) {
          step <- step / 2
        } else {
          break
        }
      }
      if (from == far) return(cr[2])
      # The crossing itself is the end unless a range farther out holds an
      # accepted value.
      push(cr[1], cr[2], TRUE)
      near <- from
    }
    # At the end of the range the statistic of every outcome grows without
    # bound and the regions change fastest: the split is taken near it.
    mid <- clamp(near + (far - near) * if (far == outer) 7 / 8 else 1 / 2)
    if (mid == near || mid == far) return(far)
    push(near, mid)
    push(mid, far)
  }
  estimate
}

# A crossing of alpha between an accepted value a and a rejected one r, to
# within `width`: regula falsi with the Illinois halving, and a bisection
# wherever two steps have not halved the bracket (the p-value jumps where
# the region changes).  Interpolates the lower end of an accepted value's
# bracket and the upper end of a rejected one's.
crossing <- function(p_at, a, r, pa, pr, alpha, width, clamp) {
  fa <- max(pa[1], alpha * (1 + 1e-9)) - alpha
  fr <- pr[2] - alpha
  last <- 0
  span <- abs(r - a)
  steps <- 0L
  while (abs(r - a) > width) {
    steps <- steps + 1L
    v <- if (steps %% 2L == 0L && abs(r - a) > span / 2) {
      span <- abs(r - a)
      (a + r) / 2
    } else {
      r - fr * (r - a) / (fr - fa)
    }
    v <- clamp(v)
    if (!(v > min(a, r) && v < max(a, r))) v <- clamp((a + r) / 2)
    if (v == a || v == r) break
    pv <- p_at(v)
    if (pv[2] > alpha) {
      a <- v
      fa <- max(pv[1], alpha * (1 + 1e-9)) - alpha
      if (last == 1) fr <- fr / 2
      last <- 1
    } else {
      r <- v
      fr <- pv[2] - alpha
      if (last == -1) fa <- fa / 2
      last <- -1
    }
    if (steps %% 2L == 0L) span <- abs(r - a)
  }
  c(a, r)
}

# The interval from p_at and bound (see accepted_end): two-sided, or
# one-sided toward large ("greater") or small ("less") values.  `range`
# bounds a . theta over the model.  The result carries the rejected values
# found at a few points inside it (the accepted set's gaps, when any).
invert_test <- function(p_at, bound, estimate, range, alternative, conf.level,
                        width = conf_int_width * (range[2] - range[1])) {
  alpha <- 1 - conf.level
  # Each value's test once: the search comes back to the ends of ranges.
  seen <- new.env(hash = TRUE)
  p_raw <- p_at
  p_at <- function(v) {
    key <- sprintf("%.17g", v)
    if (is.null(seen[[key]])) assign(key, p_raw(v), envir = seen)
    seen[[key]]
  }
  # estimate + (outer - estimate) can round past the range's end (to
  # -1.0000000000000002 for p1 - p2), where the test refuses the value.
  clamp <- function(v) pmin(range[2], pmax(range[1], v))
  lower <- if (alternative == "less") range[1] else
    accepted_end(p_at, bound, estimate, range[1], alpha, width, clamp)
  upper <- if (alternative == "greater") range[2] else
    accepted_end(p_at, bound, estimate, range[2], alpha, width, clamp)
  inside <- function(end) {
    if (end == estimate) return(numeric())
    estimate + (end - estimate) * seq_len(conf_int_checks) / (conf_int_checks + 1)
  }
  checks <- unique(c(inside(lower), inside(upper)))
  checks <- checks[checks > lower & checks < upper]
  rejected <- checks[vapply(checks, function(v) p_at(v)[2] <= alpha, logical(1))]
  list(conf.int = structure(c(lower, upper), conf.level = conf.level), gaps = sort(rejected))
}

# The lines the print adds for an interval.
conf_int_lines <- function(x) {
  out <- sprintf("confidence interval: the smallest holding every value whose test is not rejected at level %s; each end found to within %s%s, from certified p-values\n",
                 format(1 - attr(x$conf.int, "conf.level")),
                 if (identical(x$conf.int.scale, "log")) "a factor 1 + " else "",
                 format(2 * conf_int_width))
  if (length(x$conf.int.gaps)) {
    out <- c(out, sprintf("the accepted values have gaps: the test rejects %s inside the interval\n",
                          paste(format(x$conf.int.gaps, digits = 5), collapse = ", ")))
  }
  out
}

# ---- two independent samples ------------------------------------------------

# The interval for p1 - p2 of two independent samples (a 2 x 2 table with
# its rows fixed), from the tests of the lines p1 - p2 = delta; for the
# ratio and the odds ratio from the tests of their curves, searched on the
# log scale.
two_sample_conf_int <- function(tab, statistic, dots, alternative, tol, conf.level,
                                effect = "difference") {
  if (is.function(statistic)) stop(conf_int_function_refusal, call. = FALSE)
  if (effect != "difference") {
    return(effect_conf_int(tab, statistic, dots, alternative, tol, conf.level, effect))
  }
  if (identical(statistic, "boschloo") || (is.character(statistic) &&
                                           statistic %in% c("lr", "pearson"))) {
    stop(sprintf("`conf.int = TRUE` inverts the test of p1 - p2 = delta, which `statistic` \"%s\" cannot test for delta != 0: use \"z_pooled\", \"z_unpooled\" or \"score\"",
                 statistic), call. = FALSE)
  }
  n1 <- sum(tab[1, ])
  n2 <- sum(tab[2, ])
  # The bound holds the statistic at two margins and two hulls besides the
  # test's own vectors, and a second set of the engine's tables for sample 1.
  check_memory(2 * two_sample_bytes(n1, n2),
               sprintf("the interval for two samples of %s and %s", fmt_count(n1), fmt_count(n2)))
  alpha <- 1 - conf.level
  obs <- tab[1, 1] * (n2 + 1) + tab[2, 1] + 1
  # Only the side of alpha matters: the engine stops once the supremum is
  # known to lie above it or at most it.
  p_at <- function(delta) {
    line <- list(delta = delta, op = "==")
    res <- test_two_samples(tab, NULL, statistic, dots, line, alternative, tol, alpha)
    c(res$lower, res$upper)
  }
  bound <- two_sample_range_bound(statistic, n1, n2, obs, alternative, tol, alpha)
  est <- tab[1, 1] / n1 - tab[2, 1] / n2
  invert_test(p_at, bound, est, c(-1, 1), alternative, conf.level)
}

# Half the width of the log scale searched for a ratio or an odds ratio:
# values beyond exp(+-35) (about 1.6e15) are reported as 0 and Inf.
effect_log_reach <- 35

# The interval for the ratio p1 / p2 or the odds ratio, by the search of
# invert_test over u = log(value) in [-reach, reach], each end to within
# a factor 1 + 2e-6.  An end at the edge of the scale is reported as 0 or
# Inf: the accepted values may go on beyond it.
effect_conf_int <- function(tab, statistic, dots, alternative, tol, conf.level, effect) {
  n1 <- sum(tab[1, ])
  n2 <- sum(tab[2, ])
  est <- effect_value(effect, tab[1, 1] / n1, tab[2, 1] / n2)
  if (is.nan(est)) {
    # Every table is as extreme as one without information on the effect.
    return(list(conf.int = structure(c(0, Inf), conf.level = conf.level), gaps = numeric(),
                scale = "log"))
  }
  check_memory(2 * two_sample_bytes(n1, n2),
               sprintf("the interval for two samples of %s and %s", fmt_count(n1), fmt_count(n2)))
  alpha <- 1 - conf.level
  obs <- tab[1, 1] * (n2 + 1) + tab[2, 1] + 1
  reach <- effect_log_reach
  # The tests and the range bounds share every table's statistic at the
  # values they visit (a crossing's end is where the ranges beyond it
  # start), and each test's region is read from it by the engine: the test
  # of the effect's curve as test_two_samples runs it, without its vectors
  # over every table in R.
  stat_at <- two_sample_stat_memo(statistic, n1, n2, effect)
  side <- match(alternative, c("two.sided", "greater", "less")) - 1
  p_at <- function(u) {
    value <- exp(u)
    z <- stat_at(value)
    t_obs <- switch(alternative, two.sided = abs(z[obs]), greater = z[obs], less = -z[obs])
    range <- effect_p2_range(effect, value)
    v <- .Call(quillmere_two_sample_curve_sup_stat, z, side, region_threshold(t_obs, TRUE),
               as.double(n1), as.double(n2), two_sample_effects[[effect]], as.double(value),
               range[1], range[2], as.double(tol), 2e6, as.double(time_budget()),
               as.double(alpha))
    c(min(1, v[1]), min(1, v[2]))
  }
  bound <- two_sample_range_bound(statistic, n1, n2, obs, alternative, tol, alpha, effect, exp,
                                  stat_at)
  u_est <- min(reach, max(-reach, log(est)))
  ci <- invert_test(p_at, bound, u_est, c(-reach, reach), alternative, conf.level,
                    width = 2 * conf_int_width)
  ends <- as.vector(ci$conf.int)
  v <- exp(ends)
  if (ends[1] <= -reach) v[1] <- 0
  if (ends[2] >= reach) v[2] <- Inf
  list(conf.int = structure(v, conf.level = conf.level), gaps = exp(ci$gaps), scale = "log")
}

# Every table's statistic at a value of the effect, the last few kept.
# The search bounds ranges that share their ends (each range growing from
# the last one's end, a failed one retried narrower from the same start),
# and each costs as much as the rest of a failed bound.  Their memory is
# within the interval's count, the engine then holding none per table.
two_sample_stat_memo <- function(statistic, n1, n2, effect) {
  memo <- new.env(hash = TRUE)
  memo_order <- character()
  function(v) {
    key <- sprintf("%.17g", v)
    if (is.null(memo[[key]])) {
      assign(key, two_sample_z(statistic, NULL, NULL, n1, n2, v, effect), envir = memo)
      memo_order <<- c(memo_order, key)
      if (length(memo_order) > range_ends_kept) {
        rm(list = memo_order[1], envir = memo)
        memo_order <<- memo_order[-1]
      }
    }
    memo[[key]]
  }
}

# A certified upper bound of the p-value of every margin in [da, db].  Each
# table's z falls as the margin rises (checked at the ends), so a table in
# the region of some margin of the range has z at da at least the smallest
# threshold over the range (toward large p1 - p2), or z at db at most minus
# it (toward small).  The hull of the first part (every table at least as
# far toward a large effect) on the curve of db and that of the second on
# the curve of da bound the region's probability at every point of the
# range's curves (p1 moved to the curve, p2 kept), and the engine
# certifies the supremum of their sum over p2 (range_bound.cpp, which
# settles the tables as range_superset does); 1 where it cannot.  Returns
# that bound as a function of the range's ends (da, db).
two_sample_range_bound <- function(statistic, n1, n2, obs, alternative, tol, alpha,
                                   effect = "difference", value = identity,
                                   stat_at = two_sample_stat_memo(statistic, n1, n2, effect)) {
  x1 <- (obs - 1) %/% (n2 + 1)
  function(da, db) {
    # da and db are on the search's scale; value() maps them to the effect.
    va <- value(da)
    vb <- value(db)
    .Call(quillmere_two_sample_range_bound,
          match(statistic, c("z_pooled", "z_unpooled", "score")) - 1, two_sample_effects[[effect]],
          as.double(n1), as.double(n2), as.double(x1), as.double(obs - 1 - x1 * (n2 + 1)),
          as.double(va), as.double(vb),
          match(alternative, c("two.sided", "greater", "less")) - 1, as.double(tol), 2e6,
          as.double(time_budget()), as.double(alpha), stat_at(va), stat_at(vb))
  }
}

# ---- a linear null with one equality -----------------------------------------

# The interval for a . theta under the total's multinomial model (the
# paired difference theta_12 - theta_21 of McNemar's design, among others).
# Categories with the same coefficient are summed: the null and the
# built-in statistics see only the groups' totals (the restricted estimate
# splits a group's share in proportion to its counts), so the test of the
# lumped counts is the test of the table.  Three groups (McNemar's design)
# go to the paired engine (src/engine/paired/): the null of each value is a
# segment of the triangle, along which the region's probability is a
# polynomial in Bernstein form, and a range of values is bounded on the
# segments at its ends.  More groups go through the composite test.
linear_conf_int <- function(x, eq, statistic, dots, cl, tol, conf.level) {
  if (is.function(statistic)) stop(conf_int_function_refusal, call. = FALSE)
  obs <- read_counts(x)
  counts <- obs$counts
  n <- sum(counts)
  vals <- sort(unique(eq$a))
  k <- length(vals)
  range <- c(vals[1], vals[k])
  if (k == 1L) {
    # a . theta is vals for every theta.
    return(list(conf.int = structure(range, conf.level = conf.level), gaps = numeric()))
  }
  y <- vapply(vals, function(v) sum(counts[eq$a == v]), 0)
  est <- sum(vals * y) / n
  alpha <- 1 - conf.level
  lambda <- cr_lambda(dots)
  size <- sspace_size(k, n)
  check_walkable(size, k, n, keep = TRUE)
  # The lumped sample space, its rows' keys, and each tested value's
  # statistic over all of it (the search returns to the ends of its ranges).
  paired <- k == 3L
  # The paired engine reads regions as two masks over (x1, x3).
  grid_bytes <- if (paired) 2 * 4 * (n + 1)^2 else 0
  check_memory(size * (k + 4 + memo_kept) * 8 * 2 + grid_bytes,
               sprintf("the interval's %s lumped outcomes", fmt_count(size)))
  space <- matrix(as.double(sspace_multinom(k, n)), ncol = k, byrow = TRUE)
  # The statistic of some outcomes, against one b or a b per outcome.
  stat_rows <- function(X, b) {
    if (paired) {
      return(.Call(quillmere_paired_statistic, X, as.double(n), as.double(vals), as.double(b),
                   statistic == "pearson", memory_budget()))
    }
    C <- if (length(b) == 1L) vals - b else matrix(vals, nrow(X), k, byrow = TRUE) - b
    lumped_statistic(statistic, X, n, C, lambda)
  }
  radix <- (n + 1)^(seq_len(k) - 1L)
  keys <- drop(space %*% radix)
  at_obs <- match(sum(y * radix), keys)
  own <- drop(space %*% vals) / n
  memo <- new.env(hash = TRUE)
  memo_order <- character()
  # The signed root of the statistic against a . theta = b: positive where
  # the outcome's own estimate lies above b.  It falls as b rises (the
  # profile deviance is convex in b; checked at each range's ends).
  signed_at <- function(b) {
    key <- sprintf("%.17g", b)
    if (is.null(memo[[key]])) {
      t <- stat_rows(space, b)
      assign(key, sign(own - b) * sqrt(pmax(t, 0)), envir = memo)
      memo_order <<- c(memo_order, key)
      # The search moves on: only the last few values are kept.
      if (length(memo_order) > memo_kept) {
        rm(list = memo_order[1], envir = memo)
        memo_order <<- memo_order[-1]
      }
    }
    memo[[key]]
  }
  lookup <- function(X) match(drop(X %*% radix), keys)
  line_null <- function(b) bind_null(null_linear(Aeq = rbind(vals), beq = b), k, NULL)
  quiet <- function(fraction) invisible(NULL)
  sup <- function(null, stat_fun, threshold) {
    res <- test_composite(null, y, stat_fun, stat_fun, threshold, size, cl, tol, 0, quiet,
                          decide = alpha)
    c(res$lower, res$p)
  }
  cell <- if (paired) space[, 1] * (n + 1) + space[, 3] + 1
  grid_mask <- function(keep) {
    m <- logical((n + 1)^2)
    m[cell[which(keep)]] <- TRUE
    m
  }
  p_at <- function(b) {
    t <- signed_at(b)^2
    threshold <- region_threshold(t[at_obs], TRUE)
    if (paired) {
      # The test reports an upper end within a factor 1 + tol of the
      # supremum, so it may accept b wherever the supremum exceeds
      # alpha / (1 + tol): the engine settles that side of it, and its
      # bracket is scaled to be read against alpha.
      v <- .Call(quillmere_paired_line_sup, grid_mask(t >= threshold), as.double(n),
                 as.double(vals), as.double(b), as.double(tol), 1e5, as.double(time_budget()),
                 as.double(alpha / (1 + tol)), memory_budget())
      return(v[1:2] * (1 + tol))
    }
    sup(line_null(b), function(X) t[lookup(X)], threshold)
  }
  # The signed roots of some outcomes (rows of `space`), each at a b of its
  # own.
  signed_rows <- function(rows, b) {
    t <- stat_rows(space[rows, , drop = FALSE], b)
    sign(own[rows] - b) * sqrt(pmax(t, 0))
  }
  bound <- function(ba, bb) {
    member <- range_superset(signed_at(ba), signed_at(bb), ba, bb, at_obs, signed_rows,
                             "two.sided", function(r) sqrt(pmax(0, region_threshold_v(r^2))))
    if (is.null(member)) return(1)
    if (paired) {
      # Outcomes whose own estimate lies above the range's lower end are
      # bounded on its upper line, the rest on its lower one; the bound is
      # scaled as p_at's bracket is.
      up <- member & signed_at(ba) > 0
      up[is.na(up)] <- FALSE
      v <- .Call(quillmere_paired_slab_sup, grid_mask(up), grid_mask(member & !up),
                 as.double(n), as.double(vals), as.double(ba), as.double(bb), as.double(tol),
                 1e5, as.double(time_budget()), as.double(alpha / (1 + tol)), memory_budget())
      return(min(1, v[2] * (1 + tol)))
    }
    slab <- bind_null(null_linear(A = rbind(vals, -vals), b = c(bb, -ba)), k, NULL)
    sup(slab, function(X) as.double(member[lookup(X)]), 0.5)[2]
  }
  invert_test(p_at, bound, est, range, "two.sided", conf.level)
}

# The outcomes that may lie in the region of some value b in [ba, bb], from
# the signed statistics sa, sb of every outcome at the ends (falling in b;
# NULL when they do not, or when the range holds the estimate).  `side`
# says which outcomes the region takes against the observed outcome's r:
# "two.sided" those with |s| >= level(|r|), "greater" s >= level(r),
# "less" -s >= level(-r), level() being increasing.  Since r is monotone
# too, an outcome is out over [u, v] once its s at the ends stays within
# the least threshold over [u, v].  The few outcomes not settled that way
# over the whole range, and in neither end's region, are settled over
# halves of it, then quarters, with their statistics at the new points
# from signed_rows(rows, b) (at most `depth` halvings and a few of them at
# a time; any left are kept).
range_superset <- function(sa, sb, ba, bb, obs, signed_rows, side, level, depth = 30L,
                           most = 16L) {
  if (any(sb > sa + ifelse(is.finite(sa), 1e-9 * pmax(1, abs(sa)), 0))) return(NULL)
  ra <- sa[obs]
  rb <- sb[obs]
  if (side == "two.sided" && ra >= 0 && rb <= 0) return(NULL)
  in_region <- function(s, r) {
    switch(side, two.sided = abs(s) >= level(abs(r)), greater = s >= level(r),
           less = -s >= level(-r))
  }
  out_over <- function(su, sv, ru, rv) {
    switch(side,
      two.sided = {
        cut <- ifelse(ru >= 0 & rv <= 0, 0, level(pmin(abs(ru), abs(rv))))
        su < cut & sv > -cut & !(ru >= 0 & rv <= 0)
      },
      greater = su < level(rv),
      less = -sv < level(-ru))
  }
  member <- !out_over(sa, sb, ra, rb)
  open <- which(member & !in_region(sa, ra) & !in_region(sb, rb))
  # Many unsettled outcomes mean a range too wide to settle this way: it is
  # split instead.
  if (!length(open) || length(open) > most) return(member)
  member[open] <- FALSE
  # Cells (outcome, u, v) with the statistics at their ends.
  m0 <- length(open)
  cells <- list(i = open, u = rep(ba, m0), v = rep(bb, m0), su = sa[open], sv = sb[open],
                ru = rep(ra, m0), rv = rep(rb, m0))
  for (step in seq_len(depth)) {
    m <- (cells$u + cells$v) / 2
    sm <- signed_rows(cells$i, m)
    rm <- signed_rows(rep(obs, length(m)), m)
    member[cells$i[in_region(sm, rm)]] <- TRUE
    left <- list(i = cells$i, u = cells$u, v = m, su = cells$su, sv = sm, ru = cells$ru, rv = rm)
    right <- list(i = cells$i, u = m, v = cells$v, su = sm, sv = cells$sv, ru = rm, rv = cells$rv)
    nxt <- Map(c, left, right)
    keep <- !member[nxt$i] & !out_over(nxt$su, nxt$sv, nxt$ru, nxt$rv) & nxt$v > nxt$u
    cells <- lapply(nxt, function(x) x[keep])
    if (!length(cells$i)) return(member)
    if (length(cells$i) > 2L * most) break
  }
  member[cells$i] <- TRUE
  member
}

region_threshold_v <- function(t) {
  ifelse(is.finite(t), t - tie_tolerance * pmax(abs(t), 1), t)
}

# The built-in statistic of lumped outcomes X (one row each) against the
# null c . theta = 0: builtin_statistic() for a linear null with one
# equality, with the restricted estimate's root in closed form for three
# groups, where it is a root of a quadratic.
lumped_statistic <- function(type, X, n, c, lambda) {
  # One row of coefficients per outcome (each against a b of its own), or
  # one for all.
  C <- if (is.matrix(c)) c else matrix(c, nrow(X), ncol(X), byrow = TRUE)
  theta <- X / n
  lhs <- rowSums(X * C)
  small <- 1e-12 * n * do.call(pmax, lapply(seq_len(ncol(C)), function(j) abs(C[, j])))
  up <- lhs > small
  down <- lhs < -small
  if (any(up)) theta[up, ] <- restricted_mle(X[up, , drop = FALSE], n, C[up, , drop = FALSE], mle_root)
  if (any(down)) {
    theta[down, ] <- restricted_mle(X[down, , drop = FALSE], n, -C[down, , drop = FALSE], mle_root)
  }
  rowSums(stat_pieces(type, X, n * theta, lambda = lambda))
}

# The root of g in (0, hi) for the given rows, g decreasing there from
# g(0) > 0.  With three categories all counted, g's numerator over the
# product of its denominators is the quadratic A l^2 + B l + C0 and the
# root its one zero in (0, hi); the others, and any row whose closed form
# lands outside, by bisection.  Either ends with Newton steps kept inside
# the bracket.
mle_root <- function(g, rows, X, C, n, hi) {
  lam <- rep(NA_real_, length(rows))
  la <- numeric(length(rows))
  lb <- hi
  if (ncol(X) == 3L) {
    x <- X[rows, , drop = FALSE]
    cc <- C[rows, , drop = FALSE]
    full <- rowSums(x > 0) == 3L
    A <- cc[, 1] * cc[, 2] * cc[, 3] * rowSums(x)
    B <- n * (x[, 1] * cc[, 1] * (cc[, 2] + cc[, 3]) + x[, 2] * cc[, 2] * (cc[, 1] + cc[, 3]) +
                x[, 3] * cc[, 3] * (cc[, 1] + cc[, 2]))
    C0 <- n^2 * rowSums(x * cc)
    disc <- B^2 - 4 * A * C0
    q <- -(B + ifelse(B >= 0, 1, -1) * sqrt(pmax(disc, 0))) / 2
    r1 <- ifelse(A != 0, q / A, Inf)
    r2 <- ifelse(q != 0, C0 / q, Inf)
    ok1 <- is.finite(r1) & r1 > 0 & r1 < hi
    ok2 <- is.finite(r2) & r2 > 0 & r2 < hi
    take <- full & disc >= 0 & (ok1 | ok2)
    lam[take] <- ifelse(ok2, r2, r1)[take]
  }
  rest <- which(is.na(lam))
  if (length(rest)) {
    a <- la[rest]
    b <- lb[rest]
    for (i in seq_len(60)) {
      mm <- (a + b) / 2
      gv <- g(mm, rows[rest])
      a <- ifelse(gv > 0, mm, a)
      b <- ifelse(gv > 0, b, mm)
      if (all(b - a <= 1e-9 * b)) break
    }
    lam[rest] <- (a + b) / 2
    la[rest] <- a
    lb[rest] <- b
  }
  # Newton polish: g'(l) = -sum x c^2 / (n + l c)^2.
  xc <- X[rows, , drop = FALSE] * C[rows, , drop = FALSE]
  cr <- C[rows, , drop = FALSE]
  pr <- X[rows, , drop = FALSE] > 0
  for (i in 1:3) {
    den <- n + lam * cr
    gv <- rowSums(ifelse(pr, xc / den, 0))
    dg <- -rowSums(ifelse(pr, xc * cr / den^2, 0))
    step <- lam - gv / dg
    ok <- is.finite(step) & step > la & step < lb
    lam <- ifelse(ok, step, lam)
  }
  lam
}
