# power_multinom_test: the rejection set against the test's own p-values
# outcome by outcome, its maximality, peers' powers for two binomial
# samples, the sample size search on a saw-toothed power curve, and bad
# input.

# The outcomes the test rejects, found the slow way: every outcome's
# p-value from exact_multinom_test.
brute_rejection <- function(null, d, n, alpha, statistic = "lr") {
  X <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  p <- apply(X, 1, function(x) exact_multinom_test(x, null, statistic = statistic)$p.value)
  list(X = X, p = p, reject = p <= alpha)
}

set_prob <- function(X, keep, theta) {
  sum(apply(X[keep, , drop = FALSE], 1, stats::dmultinom, prob = theta))
}

test_that("simple-null power and size equal a sum over the outcomes the test rejects", {
  null <- c(0.5, 0.3, 0.2)
  theta <- c(0.3, 0.3, 0.4)
  for (st in c("lr", "pearson", "prob")) {
    b <- brute_rejection(null, 3, 12, 0.05, st)
    r <- power_multinom_test(null, theta, n = 12, statistic = st)
    expect_s3_class(r, "power.htest")
    expect_equal(r$rejected, sum(b$reject), info = st)
    expect_equal(r$power, set_prob(b$X, b$reject, theta), tolerance = 1e-12, info = st)
    expect_equal(r$size, set_prob(b$X, b$reject, null), tolerance = 1e-12, info = st)
    expect_lte(r$size, 0.05)
    # Maximal: the smallest p-value above alpha is the next set's.
    expect_equal(r$p.next, min(b$p[!b$reject]), tolerance = 1e-9, info = st)
  }
})

test_that("the binomial case agrees with binom.test and exact2x2::powerBinom", {
  # exact2x2 1.6.8: powerBinom(n = 20, p0 = 0.5, p1 = 0.8, strict = TRUE)$power
  # (rejections in both directions counted, as here) and the same at n = 22.
  expect_equal(power_multinom_test(c(0.5, 0.5), c(0.2, 0.8), n = 20)$power,
               0.8042079657359469, tolerance = 1e-12)
  expect_equal(power_multinom_test(c(0.5, 0.5), c(0.2, 0.8), n = 22)$power,
               0.7326383937599644, tolerance = 1e-12)
  # With p0 = 1/2 the likelihood ratio orders outcomes as binom.test does.
  for (n in c(7, 16, 31)) {
    x <- 0:n
    rej <- vapply(x, function(k) stats::binom.test(k, n)$p.value <= 0.05, NA)
    r <- power_multinom_test(c(0.5, 0.5), c(0.35, 0.65), n = n)
    expect_equal(r$power, sum(stats::dbinom(x[rej], n, 0.65)), tolerance = 1e-12, info = n)
    expect_equal(r$size, sum(stats::dbinom(x[rej], n, 0.5)), tolerance = 1e-12, info = n)
  }
})

test_that("a composite null's rejection set is every outcome with certified p at most alpha", {
  null <- null_linear(A = rbind(c(1, 0, -1)), b = 0)
  theta <- c(0.5, 0.3, 0.2)
  b <- brute_rejection(null, 3, 10, 0.1)
  r <- power_multinom_test(null, theta, n = 10, alpha = 0.1)
  expect_equal(r$rejected, sum(b$reject))
  expect_equal(r$power, set_prob(b$X, b$reject, theta), tolerance = 1e-12)
  expect_lte(r$size, 0.1)
  expect_gt(r$p.next, 0.1)
  # The size is the supremum over the null: the largest observed p-value in
  # the set.
  expect_equal(r$size, max(b$p[b$reject]), tolerance = 2e-3)
})

test_that("under independence the set stops exactly where the test's p-value passes alpha", {
  th <- matrix(c(0.1, 0.4, 0.3, 0.2), 2, byrow = TRUE)
  r <- power_multinom_test(null_independence(2, 2), th, n = 20)
  expect_lte(r$size, 0.05)
  expect_gt(r$p.next, 0.05)
  X <- matrix(sspace_multinom(4, 20), ncol = 4, byrow = TRUE)
  fit <- quillmere:::make_statistic("lr", quillmere:::bind_null(null_independence(2, 2), 4, c(2, 2)),
                                    20, list())
  t <- fit(X)
  inside <- X[which.min(ifelse(t >= r$critical, t, Inf)), ]
  outside <- X[which.max(ifelse(t < r$critical - 1e-6, t, -Inf)), ]
  expect_lte(exact_multinom_test(matrix(inside, 2, byrow = TRUE), null_independence(2, 2))$p.value,
             0.05)
  expect_gt(exact_multinom_test(matrix(outside, 2, byrow = TRUE), null_independence(2, 2))$p.value,
            0.05)
  expect_equal(r$power, set_prob(X, t >= r$critical - 1e-9 * max(1, r$critical), c(t(th))),
               tolerance = 1e-12)
})

