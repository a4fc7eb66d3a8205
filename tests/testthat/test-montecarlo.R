# The Monte Carlo p-value of a simple null: reproducible under set.seed(),
# identical on a cluster, close to the exact sum where both answer, and the
# answer where the sample space is too large to walk.  For composite nulls,
# the estimate at the least favourable point found: its interval holds the
# certified supremum, it is reproducible and the same on a cluster, and it
# answers what the exact test refuses.

test_that("set.seed() reproduces the draws, and the user's generator moves on by one draw", {
  x <- c(8, 3, 6, 2, 9, 2)
  set.seed(11)
  a <- exact_multinom_test(x, rep(1 / 6, 6), method = "montecarlo", B = 25000)
  after <- runif(1)
  set.seed(11)
  b <- exact_multinom_test(x, rep(1 / 6, 6), method = "montecarlo", B = 25000)
  expect_identical(a, b)
  set.seed(11)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(runif(1), after)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  expect_identical(a$p.value, (a$hits + 1) / (25000 + 1))
  expect_identical(a[c("draws", "certified", "p.lower", "p.upper", "region_size")],
                   list(draws = 25000, certified = FALSE, p.lower = NA_real_, p.upper = NA_real_,
                        region_size = NA_real_))
  expect_identical(a$method, "Monte Carlo multinomial test: simple null, likelihood ratio (25,000 draws)")
})

test_that("the exact p-value lies in the 99% interval, and the interval is Clopper and Pearson's", {
  cases <- list(
    list(x = c(8, 3, 6, 2, 9, 2), p = rep(1 / 6, 6), statistic = "lr"),
    list(x = c(12, 1, 3, 4), p = c(0.4, 0.1, 0.2, 0.3), statistic = "prob"),
    list(x = c(5, 1, 9, 2, 3), p = rep(0.2, 5), statistic = function(X) abs(X[, 1] - X[, 3]))
  )
  for (cs in cases) {
    exact <- exact_multinom_test(cs$x, cs$p, statistic = cs$statistic)
    set.seed(3)
    mc <- exact_multinom_test(cs$x, cs$p, statistic = cs$statistic, method = "montecarlo")
    ci <- mc$p.interval
    expect_identical(attr(ci, "conf.level"), 0.99)
    expect_equal(as.vector(ci), binom.test(mc$hits, 1e5, conf.level = 0.99)$conf.int[1:2],
                 tolerance = 1e-12)
    expect_true(ci[1] <= exact$p.value && exact$p.value <= ci[2])
    expect_identical(mc$statistic, exact$statistic)
  }
})

test_that("a statistic function on a sample space too large to walk is answered from draws", {
  x <- c(rep(16, 25), rep(20, 5))
  largest <- function(X) apply(X, 1, max)
  expect_error(exact_multinom_test(x, rep(1 / 30, 30), statistic = largest),
               "the sample space has 4.95e+47 outcomes (d = 30, n = 500): more than the 2,000,000,000 this test can walk; with a simple null and a built-in statistic larger spaces are possible, and `method = \"montecarlo\"` estimates the p-value from random draws",
               fixed = TRUE)
  set.seed(5)
  r <- exact_multinom_test(x, rep(1 / 30, 30), statistic = largest, method = "montecarlo", B = 2e4)
  expect_true(r$p.value > 0.5)
  expect_true(r$p.interval[1] <= r$hits / 2e4 && r$hits / 2e4 <= r$p.interval[2])
  out <- capture.output(print(r))
  expect_true("99% Clopper-Pearson interval for the exact p-value: [" %in% substr(out, 1, 53))
  expect_true(any(grepl("^p-value: a Monte Carlo estimate, not exact", out)))
})

test_that("a 2-worker PSOCK cluster draws the same outcomes", {
  skip_on_cran()
  cl <- parallel::makeCluster(2, type = "PSOCK")
  on.exit(parallel::stopCluster(cl))
  x <- c(5, 1, 9, 2, 3)
  for (st in list("pearson", function(X) abs(X[, 1] - X[, 3]))) {
    set.seed(7)
    serial <- exact_multinom_test(x, rep(0.2, 5), statistic = st, method = "montecarlo", B = 45001)
    set.seed(7)
    spread <- exact_multinom_test(x, rep(0.2, 5), statistic = st, method = "montecarlo", B = 45001,
                                  cl = cl)
    expect_identical(spread, serial)
  }
})

