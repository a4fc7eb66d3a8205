# Independent samples (row totals fixed): the 2 x 2 engine against peers'
# values and a brute-force supremum, the embedding used for larger tables,
# one-sided alternatives, and the refusals.

# The z statistics written out in R, vectorised, as a reference for the
# engine's: pooled (Farrington and Manning's restricted estimate against a
# margin, found here by bisection on the log-likelihood) or unpooled
# (infinite where both proportions sit at 0 or 1 and differ by more than
# the margin).
z_reference <- function(statistic, x1, x2, n1, n2, delta) {
  p1 <- x1 / n1
  p2 <- x2 / n2
  null_var <- function(x1, x2) {
    lo <- max(0, delta)
    hi <- min(1, 1 + delta)
    q <- vapply(seq_along(x1), function(i) {
      ll <- function(q) sum(c(x1[i], n1 - x1[i], x2[i], n2 - x2[i]) *
                              log(pmax(c(q, 1 - q, q - delta, 1 - q + delta), 1e-300)))
      if (hi - lo < 1e-12) lo else stats::optimize(ll, c(lo, hi), maximum = TRUE, tol = 1e-12)$maximum
    }, 0)
    q * (1 - q) / n1 + (q - delta) * (1 - q + delta) / n2
  }
  v <- if (statistic == "z_unpooled") p1 * (1 - p1) / n1 + p2 * (1 - p2) / n2 else null_var(x1, x2)
  num <- p1 - p2 - delta
  z <- num / sqrt(v)
  z[v <= 1e-15] <- ifelse(abs(num[v <= 1e-15]) <= 1e-12, 0, sign(num[v <= 1e-15]) * Inf)
  z
}

test_that("the engine's z statistics are the formulas'", {
  g <- expand.grid(x2 = 0:9, x1 = 0:12)
  for (delta in c(0, 0.15, -0.3)) for (st in c("z_pooled", "z_unpooled")) {
    got <- quillmere:::two_sample_z(st, g$x1, g$x2, 12, 9, delta)
    want <- z_reference(st, g$x1, g$x2, 12, 9, delta)
    fin <- is.finite(want)
    expect_equal(is.finite(got), fin, info = paste(st, delta))
    expect_equal(got[fin], want[fin], tolerance = 1e-6, info = paste(st, delta))
    expect_equal(got[!fin], want[!fin], info = paste(st, delta))
  }
})

# A brute-force look at the supremum along p1 = p2 + delta: a fine grid
# of the rows' product probability of the region.
grid_sup <- function(region, n1, n2, delta = 0, points = 2001) {
  x1 <- rep(0:n1, each = n2 + 1)[region]
  x2 <- rep(0:n2, times = n1 + 1)[region]
  p2 <- seq(max(0, -delta), min(1, 1 - delta), length.out = points)
  max(vapply(p2, function(q) sum(dbinom(x1, n1, q + delta) * dbinom(x2, n2, q)), 0))
}

test_that("2 x 2 tests agree with Exact's grid maxima and bracket the supremum", {
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  # Exact 3.2.x: exact.test(tab, model = "Binomial", method = m, alternative = a,
  # npNumbers = 1000, to.plot = FALSE)$p.value; the delta = -0.1 case adds
  # delta = -0.1.  SciPy 1.10.1 gives the same values:
  # barnard_exact([[7, 2], [13, 18]], alternative = "two-sided") 0.08074694500464837
  # and "greater" 0.04037347250232418 (pooled or not), boschloo_exact(...,
  # "less") 0.978736924193073.
  cases <- data.frame(
    statistic = c("z_pooled", "z_pooled", "z_unpooled", "boschloo", "boschloo", "boschloo"),
    alternative = c("two.sided", "greater", "two.sided", "two.sided", "greater", "less"),
    exact = c(0.0807469449, 0.04037347245, 0.0807469449, 0.0807469449, 0.04037347245,
              0.9787369241),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    r <- exact_multinom_test(tab, null_independence(2, 2), cases$statistic[i], fixed = "rows",
                             alternative = cases$alternative[i])
    expect_true(r$certified)
    expect_lte(r$p.lower, r$p.value)
    expect_lte(r$p.value, r$p.lower * (1 + 1e-3))
    # The supremum is at least Exact's grid maximum, and found within a hair of it.
    expect_gte(r$p.value, cases$exact[i] * (1 - 1e-7))
    expect_equal(r$p.lower, cases$exact[i], tolerance = 1e-4)
  }
  r <- exact_multinom_test(tab, null_linear(A = c(1, 0, -1, 0), b = -0.1), "z_pooled",
                           fixed = "rows", alternative = "greater")
  expect_equal(r$p.value, 0.006103179658, tolerance = 1e-3)
  expect_gte(r$p.value, 0.006103179658)
  expect_equal(unname(r$null.value), -0.1)
  # Boschloo's statistic is Fisher's p-value: fisher.test's two-sided one.
  r <- exact_multinom_test(tab, null_independence(2, 2), "boschloo", fixed = "rows")
  expect_equal(unname(r$statistic), fisher.test(tab)$p.value, tolerance = 1e-12)
})