test_that("the sample size search reports the first n and where power stays up", {
  # Two-sided binomial test of 1/2 against 0.8: power 0.804 at n = 20, then
  # 0.733 at n = 22 (exact2x2::powerBinom(power = 0.8, p0 = 0.5, p1 = 0.8,
  # strict = TRUE) reports n = 20).
  r <- power_multinom_test(c(0.5, 0.5), c(0.2, 0.8), power = 0.8)
  expect_equal(r$n_first, 20)
  expect_equal(r$n, 23)
  expect_equal(r$window, 10)
  curve <- r$curve
  expect_true(all(curve$power[curve$n >= r$n] >= 0.8))
  expect_lt(curve$power[curve$n == 22], 0.8)
  expect_true(all(curve$power[curve$n < r$n_first] < 0.8))
  # The scan starts where the Neyman-Pearson bound first allows the target;
  # below it no level-0.05 test reaches it.
  expect_true(all(vapply(seq_len(min(curve$n) - 1), function(n) {
    power_multinom_test(c(0.5, 0.5), c(0.2, 0.8), n = n)$power < 0.8
  }, NA)))
  expect_match(r$note, "power first reaches it at n = 20", fixed = TRUE)
  expect_equal(r$power, power_multinom_test(c(0.5, 0.5), c(0.2, 0.8), n = 23)$power)

  # Composite: independence in a 2 x 2 table.
  th <- matrix(c(0.05, 0.45, 0.3, 0.2), 2, byrow = TRUE)
  s <- power_multinom_test(null_independence(2, 2), th, power = 0.7)
  expect_gte(s$power, 0.7)
  expect_lt(power_multinom_test(null_independence(2, 2), th, n = s$n_first - 1)$power, 0.7)
})

test_that("two independent samples agree with Exact::power.exact.test", {
  # Exact 3.3: power.exact.test(p1, p2, n1, n2, method, alternative)$power;
  # Exact maximises over a grid of 100 nuisance values where the test
  # certifies the supremum, and here both give the same rejection set.
  cases <- list(
    list(th = c(0.3, 0.6), n = c(50, 50), st = "z_pooled", alt = "two.sided",
         exact = 0.8547802357798557),
    list(th = c(0.3, 0.6), n = c(50, 50), st = "boschloo", alt = "two.sided",
         exact = 0.854772801815577),
    list(th = c(0.3, 0.6), n = c(30, 40), st = "z_pooled", alt = "less",
         exact = 0.7873874728173783),
    list(th = c(0.2, 0.45), n = c(25, 20), st = "z_unpooled", alt = "two.sided",
         exact = 0.4385279063204078),
    # Non-inferiority, p1 - p2 > -0.1: power.exact.test(0.5, 0.45, 60, 60,
    # method = "z-pooled", alternative = "greater", delta = -0.1)$power.
    list(th = c(0.5, 0.45), n = c(60, 60), st = "z_pooled", alt = "greater",
         null = null_linear(A = c(1, 0, -1, 0), b = -0.1), exact = 0.464378211179)
  )
  for (cs in cases) {
    theta <- cbind(cs$th, 1 - cs$th)
    null <- if (is.null(cs$null)) null_independence(2, 2) else cs$null
    r <- power_multinom_test(null, theta, n = cs$n, statistic = cs$st,
                             fixed = "rows", alternative = cs$alt)
    info <- paste(cs$st, cs$alt)
    expect_equal(r$power, cs$exact, tolerance = 1e-9, info = info)
    expect_lte(r$size, 0.05)
    expect_gt(r$p.next, 0.05)
    expect_identical(r$n, cs$n)
  }
})

