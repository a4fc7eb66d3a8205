# Independent samples: each row of the table is its own multinomial sample
# with its total fixed by design.  A 2 x 2 table (two binomial samples)
# goes to the two-sample engine, whose supremum runs along the line
# p1 - p2 = delta; any other table is embedded in the multinomial model of
# the whole table (phi = theta_i * n_i / n in row i), where the product of
# the rows' probabilities is a fixed multiple of the multinomial one, and
# tested as a linear null there.

two_sample_statistics <- c("z_pooled", "z_unpooled", "boschloo", "score")
rows_statistics <- c("lr", "pearson", two_sample_statistics)

rows_statistic_labels <- c(lr = "G-squared", pearson = "X-squared", z_pooled = "z",
                           z_unpooled = "z", boschloo = "Fisher p-value", score = "z")
rows_statistic_methods <- c(lr = "likelihood ratio", pearson = "Pearson's X-squared",
                            z_pooled = "pooled z (Barnard)", z_unpooled = "unpooled z",
                            boschloo = "Fisher's p-value (Boschloo)",
                            score = "score z (Farrington-Manning)")

# The effects of a 2 x 2 table with its rows fixed, as the engine numbers
# them, their names in a result, and the value each takes at p1 = p2.
two_sample_effects <- c(difference = 0, ratio = 1, odds_ratio = 2)
effect_names <- c(difference = "p1 - p2", ratio = "p1 / p2", odds_ratio = "odds ratio")
effect_equal <- c(difference = 0, ratio = 1, odds_ratio = 1)

# Largest sample of a 2 x 2 table the two-sample engine takes.
max_two_sample <- 1e6

# Bytes a 2 x 2 test holds besides the Bernstein form's intervals: the
# statistic and the region over the grid of (x1, x2) in R (a few vectors of
# it), and the engine's per-count tables for each sample (some 40 of them).
two_sample_bytes <- function(n1, n2) (n1 + 1) * (n2 + 1) * 8 * 8 + 40 * (n1 + n2 + 2) * 8

# Largest n1 + n2 for the Bernstein form on p1 = p2, and the most splits it
# may make (fewer where the intervals' coefficients, up to twice the splits,
# would not fit in what the budget has left).
max_bernstein <- 2e4
bernstein_intervals <- 1e4