test_that("the engine's bracket holds the supremum of a brute-force grid", {
  tab <- matrix(c(9, 3, 4, 10), 2, byrow = TRUE)
  for (st in c("z_pooled", "z_unpooled", "lr")) {
    r <- exact_multinom_test(tab, null_independence(2, 2), st, fixed = "rows")
    X <- cbind(rep(0:12, each = 15), 12 - rep(0:12, each = 15), rep(0:14, 13), 14 - rep(0:14, 13))
    t <- quillmere:::two_sample_extreme(st, X[, 1], X[, 3], 12, 14, 0, "two.sided")$t
    t_obs <- t[9 * 15 + 4 + 1]
    g <- grid_sup(t >= t_obs - 1e-9 * max(1, abs(t_obs)), 12, 14)
    expect_lte(g, r$p.value * (1 + 1e-12))
    expect_gte(r$p.lower * (1 + 1e-3), g)
    expect_equal(r$region_size, sum(t >= t_obs - 1e-9 * max(1, abs(t_obs))))
  }
  # A margin, unequal samples, along p1 = p2 + 0.2.
  r <- exact_multinom_test(matrix(c(15, 5, 4, 6), 2, byrow = TRUE),
                           null_linear(Aeq = c(1, 0, -1, 0), beq = 0.2), "z_pooled", fixed = "rows")
  X1 <- rep(0:20, each = 11)
  X2 <- rep(0:10, times = 21)
  t <- quillmere:::two_sample_extreme("z_pooled", X1, X2, 20, 10, 0.2, "two.sided")$t
  t_obs <- t[15 * 11 + 4 + 1]
  g <- grid_sup(t >= t_obs - 1e-9 * max(1, t_obs), 20, 10, 0.2)
  expect_lte(g, r$p.value * (1 + 1e-12))
  expect_gte(r$p.lower * (1 + 1e-3), g)
})

test_that("one-sided tests state their direction and take the boundary when the region allows", {
  tab <- matrix(c(30, 20, 18, 32), 2, byrow = TRUE)
  two <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows")
  gt <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows",
                            alternative = "greater")
  lt <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows",
                            alternative = "less")
  expect_lt(gt$p.value, two$p.value)
  expect_gt(lt$p.value, 0.9)
  expect_output(print(gt), "true p1 - p2 is greater than 0")
  expect_equal(unname(gt$estimate), c(0.6, 0.36))
  # The one-sided null p1 - p2 <= 0 as an inequality gives the same answer.
  ineq <- exact_multinom_test(tab, null_linear(A = c(1, 0, -1, 0), b = 0), "z_pooled",
                              fixed = "rows", alternative = "greater")
  expect_equal(ineq$p.value, gt$p.value)
})

test_that("larger tables go through the multinomial embedding, matching the 2 x 2 engine", {
  tab <- matrix(c(6, 4, 2, 8), 2, byrow = TRUE)
  zabs <- function(X) abs(z_reference("z_pooled", X[, 1], X[, 3], 10, 10, 0))
  direct <- exact_multinom_test(tab, null_independence(2, 2), zabs, fixed = "rows")
  embedded <- quillmere:::test_rows_embedded(tab, null_independence(2, 2), zabs, FALSE, 1e-3)
  expect_true(embedded$certified)
  expect_lte(embedded$lower, direct$p.value * (1 + 1e-9))
  expect_lte(direct$p.lower, embedded$upper * (1 + 1e-9))

  # 2 x 3 homogeneity with Pearson's statistic: the bracket holds the
  # maximum over a grid of the common distribution.
  tab3 <- matrix(c(4, 1, 0, 1, 1, 3), 2, byrow = TRUE)
  r <- exact_multinom_test(tab3, null_independence(2, 3), "pearson", fixed = "rows")
  expect_true(r$certified)
  S <- matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)
  X <- cbind(S[rep(seq_len(nrow(S)), times = nrow(S)), ], S[rep(seq_len(nrow(S)), each = nrow(S)), ])
  e <- 5 * (X[, 1:3] + X[, 4:6]) / 10
  chi <- rowSums((X[, 1:3] - e)^2 / ifelse(e > 0, e, 1)) + rowSums((X[, 4:6] - e)^2 / ifelse(e > 0, e, 1))
  obs <- chi[which(apply(X, 1, function(v) all(v == c(4, 1, 0, 1, 1, 3))))]
  reg <- chi >= obs - 1e-9 * obs
  best <- 0
  for (a in seq(0.01, 0.98, by = 0.01)) for (b in seq(0.01, 0.99 - a, by = 0.01)) {
    p <- c(a, b, 1 - a - b)
    pr <- apply(X[reg, 1:3, drop = FALSE], 1, dmultinom, prob = p) *
      apply(X[reg, 4:6, drop = FALSE], 1, dmultinom, prob = p)
    best <- max(best, sum(pr))
  }
  expect_lte(best, r$p.value * (1 + 1e-9))
  expect_equal(r$region_size, sum(reg))
  expect_equal(r$sample_space_size, 21^2)
})

