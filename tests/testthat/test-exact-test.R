# exact_multinom_test: simple-null p-values against the peers' exact sums,
# composite-null suprema against peers and independent references, the
# region's ties, the two evaluation paths, and bad input.

mcnemar <- null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0)
mcnemar_z <- function(X) {
  s <- X[, 2] + X[, 3]
  ifelse(s > 0, abs(X[, 2] - X[, 3]) / sqrt(s), 0)
}

test_that("simple-null p-values equal XNomial and EMT", {
  # XNomial 1.0.4.1: xmulti(x, p, detail = 0)$pLLR / $pProb / $pChi; EMT
  # 1.3.2: multinomial.test(x, p)$p.value (probability) and with
  # useChisq = TRUE (Pearson).  The ties cases (1, 1, 0, 1, 4) and (1, 8, 3, 0)
  # give other values when ties are compared without tolerance.
  cases <- list(
    list(x = c(5, 2, 1), p = c(0.5, 0.3, 0.2),
         lr = 0.7354000000000005, prob = 1, pearson = 0.7354000000000005),
    list(x = c(10, 4, 6, 0), p = rep(0.25, 4),
         lr = 0.0047727794008096671, prob = 0.0060046258004149413, pearson = 0.01411611436924431),
    list(x = c(3, 8, 2, 7, 0), p = c(1, 2, 1, 2, 1) / 7,
         lr = 0.18707487480195992, prob = 0.32021801168275715, pearson = 0.40153313044516109),
    list(x = c(1, 1, 0, 1, 4), p = rep(0.2, 5),
         lr = 0.30112000000000072, prob = 0.30112000000000072, pearson = 0.22048000000000015),
    list(x = c(1, 8, 3, 0), p = rep(0.25, 4),
         lr = 0.0053353309631347674, prob = 0.0056500434875488299, pearson = 0.0053195953369140642)
  )
  for (cs in cases) {
    for (st in c("lr", "prob", "pearson")) {
      res <- exact_multinom_test(cs$x, cs$p, statistic = st)
      expect_equal(res$p.value, cs[[st]], tolerance = 1e-9, info = paste(st, deparse(cs$x)))
      expect_true(res$certified)
      expect_identical(res$p.lower, res$p.value)
    }
  }
  # EMT agrees with XNomial to ~1e-14 on these; one pin from EMT itself.
  expect_equal(exact_multinom_test(c(3, 8, 2, 7, 0), c(1, 2, 1, 2, 1) / 7, "pearson")$p.value,
               0.40153313044516398, tolerance = 1e-9)
})

test_that("the split evaluation matches XNomial on 122 million outcomes", {
  # XNomial::xmulti(c(30, 25, 20, 15, 10, 5), rep(1, 6), detail = 0): $pLLR,
  # $pProb, $pChi.
  x <- c(30, 25, 20, 15, 10, 5)
  want <- c(lr = 6.2415255055346287e-05, prob = 6.288732257158405e-05,
            pearson = 0.00016114307651435094)
  for (st in names(want)) {
    res <- exact_multinom_test(x, rep(1 / 6, 6), statistic = st)
    expect_equal(res$p.value, want[[st]], tolerance = 1e-9, info = st)
    expect_identical(res$sample_space_size, choose(110, 5))
  }
})

test_that("split and walked evaluations agree, with region sizes", {
  # The same outcomes by both routes: a statistic function is always walked.
  x <- c(9, 3, 5, 0, 7)
  p <- c(0.3, 0.1, 0.2, 0.1, 0.3)
  for (st in c("lr", "pearson", "prob")) {
    builtin <- exact_multinom_test(x, p, statistic = st)
    null <- quillmere:::bind_null(p, 5, NULL)
    fun <- function(X) quillmere:::builtin_statistic(st, null, X, 24)
    walked <- exact_multinom_test(x, p, statistic = fun)
    split <- quillmere:::split_region_sum(st, 24, p, quillmere:::region_threshold(
      builtin$statistic, TRUE) + if (st == "prob") lgamma(25) else 0, function(f) NULL)
    expect_equal(split$p, walked$p.value, tolerance = 1e-12, info = st)
    expect_identical(split$size, walked$region_size, info = st)
  }
  # A zero probability: outcomes using that category are impossible.
  res <- exact_multinom_test(c(4, 0, 2), c(0.5, 0, 0.5))
  expect_equal(res$p.value, sum(dbinom(c(0:2, 4:6), 6, 0.5)))
})

