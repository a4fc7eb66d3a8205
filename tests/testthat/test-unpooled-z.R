# The unpooled z where both samples' proportions sit at 0 or 1: infinitely
# far out, so those tables are the most extreme of all, in the test, its
# power and its interval alike.

test_that("tables with both proportions at 0 or 1 are the most extreme", {
  # Exact 3.3: exact.test(matrix(x, 2, byrow = TRUE), model = "Binomial",
  # method = "z-unpooled", alternative = alt, npNumbers = 1000,
  # to.plot = FALSE)$p.value (cond.row = TRUE, rows are the samples).
  # SciPy 1.10.1 agrees: barnard_exact([[10, 0], [0, 10]], pooled = False)
  # 1.9073486328125e-06, [[3, 0], [0, 8]] 0.0016, [[20, 0], [0, 15]]
  # 5.820766091346724e-11, [[10, 1], [0, 9]] 4.005432128906256e-05, and
  # barnard_exact([[1, 1], [0, 5]], alternative = "greater", pooled = False)
  # 0.1339172612993668 (columns are the samples there).
  cases <- list(
    list(x = c(10, 0, 0, 10), alt = "two.sided", z = Inf, exact = 1.907348633e-06),
    list(x = c(3, 0, 0, 8), alt = "two.sided", z = Inf, exact = 0.0016),
    list(x = c(20, 0, 0, 15), alt = "two.sided", z = Inf, exact = 5.820766091e-11),
    list(x = c(10, 0, 1, 9), alt = "two.sided", z = 9.486832981, exact = 4.005432129e-05),
    list(x = c(1, 0, 1, 5), alt = "greater", z = 5.477225575, exact = 0.1339173)
  )
  for (cs in cases) {
    info <- paste(paste(cs$x, collapse = ", "), cs$alt)
    r <- exact_multinom_test(matrix(cs$x, 2, byrow = TRUE), null_independence(2, 2),
                             "z_unpooled", fixed = "rows", alternative = cs$alt)
    expect_equal(unname(r$statistic), cs$z, tolerance = 1e-9, info = info)
    expect_true(r$certified, info = info)
    expect_gte(r$p.value, cs$exact * (1 - 1e-6))
    expect_equal(r$p.value, cs$exact, tolerance = 1e-3, info = info)
  }
})

test_that("the corners' z is infinite with the sign of the difference, 0 without one", {
  z <- quillmere:::two_sample_z("z_unpooled", c(0, 4, 0, 4, 4, 0), c(0, 0, 5, 5, 2, 3), 4, 5, 0)
  expect_identical(z[1:4], c(0, Inf, -Inf, 0))
  expect_true(all(is.finite(z[5:6])))
  # Against a margin, a corner with the difference off the margin is out at
  # the same infinity.
  z <- quillmere:::two_sample_z("z_unpooled", c(0, 4), c(0, 5), 4, 5, 0.25)
  expect_identical(z, c(-Inf, -Inf))
})

test_that("power counts the corners among the rejected tables", {
  # 10 per sample: (10, 0) against (0, 10) and its mirror are the only
  # tables with an infinite z, and reject at the level of their own
  # probability under p1 = p2 = 1/2.
  theta <- rbind(c(0.5, 0.5), c(0.5, 0.5))
  r <- power_multinom_test(null_independence(2, 2), theta, n = c(10, 10), alpha = 2e-6,
                           statistic = "z_unpooled", fixed = "rows")
  expect_equal(r$power, 2 * 0.5^20, tolerance = 1e-9)
})