# The independent-samples test: exact_multinom_test(fixed = "rows").
test_rows <- function(x, dname, null, statistic, dots, cl, tol, gamma, alternative, conf.int,
                      conf.level, effect = "difference", margin = NULL) {
  obs <- read_counts(x)
  if (length(obs$shape) != 2L || obs$shape[1] < 2L) {
    stop("`fixed = \"rows\"` needs `x` as a matrix or table with one row per sample (at least 2 rows)",
         call. = FALSE)
  }
  r <- obs$shape[1]
  k <- obs$shape[2]
  tab <- matrix(obs$counts, r, k, byrow = TRUE)
  sizes <- rowSums(tab)
  if (any(sizes == 0)) {
    stop(sprintf("every sample (row of `x`) needs at least one observation, but row %d has none",
                 which(sizes == 0)[1]), call. = FALSE)
  }
  if (gamma > 0) {
    stop("`gamma` > 0 is not available with `fixed = \"rows\"`", call. = FALSE)
  }
  if (effect != "difference" || !is.null(margin)) {
    set <- effect_null(null, statistic, effect, margin, alternative, r, k)
    null <- set$null
    statistic <- set$statistic
    line <- set$line
  } else {
    checked <- rows_checks(null, statistic, r, k, alternative, "table")
    null <- checked$null
    line <- checked$line
  }
  if (conf.int && is.null(line)) {
    stop("`conf.int = TRUE` with `fixed = \"rows\"` is for a 2 x 2 table under null_independence() or a null_linear() on p1 - p2 (the interval is for p1 - p2)",
         call. = FALSE)
  }
  res <- if (!is.null(line)) {
    test_two_samples(tab, null, statistic, dots, line, alternative, tol)
  } else {
    stat_fun <- rows_statistic(statistic, r, k, sum(sizes), dots)
    test_rows_embedded(tab, null, stat_fun, is.character(statistic), tol)
  }
  stat_name <- if (is.character(statistic)) rows_statistic_labels[[statistic]] else "statistic"
  out <- structure(list(
    statistic = stats::setNames(res$statistic, stat_name),
    p.value = res$p,
    estimate = stats::setNames(as.vector(t(tab / sizes)), category_labels(obs)),
    method = rows_method(null, statistic, r, k, line),
    data.name = dname,
    region_size = res$size,
    sample_space_size = prod(choose(sizes + k - 1, k - 1)),
    evaluations = res$evaluations,
    p.lower = res$lower,
    certified = res$certified,
    p.upper = res$upper,
    tol = tol,
    gamma = 0,
    theta_sup = stats::setNames(res$theta, category_labels(obs))
  ), class = c("quillmere_test", "htest"))
  if (!is.null(line)) {
    eff <- line_effect(line)
    p1 <- tab[1, 1] / sizes[1]
    p2 <- tab[2, 1] / sizes[2]
    out$null.value <- stats::setNames(line$delta, effect_names[[eff]])
    out$alternative <- alternative
    out$estimate <- c(p1 = p1, p2 = p2)
    if (eff != "difference") {
      out$estimate <- c(out$estimate, stats::setNames(effect_value(eff, p1, p2), effect_names[[eff]]))
    }
    if (conf.int) {
      ci <- two_sample_conf_int(tab, statistic, dots, alternative, tol, conf.level, eff)
      out$conf.int <- ci$conf.int
      out$conf.int.gaps <- ci$gaps
      out$conf.int.scale <- ci$scale
    }
  }
  out
}

# The effect a line or curve of a 2 x 2 null is about.
line_effect <- function(line) if (is.null(line$effect)) "difference" else line$effect

# An effect's estimate from the observed proportions (NaN where both are 0
# or 1 in the way that leaves it undefined).
effect_value <- function(effect, p1, p2) {
  switch(effect,
    difference = p1 - p2,
    ratio = p1 / p2,
    odds_ratio = (p1 * (1 - p2)) / (p2 * (1 - p1)))
}

# The null of an effect at a margin: effect = margin (two-sided), <= margin
# ("greater") or >= margin ("less"); without a margin, the effect's value at
# p1 = p2 under null_independence(2, 2).  Gives the null (a null_linear()
# where the effect's null is linear, for a region that does not grow with
# the effect), the statistic and the curve.
effect_null <- function(null, statistic, effect, margin, alternative, r, k) {
  if (r != 2L || k != 2L) {
    stop("`effect` and `margin` are for a 2 x 2 table (two binomial samples)", call. = FALSE)
  }
  if (is.null(margin)) {
    if (!inherits(null, "quillmere_independence")) {
      stop(sprintf("with `effect` \"%s\", give the null's value in `margin` (and `null` = NULL), or null_independence(2, 2) for p1 = p2",
                   effect), call. = FALSE)
    }
    rows_null(null, r, k)
    value <- effect_equal[[effect]]
    op <- "=="
  } else {
    if (!is.null(null)) {
      stop("with `margin`, `null` must be NULL: the null is the effect at the margin", call. = FALSE)
    }
    ok <- is.numeric(margin) && length(margin) == 1L && is.finite(margin)
    if (effect == "difference" && !(ok && margin > -1 && margin < 1)) {
      stop("`margin` for the difference p1 - p2 must be a single number in (-1, 1)", call. = FALSE)
    }
    if (effect != "difference" && !(ok && margin > 0)) {
      stop(sprintf("`margin` for the %s must be a single positive finite number",
                   if (effect == "ratio") "ratio p1 / p2" else "odds ratio"), call. = FALSE)
    }
    value <- as.double(margin)
    op <- switch(alternative, two.sided = "==", greater = "<=", less = ">=")
  }
  if (is.function(statistic) || !is.character(statistic) || length(statistic) != 1L ||
      is.na(statistic) ||
      !statistic %in% c("score", if (effect == "difference") c("z_pooled", "z_unpooled"))) {
    stop(sprintf("with `effect` \"%s\", `statistic` must be %s", effect,
                 if (effect == "difference") "\"score\", \"z_pooled\" or \"z_unpooled\"" else "\"score\""),
         call. = FALSE)
  }
  # p1 - s p2 (<=, ==) t with s = 1 for the difference and s = rho for the
  # ratio; the odds ratio's null is no polytope.
  lin <- switch(effect, difference = c(1, value), ratio = c(value, 0), odds_ratio = NULL)
  out_null <- if (is.null(lin)) {
    NULL
  } else if (op == "==") {
    null_linear(Aeq = c(1, 0, -lin[1], 0), beq = lin[2])
  } else {
    sg <- if (op == "<=") 1 else -1
    null_linear(A = sg * c(1, 0, -lin[1], 0), b = sg * lin[2])
  }
  list(null = out_null, statistic = statistic,
       line = list(delta = value, op = op, effect = effect))
}