test_that("the two-sample rejection set is what exact_multinom_test(fixed = \"rows\") rejects", {
  theta <- rbind(c(0.25, 0.75), c(0.6, 0.4))
  r <- power_multinom_test(null_independence(2, 2), theta, n = c(8, 10), statistic = "z_pooled",
                           fixed = "rows", alternative = "less")
  grid <- expand.grid(x2 = 0:10, x1 = 0:8)
  p <- mapply(function(x1, x2) {
    exact_multinom_test(matrix(c(x1, 8 - x1, x2, 10 - x2), 2, byrow = TRUE),
                        null_independence(2, 2), "z_pooled", fixed = "rows",
                        alternative = "less")$p.value
  }, grid$x1, grid$x2)
  rej <- p <= 0.05
  expect_equal(r$rejected, sum(rej))
  expect_equal(r$power, sum(stats::dbinom(grid$x1[rej], 8, 0.25) * stats::dbinom(grid$x2[rej], 10, 0.6)),
               tolerance = 1e-12)
  expect_equal(r$size, max(p[rej]), tolerance = 2e-3)
})

test_that("larger independent-samples designs go through the multinomial embedding", {
  # 2 x 3, homogeneity, G-squared: the set's weakest outcome is rejected by
  # the test, the strongest one left out is not.
  theta <- rbind(c(0.2, 0.3, 0.5), c(0.5, 0.3, 0.2))
  r <- power_multinom_test(null_independence(2, 3), theta, n = c(5, 6), fixed = "rows")
  expect_lte(r$size, 0.05)
  expect_gt(r$p.next, 0.05)
  A <- matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)
  B <- matrix(sspace_multinom(3, 6), ncol = 3, byrow = TRUE)
  idx <- expand.grid(b = seq_len(nrow(B)), a = seq_len(nrow(A)))
  X <- cbind(A[idx$a, ], B[idx$b, ])
  fit <- quillmere:::bind_null(null_independence(2, 3), 6, NULL)
  t <- quillmere:::make_statistic("lr", fit, 11, list())(X)
  inside <- t >= r$critical - 1e-9 * max(1, r$critical)
  p_of <- function(x) {
    exact_multinom_test(matrix(x, 2, byrow = TRUE), null_independence(2, 3), fixed = "rows")$p.value
  }
  expect_lte(p_of(X[which.min(ifelse(inside, t, Inf)), ]), 0.05)
  expect_gt(p_of(X[which.max(ifelse(inside, -Inf, t)), ]), 0.05)
  expect_equal(r$rejected, sum(inside))
  prob <- apply(A[idx$a, ], 1, stats::dmultinom, prob = theta[1, ]) *
    apply(B[idx$b, ], 1, stats::dmultinom, prob = theta[2, ])
  expect_equal(r$power, sum(prob[inside]), tolerance = 1e-12)
})

test_that("the two-sample sample size search keeps the samples equal", {
  theta <- rbind(c(0.3, 0.7), c(0.6, 0.4))
  s <- power_multinom_test(null_independence(2, 2), theta, power = 0.8, statistic = "z_pooled",
                           fixed = "rows")
  # Exact::power.exact.test(0.3, 0.6, 43, 43, method = "z-pooled")$power is
  # 0.7913426, and 0.8010992 at 44 per sample.
  expect_equal(s$n_first, c(44, 44))
  expect_equal(s$power_first, 0.8010992, tolerance = 1e-6)
  expect_equal(s$curve$power[s$curve$n == 43], 0.7913426, tolerance = 1e-6)
  # Power dips at 40 and at 50 (0.8548 after 0.8563 at 49).
  expect_lt(s$curve$power[s$curve$n == 40], s$curve$power[s$curve$n == 39])
  expect_true(all(s$curve$power[s$curve$n >= s$n[1]] >= 0.8))
})

test_that("a theta inside the null cannot reach any power", {
  expect_error(power_multinom_test(null_linear(A = rbind(c(1, 0, -1)), b = 0), c(0.2, 0.3, 0.5),
                                   power = 0.5, n_max = 50),
               "no level-0.05 test reaches power 0.5 with n up to `n_max` = 50: even the most powerful test against the null point closest to `theta` falls short there",
               fixed = TRUE)
})

