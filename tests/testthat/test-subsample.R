# Random subsamples of the sample space: failures, exact edge results, walk
# order against the full enumeration, inclusion shares, and R's own stream.

as_rows <- function(x, d) matrix(x, ncol = d, byrow = TRUE)

amount <- "`amount` of samples must be less than or equal to `length`"
oob <- "index out of bounds: the len is 0 but the index is 0"

test_that("failures come in the documented order with their whole messages", {
  cases <- list(
    list(d = 0, n = 5, k = 0, msg = oob),
    list(d = 0, n = 5, k = 1, msg = oob),
    list(d = 0, n = 5, k = 2, msg = amount),
    list(d = 1, n = 4, k = 2, msg = amount),
    list(d = 4, n = 0, k = 2, msg = amount),
    list(d = 3, n = 5, k = 22, msg = amount),
    list(d = 40, n = 40, k = 0, msg = paste(
      "sample space too large: choose(n + d - 1, d - 1) exceeds 2^64 - 1",
      "for d = 40 and n = 40"))
  )
  for (cs in cases) {
    expect_native_error(sspace_multinom_sample(cs$d, cs$n, cs$k), cs$msg, "sspace_multinom_sample",
                        info = sprintf("d = %g, n = %g, k = %g", cs$d, cs$n, cs$k))
  }
})

test_that("edge sizes give exact results", {
  expect_identical(sspace_multinom_sample(3, 5, 0), c(5, 0, 0))
  expect_identical(sspace_multinom_sample(1, 9, 0), 9)
  expect_identical(sspace_multinom_sample(1, 9, 1), 9)
  expect_identical(sspace_multinom_sample(1, 4294967295, 1), 4294967295)
  expect_identical(sspace_multinom_sample(4, 0, 1), c(0, 0, 0, 0))
  expect_identical(sspace_multinom_sample(4, 0, 0), c(0, 0, 0, 0))
  for (dn in list(c(3, 5), c(2, 7), c(4, 4), c(6, 3))) {
    d <- dn[1]; n <- dn[2]
    N <- choose(n + d - 1, d - 1)
    expect_identical(sspace_multinom_sample(d, n, N), sspace_multinom(d, n))
    expect_native_error(sspace_multinom_sample(d, n, N + 1), amount, "sspace_multinom_sample")
  }
  rows <- as_rows(sspace_multinom_sample(40, 1, 40), 40)
  expect_identical(rows, diag(40) * 1)
})

test_that("many draws of 10 from d = 3, n = 5: shape, walk order and inclusion shares", {
  d <- 3; n <- 5; k <- 10; calls <- 2000
  all <- as_rows(sspace_multinom(d, n), d)
  # A row's walk position from its last two counts.
  code <- function(rows) rows[, 3] * (n + 1) + rows[, 2] + 1
  position <- rep(NA_integer_, (n + 1)^2)
  position[code(all)] <- seq_len(nrow(all)) - 1L
  hits <- integer(nrow(all))
  sizes <- integer(calls)
  shape_ok <- logical(calls)
  for (i in seq_len(calls)) {
    rows <- as_rows(sspace_multinom_sample(d, n, k), d)
    pos <- position[code(rows)]
    shape_ok[i] <- all(rowSums(rows) == n) && !anyNA(pos) && pos[1] == 0 &&
      !is.unsorted(pos, strictly = TRUE)
    sizes[i] <- nrow(rows)
    hits[pos + 1] <- hits[pos + 1] + 1L
  }
  expect_true(all(shape_ok))
  expect_true(all(sizes %in% c(10L, 11L)))
  expect_identical(hits[1], as.integer(calls))
  # Each of the other 20 rows is drawn with probability 10/21; over 2000
  # calls the standard deviation of a share is about 0.0112, so a band of
  # 0.075 (more than 6.5 sigma) cannot fail by chance, yet catches any
  # real bias toward the start or the end of the walk.
  expect_true(all(abs(hits[-1] / calls - 10 / 21) < 0.075))
  # Position 0 is drawn with the same probability, and then the result has
  # 10 rows.
  expect_true(abs(mean(sizes == 10L) - 10 / 21) < 0.075)
})

test_that("R's random stream is neither read nor advanced", {
  set.seed(1)
  direct <- runif(1)
  set.seed(1)
  sspace_multinom_sample(6, 10, 50)
  expect_identical(runif(1), direct)
  # Nor does set.seed make results repeat: equal twice in a row has
  # probability 1 / choose(choose(39, 9), 20) or so.
  set.seed(1)
  a <- sspace_multinom_sample(10, 30, 20)
  set.seed(1)
  b <- sspace_multinom_sample(10, 30, 20)
  expect_false(identical(a, b))
})

test_that("a space of about 1.6e15 rows is subsampled without walking it", {
  d <- 20; n <- 40; k <- 1000
  rows <- as_rows(sspace_multinom_sample(d, n, k), d)
  expect_true(nrow(rows) %in% c(k, k + 1))
  expect_identical(rows[1, ], c(n, rep(0, d - 1)))
  expect_true(all(rowSums(rows) == n))
  expect_true(all(rows >= 0 & rows == round(rows)))
  # Walk order is ascending order of (x[d], ..., x[2]), all rows distinct.
  key <- rev(seq_len(d))[-d]
  ord <- do.call(order, as.data.frame(rows[, key]))
  expect_identical(ord, seq_len(nrow(rows)))
  expect_false(anyDuplicated(rows) > 0)
})