# The null, statistic and alternative of r samples of k categories,
# checked against each other: the null over the stacked parameters, and for
# a 2 x 2 design its line p1 - p2 <op> delta (NULL otherwise).  `what`
# names the design in the message ("table", "design").
rows_checks <- function(null, statistic, r, k, alternative, what) {
  null <- rows_null(null, r, k)
  check_rows_statistic(statistic, null, r, k, alternative)
  line <- if (r == 2L && k == 2L) two_sample_line(null)
  if (alternative != "two.sided" && (is.null(line) || !is.character(statistic))) {
    stop(sprintf("`alternative` other than \"two.sided\" needs a 2 x 2 %s under null_independence() or a null_linear() on p1 - p2, and a built-in statistic (a function states its own direction)",
                 what), call. = FALSE)
  }
  list(null = null, line = line)
}

rows_method <- function(null, statistic, r, k, line = NULL) {
  what <- if (is.character(statistic)) rows_statistic_methods[[statistic]] else
    "user-supplied statistic"
  eff <- line_effect(line)
  if (identical(statistic, "score") && eff == "odds_ratio") what <- "score z (Miettinen-Nurminen)"
  kind <- if (eff != "difference") {
    sprintf("%s, %s", if (eff == "ratio") "ratio p1 / p2" else "odds ratio",
            if (line$op == "==") sprintf("null %s = %s", effect_names[[eff]], format(line$delta))
            else sprintf("null %s %s %s", effect_names[[eff]], line$op, format(line$delta)))
  } else if (inherits(null, "quillmere_independence")) {
    sprintf("homogeneity of %d samples (%d x %d)", r, r, k)
  } else {
    sprintf("linear null on %d samples (%d x %d)", r, r, k)
  }
  paste0("Exact unconditional test, independent samples (row totals fixed): ", kind, ", ", what)
}

# The null over the stacked parameters (row 1's probabilities, then row
# 2's, ...): homogeneity or linear constraints.
rows_null <- function(null, r, k) {
  if (inherits(null, "quillmere_independence")) {
    if (null$nrow != r || null$ncol != k) {
      stop(sprintf("`x` is a %d x %d table but `null` is for a %d x %d table",
                   r, k, null$nrow, null$ncol), call. = FALSE)
    }
    return(null)
  }
  if (inherits(null, "quillmere_linear")) {
    for (nm in c("A", "Aeq")) {
      M <- null[[nm]]
      if (!is.null(M) && ncol(M) != r * k) {
        stop(sprintf("`%s` has %s but the samples have %d parameters (%d rows of %d, stacked by rows)",
                     nm, count_of(ncol(M), "column"), r * k, r, k), call. = FALSE)
      }
    }
    return(null)
  }
  stop("with `fixed = \"rows\"` the null must be null_independence() (every sample has the same distribution) or a null_linear() on the samples' parameters stacked by rows",
       call. = FALSE)
}

