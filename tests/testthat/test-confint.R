# Confidence intervals by inverting the test: the smallest interval holding
# every value the test does not reject, for two independent samples and for
# the paired difference, the gaps of the accepted set, and the refusals.

test_that("the interval holds values that a fixed scan used to jump over", {
  # Each value is accepted by the test of its own line yet lay outside the
  # interval a 30-step scan reported (lower end 0.38496, -0.23213; upper end
  # 0.2902 for the paired table).
  paired <- function(b) null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = b)
  cases <- list(
    list(x = c(21, 0, 11, 19), st = "z_pooled", alt = "greater", level = 0.99, inside = 0.35),
    list(x = c(2, 0, 12, 11), st = "z_pooled", alt = "greater", level = 0.95, inside = -0.25),
    list(x = c(2, 17, 9, 19), st = "z_unpooled", alt = "two.sided", level = 0.99,
         inside = c(0.28, 0.29)),
    list(x = c(4, 12, 11, 4), st = "lr", alt = "paired", level = 0.9, inside = c(0.295, 0.3)),
    # Symmetric, so the interval is too; a search that dropped the accepted
    # values inside a crossing it had found stopped at 0.25.
    list(x = c(0, 0, 0, 5), st = "lr", alt = "paired", level = 0.95, inside = c(-0.45, 0.3, 0.45))
  )
  for (cs in cases) {
    info <- paste(paste(cs$x, collapse = ", "), cs$st, cs$alt)
    tab <- matrix(cs$x, 2, byrow = TRUE)
    if (cs$alt == "paired") {
      r <- exact_multinom_test(tab, paired(0), cs$st, conf.int = TRUE, conf.level = cs$level)
      p_at <- function(v) exact_multinom_test(tab, paired(v), cs$st)$p.value
    } else {
      r <- exact_multinom_test(tab, null_independence(2, 2), cs$st, fixed = "rows",
                               alternative = cs$alt, conf.int = TRUE, conf.level = cs$level)
      p_at <- function(v) {
        exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = v), cs$st,
                            fixed = "rows", alternative = cs$alt)$p.value
      }
    }
    ci <- as.vector(r$conf.int)
    for (v in cs$inside) {
      expect_gt(p_at(v), 1 - cs$level)
      expect_true(ci[1] <= v && v <= ci[2], info = paste(info, v))
    }
    # Just outside an end inside the range, the test rejects.
    if (ci[1] > -1) expect_lte(p_at(ci[1] - 1e-5), 1 - cs$level)
    if (ci[2] < 1) expect_lte(p_at(ci[2] + 1e-5), 1 - cs$level)
    # Rejected values found inside are gaps of the accepted set.
    for (g in r$conf.int.gaps) {
      expect_true(ci[1] < g && g < ci[2], info = info)
      expect_lte(p_at(g), 1 - cs$level)
    }
  }
})

test_that("the interval's ends are found to within the search's width", {
  # Values found by this package at a search width of 2e-6; a value more
  # than that inside an end is accepted, one outside rejected.
  tab <- matrix(c(21, 0, 11, 19), 2, byrow = TRUE)
  r <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows",
                           alternative = "greater", conf.int = TRUE, conf.level = 0.99)
  expect_equal(r$conf.int[1], 0.3472175, tolerance = 1e-5)
  expect_identical(r$conf.int[2], 1)
  cavo <- rbind(c(59, 6), c(16, 80))
  r <- exact_multinom_test(cavo, null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), "pearson",
                           conf.int = TRUE)
  expect_equal(as.vector(r$conf.int), c(-0.1247132, -0.0052524), tolerance = 1e-4)
  expect_length(r$conf.int.gaps, 0)
})

test_that("gaps of the accepted set are reported and printed", {
  # The unpooled z makes tables with both proportions at 0 or 1 infinitely
  # extreme against every other margin, so near the ends of [-1, 1] the
  # test does not reject and the accepted set has holes.
  tab <- matrix(c(2, 17, 9, 19), 2, byrow = TRUE)
  r <- exact_multinom_test(tab, null_independence(2, 2), "z_unpooled", fixed = "rows",
                           conf.int = TRUE, conf.level = 0.99)
  expect_identical(as.vector(r$conf.int), c(-1, 1))
  expect_gt(length(r$conf.int.gaps), 0)
  out <- capture.output(print(r))
  expect_true(any(startsWith(out, "the accepted values have gaps: the test rejects ")))
  expect_true(any(out == "confidence interval: the smallest holding every value whose test is not rejected at level 0.01; each end found to within 2e-06, from certified p-values"))
})

test_that("intervals refuse statistic functions, whose region does not move with the value", {
  mz <- function(X) {
    s <- X[, 2] + X[, 3]
    ifelse(s > 0, abs(X[, 2] - X[, 3]) / sqrt(s), 0)
  }
  msg <- "`conf.int = TRUE` inverts the test of each value of the difference, which needs a built-in statistic that is measured from that value: a statistic function keeps one region for every value"
  expect_error(exact_multinom_test(matrix(c(10, 2, 9, 12), 2, byrow = TRUE),
                                   null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
                                   statistic = mz, conf.int = TRUE),
               msg, fixed = TRUE)
  d <- function(X) X[, 1] / (X[, 1] + X[, 2]) - X[, 3] / (X[, 3] + X[, 4])
  expect_error(exact_multinom_test(matrix(c(7, 13, 2, 18), 2, byrow = TRUE),
                                   null_independence(2, 2), d, fixed = "rows", conf.int = TRUE),
               msg, fixed = TRUE)
})