test_that("plain vectors get the general path's result to the bit", {
  # A one-row matrix of counts goes through every general check and the
  # statistic function; plain vectors take the short path.
  cases <- list(
    list(x = c(5, 2, 1), p = c(0.5, 0.3, 0.2)),
    list(x = c(a = 3L, b = 0L, c = 6L, d = 1L), p = c(a = 0.1, b = 0.2, c = 0.3, d = 0.4)),
    list(x = c(30, 25, 20, 15, 10, 5), p = rep(1 / 6, 6)),
    list(x = c(12, 0), p = c(0.25, 0.75)),
    # integer counts, unnormalised probabilities, the three-category walk
    # and a walk that starts with probes
    list(x = c(1700L, 1650L, 1650L), p = c(1, 1, 1 + 3e-9) / 3),
    list(x = c(212, 207, 200, 194, 187), p = rep(0.2, 5))
  )
  for (cs in cases) {
    for (st in c("lr", "pearson", "prob")) {
      short <- exact_multinom_test(cs$x, cs$p, statistic = st)
      general <- exact_multinom_test(rbind(cs$x), unname(cs$p), statistic = st)
      short$data.name <- general$data.name <- NULL
      if (!is.null(names(cs$x))) {
        names(general$estimate) <- names(general$theta_sup) <- names(short$estimate)
      }
      expect_identical(short, general, info = paste(st, deparse(cs$x)))
    }
  }
  # What the short path does not take, it leaves to the general path (with
  # its messages) without failing itself.
  odd <- list(list(), NULL, "a", NA, c(1, NA), NA_integer_, -1, 1.5, Inf, 1e12, factor(1:3),
              matrix(1:4, 2), sum, TRUE)
  for (v in odd) {
    expect_null(quillmere:::simple_fast_test(v, c(0.5, 0.5), "lr", NULL, 1e-3, 0, "v"))
    expect_null(quillmere:::simple_fast_test(c(1, 2), v, "lr", NULL, 1e-3, 0, "v"))
    expect_null(quillmere:::simple_fast_test(c(1, 2), c(0.5, 0.5), v, NULL, 1e-3, 0, "v"))
    expect_null(quillmere:::simple_fast_test(c(1, 2), c(0.5, 0.5), "lr", NULL, v, 0, "v"))
    expect_null(quillmere:::simple_fast_test(c(1, 2), c(0.5, 0.5), "lr", NULL, 1e-3, v, "v"))
  }
  v <- c(4, 1, 2)
  expect_identical(exact_multinom_test(v, rep(1 / 3, 3))$data.name, "v")
  expect_identical(exact_multinom_test(c(4, 1, 2), rep(1 / 3, 3))$data.name, "c(4, 1, 2)")
  # list$element is named without deparse1(), and a name that needs quotes
  # still gets them.
  dat <- list(v = v, `a b` = v)
  expect_identical(exact_multinom_test(dat$v, rep(1 / 3, 3))$data.name, "dat$v")
  expect_identical(exact_multinom_test(dat$`a b`, rep(1 / 3, 3))$data.name, "dat$`a b`")
})

test_that("ties with the observed statistic belong to the region", {
  # Under the uniform null every permutation of the observed counts ties.
  x <- c(6, 2, 1)
  perms <- unique(t(apply(expand.grid(1:3, 1:3, 1:3), 1, function(i) x[i])))
  perms <- perms[rowSums(perms) == 9, , drop = FALSE]
  S <- matrix(sspace_multinom(3, 9), ncol = 3, byrow = TRUE)
  G <- apply(S, 1, function(y) 2 * sum(ifelse(y > 0, y * log(y / 3), 0)))
  g_obs <- 2 * sum(x * log(x / 3))
  in_r <- G >= g_obs - 1e-7
  res <- exact_multinom_test(x, rep(1 / 3, 3))
  expect_equal(res$region_size, sum(in_r))
  expect_equal(res$p.value, sum(apply(S[in_r, ], 1, dmultinom, prob = rep(1 / 3, 3))))
})