check_rows_statistic <- function(statistic, null, r, k, alternative) {
  if (is.function(statistic)) return(invisible())
  if (!is.character(statistic) || length(statistic) != 1L || is.na(statistic) ||
      !statistic %in% rows_statistics) {
    stop("with `fixed = \"rows\"`, `statistic` must be a function or one of \"lr\", \"pearson\", \"z_pooled\", \"z_unpooled\", \"boschloo\", \"score\"",
         call. = FALSE)
  }
  two <- r == 2L && k == 2L
  if (statistic %in% two_sample_statistics && !two) {
    stop(sprintf("`statistic` \"%s\" is for a 2 x 2 table (two binomial samples)", statistic),
         call. = FALSE)
  }
  if (statistic %in% c("lr", "pearson") && !inherits(null, "quillmere_independence")) {
    stop(sprintf("`statistic` \"%s\" with `fixed = \"rows\"` is available for null_independence(); use \"z_pooled\" or \"z_unpooled\" (2 x 2) or a function",
                 statistic), call. = FALSE)
  }
  if (statistic %in% c("lr", "pearson") && alternative != "two.sided") {
    stop(sprintf("`statistic` \"%s\" is two-sided: use \"z_pooled\", \"z_unpooled\" or \"boschloo\" for `alternative` = \"%s\"",
                 statistic, alternative), call. = FALSE)
  }
  if (statistic == "boschloo" && !inherits(null, "quillmere_independence")) {
    stop("`statistic` \"boschloo\" tests p1 = p2 (null_independence(2, 2)): Fisher's conditional p-value has no margin delta",
         call. = FALSE)
  }
  invisible()
}

# A 2 x 2 null as p1 - p2 <op> delta, p_i the first column's probability in
# row i; NULL when the constraints are not of that form.  One linear
# constraint a . theta (<=, ==) b reads s p1 - s p2 <op> b - a12 - a22,
# since theta_i2 = 1 - p_i.
two_sample_line <- function(null) {
  if (inherits(null, "quillmere_independence")) return(list(delta = 0, op = "=="))
  nA <- if (is.null(null$A)) 0L else nrow(null$A)
  nE <- if (is.null(null$Aeq)) 0L else nrow(null$Aeq)
  if (nA + nE != 1L) return(NULL)
  eq <- nE == 1L
  a <- if (eq) null$Aeq[1, ] else null$A[1, ]
  b <- if (eq) null$beq[1] else null$b[1]
  s <- a[1] - a[2]
  if (s == 0 || abs((a[3] - a[4]) + s) > 1e-12 * abs(s)) return(NULL)
  delta <- (b - a[2] - a[4]) / s
  op <- if (eq) "==" else if (s > 0) "<=" else ">="
  if (delta <= -1 || delta >= 1) {
    if (eq || (op == "<=" && delta <= -1) || (op == ">=" && delta >= 1)) {
      stop(sprintf("the null p1 - p2 %s %s leaves no point of the unit square with room for a test",
                   op, format(delta)), call. = FALSE)
    }
  }
  list(delta = delta, op = op)
}

# ---- statistics of two binomial samples --------------------------------------

# The z statistic of outcomes (x1, x2) of the two samples against the
# margin delta, signed so that larger means p1 - p2 larger (the native
# engine computes every table's; x1 = NULL asks for all of them, x2 varying
# fastest).  The region's statistic then follows the alternative
# (two_sample_extreme).
two_sample_z <- function(statistic, x1, x2, n1, n2, delta, effect = "difference") {
  all <- if (statistic == "score") {
    .Call(quillmere_two_sample_score, two_sample_effects[[effect]], as.double(n1), as.double(n2),
          as.double(delta))
  } else {
    .Call(quillmere_two_sample_z, statistic == "z_pooled", as.double(n1), as.double(n2),
          as.double(delta))
  }
  if (is.null(x1)) all else all[x1 * (n2 + 1) + x2 + 1]
}