test_that("the independent-samples design refuses what it cannot test", {
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  tab3 <- matrix(1:6, 2)
  cases <- list(
    list(quote(exact_multinom_test(c(3, 4), c(0.5, 0.5), fixed = "rows")), "one row per sample"),
    list(quote(exact_multinom_test(matrix(c(0, 0, 3, 4), 2, byrow = TRUE), null_independence(2, 2), fixed = "rows")),
         "row 1 has none"),
    list(quote(exact_multinom_test(tab, c(0.25, 0.25, 0.25, 0.25), fixed = "rows")),
         "must be null_independence"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), fixed = "rows", gamma = 0.01)),
         "not available"),
    list(quote(exact_multinom_test(tab3, null_independence(2, 3), "z_pooled", fixed = "rows")),
         "is for a 2 x 2 table"),
    list(quote(exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = 0.1), "boschloo",
                                   fixed = "rows")), "no margin delta"),
    list(quote(exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = 0.1), "lr",
                                   fixed = "rows")), "available for null_independence"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), alternative = "less")),
         "two independent samples"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), "lr", fixed = "rows",
                                   alternative = "less")), "is two-sided"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), function(X) X[, 1], fixed = "rows",
                                   alternative = "greater")), "states its own direction"),
    list(quote(exact_multinom_test(tab, null_linear(A = c(1, 0, -1), b = 0), fixed = "rows")),
         "4 parameters"),
    list(quote(exact_multinom_test(tab, null_independence(2, 3), fixed = "rows")),
         "2 x 3 table"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), fixed = "cols")),
         "should be one of")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("confidence intervals invert the test and contain Exact's", {
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  two <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows",
                             conf.int = TRUE)
  # Exact 3.2.x: exact.test(tab, model = "Binomial", method = "z-pooled",
  # conf.int = TRUE, to.plot = FALSE)$conf.int (its default grid); the
  # one-sided one adds alternative = "greater".
  expect_lte(two$conf.int[1], -0.02403477017)
  expect_gte(two$conf.int[2], 0.49506062704)
  expect_equal(as.vector(two$conf.int), c(-0.02403477017, 0.49506062704), tolerance = 1e-3)
  expect_equal(attr(two$conf.int, "conf.level"), 0.95)
  expect_output(print(two), "95 percent confidence interval")
  gt <- exact_multinom_test(tab, null_independence(2, 2), "z_pooled", fixed = "rows",
                            conf.int = TRUE, alternative = "greater", conf.level = 0.95)
  expect_lte(gt$conf.int[1], 0.01605854616)
  expect_equal(gt$conf.int[1], 0.01605854616, tolerance = 1e-2)
  expect_equal(gt$conf.int[2], 1)
  # The ends: rejected there, not rejected just inside.
  p_at <- function(delta, alt = "two.sided") {
    exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = delta), "z_pooled",
                        fixed = "rows", alternative = alt)$p.value
  }
  expect_lte(p_at(two$conf.int[1]), 0.05)
  expect_gt(p_at(two$conf.int[1] + 1e-5), 0.05)
  expect_lte(p_at(two$conf.int[2]), 0.05)
  expect_gt(p_at(two$conf.int[2] - 1e-5), 0.05)
  expect_lte(p_at(gt$conf.int[1], "greater"), 0.05)
})

test_that("intervals whose scan reaches an end of [-1, 1] stay inside it", {
  # Tables whose estimate + (+-1 - estimate) rounds just past the range
  # (-1.0000000000000002 or 1.0000000000000002), on the side each scans.
  tabs <- list(c(5, 14, 5, 6), c(1, 2, 4, 7), c(3, 2, 1, 8), c(0, 1, 6, 7))
  for (tb in tabs) for (st in c("z_pooled", "z_unpooled")) {
    for (alt in c("two.sided", "less", "greater")) {
      tab <- matrix(tb, 2, byrow = TRUE)
      info <- paste(paste(tb, collapse = ", "), st, alt)
      ci <- as.vector(exact_multinom_test(tab, null_independence(2, 2), st, fixed = "rows",
                                          alternative = alt, conf.int = TRUE)$conf.int)
      est <- tb[1] / sum(tb[1:2]) - tb[3] / sum(tb[3:4])
      expect_true(-1 <= ci[1] && ci[1] <= est && est <= ci[2] && ci[2] <= 1, info = info)
      if (alt == "less") expect_identical(ci[1], -1, info = info)
      if (alt == "greater") expect_identical(ci[2], 1, info = info)
      # An end inside the range is a rejected value.
      for (e in ci[abs(ci) < 1]) {
        p <- exact_multinom_test(tab, null_linear(Aeq = c(1, 0, -1, 0), beq = e), st,
                                 fixed = "rows", alternative = alt)$p.value
        expect_lte(p, 0.05, label = info)
      }
    }
  }
})

