# The ratio and the odds ratio of two independent samples: the score
# statistics against a slow reference, tests and intervals beside exact2x2,
# what the result carries, and the refusals.

trial_test <- function(x, effect, margin = 1, ...) {
  exact_multinom_test(matrix(x, 2, byrow = TRUE), NULL, "score", fixed = "rows", effect = effect,
                      margin = margin, ...)
}

test_that("the score statistics are the score tests at the restricted estimate", {
  # The restricted estimate maximised numerically on the effect's curve, and
  # the textbook score: Farrington and Manning's z for the ratio, Miettinen
  # and Nurminen's for the odds ratio.
  reference <- function(x1, n1, x2, n2, effect, v) {
    curve <- function(p2) if (effect == "ratio") v * p2 else v * p2 / (1 - p2 + v * p2)
    hi <- if (effect == "ratio") min(1, 1 / v) else 1
    ll <- function(p2) {
      stats::dbinom(x1, n1, curve(p2), log = TRUE) + stats::dbinom(x2, n2, p2, log = TRUE)
    }
    p2 <- stats::optimize(ll, c(0, hi), maximum = TRUE, tol = 1e-12)$maximum
    p1 <- curve(p2)
    if (effect == "ratio") {
      (x1 / n1 - v * x2 / n2) / sqrt(p1 * (1 - p1) / n1 + v^2 * p2 * (1 - p2) / n2)
    } else {
      (x1 - n1 * p1) * sqrt(1 / (n1 * p1 * (1 - p1)) + 1 / (n2 * p2 * (1 - p2)))
    }
  }
  n1 <- 12
  n2 <- 9
  cases <- expand.grid(x1 = c(1, 5, 11), x2 = c(2, 4, 8), v = c(0.4, 1, 2.5),
                       effect = c("ratio", "odds_ratio"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    z <- quillmere:::two_sample_z("score", cs$x1, cs$x2, n1, n2, cs$v, cs$effect)
    expect_equal(z, reference(cs$x1, n1, cs$x2, n2, cs$effect, cs$v), tolerance = 1e-5,
                 info = paste(cs, collapse = " "))
  }
  # On the difference the score is the pooled z with Farrington and
  # Manning's restricted estimate.
  expect_identical(quillmere:::two_sample_z("score", NULL, NULL, 15, 11, 0.2),
                   quillmere:::two_sample_z("z_pooled", NULL, NULL, 15, 11, 0.2))
})

test_that("tests of a margin agree with exact2x2's", {
  # exact2x2 1.7.0: uncondExact2x2(x[3], x[3] + x[4], x[1], x[1] + x[2],
  # parmtype = "ratio" | "oddsratio", nullparm = margin, alternative = alt,
  # method = "score", tsmethod = "square" (two-sided) | "central") -- its
  # effect is sample 2's over sample 1's, hence the rows swapped.  Its
  # supremum is a grid's maximum, ours a certified upper end within tol.
  cases <- list(
    list(x = c(60, 40, 45, 55), effect = "ratio", margin = 0.7, alt = "two.sided", e = 3.646522e-06),
    list(x = c(7, 13, 2, 18), effect = "ratio", margin = 1.5, alt = "greater", e = 0.1377763),
    list(x = c(10, 5, 3, 12), effect = "odds_ratio", margin = 1.5, alt = "two.sided", e = 0.05049478),
    list(x = c(0, 15, 4, 11), effect = "odds_ratio", margin = 0.7, alt = "less", e = 0.03684202),
    list(x = c(15, 0, 9, 6), effect = "odds_ratio", margin = 0.7, alt = "greater", e = 0.0008925901)
  )
  for (cs in cases) {
    r <- trial_test(cs$x, cs$effect, cs$margin, alternative = cs$alt)
    info <- paste(c(cs$x, cs$effect, cs$alt), collapse = " ")
    expect_true(r$certified, info = info)
    expect_gte(r$p.value, cs$e * (1 - 1e-6))
    expect_lte(r$p.value, cs$e * (1 + 2e-3))
  }
  # exact2x2 gives 0.6255099 for (15, 0 / 9, 6), ratio 1.5, two-sided: its
  # search stops short of the curve's end p1 = 1, p2 = 2/3, where the
  # region's probability is 0.78569 (the sum over the region at that point).
  r <- trial_test(c(15, 0, 9, 6), "ratio", 1.5)
  expect_equal(r$p.value, 0.7856929, tolerance = 1e-3)
  expect_equal(unname(r$theta_sup[c(1, 3)]), c(1, 2 / 3), tolerance = 1e-6)
})

test_that("intervals hold exact2x2's", {
  # exact2x2 1.7.0, uncondExact2x2(..., method = "score", conf.int = TRUE)
  # with the rows swapped, tsmethod = "square" two-sided and "central" one-sided;
  # the ratio's interval for (60, 40 / 45, 55) inverted from its
  # (0.5673423, 0.9827019) for p2 / p1.
  cases <- list(
    list(x = c(60, 40, 45, 55), effect = "ratio", alt = "two.sided", e = c(1.017602, 1.762604)),
    list(x = c(7, 13, 2, 18), effect = "ratio", alt = "two.sided", e = c(0.9344815, 16.47569)),
    list(x = c(7, 13, 2, 18), effect = "odds_ratio", alt = "two.sided", e = c(0.8947215, 30.25325)),
    list(x = c(10, 5, 3, 12), effect = "ratio", alt = "two.sided", e = c(1.260158, 11.61635)),
    list(x = c(10, 5, 3, 12), effect = "odds_ratio", alt = "greater", e = c(1.858686, Inf)),
    list(x = c(0, 15, 4, 11), effect = "ratio", alt = "two.sided", e = c(0, 0.8979)),
    list(x = c(15, 0, 9, 6), effect = "odds_ratio", alt = "two.sided", e = c(1.99116, Inf))
  )
  for (cs in cases) {
    r <- trial_test(cs$x, cs$effect, alternative = cs$alt, conf.int = TRUE)
    ci <- as.vector(r$conf.int)
    info <- paste(c(cs$x, cs$effect, cs$alt), collapse = " ")
    expect_lte(ci[1], cs$e[1] * (1 + 1e-6))
    expect_gte(ci[2], cs$e[2] * (1 - 1e-6))
    # and each end is where the test starts to reject
    if (ci[1] > 0) {
      expect_lte(trial_test(cs$x, cs$effect, ci[1] * (1 - 1e-4), alternative = cs$alt)$p.value,
                 0.05, label = info)
    }
    if (is.finite(ci[2])) {
      expect_lte(trial_test(cs$x, cs$effect, ci[2] * (1 + 1e-4), alternative = cs$alt)$p.value,
                 0.05, label = info)
    }
  }
  # exact2x2's lower end for (7, 13 / 2, 18), ratio, greater, is 1.09589,
  # yet its own test accepts 1.0441 (p = 0.0500161 in the same call with
  # nullparm = 1.0441): the accepted values have an island there that its
  # search misses.  Ours starts at 1.044024.
  r <- trial_test(c(7, 13, 2, 18), "ratio", alternative = "greater", conf.int = TRUE)
  expect_equal(r$conf.int[1], 1.044024, tolerance = 1e-5)
  expect_gt(trial_test(c(7, 13, 2, 18), "ratio", 1.0441, alternative = "greater")$p.value, 0.05)
})

test_that("the result names the effect, and the print and tidy row show it", {
  r <- trial_test(c(7, 13, 2, 18), "odds_ratio", conf.int = TRUE)
  expect_identical(names(r$estimate), c("p1", "p2", "odds ratio"))
  expect_equal(r$estimate[["odds ratio"]], (7 / 13) / (2 / 18))
  expect_identical(r$null.value, c("odds ratio" = 1))
  out <- capture.output(print(r))
  expect_true("alternative hypothesis: true odds ratio is not equal to 1" %in% out)
  expect_true(any(grepl("each end found to within a factor 1 + 2e-06", out, fixed = TRUE)))
  if (requireNamespace("generics", quietly = TRUE)) {
    row <- generics::tidy(r)
    expect_equal(row$estimate, (7 / 13) / (2 / 18))
    expect_equal(c(row$conf.low, row$conf.high), as.vector(r$conf.int))
  }
  # Without a margin, homogeneity is the effect at 1, with the same p-value
  # as the pooled z (the score at 1 is that z).
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  a <- exact_multinom_test(tab, null_independence(2, 2), "score", fixed = "rows", effect = "ratio")
  b <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows")
  expect_equal(a$p.value, b$p.value, tolerance = 2e-3)
  expect_identical(a$null.value, c("p1 / p2" = 1))
  # Both proportions 0: no estimate, and every value is accepted.
  r <- trial_test(c(0, 10, 0, 12), "ratio", conf.int = TRUE)
  expect_identical(as.vector(r$conf.int), c(0, Inf))
})

test_that("effects refuse what they cannot test, with whole messages", {
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  cases <- list(
    list(call = quote(exact_multinom_test(tab, NULL, "z_pooled", fixed = "rows", effect = "ratio",
                                          margin = 1)),
         msg = "with `effect` \"ratio\", `statistic` must be \"score\""),
    list(call = quote(exact_multinom_test(tab, null_independence(2, 2), "score", fixed = "rows",
                                          effect = "ratio", margin = 0.8)),
         msg = "with `margin`, `null` must be NULL: the null is the effect at the margin"),
    list(call = quote(exact_multinom_test(tab, NULL, "score", fixed = "rows",
                                          effect = "odds_ratio", margin = -1)),
         msg = "`margin` for the odds ratio must be a single positive finite number"),
    list(call = quote(exact_multinom_test(tab, null_linear(A = c(1, 0, -1, 0), b = 0), "score",
                                          fixed = "rows", effect = "ratio")),
         msg = "with `effect` \"ratio\", give the null's value in `margin` (and `null` = NULL), or null_independence(2, 2) for p1 = p2"),
    list(call = quote(exact_multinom_test(c(3, 4, 5), rep(1 / 3, 3), effect = "ratio")),
         msg = "`effect` and `margin` are for two independent samples: a 2 x 2 table with `fixed = \"rows\"`")
  )
  for (cs in cases) expect_error(eval(cs$call), cs$msg, fixed = TRUE)
})

test_that("an interval's test reads the region from the statistic as the test does from its mask", {
  # The interval's search hands the engine every table's score and the
  # threshold; the test builds the mask in R.  Both must give the same
  # supremum, to the last bit, on either side of the odds ratio's flip.
  n1 <- 14
  n2 <- 11
  obs <- 9 * (n2 + 1) + 4 + 1
  cases <- expand.grid(effect = c("ratio", "odds_ratio"), value = c(0.3, 1, 2.7),
                       side = c("two.sided", "greater", "less"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    z <- quillmere:::two_sample_z("score", NULL, NULL, n1, n2, cs$value, cs$effect)
    t <- switch(cs$side, two.sided = abs(z), greater = z, less = -z)
    threshold <- quillmere:::region_threshold(t[obs], TRUE)
    range <- quillmere:::effect_p2_range(cs$effect, cs$value)
    eff <- quillmere:::two_sample_effects[[cs$effect]]
    rest <- list(range[1], range[2], 1e-3, 2e6, 60, -1)
    from_mask <- do.call(.Call, c(list(quillmere:::quillmere_two_sample_curve_sup,
                                       !is.na(t) & t >= threshold, n1, n2, eff, cs$value), rest))
    from_stat <- do.call(.Call, c(list(quillmere:::quillmere_two_sample_curve_sup_stat, z,
                                       match(cs$side, c("two.sided", "greater", "less")) - 1,
                                       threshold, n1, n2, eff, cs$value), rest))
    expect_identical(from_stat, from_mask, label = paste(cs, collapse = " "))
  }
})