test_that("composite suprema reach the peers and the references", {
  # Exact 3.3 exact.test(t(tab), model = "Multinomial", method = "z-pooled",
  # to.plot = FALSE)$p.value: a 100 x 100 grid, below the supremum.  Its
  # two-sided z-pooled region is the Pearson region against independence.
  # The references are suprema found independently (profile + optimise).
  ind <- list(
    list(tab = c(7, 12, 8, 3), exact = 0.0763820467512, sup = 0.076460316265360012),
    list(tab = c(3, 5, 6, 1), exact = 0.0703355992951, sup = 0.070341560989618579)
  )
  for (cs in ind) {
    res <- exact_multinom_test(matrix(cs$tab, 2, byrow = TRUE), null_independence(2, 2),
                               statistic = "pearson")
    expect_gte(res$p.value, cs$exact)
    expect_equal(res$p.lower, cs$sup, tolerance = 1e-6)
    expect_lte(res$p.lower, res$p.value)
  }
  # McNemar, contingencytables' bentur_2009 and ezra_2010: Exact 3.3
  # paired.exact.test(tab, method = "uam", to.plot = FALSE)$p.value and
  # contingencytables 3.1.1 McNemar_exact_unconditional_test_paired_2x2(tab,
  # gamma = 0)$Pvalue, both below the supremum.
  mc <- list(
    list(tab = c(1, 1, 7, 12), exact = 0.0353160271178, ct = 0.035316016050824135,
         sup = 0.035316027200773946),
    list(tab = c(7, 25, 2, 68), exact = 7.17912579494e-06, ct = 7.1791252304165351e-06,
         sup = 7.1791259395717097e-06)
  )
  for (cs in mc) {
    tab <- matrix(cs$tab, 2, byrow = TRUE)
    sizes <- numeric()
    for (st in list(mcnemar_z, "pearson")) {
      res <- exact_multinom_test(tab, mcnemar, statistic = st)
      expect_gte(res$p.value, max(cs$exact, cs$ct))
      expect_equal(res$p.lower, cs$sup, tolerance = 1e-6)
      # The statistic ignores how the concordant pairs split.
      expect_equal(res$theta_sup[[2]], res$theta_sup[[3]], tolerance = 1e-9)
      sizes <- c(sizes, res$region_size)
    }
    # The same region, walked in four cells or counted from three.
    expect_identical(sizes[1], sizes[2])
  }
})

test_that("the one-sided trinomial test finds the supremum on the boundary", {
  # The supremum lies on theta1 = theta3, where P(R) is a function of one
  # variable: profile it with optimize, as the vignette does.
  obs <- c(26, 22, 12)
  res <- exact_multinom_test(obs, null_linear(A = rbind(c(1, 0, -1)), b = 0))
  S <- matrix(sspace_multinom(3, 60), ncol = 3, byrow = TRUE)
  g <- function(x1, x3) {
    m <- (x1 + x3) / 2
    ifelse(x1 > x3, 2 * (ifelse(x1 > 0, x1 * log(x1 / m), 0) + ifelse(x3 > 0, x3 * log(x3 / m), 0)), 0)
  }
  R <- S[g(S[, 1], S[, 3]) >= g(26, 12) * (1 - 1e-9), ]
  prob <- function(tau) sum(apply(R, 1, dmultinom, prob = c(tau / 2, 1 - tau, tau / 2)))
  grid <- seq(0.01, 0.99, by = 0.01)
  start <- grid[which.max(vapply(grid, prob, 0))]
  sup <- optimize(prob, start + c(-0.01, 0.01), maximum = TRUE, tol = 1e-10)$objective
  expect_equal(res$p.lower, sup, tolerance = 1e-7)
  expect_equal(res$region_size, nrow(R))
  expect_lte(res$theta_sup[[1]], res$theta_sup[[3]] + 1e-12)
})

test_that("a family null reports a lower bound found by search", {
  # Hardy-Weinberg proportions with allele frequency u.
  hw <- null_family(function(u) cbind(u^2, 2 * u * (1 - u), (1 - u)^2), 0, 1)
  res <- exact_multinom_test(c(15, 5, 10), hw, statistic = function(X) {
    u <- (2 * X[, 1] + X[, 2]) / 60
    e <- 30 * cbind(u^2, 2 * u * (1 - u), (1 - u)^2)
    rowSums(ifelse(e > 0, (X - e)^2 / e, 0))
  })
  expect_false(res$certified)
  expect_identical(res$p.value, res$p.lower)
  # Dense profile over u.
  S <- matrix(sspace_multinom(3, 30), ncol = 3, byrow = TRUE)
  u <- (2 * S[, 1] + S[, 2]) / 60
  e <- 30 * cbind(u^2, 2 * u * (1 - u), (1 - u)^2)
  x2 <- rowSums(ifelse(e > 0, (S - e)^2 / e, 0))
  R <- S[x2 >= x2[which(S[, 1] == 15 & S[, 2] == 5)] * (1 - 1e-9), ]
  dense <- max(vapply(seq(0, 1, by = 0.001), function(v)
    sum(apply(R, 1, dmultinom, prob = c(v^2, 2 * v * (1 - v), (1 - v)^2))), 0))
  expect_gte(res$p.value, dense * (1 - 1e-9))
  expect_output(print(res), "lower bound of the supremum")
})

