# A cluster changes who computes, never what: every p-value, estimate and
# count must be identical() to the serial run, and workers keep nothing
# after the test returns.

test_that("a 2-worker PSOCK cluster gives identical results", {
  skip_on_cran()
  cl <- parallel::makeCluster(2, type = "PSOCK")
  on.exit(parallel::stopCluster(cl))
  fields <- c("statistic", "p.value", "p.lower", "estimate", "theta_sup", "region_size", "evaluations", "certified")
  cases <- list(
    list(x = matrix(c(7, 12, 8, 3), 2, byrow = TRUE), null = null_independence(2, 2), statistic = "lr"),
    # A function's region is gathered from the workers to check its symmetry.
    list(x = matrix(c(7, 12, 8, 3), 2, byrow = TRUE), null = null_independence(2, 2),
         statistic = function(X) abs(X[, 1] * X[, 4] - X[, 2] * X[, 3])),
    # Fibre weights of a function's region from two work units (324,632
    # outcomes), added in unit order.
    list(x = matrix(c(6, 4, 5, 3, 7, 5), 2, byrow = TRUE), null = null_independence(2, 3),
         statistic = function(X) abs(X[, 1] - X[, 6]) + abs(X[, 2] - X[, 5])),
    # More than one work unit of the sample space (266,916 outcomes).
    list(x = c(20, 30, 25, 40), null = null_linear(A = rbind(c(1, -1, 0, 0)), b = 0), statistic = "pearson"),
    list(x = c(5, 1, 9, 2, 3), null = rep(0.2, 5), statistic = function(X) abs(X[, 1] - X[, 3])),
    # McNemar: lumped from the start (built-in) and after the walk (function).
    list(x = c(20, 9, 3, 25), null = null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
         statistic = "pearson"),
    list(x = c(20, 9, 3, 25), null = null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
         statistic = function(X) abs(X[, 2] - X[, 3]))
  )
  for (cs in cases) {
    serial <- exact_multinom_test(cs$x, cs$null, statistic = cs$statistic)
    spread <- exact_multinom_test(cs$x, cs$null, statistic = cs$statistic, cl = cl)
    expect_identical(spread[fields], serial[fields])
  }
  left <- parallel::clusterEvalQ(cl, length(ls(quillmere:::worker_store)))
  expect_identical(unlist(left), c(0L, 0L))
})