test_that("bad input is refused with a clear message", {
  p3 <- c(0.5, 0.3, 0.2)
  cases <- list(
    list(quote(power_multinom_test(p3, p3, n = 10, power = 0.8)),
         "exactly one of `n` and `power` must be given, the other left NULL"),
    list(quote(power_multinom_test(p3, p3)),
         "exactly one of `n` and `power` must be given, the other left NULL"),
    list(quote(power_multinom_test(p3, p3, power = 1)),
         "`power` must be a single number strictly between 0 and 1"),
    list(quote(power_multinom_test(p3, p3, power = 0)),
         "`power` must be a single number strictly between 0 and 1"),
    list(quote(power_multinom_test(p3, p3, n = 10, alpha = 1.5)),
         "`alpha` must be a single number strictly between 0 and 1"),
    list(quote(power_multinom_test(p3, p3, n = 10, alpha = NA)),
         "`alpha` must be a single number strictly between 0 and 1"),
    list(quote(power_multinom_test(p3, p3, n = 2.5)), "`n` must be a single positive whole number"),
    list(quote(power_multinom_test(p3, p3, n = 0)), "`n` must be a single positive whole number"),
    list(quote(power_multinom_test(p3, p3, n = c(5, 6))), "`n` must be a single positive whole number"),
    list(quote(power_multinom_test(p3, c(0.5, 0.5), n = 10)),
         "`theta` has 2 entries but the null has 3 categories"),
    list(quote(power_multinom_test(p3, c(0.5, 0.6, -0.1), n = 10)),
         "`theta` must be a probability vector: non-negative finite numbers"),
    list(quote(power_multinom_test(p3, c(0.5, 0.3, 0.3), n = 10)),
         "`theta` must be a probability vector summing to 1, but it sums to 1.1"),
    list(quote(power_multinom_test(null_independence(2, 3), matrix(0.25, 2, 2), n = 10)),
         "`theta` is a 2 x 2 matrix but `null` is for a 2 x 3 table"),
    list(quote(power_multinom_test(null_family(function(u) cbind(u, 1 - u), 0, 1), c(0.5, 0.5),
                                   n = 10)),
         "`null` must be a probability vector, a null_linear() or a null_independence(): the power of a null_family() test cannot be certified"),
    list(quote(power_multinom_test(p3, p3, n = 10, statistic = "z")),
         "`statistic` \"z\" is unknown: use \"lr\", \"pearson\", \"prob\" or a function"),
    list(quote(power_multinom_test(p3, p3, n = 10, alternative = "less")),
         "`alternative` other than \"two.sided\" is for two independent samples: a 2 x 2 design with `fixed = \"rows\"`"),
    list(quote(power_multinom_test(null_independence(2, 2), c(0.3, 0.7), n = 10, fixed = "rows")),
         "with `fixed = \"rows\"`, `theta` must be a matrix with one probability vector per sample (row)"),
    list(quote(power_multinom_test(null_independence(2, 2), rbind(c(0.3, 0.7), c(0.6, 0.5)), n = 10,
                                   fixed = "rows")),
         "every row of `theta` must sum to 1, but row 2 sums to 1.1"),
    list(quote(power_multinom_test(null_independence(2, 2), rbind(c(0.3, 0.7), c(0.6, 0.4)),
                                   n = c(10, 10, 10), fixed = "rows")),
         "with `fixed = \"rows\"`, `n` must be the samples' sizes: 2 positive whole numbers, or one for every sample"),
    list(quote(power_multinom_test(null_independence(2, 3), rbind(c(0.3, 0.7), c(0.6, 0.4)), n = 10,
                                   fixed = "rows")),
         "`x` is a 2 x 2 table but `null` is for a 2 x 3 table"),
    list(quote(power_multinom_test(null_independence(2, 2), rbind(c(0.3, 0.7), c(0.6, 0.4)), n = 10,
                                   statistic = "prob", fixed = "rows")),
         "with `fixed = \"rows\"`, `statistic` must be a function or one of \"lr\", \"pearson\", \"z_pooled\", \"z_unpooled\", \"boschloo\""),
    list(quote(power_multinom_test(rep(0.1, 10), rep(0.1, 10), n = 1000)),
         "the sample space has 2.88e+21 outcomes (d = 10, n = 1,000): more than the 2,000,000,000 this test can walk; with a simple null and a built-in statistic larger spaces are possible")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse1(cs[[1]]))
  }
  old <- options(quillmere.memory = 1e5)
  on.exit(options(old), add = TRUE)
  expect_error(power_multinom_test(rep(0.25, 4), c(0.4, 0.2, 0.2, 0.2), n = 30),
               "the sample space of 5,456 outcomes (d = 4, n = 30) needs 523.8 kB of memory, more than the budget of 100.0 kB; options(quillmere.memory = <bytes>) sets the budget",
               fixed = TRUE)
})