test_that("extreme regions: empty and everything", {
  # The most extreme outcome observed: only outcomes as extreme remain.
  res <- exact_multinom_test(c(0, 10, 0), null_linear(A = rbind(c(1, 0, -1)), b = 0),
                             statistic = function(X) X[, 2] - 100)
  expect_identical(res$region_size, 1)
  expect_equal(res$p.lower, 1, tolerance = 1e-9)
  # An observed statistic at the minimum: every outcome is in the region.
  res <- exact_multinom_test(c(3, 4), c(0.5, 0.5), statistic = function(X) rep(0, nrow(X)))
  expect_identical(res$region_size, 8)
  expect_equal(res$p.value, 1)
})

test_that("the result is an htest that prints its region and certificate", {
  # estimate is the sample estimate, as in htest; the null's point at the
  # supremum is theta_sup, printed under its own label.
  x <- c(a = 5, b = 1, c = 0)
  res <- exact_multinom_test(x, c(0.5, 0.25, 0.25))
  expect_s3_class(res, "htest")
  expect_identical(res$data.name, "x")
  expect_identical(res$estimate, c("theta[a]" = 5 / 6, "theta[b]" = 1 / 6, "theta[c]" = 0))
  expect_identical(res$theta_sup, c("theta[a]" = 0.5, "theta[b]" = 0.25, "theta[c]" = 0.25))
  expect_identical(names(res$statistic), "G-squared")
  expect_identical(res$sample_space_size, 28)
  out <- capture.output(print(res))
  expect_true(any(grepl("Exact multinomial test: simple null, likelihood ratio", out, fixed = TRUE)))
  region <- sprintf("rejection region: %g of 28 outcomes; p-value: the exact sum of their probabilities under the null",
                    res$region_size)
  expect_identical(out[grep("^rejection region", out)], region)
  expect_identical(out[which(out == "sample estimates:") + 2L], "0.8333333 0.1666667 0.0000000 ")
  expect_identical(out[which(out == "null probabilities:") + 2L], "    0.50     0.25     0.25 ")
  expect_false(any(grepl("parameter vector", out)))
  # The most extreme outcome alone: one outcome, said in the singular.
  res <- exact_multinom_test(c(4, 0), c(0.5, 0.5), statistic = function(X) X[, 1])
  expect_output(print(res), "rejection region: 1 of 5 outcomes; p-value: its exact probability under the null",
                fixed = TRUE)
  tab <- matrix(c(7, 12, 8, 3), 2, byrow = TRUE, dimnames = list(c("a", "b"), c("y", "n")))
  res <- exact_multinom_test(tab, null_independence(2, 2))
  expect_identical(res$estimate, c("theta[a:y]" = 7, "theta[a:n]" = 12, "theta[b:y]" = 8, "theta[b:n]" = 3) / 30)
  expect_identical(names(res$theta_sup), names(res$estimate))
  expect_equal(sum(res$theta_sup), 1)
  th <- matrix(res$theta_sup, 2, byrow = TRUE)
  expect_equal(th, outer(rowSums(th), colSums(th)), tolerance = 1e-9)   # a point of the null
  out <- capture.output(print(res))
  expect_match(out[grep("^rejection region", out)],
               "^rejection region: [0-9,]+ of 5,456 outcomes; [0-9,]+ parameter vectors evaluated$")
  i <- which(out == "supremum attained at:")
  expect_length(i, 1L)
  expect_match(out[i + 1L], "theta[a:y]", fixed = TRUE)
})