test_that("Monte Carlo arguments are checked with whole messages", {
  p3 <- rep(1 / 3, 3)
  total_only <- "`method = \"montecarlo\"` needs one multinomial sample (`fixed = \"total\"`)"
  one_sided <- null_linear(A = rbind(c(1, -1, 0)), b = 0)
  cases <- list(
    list(quote(exact_multinom_test(c(1, 2, 3), p3, method = "montecarlo", B = 0)),
         "`B` must be a positive whole number of draws"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, method = "montecarlo", B = 10.5)),
         "`B` must be a positive whole number of draws"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, method = "montecarlo", B = c(10, 20))),
         "`B` must be a positive whole number of draws"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, method = "montecarlo", B = Inf)),
         "`B` must be a positive whole number of draws"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, method = "montecarlo", B = 1e15)),
         "the Monte Carlo test with B = 1,000,000,000,000,000 draws (d = 3) needs 3.6 TB of memory, more than the budget of 1.0 GB; options(quillmere.memory = <bytes>) sets the budget"),
    list(quote(exact_multinom_test(c(1, 2, 3), one_sided, statistic = function(X) X[, 1],
                                   method = "montecarlo", gamma = 0.01)),
         "`gamma` > 0 is not available with `method = \"montecarlo\"`: the draws estimate the probability at one point of the null"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(Aeq = rbind(c(1, -1, 0)), beq = 0),
                                   method = "montecarlo", conf.int = TRUE)),
         "`conf.int = TRUE` is not available with `method = \"montecarlo\"`"),
    list(quote(exact_multinom_test(matrix(c(7, 13, 2, 18), 2, byrow = TRUE), null_independence(2, 2),
                                   "z_pooled", fixed = "rows", method = "montecarlo")), total_only),
    list(quote(exact_multinom_test(matrix(c(7, 13, 2, 18), 2, byrow = TRUE), null_independence(2, 2),
                                   method = "montecarlo", B = 1e12)),
         "the Monte Carlo test with B = 1,000,000,000,000 draws in the search and as many at the point found (d = 4) needs 248 TB of memory, more than the budget of 1.0 GB; options(quillmere.memory = <bytes>) sets the budget")
  )
  op <- options(quillmere.memory = 1e9)
  on.exit(options(op))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("a composite null's Monte Carlo interval holds the certified supremum", {
  # Fixed seeds; over 200 random tables of 2 x 2 to 3 x 3 the interval held
  # the certified value in 192 (tools/check-montecarlo.R).
  mcnemar_z <- function(X) {
    s <- X[, 2] + X[, 3]
    ifelse(s > 0, abs(X[, 2] - X[, 3]) / sqrt(s), 0)
  }
  cases <- list(
    list(x = matrix(c(3, 10, 5, 19), 2, byrow = TRUE), null = null_independence(2, 2), st = "lr"),
    list(x = c(AA = 12, Aa = 31, aa = 5), null = null_hardy_weinberg(2), st = "lr"),
    list(x = c(10, 2, 9, 12), null = null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
         st = mcnemar_z)
  )
  for (cs in cases) {
    exact <- exact_multinom_test(cs$x, cs$null, cs$st)
    set.seed(4)
    mc <- exact_multinom_test(cs$x, cs$null, cs$st, method = "montecarlo", B = 4e4)
    expect_true(mc$p.interval[1] <= exact$p.value && exact$p.lower <= mc$p.interval[2],
                info = class(cs$null)[1])
    expect_identical(mc[c("certified", "p.lower", "p.upper", "draws")],
                     list(certified = FALSE, p.lower = NA_real_, p.upper = NA_real_, draws = 4e4))
    expect_identical(mc$p.value, (mc$hits + 1) / (4e4 + 1))
    expect_identical(mc$statistic, exact$statistic)
  }
  expect_identical(mc$method, "Monte Carlo unconditional multinomial test: linear null, user-supplied statistic (40,000 draws at the point found, 40,000 in the search)")
})

test_that("HairEyeColor: the exact refusal names the draws, which answer", {
  x <- HairEyeColor[, , "Female"]
  op <- options(quillmere.memory = 1e9)
  on.exit(options(op))
  expect_error(exact_multinom_test(x, null_independence(4, 4)),
               "the fibre weights of a 4 x 4 table with total 313 needs 1.2 TB of memory, more than the budget of 1.0 GB; options(quillmere.memory = <bytes>) sets the budget; `method = \"montecarlo\"` estimates the p-value from random draws instead",
               fixed = TRUE)
  set.seed(9)
  r <- exact_multinom_test(x, null_independence(4, 4), method = "montecarlo", B = 2000)
  expect_identical(r$hits, 0)
  expect_identical(r$p.value, 1 / 2001)
  out <- capture.output(print(r))
  expect_true(all(c("Monte Carlo estimate at the least favourable point found, not certified",
                    "least favourable point found:") %in% out))
  expect_true("99% Clopper-Pearson interval for the probability at that point: [0.000000, 0.002646]" %in% out)
  # No draw of the search was in the region: the draws are at the restricted
  # estimate, the expected counts over n.
  expect_equal(unname(r$theta_sup), as.vector(t(outer(rowSums(x), colSums(x)))) / 313^2)
})

test_that("composite draws are reproducible and a 2-worker cluster gives the serial result", {
  skip_on_cran()
  cl <- parallel::makeCluster(2, type = "PSOCK")
  on.exit(parallel::stopCluster(cl))
  cases <- list(
    # margins too many to draw every pair: importance weights
    list(x = matrix(c(9, 4, 2, 3, 8, 5, 1, 4, 10), 3, byrow = TRUE), null = null_independence(3, 3),
         st = "lr", B = 3000),
    # every pair of margins drawn
    list(x = matrix(c(2, 1, 0, 3), 2, byrow = TRUE), null = null_independence(2, 2), st = "pearson",
         B = 3000),
    list(x = c(5, 9, 3, 4, 6, 1), null = null_hardy_weinberg(3), st = "pearson", B = 3000)
  )
  for (cs in cases) {
    set.seed(21)
    a <- exact_multinom_test(cs$x, cs$null, cs$st, method = "montecarlo", B = cs$B)
    after <- runif(1)
    set.seed(21)
    b <- exact_multinom_test(cs$x, cs$null, cs$st, method = "montecarlo", B = cs$B)
    set.seed(21)
    spread <- exact_multinom_test(cs$x, cs$null, cs$st, method = "montecarlo", B = cs$B, cl = cl)
    expect_identical(a, b)
    expect_identical(spread, a)
    set.seed(21)
    sample.int(.Machine$integer.max, 1L)
    expect_identical(runif(1), after)
  }
})
