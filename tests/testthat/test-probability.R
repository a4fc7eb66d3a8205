# Multinomial probability sums: the defining evaluation order, the edge
# cases, the out-of-range failures, and random blocks against a slow R
# reference that adds in the same order.

ulp <- function(x) 2^(floor(log2(abs(x))) - 52)

expect_within_ulps <- function(got, want, ulps) {
  expect_length(got, length(want))
  expect_true(all(abs(got - want) <= ulps * ulp(want)),
              info = paste(format(got, digits = 17), "vs", format(want, digits = 17)))
}

# The definition, with R's own exp: products added left to right, then the
# coefficient, then the terms in row order.
reference_probs <- function(sar, logt, logc, d, n, nt) {
  vapply(seq_len(nt), function(t) {
    total <- 0
    for (i in seq_len(n)) {
      q <- 0
      for (k in seq_len(d)) {
        p <- sar[(i - 1) * d + k] * logt[(t - 1) * d + k]
        q <- if (k == 1) p else q + p
      }
      total <- total + exp(q + logc[i])
    }
    total
  }, numeric(1))
}

worked <- list(sar = c(2, 0, 0, 1, 1, 0, 0, 2, 0),
               logt = log(c(0.5, 0.3, 0.2, 0.2, 0.2, 0.6)),
               logc = c(0, log(2), 0))

call_worked <- function(sar = worked$sar, logt = worked$logt, logc = worked$logc,
                        d = 3, n = 3, nt = 2) {
  calc_multinom_probs(sar, logt, logc, d, n, nt)
}

test_that("the worked example sums to 0.64 and 0.16", {
  expect_within_ulps(call_worked(), c(0.64, 0.16), 4)
  expect_within_ulps(call_worked(nt = 1), 0.25 + 0.3 + 0.09, 4)
})

test_that("n = 5 sums only the first five of the 21 rows of the sample space", {
  sar <- sspace_multinom(3, 5)
  rows <- matrix(sar, ncol = 3, byrow = TRUE)
  logc <- apply(rows, 1, log_multinom_coef, sumx = 5)
  logt <- log(c(0.2, 0.3, 0.5, 0.6, 0.3, 0.1))
  got <- calc_multinom_probs(sar, logt, logc, 3, 5, 2)
  expect_identical(got, calc_multinom_probs(sar[1:15], logt, logc[1:5], 3, 5, 2))
  expect_within_ulps(got, reference_probs(sar, logt, logc, 3, 5, 2), 4)
  expect_true(all(got < calc_multinom_probs(sar, logt, logc, 3, 21, 2)))
})

test_that("a whole sample space sums to 1 under any candidate", {
  for (case in list(c(d = 3, n = 5), c(d = 2, n = 30), c(d = 5, n = 8), c(d = 1, n = 4))) {
    d <- case[["d"]]
    n <- case[["n"]]
    sar <- sspace_multinom(d, n)
    rows <- nrow(matrix(sar, ncol = d, byrow = TRUE))
    logc <- apply(matrix(sar, ncol = d, byrow = TRUE), 1, log_multinom_coef, sumx = n)
    theta <- rbind(rep(1 / d, d), (1:d) / sum(1:d))
    got <- calc_multinom_probs(sar, log(as.vector(t(theta))), logc, d, rows, 2)
    expect_within_ulps(got, c(1, 1), 16)
  }
})

test_that("edge shapes: nt = 0, n = 0 and d = 0", {
  expect_identical(calc_multinom_probs(numeric(0), numeric(0), numeric(0), 3, 5, 0), numeric(0))
  expect_identical(call_worked(nt = 0), numeric(0))
  expect_identical(calc_multinom_probs(numeric(0), numeric(0), numeric(0), 3, 0, 3), c(0, 0, 0))
  logc <- c(0, log(2), -Inf, 1)
  expect_within_ulps(calc_multinom_probs(numeric(0), numeric(0), logc, 0, 4, 2),
                     rep(((1 + 2) + 0) + exp(1), 2), 2)
  expect_identical(calc_multinom_probs(numeric(0), numeric(0), c(-800, -Inf), 0, 2, 1), 0)
})

test_that("zero probabilities: -Inf removes a term, 0 * -Inf makes the sum NaN", {
  logt <- c(log(0), log(0.5), log(0.5))
  # Rows with a positive count in category 1 contribute +0.
  expect_identical(calc_multinom_probs(c(2, 0, 0, 1, 1, 0), logt, c(0, log(2)), 3, 2, 1), 0)
  # Row 3 has a zero count there: 0 * -Inf is NaN and so is the sum.
  expect_true(is.nan(call_worked(logt = c(logt, log(c(0.2, 0.2, 0.6))))[1]))
  expect_false(is.na(call_worked(logt = c(logt, log(c(0.2, 0.2, 0.6))))[2]))
  # A missing value that is read propagates, still NA rather than NaN.
  expect_identical(call_worked(logc = c(0, NA, 0)), c(NA_real_, NA_real_))
})

test_that("arguments beyond the overflow threshold give +Inf, far below it +0", {
  expect_identical(call_worked(logc = c(0, 720, 0)), c(Inf, Inf))
  expect_identical(call_worked(logc = c(-1000, -1000, -1000)), c(0, 0))
  tiny <- call_worked(logc = c(-740, -1000, -1000))
  expect_true(all(tiny > 0 & tiny < .Machine$double.xmin))
})

test_that("out-of-range reads fail with the vector, length and index reached first", {
  msg <- function(len) sprintf("index out of bounds: the len is %d but the index is %d", len, len)
  cases <- list(
    list(args = list(sar = worked$sar[1:8]), len = 8),
    list(args = list(logc = worked$logc[1:2]), len = 2),
    list(args = list(logt = worked$logt[1:5]), len = 5),
    list(args = list(sar = numeric(0)), len = 0),
    list(args = list(logt = worked$logt[1]), len = 1),
    # sar runs out in row 1, logc already after row 0: logc is reached first
    list(args = list(sar = worked$sar[1:3], logc = numeric(0)), len = 0),
    # sar runs out within row 0, before logc[0] is read
    list(args = list(sar = worked$sar[1:2], logc = numeric(0)), len = 2),
    # logt runs out at k = 1 of row 0, sar only at row 1
    list(args = list(sar = worked$sar[1:4], logt = worked$logt[1]), len = 1),
    list(args = list(sar = numeric(0), logt = numeric(0), logc = 1:2 + 0, d = 0), len = 2)
  )
  for (case in cases) {
    expect_native_error(do.call(call_worked, case$args), msg(case$len), "calc_multinom_probs")
  }
  expect_native_error(calc_multinom_probs(rep(1, 6), rep(-1, 2), rep(0, 3), 2, 3, 4294967295),
                      msg(2), "calc_multinom_probs")
})

test_that("random blocks agree with the ordered reference within a few ulps", {
  set.seed(42)
  for (d in c(1, 2, 3, 5, 10)) {
    for (nt in c(1, 5, 8, 17)) {
      n <- sample(1:40, 1)
      sar <- sample(0:6, n * d, replace = TRUE) + 0
      logt <- log(runif(nt * d))
      logc <- -runif(n, 0, 10)
      got <- calc_multinom_probs(sar, logt, logc, d, n, nt)
      expect_within_ulps(got, reference_probs(sar, logt, logc, d, n, nt), 16)
    }
  }
})