test_that("bad input gets an error naming the argument", {
  p3 <- rep(1 / 3, 3)
  cases <- list(
    list(quote(exact_multinom_test("a", p3)), "`x` must be counts: a numeric vector, matrix or table of non-negative whole numbers"),
    list(quote(exact_multinom_test(c(1, -1, 2), p3)), "`x` must be counts: non-negative whole numbers"),
    list(quote(exact_multinom_test(c(1, 1.5, 2), p3)), "`x` must be counts: non-negative whole numbers"),
    list(quote(exact_multinom_test(c(1, NA, 2), p3)), "`x` must not contain NA or infinite values"),
    list(quote(exact_multinom_test(5, 1)), "`x` must have at least 2 categories"),
    list(quote(exact_multinom_test(c(0, 0, 0), p3)), "`x` must contain at least one observation"),
    list(quote(exact_multinom_test(c(1, 2, 3), c(0.5, 0.5))), "`null` has 2 probabilities but `x` has 3 counts"),
    list(quote(exact_multinom_test(c(1, 2), 1)), "`null` has 1 probability but `x` has 2 counts"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(A = 1, b = 0))), "`A` has 1 column but `x` has 3 categories"),
    list(quote(exact_multinom_test(c(1, 2, 3), c(0.5, 0.6, -0.1))), "`null` must be a probability vector: non-negative finite numbers"),
    list(quote(exact_multinom_test(c(1, 2, 3), c(0.5, 0.3, 0.3))), "`null` must be a probability vector summing to 1, but it sums to 1.1"),
    list(quote(exact_multinom_test(c(1, 2, 3), "x")), "`null` must be a probability vector or a null from null_linear(), null_independence() or null_family()"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(A = rbind(c(1, -1)), b = 0))), "`A` has 2 columns but `x` has 3 categories"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(A = rbind(c(1, 0, 0)), b = -0.5))), "the null polytope is empty: no theta on the simplex satisfies the constraints of `null`"),
    list(quote(exact_multinom_test(c(1, 2, 3, 4, 5, 6), null_independence(2, 2))), "`null` is for a 2 x 2 table (4 cells) but `x` has 6 counts"),
    list(quote(exact_multinom_test(matrix(1:6, 3), null_independence(2, 3))), "`x` is a 3 x 2 table but `null` is for a 2 x 3 table"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_family(function(u) cbind(u, u, u), 0, 1), statistic = function(X) X[, 1])),
         "`theta` of null_family() leaves the simplex at u = (0.5): theta = (0.5, 0.5, 0.5)"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, statistic = "max")), "`statistic` \"max\" is unknown: use \"lr\", \"pearson\", \"prob\" or a function"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, statistic = function(X) 1:2)), "`statistic` must return one number per row: it returned integer of length 2 for 1 outcome"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, statistic = function(X) ifelse(X[, 1] == 0, NA, 1))), "`statistic` returned NA for the outcome (0, 6, 0)"),
    list(quote(exact_multinom_test(c(1, 2, 3, 4), mcnemar, statistic = "prob")), "`statistic` \"prob\" needs a simple null (a probability vector): use \"lr\", \"pearson\" or a function"),
    list(quote(exact_multinom_test(c(1, 2, 3), null_linear(A = rbind(c(1, 0, -1), c(0, 1, -1)), b = c(0, 0)))), "`statistic` \"lr\" is not available for a null_linear() with more than one constraint: supply a function of the outcomes"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, cl = 2)), "`cl` must be a cluster from the parallel package (parallel::makeCluster) or NULL"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, tol = 0)), "`tol` must be a single number between 0 and 1"),
    list(quote(exact_multinom_test(c(1, 2, 3), p3, gamma = 1)), "`gamma` must be a single number in [0, 1)")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("astronomically large sample spaces are refused at once", {
  expect_error(exact_multinom_test(rep(100, 12), null_linear(A = rbind(c(1, -1, rep(0, 10))), b = 0),
                                   statistic = function(X) X[, 1]),
               "the sample space has 1.97e+26 outcomes (d = 12, n = 1,200): more than the 2,000,000,000 this test can walk; with a simple null and a built-in statistic larger spaces are possible, and `method = \"montecarlo\"` estimates the p-value from random draws",
               fixed = TRUE)
})

test_that("a simple null far beyond the walk is bracketed instead of refused", {
  x <- rep(10, 20)
  x[1:4] <- c(16, 4, 13, 7)
  res <- exact_multinom_test(x, rep(1 / 20, 20))
  expect_identical(res$engine, "bracket")
  expect_true(res$certified)
  expect_lte(res$p.lower, res$p.value)
})

