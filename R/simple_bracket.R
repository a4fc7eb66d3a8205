# The simple null's certified bracket (src/engine/bracket/): where the exact
# walk would take long, a dynamic programme over the categories bounds the
# p-value from both sides instead.  Its state is (counts used, statistic so
# far on a grid); rounding the statistic to the grid is the only
# approximation, and its worst case is carried into the bounds, so the
# exact p-value lies in [p.lower, p.value] whatever the grid.  The grid is
# refined until the bracket is within `tol` or the time limit passes.

# Work (in the walk's units) above which the bracket answers instead of the
# walk: about half a second of the walk.
walk_cap <- 1.25e7

# The refinement's time limit: options(quillmere.max_time = <seconds>), by
# default 20 seconds for the bracket (the bracket reached by then is
# returned, not certified).
default_bracket_seconds <- 20
bracket_time_limit <- function() {
  if (is.null(getOption("quillmere.max_time"))) return(default_bracket_seconds)
  time_budget()
}

bracket_types <- c(lr = 0, pearson = 1, prob = 2, cressie_read = 3)

# The bracket of P(statistic >= threshold) under the null `p` (entries may
# be 0: an outcome with a count there is impossible, and the observed one
# has none, or its statistic would be infinite and the threshold too).
# `threshold` is on the statistic as builtin_statistic() computes it.
simple_bracket_sum <- function(type, counts, p, threshold, tol, lambda = NULL,
                               seconds = bracket_time_limit()) {
  pos <- p > 0
  n <- sum(counts)
  q <- p[pos] / sum(p[pos])
  x <- counts[pos]
  thr <- if (type == "prob") threshold + lgamma(n + 1) else threshold
  # The observed outcome and its rearrangements among equally likely
  # categories are all in the region: a lower bound of the p-value.
  ties <- sum(vapply(split(x, q), function(v) lgamma(length(v) + 1) - sum(lgamma(table(v) + 1)),
                     numeric(1)))
  log_p_obs <- lgamma(n + 1) + sum(ifelse(x > 0, x * log(q), 0) - lgamma(x + 1)) + ties
  lam <- if (is.null(lambda)) 0 else lambda
  code <- if (type == "cressie_read" && lam == 0) bracket_types[["lr"]] else bracket_types[[type]]
  r <- .Call(quillmere_gof_bracket, code, as.double(lam), as.double(n),
             as.double(q), thr, log_p_obs, as.double(tol), seconds, simple_memory())
  log10_bounds <- c(lower = r[1], upper = r[2]) / log(10)
  list(p = exp(r[2]), lower = exp(r[1]), upper = exp(r[2]), certified = r[3] == 1,
       size = NA_real_, log10 = log10_bounds, engine = "bracket",
       stopped = if (r[4] == 1) "time" else if (r[5] == 1) "memory" else NULL,
       passes = r[6], bins = r[7])
}

# The bracket's line in the print: what the two numbers are, how close they
# came, and (below the smallest double) their powers of ten.
bracket_line <- function(x, digits) {
  lo <- format(x$p.lower, digits = max(1L, digits - 3L))
  hi <- format(x$p.upper, digits = max(1L, digits - 3L))
  ends <- if (x$p.upper > 0 && x$p.lower > 0) sprintf("[%s, %s]", lo, hi) else
    sprintf("[10^%.4f, 10^%.4f]", x$log10.p[["lower"]], x$log10.p[["upper"]])
  state <- if (isTRUE(x$certified)) {
    sprintf("certified within the relative gap %g", x$tol)
  } else {
    sprintf("not yet within the relative gap %g (%s)", x$tol,
            if (identical(x$stopped, "memory")) "stopped by the memory budget" else
              "stopped by the time limit, options(quillmere.max_time)")
  }
  paste0(strwrap(sprintf("p-value: the exact sum lies in %s, %s; the p-value is the upper end (bracket by the dynamic programme over categories, the sample space not enumerated)",
                         ends, state), exdent = 2), collapse = "\n")
}