# -log of Fisher's p-value given the margins: one-sided toward p1 > p2
# ("greater") or p1 < p2 ("less"), or two-sided (the tables no more
# probable than the observed one, with fisher.test's relative tolerance).
fisher_neglog <- function(x1, x2, n1, n2, side) {
  if (side == "two.sided") {
    # Every table's at once, then the ones asked for.
    all <- .Call(quillmere_fisher_two_sided, as.double(n1), as.double(n2))
    return(if (is.null(x1)) all else all[x1 * (n2 + 1) + x2 + 1])
  }
  if (is.null(x1)) {
    x1 <- rep(0:n1, each = n2 + 1)
    x2 <- rep(0:n2, times = n1 + 1)
  }
  if (side == "greater") {
    return(-stats::phyper(x1 - 1, n1, n2, x1 + x2, lower.tail = FALSE, log.p = TRUE))
  }
  -stats::phyper(x1, n1, n2, x1 + x2, log.p = TRUE)
}

# The statistic as the rejection region reads it (larger is more extreme),
# and the value the result reports.
two_sample_extreme <- function(statistic, x1, x2, n1, n2, delta, alternative,
                               effect = "difference") {
  if (statistic == "boschloo") {
    t <- fisher_neglog(x1, x2, n1, n2, alternative)
    return(list(t = t, shown = exp(-t)))
  }
  if (statistic %in% c("lr", "pearson")) {
    if (is.null(x1)) {
      x1 <- rep(0:n1, each = n2 + 1)
      x2 <- rep(0:n2, times = n1 + 1)
    }
    X <- cbind(x1, n1 - x1, x2, n2 - x2)
    t <- rows_statistic(statistic, 2L, 2L, n1 + n2, list())(X)
    return(list(t = t, shown = t))
  }
  z <- two_sample_z(statistic, x1, x2, n1, n2, delta, effect)
  t <- switch(alternative, two.sided = abs(z), greater = z, less = -z)
  list(t = t, shown = z)
}

# ---- the 2 x 2 test ---------------------------------------------------------

test_two_samples <- function(tab, null, statistic, dots, line, alternative, tol, decide = -1) {
  n1 <- tab[1, 1] + tab[1, 2]
  n2 <- tab[2, 1] + tab[2, 2]
  if (max(n1, n2) > max_two_sample) {
    stop(sprintf("each sample may hold at most %s observations", fmt_count(max_two_sample)),
         call. = FALSE)
  }
  check_memory(two_sample_bytes(n1, n2),
               sprintf("the sample space of two samples of %s and %s", fmt_count(n1), fmt_count(n2)))
  obs <- tab[1, 1] * (n2 + 1) + tab[2, 1] + 1
  if (is.character(statistic)) {
    # Every table of the grid, x2 fastest.
    s <- two_sample_extreme(statistic, NULL, NULL, n1, n2, line$delta, alternative,
                            line_effect(line))
    t_all <- s$t
    shown <- s$shown[obs]
    stat_fun <- function(X) {
      two_sample_extreme(statistic, X[, 1], X[, 3], n1, n2, line$delta, alternative,
                         line_effect(line))$t
    }
  } else {
    stat_fun <- make_statistic(statistic, NULL, n1 + n2, dots)
    x1 <- rep(0:n1, each = n2 + 1)
    x2 <- rep(0:n2, times = n1 + 1)
    t_all <- stat_fun(cbind(x1, n1 - x1, x2, n2 - x2, deparse.level = 0))
    shown <- t_all[obs]
  }
  threshold <- region_threshold(t_all[obs], is.character(statistic))
  mask <- !is.na(t_all) & t_all >= threshold
  sup <- two_sample_sup(mask, n1, n2, line, tol, decide)
  if (is.null(sup)) {
    # A one-sided null whose region does not grow with p1 - p2: the whole
    # null, in the multinomial embedding (a polytope, which the odds
    # ratio's null is not).
    if (is.null(null)) {
      stop(sprintf("the region of this table does not grow with the %s, so the supremum is not on the curve %s = %s; the odds ratio's one-sided null is tested only there: use a two-sided alternative or the ratio",
                   effect_names[[line_effect(line)]], effect_names[[line_effect(line)]],
                   format(line$delta)), call. = FALSE)
    }
    sup <- test_rows_embedded(tab, null, stat_fun, is.character(statistic), tol)
  }
  sup$statistic <- shown
  sup$size <- sum(mask)
  sup
}

