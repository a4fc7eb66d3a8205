# Hardy-Weinberg proportions as a built-in null: the certified supremum
# against a brute-force maximum over a grid of allele frequencies, against
# a null_family() run of the same test, the statistic function's path, the
# conditional probabilities against the conditional exact test, the print,
# and the refusals.

# The genotype frequencies of allele frequencies q, written out: A_i A_i
# has q_i^2, A_i A_j (i < j) 2 q_i q_j, in the order A1A1, A1A2, ..., AkAk.
hw_reference_theta <- function(q) {
  k <- length(q)
  unlist(lapply(seq_len(k), function(i) {
    vapply(i:k, function(j) if (i == j) q[i]^2 else 2 * q[i] * q[j], 0)
  }))
}

hw_reference_alleles <- function(x, k) {
  a <- numeric(k)
  cell <- 0
  for (i in seq_len(k)) for (j in i:k) {
    cell <- cell + 1
    a[i] <- a[i] + x[cell]
    a[j] <- a[j] + x[cell]
  }
  a
}

# The three statistics of one outcome against its own allele frequencies.
hw_reference_statistic <- function(type, x, k) {
  n <- sum(x)
  th <- hw_reference_theta(hw_reference_alleles(x, k) / (2 * n))
  e <- n * th
  pos <- x > 0
  switch(type,
    lr = 2 * sum(x[pos] * log(x[pos] / e[pos])),
    pearson = sum((x[e > 0] - e[e > 0])^2 / e[e > 0]),
    prob = -stats::dmultinom(x, prob = th, log = TRUE))
}

# Every outcome's statistic, the region (ties within 1e-9 included, as the
# package does) and the largest probability of the region over a grid of q.
hw_brute_force <- function(type, x, k, grid) {
  g <- length(x)
  n <- sum(x)
  X <- matrix(sspace_multinom(g, n), ncol = g, byrow = TRUE)
  s <- apply(X, 1, function(r) hw_reference_statistic(type, r, k))
  t_obs <- hw_reference_statistic(type, x, k)
  in_region <- s >= t_obs - 1e-9 * max(1, abs(t_obs))
  R <- X[in_region, , drop = FALSE]
  # log 0 as a huge negative number, so that 0 counts give 0 and not NaN.
  log_theta <- pmax(log(t(apply(grid, 1, hw_reference_theta))), -1e300)
  log_coef <- lgamma(n + 1) - rowSums(lgamma(R + 1))
  probs <- colSums(exp(log_coef + R %*% t(log_theta)))
  list(max = max(probs), size = sum(in_region))
}

test_that("the certified supremum holds the maximum over a fine grid of allele frequencies", {
  grid2 <- cbind(seq(0, 1, length.out = 1201), 1 - seq(0, 1, length.out = 1201))
  steps <- 0:48 / 48
  grid3 <- as.matrix(expand.grid(a = steps, b = steps))
  grid3 <- grid3[rowSums(grid3) <= 1 + 1e-12, ]
  grid3 <- cbind(grid3, pmax(0, 1 - rowSums(grid3)))
  cases <- list(
    list(k = 2, x = c(9, 2, 4)),
    list(k = 2, x = c(1, 12, 2)),
    list(k = 2, x = c(5, 8, 3)),
    list(k = 3, x = c(2, 0, 1, 1, 3, 0)),
    list(k = 3, x = c(0, 2, 2, 0, 1, 2))
  )
  for (case in cases) for (type in c("lr", "pearson", "prob")) {
    info <- paste(type, paste(case$x, collapse = ","))
    res <- exact_multinom_test(case$x, null_hardy_weinberg(case$k), type)
    brute <- hw_brute_force(type, case$x, case$k, if (case$k == 2) grid2 else grid3)
    expect_true(res$certified, info = info)
    expect_equal(res$region_size, brute$size, info = info)
    expect_lte(brute$max, res$p.value * (1 + 1e-12))
    expect_lte(res$p.value, res$p.lower * (1 + 1e-3))
    # The grid misses the supremum by its spacing only.
    expect_gte(brute$max, res$p.lower * (1 - 5e-3))
  }
})