test_that("what would not fit the memory budget is refused up front, naming the option", {
  op <- options(quillmere.memory = 1e9)
  on.exit(options(op))
  cases <- list(
    list(quote(exact_multinom_test(rep(20, 6), null_linear(A = rbind(c(1, -1, 0, 0, 0, 0)), b = 0),
                                   statistic = function(X) X[, 1])),
         "the rejection region of a sample space of 234,531,275 outcomes (d = 6, n = 120) needs 13.1 GB of memory, more than the budget of 1.0 GB; options(quillmere.memory = <bytes>) sets the budget; `method = \"montecarlo\"` estimates the p-value from random draws instead"),
    list(quote(exact_multinom_test(matrix(25, 4, 4), null_independence(4, 4))),
         "the fibre weights of a 4 x 4 table with total 400 needs 5.11 TB of memory, more than the budget of 1.0 GB; options(quillmere.memory = <bytes>) sets the budget; `method = \"montecarlo\"` estimates the p-value from random draws instead")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  options(quillmere.memory = "a lot")
  expect_error(exact_multinom_test(matrix(5, 2, 2), null_independence(2, 2)),
               "options(quillmere.memory) must be a single positive number of bytes", fixed = TRUE)
})

test_that("the reported theta_sup attains p.lower, lumped or not", {
  # Brute force: every outcome's statistic, the region, and its probability
  # under theta_sup by dmultinom.
  attained <- function(x, res, stat) {
    d <- length(x)
    S <- matrix(sspace_multinom(d, sum(x)), ncol = d, byrow = TRUE)
    s <- stat(S)
    t_obs <- stat(rbind(x))
    R <- S[s >= t_obs - 1e-9 * abs(t_obs), , drop = FALSE]
    sum(apply(R, 1, dmultinom, prob = res$theta_sup))
  }
  tilted <- function(X) mcnemar_z(X) + 0.01 * X[, 1]   # sees the concordant split
  cases <- list(
    list(x = c(5, 3, 9, 4), null = mcnemar, stat = mcnemar_z),
    list(x = c(5, 3, 9, 4), null = mcnemar, stat = tilted),
    list(x = c(6, 2, 1, 3, 4), null = null_linear(A = rbind(c(1, 1, -1, 0, 0)), b = 0.1),
         stat = function(X) X[, 1] + X[, 2] - X[, 3]),
    list(x = c(3, 2, 4, 1), null = null_independence(2, 2), stat = function(X) abs(X[, 1] * X[, 4] - X[, 2] * X[, 3]))
  )
  for (cs in cases) {
    res <- exact_multinom_test(cs$x, cs$null, statistic = cs$stat)
    expect_equal(attained(cs$x, res, cs$stat), res$p.lower, tolerance = 1e-9)
    expect_gte(res$p.value, res$p.lower)
  }
})

test_that("composite p-values are certified upper bounds within tol", {
  tab <- matrix(c(7, 12, 8, 3), 2, byrow = TRUE)
  # Found independently (profile + optimise), a few 1e-9 below the supremum.
  sup <- 0.076460316265360012
  for (tol in c(1e-2, 1e-3)) {
    res <- exact_multinom_test(tab, null_independence(2, 2), statistic = "pearson", tol = tol)
    expect_true(res$certified)
    expect_gte(res$p.value, sup)
    expect_equal(res$p.lower, sup, tolerance = 1e-8)
    expect_lte(res$p.value, res$p.lower * (1 + tol))
  }
  expect_output(print(res), "supremum certified in \\[0.07646, 0.0765[0-9]*\\]")
})

test_that("Berger and Boos: gamma added to the supremum over a confidence region", {
  # contingencytables' cavo_2012: the supremum over the whole null sits at a
  # discordance near 0.98, far outside any confidence region for it, so the
  # restricted supremum plus gamma is the smaller p-value.
  tab <- matrix(c(59, 6, 16, 80), 2, byrow = TRUE)
  plain <- exact_multinom_test(tab, mcnemar, statistic = "pearson")
  bb <- exact_multinom_test(tab, mcnemar, statistic = "pearson", gamma = 1e-4)
  expect_true(bb$certified)
  expect_gte(bb$p.lower, 1e-4)
  expect_lt(bb$p.value, plain$p.lower)
  expect_match(bb$method, "Berger-Boos gamma = 0.0001", fixed = TRUE)
  # Independence: the margins stay inside their Clopper-Pearson boxes.
  tab <- matrix(c(15, 25, 30, 10), 2, byrow = TRUE)
  bb <- exact_multinom_test(tab, null_independence(2, 2), statistic = "pearson", gamma = 0.001)
  th <- matrix(bb$theta_sup, 2, byrow = TRUE)
  rows <- quillmere:::cp_box(rowSums(tab), 0.001 / 4)
  cols <- quillmere:::cp_box(colSums(tab), 0.001 / 4)
  expect_true(all(rowSums(th) >= rows$lower - 1e-12 & rowSums(th) <= rows$upper + 1e-12))
  expect_true(all(colSums(th) >= cols$lower - 1e-12 & colSums(th) <= cols$upper + 1e-12))
  expect_true(bb$certified)
  expect_gte(bb$p.lower, 0.001)
  # A simple null has no nuisance parameter to restrict: gamma is refused
  # rather than added to (or put in place of) its exact p-value, 3 / 3^30.
  expect_error(exact_multinom_test(c(30, 0, 0), rep(1 / 3, 3), gamma = 0.01),
               "`gamma` > 0 needs a composite null: Berger and Boos restrict the supremum over a nuisance parameter, and a simple null (a probability vector) has none, so its p-value is exact with `gamma` = 0",
               fixed = TRUE)
  expect_equal(exact_multinom_test(c(30, 0, 0), rep(1 / 3, 3))$p.value, 3 / 3^30, tolerance = 1e-12)
  expect_error(exact_multinom_test(c(3, 4), null_family(function(u) cbind(u, 1 - u), 0, 1),
                                   statistic = function(X) X[, 1], gamma = 0.1),
               "`gamma` > 0 needs a null_linear() or null_independence() null", fixed = TRUE)
})

test_that("Berger and Boos: a confidence region that misses the null gives gamma", {
  # After (30, 0, 0) the box keeps theta1 >= (gamma / 6)^(1 / 30) ~ 0.81 and
  # theta3 <= 1 - 0.81: nowhere near theta1 <= theta3.  The supremum over the
  # empty intersection is 0, so the p-value is gamma, exactly.
  res <- exact_multinom_test(c(30, 0, 0), null_linear(A = rbind(c(1, 0, -1)), b = 0), gamma = 0.01)
  expect_identical(res[c("p.value", "p.lower", "p.upper", "certified", "evaluations")],
                   list(p.value = 0.01, p.lower = 0.01, p.upper = 0.01, certified = TRUE,
                        evaluations = 0))
  expect_identical(res$region_size, NA_real_)
  expect_true(all(is.na(res$theta_sup)))
  out <- paste(capture.output(print(res)), collapse = " ")
  expect_match(out, "rejection region: not formed (the p-value does not depend on it); 496 outcomes in the sample space",
               fixed = TRUE)
  expect_match(gsub("\\s+", " ", out), "the null does not meet the 99% Clopper-Pearson confidence region of Berger and Boos: the supremum over their empty intersection is 0, so the p-value is gamma = 0.01",
               fixed = TRUE)
  # A box that does meet the null takes the ordinary route.
  res <- exact_multinom_test(c(20, 5, 15), null_linear(A = rbind(c(1, 0, -1)), b = 0), gamma = 0.01)
  expect_false(is.na(res$region_size))
  expect_null(res$note)
  expect_gte(res$p.value, 0.01)
})

test_that("a named probability vector is matched to the counts by name", {
  x <- c(a = 5, b = 3, c = 2)
  by_name <- exact_multinom_test(x, c(c = 0.2, b = 0.3, a = 0.5))
  expect_identical(by_name$p.value, exact_multinom_test(x, c(0.5, 0.3, 0.2))$p.value)
  expect_identical(by_name$theta_sup, c("theta[a]" = 0.5, "theta[b]" = 0.3, "theta[c]" = 0.2))
  # Read by position it would be another test with another p-value.
  expect_gt(abs(by_name$p.value - exact_multinom_test(x, c(0.2, 0.3, 0.5))$p.value), 0.1)
  # Unnamed on either side: by position.
  expect_identical(exact_multinom_test(unname(x), c(c = 0.2, b = 0.3, a = 0.5))$theta_sup,
                   c("theta[1]" = 0.2, "theta[2]" = 0.3, "theta[3]" = 0.5))
  # A table and a matrix null: rows and columns matched by their names, and a
  # vector null by the flattened names the result uses.
  tab <- matrix(c(7, 12, 8, 3), 2, byrow = TRUE, dimnames = list(g = c("a", "b"), r = c("y", "n")))
  P <- matrix(c(0.1, 0.2, 0.3, 0.4), 2, byrow = TRUE, dimnames = list(c("a", "b"), c("y", "n")))
  want <- exact_multinom_test(c(7, 12, 8, 3), c(0.1, 0.2, 0.3, 0.4))$p.value
  for (null in list(P, P[c("b", "a"), c("n", "y")], P[, c("n", "y")],
                    c("b:n" = 0.4, "a:y" = 0.1, "b:y" = 0.3, "a:n" = 0.2))) {
    expect_identical(exact_multinom_test(tab, null)$p.value, want)
  }
  # Names on one side only: by position.
  expect_identical(exact_multinom_test(tab, unname(P[2:1, ]))$p.value,
                   exact_multinom_test(c(7, 12, 8, 3), c(0.3, 0.4, 0.1, 0.2))$p.value)
  cases <- list(
    list(quote(exact_multinom_test(x, c(a = 0.5, b = 0.3, d = 0.2))),
         "`x` and `null` both name their categories, but the names do not match one to one: `x` has (\"a\", \"b\", \"c\") and `null` has (\"a\", \"b\", \"d\"); give `null` the names of `x` (in any order) or drop the names of one"),
    list(quote(exact_multinom_test(x, c(a = 0.5, a = 0.3, c = 0.2))),
         "`x` and `null` both name their categories, but the names do not match one to one: `x` has (\"a\", \"b\", \"c\") and `null` has (\"a\", \"a\", \"c\"); give `null` the names of `x` (in any order) or drop the names of one"),
    list(quote(exact_multinom_test(tab, `rownames<-`(P, c("a", "c")))),
         "`x` and `null` both name their rows, but the names do not match one to one: `x` has (\"a\", \"b\") and `null` has (\"a\", \"c\"); give `null` the names of `x` (in any order) or drop the names of one"),
    list(quote(exact_multinom_test(tab, matrix(0.25, 1, 4))),
         "`null` is a 1 x 4 matrix but `x` is a 2 x 2 table: give `null` the shape of `x`, or a vector in the order of c(t(x))")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("a statistic must see each outcome alone", {
  # Each of these compares an outcome with the rest of its block, so its
  # region would depend on where the walk cuts the sample space.
  funs <- list(
    block_max = function(X) X[, 1] - max(X[, 1]),
    rank = function(X) rank(X[, 1]),
    centred = function(X) X[, 1] - mean(X[, 1]),
    block_size = function(X) X[, 1] / nrow(X)
  )
  for (nm in names(funs)) {
    for (null in list(rep(1 / 3, 3), null_linear(A = rbind(c(1, 0, -1)), b = 0))) {
      expect_error(exact_multinom_test(c(5, 3, 2), null, statistic = funs[[nm]]),
                   "`statistic` must give each outcome a value of its own", fixed = TRUE, info = nm)
    }
  }
  expect_error(exact_multinom_test(c(5, 3, 2), rep(1 / 3, 3), statistic = funs$block_max),
               "`statistic` must give each outcome a value of its own, whatever other outcomes share its matrix (it is applied to the sample space in blocks of rows): the outcome (5, 3, 2) gets 0 alone but -5 among 9 other outcomes",
               fixed = TRUE)
  # The observed outcome at the block's maximum is caught on another row.
  expect_error(exact_multinom_test(c(10, 0, 0), rep(1 / 3, 3), statistic = funs$block_max),
               "the outcome (0, 10, 0) gets 0 alone but -10 among", fixed = TRUE)
  # Row-wise functions with vector and matrix arithmetic pass, extra
  # arguments included.
  w <- c(0.3, 1.7, -0.2)
  res <- exact_multinom_test(c(5, 3, 2), rep(1 / 3, 3), statistic = function(X, w) drop(X %*% w), w = w)
  expect_identical(res$statistic[[1]], sum(c(5, 3, 2) * w))
})

test_that("an observed outcome impossible under the null has p-value 0", {
  for (st in c("lr", "pearson", "prob")) {
    res <- exact_multinom_test(c(3, 2, 1), c(0.5, 0.5, 0), statistic = st)
    expect_identical(res$p.value, 0, info = st)
    expect_equal(res$region_size, 21, info = st)   # the outcomes with x3 > 0
  }
  # Through the split evaluation (6.3 billion outcomes).
  res <- exact_multinom_test(c(30, 20, 1, 4, 5, 6, 7, 8), c(rep(1 / 7, 7), 0))
  expect_identical(res$p.value, 0)
  expect_equal(res$region_size, choose(88, 7) - choose(87, 6))
  # A linear null that forces the category to 0.
  for (null in list(null_linear(Aeq = rbind(c(0, 0, 1)), beq = 0),
                    null_linear(A = rbind(c(0, 0, 1)), b = 0))) {
    res <- exact_multinom_test(c(3, 2, 1), null)
    expect_identical(res$p.value, 0)
    expect_true(res$certified)
  }
})