test_that("the paired difference's interval comes from the tests of theta_12 - theta_21", {
  paired <- matrix(c(10, 2, 9, 12), 2, byrow = TRUE)
  r <- exact_multinom_test(paired, null_linear(Aeq = c(0, 1, -1, 0), beq = 0), "pearson",
                           conf.int = TRUE, conf.level = 0.9)
  plain <- exact_multinom_test(paired, null_linear(Aeq = c(0, 1, -1, 0), beq = 0), "pearson")
  expect_equal(r$p.value, plain$p.value)
  ci <- as.vector(r$conf.int)
  expect_true(ci[1] < (2 - 9) / 33 && (2 - 9) / 33 < ci[2])
  p_at <- function(b) {
    exact_multinom_test(paired, null_linear(Aeq = c(0, 1, -1, 0), beq = b), "pearson")$p.value
  }
  expect_lte(p_at(ci[1]), 0.1)
  expect_gt(p_at(ci[1] + 1e-5), 0.1)
  expect_lte(p_at(ci[2]), 0.1)
})

test_that("confidence intervals refuse what they cannot invert", {
  tab <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
  cases <- list(
    list(quote(exact_multinom_test(tab, null_independence(2, 2), fixed = "rows", conf.int = NA)),
         "TRUE or FALSE"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), fixed = "rows", conf.int = TRUE,
                                   conf.level = 1)), "between 0 and 1"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), "boschloo", fixed = "rows",
                                   conf.int = TRUE)), "cannot test for delta"),
    list(quote(exact_multinom_test(tab, null_independence(2, 2), conf.int = TRUE)),
         "one equality"),
    list(quote(exact_multinom_test(c(5, 3, 2), null_linear(A = c(1, 0, -1), b = 0),
                                   conf.int = TRUE)), "one equality"),
    list(quote(exact_multinom_test(matrix(1:6, 2), null_independence(2, 3), fixed = "rows",
                                   conf.int = TRUE)), "is for a 2 x 2 table")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("a linear null on a larger table brackets the supremum over the rows' parameters", {
  tab <- matrix(c(3, 0, 1, 0, 2, 2), 2, byrow = TRUE)
  diff1 <- function(X) X[, 1] / 4 - X[, 4] / 4
  # The general branch and bound closes this 4-dimensional null slowly: a
  # few seconds of it give a valid, uncertified upper end.
  op <- options(quillmere.max_time = 2)
  on.exit(options(op))
  r <- exact_multinom_test(tab, null_linear(A = c(1, 0, 0, -1, 0, 0), b = 0), diff1,
                           fixed = "rows")
  expect_lte(r$p.lower, r$p.value)
  # The region over the product of the rows' sample spaces, and its
  # probability on a grid of pairs of distributions with theta11 <= theta21.
  S <- matrix(sspace_multinom(3, 4), ncol = 3, byrow = TRUE)
  X <- cbind(S[rep(seq_len(nrow(S)), times = nrow(S)), ], S[rep(seq_len(nrow(S)), each = nrow(S)), ])
  reg <- diff1(X) >= 0.75 - 1e-9
  g <- as.matrix(expand.grid(a = seq(0, 1, 0.05), b = seq(0, 1, 0.05)))
  g <- g[rowSums(g) <= 1 + 1e-12, ]
  P <- cbind(g, pmax(0, 1 - rowSums(g)))
  best <- 0
  for (i in seq_len(nrow(P))) {
    ok <- P[, 1] >= P[i, 1]
    p1 <- apply(X[reg, 1:3, drop = FALSE], 1, dmultinom, prob = P[i, ])
    p2 <- apply(X[reg, 4:6, drop = FALSE], 1, function(x) {
      vapply(which(ok), function(j) dmultinom(x, prob = P[j, ]), 0)
    })
    best <- max(best, max(p2 %*% p1))
  }
  expect_lte(best, r$p.value * (1 + 1e-9))
  expect_gte(best * (1 + 1e-9), r$p.lower * 0.99)
  expect_equal(r$region_size, sum(reg))
})