test_that("a null_family() run of the same test stays below the certified value", {
  hw_family <- null_family(function(u) cbind(u^2, 2 * u * (1 - u), (1 - u)^2), 0, 1)
  hw_lr <- function(X) {
    n <- rowSums(X)
    u <- (2 * X[, 1] + X[, 2]) / (2 * n)
    e <- n * cbind(u^2, 2 * u * (1 - u), (1 - u)^2)
    2 * rowSums(ifelse(X > 0, X * log(X / e), 0))
  }
  for (x in list(c(12, 31, 5), c(30, 20, 10), c(2, 25, 33))) {
    certified <- exact_multinom_test(x, null_hardy_weinberg(2))
    family <- exact_multinom_test(x, hw_family, statistic = hw_lr)
    expect_false(family$certified)
    expect_lte(family$p.value, certified$p.value)
    # Both found the same supremum, up to tol.
    expect_gte(family$p.value, certified$p.lower * (1 - 1e-3))
    # The statistic function walks the same region in R.
    by_function <- exact_multinom_test(x, null_hardy_weinberg(2), statistic = hw_lr)
    expect_equal(by_function$region_size, certified$region_size)
    expect_equal(by_function$p.value, certified$p.value, tolerance = 1e-8)
    expect_true(by_function$certified)
  }
})

test_that("the region's conditional probability at the observed allele counts is the conditional exact test's", {
  # With "prob" the region within the observed allele counts is every
  # genotype vector no more probable given them: the conditional exact
  # test (Wigginton, Cutler and Abecasis's), summed here by Levene's formula.
  x <- c(12, 31, 5)
  n <- sum(x)
  a1 <- 2 * x[1] + x[2]
  het <- seq(a1 %% 2, min(a1, 2 * n - a1), by = 2)
  levene <- exp(lgamma(n + 1) - lgamma((a1 - het) / 2 + 1) - lgamma(het + 1) -
                  lgamma((2 * n - a1 - het) / 2 + 1) + het * log(2) - lchoose(2 * n, a1))
  conditional <- sum(levene[levene <= levene[het == x[2]] * (1 + 1e-7)])
  r <- .Call(quillmere:::quillmere_hw_region, 2, 2, as.double(x), 1e9)
  at <- which(r$alleles[c(TRUE, FALSE)] == a1)
  expect_equal(exp(r$log_beta[at]), conditional, tolerance = 1e-12)
  expect_equal(conditional, 0.04110023, tolerance = 1e-6)
})

test_that("pinned values: the certified bracket for 12 AA, 31 Aa, 5 aa", {
  x <- c(AA = 12, Aa = 31, aa = 5)
  cases <- list(
    list(type = "lr", statistic = 5.0642, lower = 0.03445099, upper = 0.03446167),
    list(type = "pearson", statistic = 4.90703, lower = 0.04122389, upper = 0.04123080),
    list(type = "prob", statistic = 6.22309, lower = 0.03208324, upper = 0.03208363)
  )
  for (case in cases) {
    res <- exact_multinom_test(x, null_hardy_weinberg(2), case$type)
    expect_equal(unname(res$statistic), case$statistic, tolerance = 1e-5, info = case$type)
    expect_equal(res$p.lower, case$lower, tolerance = 1e-6, info = case$type)
    expect_equal(res$p.value, case$upper, tolerance = 1e-6, info = case$type)
    expect_equal(sum(res$theta_sup), 1)
  }
})

test_that("a supremum below the smallest double keeps its powers of ten", {
  # Only the all-heterozygote outcomes are as extreme: 2^-1100 at q = 1/2.
  res <- exact_multinom_test(c(0, 1100, 0), null_hardy_weinberg(2))
  expect_true(res$certified)
  expect_identical(res$p.value, 2^-1074)
  expect_identical(res$note, "the supremum lies below the smallest double: certified in [10^-331.1227, 10^-331.1227]")
  expect_equal(res$theta_sup, c(0.25, 0.5, 0.25), ignore_attr = TRUE)
})

