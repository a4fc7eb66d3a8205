# Confidence intervals by inverting the test: for a null with one equality
# a . theta = b, the interval for a . theta is every b whose test does not
# reject at level 1 - conf.level.  Decisions use the certified upper bound
# of the p-value, so the interval is conservative up to the bisection's
# width.

# Width of the bracket left around each end, relative to the range.
conf_int_width <- 1e-6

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

# Steps of the scan from the estimate to each end of the range.
conf_int_scan <- 30L

# The interval from p_at(b), the certified p-value of the test of
# a . theta = b: two-sided, or one-sided toward large ("greater") or small
# ("less") values.  `range` bounds a . theta over the model.  The p-value
# need not fall monotonically away from the estimate, so each side is first
# scanned in even steps out to the range's end; the end of the interval is
# then the last crossing, between the outermost value not rejected and the
# next step out, closed by bisection.
invert_test <- function(p_at, estimate, range, alternative, conf.level) {
  alpha <- 1 - conf.level
  width <- conf_int_width * (range[2] - range[1])
  # estimate + (outer - estimate) can round past the range's end (to
  # -1.0000000000000002 for p1 - p2), where the test refuses the value.
  clamp <- function(v) pmin(range[2], pmax(range[1], v))
  end <- function(outer) {
    steps <- clamp(estimate + (outer - estimate) * seq_len(conf_int_scan) / conf_int_scan)
    accepted <- estimate
    rejected <- NULL
    for (i in rev(seq_along(steps))) {
      if (p_at(steps[i]) > alpha) {
        accepted <- steps[i]
        break
      }
      rejected <- steps[i]
    }
    if (is.null(rejected)) return(outer)
    while (abs(accepted - rejected) > width) {
      mid <- clamp((rejected + accepted) / 2)
      if (p_at(mid) > alpha) accepted <- mid else rejected <- mid
    }
    rejected
  }
  lower <- if (alternative == "less") range[1] else end(range[1])
  upper <- if (alternative == "greater") range[2] else end(range[2])
  structure(c(lower, upper), conf.level = conf.level)
}

# The interval for p1 - p2 of two independent samples (a 2 x 2 table with
# its rows fixed), from the tests of the lines p1 - p2 = delta.
two_sample_conf_int <- function(tab, statistic, dots, alternative, tol, conf.level) {
  if (identical(statistic, "boschloo") || (is.character(statistic) &&
                                           statistic %in% c("lr", "pearson"))) {
    stop(sprintf("`conf.int = TRUE` inverts the test of p1 - p2 = delta, which `statistic` \"%s\" cannot test for delta != 0: use \"z_pooled\" or \"z_unpooled\"",
                 statistic), call. = FALSE)
  }
  # Only the side of 1 - conf.level matters: the engine stops once the
  # supremum is known to lie above it or at most it.
  p_at <- function(delta) {
    line <- list(delta = delta, op = "==")
    test_two_samples(tab, NULL, statistic, dots, line, alternative, tol, 1 - conf.level)$upper
  }
  est <- tab[1, 1] / sum(tab[1, ]) - tab[2, 1] / sum(tab[2, ])
  # The lines p1 - p2 = -1 and 1 are single points; the ends of the
  # interval lie inside.
  invert_test(p_at, est, c(-1, 1), alternative, conf.level)
}

# The interval for a . theta under the total's multinomial model (the
# paired difference theta_12 - theta_21 of McNemar's design, among others).
linear_conf_int <- function(x, eq, statistic, dots, cl, tol, conf.level) {
  obs <- read_counts(x)
  counts <- obs$counts
  d <- length(counts)
  n <- sum(counts)
  range <- c(min(eq$a), max(eq$a))
  est <- sum(eq$a * counts) / n
  builtin <- is.character(statistic)
  alpha <- 1 - conf.level
  # The test of a . theta = b, stopping as soon as a value attained in the
  # null exceeds alpha (then the p-value does too).
  p_at <- function(b) {
    null <- bind_null(null_linear(Aeq = rbind(eq$a), beq = b), d, obs$shape)
    stat_fun <- make_statistic(statistic, null, n, dots)
    threshold <- region_threshold(stat_fun(rbind(counts)), builtin)
    res <- test_composite(null, counts, statistic, stat_fun, threshold, sspace_size(d, n), cl, tol,
                          0, function(fraction) invisible(NULL), decide = alpha)
    res$p
  }
  invert_test(p_at, est, range, "two.sided", conf.level)
}
