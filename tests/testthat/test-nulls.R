# Null constructors: the checks they make on their own inputs, and how they
# print.

test_that("constructors refuse malformed input with whole messages", {
  cases <- list(
    list(quote(null_linear(A = rbind(c(1, -1)))), "`A` and `b` must be given together"),
    list(quote(null_linear(A = rbind(c(1, NA)), b = 0)), "`A` must be a numeric matrix of finite numbers with one column per category"),
    list(quote(null_linear(A = rbind(c(1, -1), c(0, 1)), b = 0)), "`b` must be a vector of 2 finite numbers, one per row of `A`"),
    list(quote(null_linear(Aeq = "a", beq = 0)), "`Aeq` must be a numeric matrix of finite numbers with one column per category"),
    list(quote(null_linear(A = rbind(c(1, -1)), b = 0, Aeq = rbind(c(1, 0, 0)), beq = 0)), "`A` has 2 columns but `Aeq` has 3: both need one column per category"),
    list(quote(null_independence(1, 3)), "`nrow` must be a whole number of at least 2"),
    list(quote(null_independence(2, 2.5)), "`ncol` must be a whole number of at least 2"),
    list(quote(null_family("f", 0, 1)), "`theta` must be a function of a matrix of u values"),
    list(quote(null_family(identity, c(0, NA), 1)), "`lower` must be a non-empty vector of finite numbers"),
    list(quote(null_family(identity, c(0, 0), 1)), "`lower` has 2 entries but `upper` has 1"),
    list(quote(null_family(identity, c(0, 2), c(1, 1))), "`lower` must not exceed `upper`: coordinate 2 has lower 2 > upper 1")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("nulls print what they constrain", {
  expect_output(print(null_linear(A = rbind(c(1, 0, -1)), b = 0)),
                "Linear null on the simplex:\n  theta1 - theta3 <= 0", fixed = TRUE)
  expect_output(print(null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0)), "theta2 - theta3 == 0",
                fixed = TRUE)
  expect_identical(format(null_independence(2, 3)),
                   "Independence null for a 2 x 3 table: theta[i, j] = r[i] * c[j]")
  expect_identical(format(null_family(function(u) cbind(u, 1 - u), 0, 1)),
                   "Family null theta(u) with u in a box of 1 coordinate: [0] to [1]")
})

test_that("the estimate on a face of the constraint keeps the observed proportions", {
  # theta1 + theta2 <= 0 empties the first two categories; the estimate puts
  # the mass on the others as observed.  It once gave every free category
  # the first one's share (rows summing to 0.5).
  null <- quillmere:::bind_null(null_linear(A = rbind(c(1, 1, 0, 0)), b = 0), 4, NULL)
  X <- rbind(c(1, 1, 2, 6), c(3, 0, 5, 2))
  expect_equal(quillmere:::null_fit(null, X, 10),
               rbind(c(0, 0, 2.5, 7.5), c(0, 0, 50 / 7, 20 / 7)))
})
