# log_multinom_coef: exact for small counts, agrees with dmultinom for large
# ones, gives a matrix's rows exactly what the rows give one by one, and
# refuses bad input with whole messages.

# n! / prod(x!) from exact integer products, valid while n! < 2^53 (n <= 18):
# a quotient of exact integers that is itself an integer is exact.
exact_coef <- function(x) prod(seq_len(sum(x))) / prod(vapply(x, function(k) prod(seq_len(k)), 0))

# The coefficient that dmultinom uses, with the probability terms taken out
# (on the log scale, where large counts do not underflow).
dmultinom_coef <- function(x, p = rep(1 / length(x), length(x))) {
  dmultinom(x, prob = p, log = TRUE) - sum(x * log(p))
}

test_that("small cases are exactly the logarithm of the integer coefficient", {
  expect_identical(log_multinom_coef(c(2, 1, 0), sumx = 3), log(3))
  expect_identical(log_multinom_coef(c(5, 0, 0), sumx = 5), 0)
  expect_identical(log_multinom_coef(0, sumx = 0), 0)
  expect_identical(log_multinom_coef(c(1, 1, 1, 1), sumx = 4), log(24))
  expect_identical(log_multinom_coef(c(10L, 10L), sumx = 20L), log(184756))
  # Every row of a whole sample space with n! still exact.
  rows <- matrix(sspace_multinom(4, 18), ncol = 4, byrow = TRUE)
  got <- apply(rows, 1, log_multinom_coef, sumx = 18)
  expect_identical(got, log(apply(rows, 1, exact_coef)))
  expect_equal(sum(exp(got)), 4^18)
})

test_that("large counts agree with dmultinom", {
  cases <- list(
    c(100, 200, 300),
    c(1000, 0, 1, 999),
    c(25, 25, 25, 25, 25, 25),
    c(60, 3),
    c(1e6, 2e6)
  )
  for (x in cases) {
    expect_equal(log_multinom_coef(x, sumx = sum(x)), dmultinom_coef(x), tolerance = 1e-13,
                 info = paste(x, collapse = " "))
  }
  x <- c(7, 11, 2)
  expect_equal(dmultinom_coef(x, p = c(0.2, 0.3, 0.5)), log_multinom_coef(x, sumx = 20),
               tolerance = 1e-13)
})

test_that("a matrix gives, per row, exactly what its rows give one by one", {
  by_row <- function(S, n) apply(S, 1, log_multinom_coef, sumx = n)
  space <- function(d, n) matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  # Random rows of a given total: large totals and many categories put some
  # rows in the exact branch and others in the lgamma branch.
  set.seed(17)
  random_rows <- function(d, n, m) {
    S <- floor(matrix(runif(m * d), m) * (n / d))
    S[, d] <- n - rowSums(S[, -d, drop = FALSE])
    S
  }
  cases <- list(
    list(space(2, 57), 57),        # choose(57, 28) is the first to pass 2^53
    list(space(4, 18), 18),        # all exact
    list(space(3, 300), 300),      # mostly lgamma, exact near the corners
    list(space(1, 7), 7),
    list(random_rows(12, 60, 200), 60),
    list(random_rows(5, 1e6, 200), 1e6),
    list(random_rows(3, 2^52, 50), 2^52),
    list(rbind(c(2^53 - 1, 1), c(1, 2^53 - 1), c(2^53, 0)), 2^53),  # exactly 2^53
    list(random_rows(3, 2^60, 20), 2^60),   # totals past 2^53
    list(matrix(c(2L, 0L, 1L, 1L, 0L, 2L), ncol = 2, byrow = TRUE), 2L)
  )
  for (cs in cases) {
    expect_identical(log_multinom_coef(cs[[1]], cs[[2]]), by_row(cs[[1]], cs[[2]]),
                     info = sprintf("%d x %d, sumx = %s", nrow(cs[[1]]), ncol(cs[[1]]),
                                    format(cs[[2]])))
  }
  named <- space(3, 4)
  rownames(named) <- paste0("r", seq_len(nrow(named)))
  expect_identical(log_multinom_coef(named, 4), by_row(named, 4))
  expect_identical(log_multinom_coef(space(3, 4)[0, ], 4), numeric(0))
})

test_that("bad input is refused with its message", {
  bad_x <- "`x` must be a non-empty numeric vector of non-negative whole counts"
  bad_sumx <- "`sumx` must be a single non-negative whole number"
  bad_sum <- "the counts in `x` must sum to `sumx`"
  bad_rows <- "`x` must be a numeric matrix of non-negative whole counts with at least one column"
  bad_row_sum <- "the counts in every row of `x` must sum to `sumx`"
  cases <- list(
    list(numeric(0), 0, bad_x),
    list(c(1, NA), 1, bad_x),
    list(c(1, Inf), Inf, bad_x),
    list(c(2, -1), 1, bad_x),
    list(c(1.5, 0.5), 2, bad_x),
    list(c("1", "2"), 3, bad_x),
    list(c(TRUE, FALSE), 1, bad_x),
    list(c(1, 2), c(3, 3), bad_sumx),
    list(c(1, 2), NA, bad_sumx),
    list(c(1, 2), Inf, bad_sumx),
    list(c(1, 2), -3, bad_sumx),
    list(c(1, 2), 3.5, bad_sumx),
    list(c(1, 2), "3", bad_sumx),
    list(c(1, 2), 4, bad_sum),
    list(c(0, 0), 1, bad_sum),
    list(matrix(c(1, NA, 0, 1), 2), 1, bad_rows),
    list(matrix(c(1, -1, 0, 2), 2), 1, bad_rows),
    list(matrix(c(0.5, 1, 0.5, 0), 2), 1, bad_rows),
    list(matrix(c(Inf, 1, 0, 0), 2), 1, bad_rows),
    list(matrix(TRUE, 2, 2), 2, bad_rows),
    list(matrix(numeric(0), 2, 0), 0, bad_rows),
    list(matrix(c(1, 1, 0, 1), 2), 1, bad_row_sum),
    list(matrix(c(1, 0, 0, 1), 2), c(1, 1), bad_sumx)
  )
  for (cs in cases) {
    err <- tryCatch(log_multinom_coef(cs[[1]], cs[[2]]), error = conditionMessage)
    expect_identical(err, cs[[3]], info = paste(deparse(cs[[1]]), deparse(cs[[2]])))
  }
})