test_that("the null and the test print what they are", {
  expect_identical(format(null_hardy_weinberg(3)), c(
    "Hardy-Weinberg null for 3 alleles: theta[ii] = q[i]^2, theta[ij] = 2 q[i] q[j], q on the simplex",
    "  genotypes in order: A1A1, A1A2, A1A3, A2A2, A2A3, A3A3"))
  expect_identical(format(null_hardy_weinberg(2))[2], "  genotypes in order: AA, Aa, aa")
  res <- exact_multinom_test(c(AA = 12, Aa = 31, aa = 5), null_hardy_weinberg(2))
  expect_identical(res$method, "Exact unconditional multinomial test: Hardy-Weinberg proportions (2 alleles), likelihood ratio")
  out <- capture.output(print(res))
  expect_true("supremum certified in [0.03445, 0.03446] (relative gap at most 0.001); the p-value is the upper end" %in% out)
})

test_that("wrong inputs are refused with their whole message", {
  cases <- list(
    list(quote(null_hardy_weinberg(1)), "`k` must be a whole number of at least 2"),
    list(quote(null_hardy_weinberg(2.5)), "`k` must be a whole number of at least 2"),
    list(quote(null_hardy_weinberg("2")), "`k` must be a whole number of at least 2"),
    list(quote(null_hardy_weinberg(65)), "`k` must be at most 64 alleles"),
    list(quote(exact_multinom_test(c(1, 2, 3, 4), null_hardy_weinberg(2))),
         "`null` is for 2 alleles, whose 3 genotypes need 3 counts, but `x` has 4"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_hardy_weinberg(3))),
         "`null` is for 3 alleles, whose 6 genotypes need 6 counts, but `x` has 3"),
    list(quote(exact_multinom_test(c(0, 40000, 0), null_hardy_weinberg(2))),
         "null_hardy_weinberg() takes at most 32,767 individuals, but `x` has 40,000"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_hardy_weinberg(2), gamma = 0.01)),
         "`gamma` > 0 is not available for null_hardy_weinberg(): its supremum is certified over all allele frequencies"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_hardy_weinberg(2), "cressie_read")),
         "`statistic` \"cressie_read\" needs a simple null (a probability vector): use \"lr\", \"pearson\" or a function"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_hardy_weinberg(2), tol = 1e-12)),
         "`tol` = 1e-12 is below what this test can certify: its bounds are rounded by up to 3.8e-12 relative, so `tol` must exceed 1.5e-11")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = conditionMessage)
    expect_identical(err, case[[2]], info = deparse1(case[[1]]))
  }
})

test_that("sample spaces past the work limit and tables past the memory budget are refused", {
  # Both options are set here and both restored, whatever happens.
  old <- options(quillmere.max_work = 1000, quillmere.memory = NULL)
  on.exit(options(old), add = TRUE)
  err <- tryCatch(exact_multinom_test(c(30, 40, 30), null_hardy_weinberg(2)),
                  error = conditionMessage)
  expect_identical(err, "the genotype sample space has 5,151 outcomes (2 alleles, n = 100): more than the limit of 1e+03 that options(quillmere.max_work = <units>) sets; `method = \"montecarlo\"` estimates the p-value from random draws instead")
  # The region's rows by allele counts (20,301 of them) are counted before
  # the walk starts.
  options(quillmere.max_work = NULL, quillmere.memory = 1e5)
  err <- tryCatch(exact_multinom_test(c(30, 20, 10, 15, 20, 5), null_hardy_weinberg(3)),
                  error = conditionMessage)
  expect_identical(err, "the Hardy-Weinberg region by allele counts needs 653.0 kB of memory, more than the budget of 100.0 kB; options(quillmere.memory = <bytes>) sets the budget; `method = \"montecarlo\"` estimates the p-value from random draws instead")
})
