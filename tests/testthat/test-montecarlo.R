# The Monte Carlo p-value of a simple null: reproducible under set.seed(),
# identical on a cluster, close to the exact sum where both answer, and the
# answer where the sample space is too large to walk.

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
  simple_only <- "`method = \"montecarlo\"` needs a simple null (a probability vector) on one multinomial sample (`fixed = \"total\"`)"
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
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(A = rbind(c(1, -1, 0)), b = 0),
                                   method = "montecarlo")), simple_only),
    list(quote(exact_multinom_test(matrix(c(7, 13, 2, 18), 2, byrow = TRUE), null_independence(2, 2),
                                   "z_pooled", fixed = "rows", method = "montecarlo")), simple_only)
  )
  op <- options(quillmere.memory = 1e9)
  on.exit(options(op))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
