# Enumeration of the whole sample space, against an independent slow walk.

reference_walk <- function(d, n) {
  # All compositions, sorted ascending by (x[d], x[d-1], ..., x[2]).
  if (d == 1) return(matrix(n, 1, 1))
  grid <- as.matrix(expand.grid(rep(list(0:n), d - 1)))
  grid <- grid[rowSums(grid) <= n, , drop = FALSE]
  rows <- cbind(n - rowSums(grid), grid)
  key <- rows[, d:2, drop = FALSE]
  rows[do.call(order, as.data.frame(key)), , drop = FALSE]
}

as_rows <- function(x, d) matrix(x, ncol = d, byrow = TRUE)

test_that("d = 3, n = 3 gives the ten rows in walk order", {
  expect_identical(sspace_multinom(3, 3),
                   c(3, 0, 0, 2, 1, 0, 1, 2, 0, 0, 3, 0, 2, 0, 1,
                     1, 1, 1, 0, 2, 1, 1, 0, 2, 0, 1, 2, 0, 0, 3))
})

test_that("the walk matches an independent enumeration over a grid of small spaces", {
  for (d in 1:5) for (n in 0:6) {
    got <- as_rows(sspace_multinom(d, n), d)
    want <- reference_walk(d, n)
    dimnames(want) <- NULL
    storage.mode(want) <- "double"
    expect_identical(got, want, info = sprintf("d = %d, n = %d", d, n))
    expect_identical(nrow(got), as.integer(choose(n + d - 1, d - 1)))
  }
})

test_that("edge shapes: d = 1, n = 0, d = 2 and the symbol and string call forms", {
  expect_identical(sspace_multinom(1, 7), 7)
  expect_identical(sspace_multinom(4, 0), c(0, 0, 0, 0))
  expect_identical(as_rows(sspace_multinom(2, 3), 2),
                   matrix(c(3, 0, 2, 1, 1, 2, 0, 3), ncol = 2, byrow = TRUE))
  x <- sspace_multinom(3, 5)
  expect_length(x, 63)
  expect_identical(x[1:3], c(5, 0, 0))
  expect_identical(x[61:63], c(0, 0, 5))
  ns <- asNamespace("quillmere")
  expect_identical(.Call(ns$wrap__sspace_multinom, 3, 5), x)
  expect_identical(.Call("wrap__sspace_multinom", 3L, 5L, PACKAGE = "quillmere"), x)
})

test_that("rows are distinct compositions for a larger space", {
  rows <- as_rows(sspace_multinom(6, 9), 6)
  expect_identical(nrow(rows), as.integer(choose(14, 5)))
  expect_true(all(rowSums(rows) == 9))
  expect_false(anyDuplicated(rows) > 0)
})

test_that("partitions::compositions enumerates the same rows", {
  skip_if_not_installed("partitions")
  for (d in 2:5) {
    expected <- as.double(partitions::compositions(6, d))
    expect_identical(sspace_multinom(d, 6), expected)
  }
})

test_that("d = 0 and unrepresentable spaces fail with clear errors", {
  expect_native_error(sspace_multinom(0, 5), "index out of bounds: the len is 0 but the index is 0",
                      "sspace_multinom")
  expect_native_error(sspace_multinom(0, 0), "index out of bounds: the len is 0 but the index is 0",
                      "sspace_multinom")
  expect_native_error(sspace_multinom(20, 100),
                      "sample space too large: choose(n + d - 1, d - 1) exceeds 2^64 - 1 for d = 20 and n = 100",
                      "sspace_multinom")
  expect_native_error(sspace_multinom(3, 4294967295),
                      "sample space too large: 9223372039002259456 rows of 3 values exceed the maximum length of an R vector",
                      "sspace_multinom")
  expect_error(sspace_multinom(4, 3000), "cannot allocate", fixed = TRUE)
  expect_identical(sspace_multinom(2, 2), c(2, 0, 1, 1, 0, 2))
})