# The supremum over the null.  On the line p1 - p2 = delta directly; for a
# one-sided null p1 - p2 <= delta, on its boundary line when the region
# only grows as x1 rises and x2 falls (then its probability rises with p1
# and falls with p2, so no point inside beats the boundary), and over the
# whole null otherwise.
two_sample_sup <- function(mask, n1, n2, line, tol, decide = -1) {
  delta <- line$delta
  if (line$op != "==" && !monotone_region(mask, n1, n2, if (line$op == "<=") 1 else -1)) {
    return(NULL)
  }
  eff <- line_effect(line)
  if (eff != "difference") {
    # The effect's curve p1 = c(p2) at its value, by p2.
    range <- effect_p2_range(eff, delta)
    v <- .Call(quillmere_two_sample_curve_sup, mask, as.double(n1), as.double(n2),
               two_sample_effects[[eff]], as.double(delta), range[1], range[2], as.double(tol),
               2e6, as.double(time_budget()), as.double(decide))
    p2 <- v[3]
    p1 <- effect_p1(eff, delta, p2)
    return(list(p = min(1, v[2]), lower = min(1, v[1]), upper = min(1, v[2]),
                theta = c(p1, 1 - p1, p2, 1 - p2), evaluations = v[4], certified = v[5] == 1))
  }
  lo <- max(0, -delta)
  hi <- min(1, 1 - delta)
  N <- n1 + n2
  spare <- memory_budget() - two_sample_bytes(n1, n2)
  v <- if (delta == 0 && N <= max_bernstein && spare >= 16 * 64 * (N + 1)) {
    # On p1 = p2 the probability is one polynomial in Bernstein form, whose
    # coefficients over an interval bound it tightly; each split costs N^2,
    # and each interval kept holds N + 1 coefficients.
    splits <- min(bernstein_intervals, floor(spare / (16 * (N + 1))))
    .Call(quillmere_two_sample_equal_sup, mask, as.double(n1), as.double(n2), as.double(tol),
          as.double(splits), as.double(time_budget()), as.double(decide))
  } else {
    .Call(quillmere_two_sample_sup, mask, as.double(n1), as.double(n2), as.double(delta),
          lo, hi, as.double(tol), 2e6, as.double(time_budget()), as.double(decide))
  }
  p2 <- v[3]
  p1 <- min(1, max(0, p2 + delta))
  list(p = min(1, v[2]), lower = min(1, v[1]), upper = min(1, v[2]),
       theta = c(p1, 1 - p1, p2, 1 - p2), evaluations = v[4], certified = v[5] == 1)
}

# The range of p2 over which an effect's curve at `value` runs inside the
# unit square, and p1 on the curve.
effect_p2_range <- function(effect, value) {
  switch(effect,
    difference = c(max(0, -value), min(1, 1 - value)),
    ratio = c(0, min(1, 1 / value)),
    odds_ratio = c(0, 1))
}

effect_p1 <- function(effect, value, p2) {
  p1 <- switch(effect,
    difference = p2 + value,
    ratio = value * p2,
    odds_ratio = value * p2 / (1 + (value - 1) * p2))
  min(1, max(0, p1))
}