test_that("the lumped statistic is the test's own", {
  # The interval computes the statistic of lumped outcomes itself (a closed
  # form for three groups); it must agree with the test's.
  X <- matrix(sspace_multinom(3, 20), ncol = 3, byrow = TRUE)
  for (b in c(-0.7, -0.2, 0, 0.13, 0.5)) for (st in c("lr", "pearson")) {
    null <- quillmere:::bind_null(null_linear(Aeq = rbind(c(-1, 0, 1)), beq = b), 3, NULL)
    want <- quillmere:::builtin_statistic(st, null, X, 20)
    got <- quillmere:::lumped_statistic(st, X, 20, c(-1, 0, 1) - b, 2 / 3)
    expect_equal(got, want, tolerance = 1e-9, info = paste(st, b))
  }
})

# The paired engine's pieces on their own: a region as the mask it reads
# ((n + 1)^2 entries over (x1, x3), x3 fastest), for the lumped outcomes X.
paired_mask <- function(X, n, keep) {
  m <- logical((n + 1)^2)
  m[(X[, 1] * (n + 1) + X[, 3] + 1)[which(keep)]] <- TRUE
  m
}

test_that("the paired engine's statistic is the test's own", {
  for (cs in list(list(n = 17, v = c(-1, 0, 1)), list(n = 24, v = c(-1, 0.5, 2)),
                  list(n = 9, v = c(-3, -1, 0)))) {
    X <- matrix(as.double(sspace_multinom(3, cs$n)), ncol = 3, byrow = TRUE)
    for (b in c(cs$v, cs$v[1] + c(0.13, 0.61) * diff(range(cs$v)))) for (st in c("lr", "pearson")) {
      null <- quillmere:::bind_null(null_linear(Aeq = rbind(cs$v), beq = b), 3, NULL)
      want <- quillmere:::builtin_statistic(st, null, X, cs$n)
      got <- .Call(quillmere:::quillmere_paired_statistic, X, as.double(cs$n), cs$v, as.double(b),
                   st == "pearson", 1e9)
      expect_equal(got, want, tolerance = 1e-10, info = paste(cs$n, st, b))
    }
  }
})

test_that("the paired engine's supremum along a line is the test's p-value, and a slab's bound holds every line's", {
  cases <- list(list(x = c(6, 2, 6, 8), st = "pearson", b = -0.441),
                list(x = c(10, 0, 3, 6), st = "pearson", b = 0.659),
                list(x = c(7, 2, 0, 3), st = "lr", b = 0.518),
                list(x = c(4, 0, 1, 0), st = "lr", b = 0.046),
                list(x = c(2, 5, 11, 11), st = "lr", b = -0.02))
  v <- c(-1, 0, 1)
  for (cs in cases) {
    info <- paste(paste(cs$x, collapse = ", "), cs$st, cs$b)
    n <- sum(cs$x)
    X <- matrix(as.double(sspace_multinom(3, n)), ncol = 3, byrow = TRUE)
    obs <- which(X[, 1] == cs$x[3] & X[, 3] == cs$x[2])
    region <- function(b) {
      t <- .Call(quillmere:::quillmere_paired_statistic, X, as.double(n), v, as.double(b),
                 cs$st == "pearson", 1e9)
      t >= quillmere:::region_threshold(t[obs], TRUE)
    }
    line <- function(b) {
      .Call(quillmere:::quillmere_paired_line_sup, paired_mask(X, n, region(b)), as.double(n), v,
            as.double(b), 1e-6, 1e5, 60, -1, 1e9)
    }
    p <- exact_multinom_test(matrix(cs$x, 2, byrow = TRUE),
                             null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = cs$b), cs$st,
                             tol = 1e-6)$p.value
    s <- line(cs$b)
    expect_equal(s[2], p, tolerance = 1e-5, info = info)
    expect_true(s[1] <= s[2] && s[5] == 1, info = info)
    # Over a slab around b, the union of its ends' regions, bounded on the
    # ends' lines, holds at least the largest p-value of the lines inside.
    ba <- max(-1, cs$b - 0.04)
    bb <- min(1, cs$b + 0.04)
    member <- region(ba) | region(bb)
    up <- member & drop(X %*% v) / n > ba
    bound <- .Call(quillmere:::quillmere_paired_slab_sup, paired_mask(X, n, up),
                   paired_mask(X, n, member & !up), as.double(n), v, ba, bb, 1e-6, 1e5, 60, -1,
                   1e9)[2]
    for (b in seq(ba, bb, length.out = 5)) {
      inside <- .Call(quillmere:::quillmere_paired_line_sup, paired_mask(X, n, member),
                      as.double(n), v, as.double(b), 1e-6, 1e5, 60, -1, 1e9)
      expect_gte(bound, inside[2] / (1 + 1e-6))
    }
  }
})