# Whether the region (a mask over x1 = 0..n1 by x2 = 0..n2, x2 fastest) is
# closed under raising x1 and lowering x2 (dir = 1), or the reverse.
monotone_region <- function(mask, n1, n2, dir) {
  M <- matrix(mask, n1 + 1, n2 + 1, byrow = TRUE)
  if (dir < 0) M <- M[rev(seq_len(n1 + 1)), rev(seq_len(n2 + 1)), drop = FALSE]
  up <- n1 == 0 || all(M[-1, , drop = FALSE] >= M[-(n1 + 1), , drop = FALSE])
  left <- n2 == 0 || all(M[, -(n2 + 1), drop = FALSE] >= M[, -1, drop = FALSE])
  up && left
}

# ---- any other table --------------------------------------------------------

# The rows' model inside the multinomial model of the whole table: with
# phi_ij = w_i theta_ij, w_i = n_i / n, an outcome with the observed row
# totals has probability prod_i Mult(x_i; n_i, theta_i) = P_phi(x) /
# Mult(n_1, ..., n_r; w), and the null becomes a linear null on phi with
# the row sums w_i.
test_rows_embedded <- function(tab, null, stat_fun, builtin, tol) {
  counts <- as.vector(t(tab))
  t_obs <- stat_fun(rbind(counts))
  if (!builtin) check_rowwise_rows(stat_fun, counts, t_obs)
  res <- rows_supremum(null, rowSums(tab), ncol(tab), stat_fun, region_threshold(t_obs, builtin),
                       tol)
  res$statistic <- t_obs
  res
}

# The supremum over the samples' null of the probability of the outcomes
# whose statistic reaches the threshold, for samples of the given sizes.
rows_supremum <- function(null, sizes, k, stat_fun, threshold, tol) {
  r <- length(sizes)
  n <- sum(sizes)
  w <- sizes / n
  d <- r * k
  phi_null <- bind_null(embedded_null(null, r, k, sizes), d, NULL)
  region <- rows_region(sizes, k, stat_fun, threshold)
  res <- if (inherits(null, "quillmere_independence") && region$outcomes > 0) {
    homogeneity_sup(region, phi_null, r, k, n, tol)
  } else {
    # Any outcome with these row totals: test_composite reads the total.
    counts <- as.vector(t(cbind(sizes, matrix(0, r, k - 1L))))
    res <- test_composite(phi_null, counts, "embedded", stat_fun, threshold, region$outcomes,
                          NULL, tol, 0, function(fraction) invisible(NULL), region = region)
    res$theta <- res$theta / rep(w, each = k)
    res
  }
  # prod_i Mult(x_i; n_i, theta_i) = P_phi(x) / Mult(n_1, ..., n_r; w)
  lift <- function(p) min(1, p * exp(-stats::dmultinom(sizes, prob = w, log = TRUE)))
  list(p = lift(res$p), lower = lift(res$lower), upper = lift(res$upper), theta = res$theta,
       evaluations = res$evaluations, certified = res$certified, size = res$size)
}

# Under homogeneity every row has the common distribution pi, the column
# totals C are sufficient, and the region's probability is a polynomial in
# Bernstein form over the simplex of pi: sum over C of omega(C) Mult(C; n,
# pi), omega(C) the region's conditional probability given C.  Its
# supremum is certified by subdividing the simplex (simplex_bernstein.cpp).
homogeneity_sup <- function(region, phi_null, r, k, n, tol) {
  red <- reduce_region(region, phi_null)
  ch <- red$chunks[[1L]]
  Y <- matrix(ch$sar, ncol = ch$d, byrow = TRUE)
  if (ch$d != k) stop("internal: the region did not reduce to the column totals", call. = FALSE)
  beta <- exp(ch$logc - log_coef_rows(Y, n))
  v <- .Call(quillmere_simplex_supremum, as.double(k), as.double(n), as.double(ch$sar), beta,
             as.double(tol), 1e6, as.double(time_budget()), memory_budget())
  b <- v$bounds
  # The common distribution, in every row.
  list(p = b[2], lower = b[1], upper = b[2], theta = rep(v$at, r), evaluations = b[3],
       certified = b[4] == 1, size = region$outcomes)
}

# A statistic of the samples' outcomes (rows of r * k counts): lr and
# pearson against the homogeneous fit n_i C_j / n, which is independence's.
rows_statistic <- function(statistic, r, k, n, dots) {
  stat_null <- if (is.character(statistic)) bind_null(null_independence(r, k), r * k, NULL)
  make_statistic(statistic, stat_null, n, dots)
}

# The null on phi: each row sums to w_i; homogeneity is n_1 phi_ij = n_i
# phi_1j; constraints on theta_ij become constraints on phi_ij / w_i.
embedded_null <- function(null, r, k, sizes) {
  n <- sum(sizes)
  w <- sizes / n
  d <- r * k
  blocks <- t(vapply(seq_len(r), function(i) as.double(rep(seq_len(r), each = k) == i), numeric(d)))
  if (inherits(null, "quillmere_independence")) {
    same <- do.call(rbind, lapply(2:r, function(i) {
      t(vapply(seq_len(k), function(j) {
        a <- numeric(d)
        a[(i - 1) * k + j] <- sizes[1]
        a[j] <- -sizes[i]
        a / n
      }, numeric(d)))
    }))
    return(null_linear(Aeq = rbind(same, blocks), beq = c(numeric(nrow(same)), w)))
  }
  unscale <- function(M) if (is.null(M)) NULL else sweep(M, 2, rep(w, each = k), "/")
  null_linear(A = unscale(null$A), b = null$b, Aeq = rbind(unscale(null$Aeq), blocks),
              beq = c(null$beq, w))
}

# The rejection region over the product of the rows' sample spaces, kept as
# chunks of the multinomial region (rows of r * k counts).
rows_region <- function(sizes, k, stat_fun, threshold) {
  r <- length(sizes)
  d <- r * k
  n <- sum(sizes)
  each <- choose(sizes + k - 1, k - 1)
  total <- prod(each)
  if (total > max_outcomes) {
    stop(sprintf("the samples' sample space has %s outcomes: more than the %s this test can walk",
                 fmt_count(total), fmt_count(max_outcomes)), call. = FALSE)
  }
  check_memory(total * (d + 1) * 8 * 2,
               sprintf("the rejection region of %s outcomes of %d samples", fmt_count(total), r))
  spaces <- lapply(sizes, function(m) matrix(sspace_multinom(k, m), ncol = k, byrow = TRUE))
  # Outcome i of the product: row 1's index varies fastest.
  index <- as.matrix(expand.grid(lapply(each, seq_len)))
  chunks <- list()
  kept <- 0
  for (from in seq(1, total, by = unit_rows)) {
    at <- from:min(total, from + unit_rows - 1)
    X <- do.call(cbind, lapply(seq_len(r), function(i) spaces[[i]][index[at, i], , drop = FALSE]))
    keep <- in_region(X, stat_fun, threshold)
    if (any(keep)) {
      chunks[[length(chunks) + 1L]] <- finish_chunk(make_chunk(X[keep, , drop = FALSE], n), FALSE)
      kept <- kept + sum(keep)
    }
  }
  counter <- new.env()
  counter$evaluations <- 0
  list(d = d, n = n, cl = NULL, counter = counter, chunks = chunks, size = kept, outcomes = kept,
       lumpable = FALSE)
}

# check_rowwise() over outcomes with the observed row totals.
check_rowwise_rows <- function(stat_fun, counts, t_obs) {
  s <- stat_fun(rbind(counts, counts, deparse.level = 0))
  if (any(is.na(s)) || any(abs(s - t_obs) > tie_tolerance * max(1, abs(t_obs)))) {
    stop("`statistic` must give each outcome a value of its own, whatever other outcomes share its matrix",
         call. = FALSE)
  }
  invisible()
}
