# The native evaluation of the simple null with a built-in statistic:
# p-values and region sizes against brute-force sums over the whole sample
# space, tiny p-values against independent log-space sums, values pinned
# from ExactMultinom, and the refusal of runs estimated too long.

# Every outcome, its statistic computed here from the formulas and its
# probability by dmultinom; ties within the package's tolerance.
brute_force <- function(x, p, type, lambda = 2 / 3) {
  d <- length(x)
  n <- sum(x)
  S <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
  e <- n * p
  stat <- function(X) {
    E <- matrix(e, nrow(X), d, byrow = TRUE)
    switch(type,
      lr = 2 * rowSums(ifelse(X > 0, X * log(X / E), 0)),
      pearson = rowSums(ifelse(X == 0 & E == 0, 0, (X - E)^2 / E)),
      prob = -apply(X, 1, dmultinom, prob = p, log = TRUE),
      cressie_read = 2 / (lambda * (lambda + 1)) * rowSums(ifelse(X > 0, X * ((X / E)^lambda - 1), 0)))
  }
  t_obs <- stat(rbind(x))
  thr <- if (is.finite(t_obs)) t_obs - 1e-9 * max(1, abs(t_obs)) else t_obs
  s <- stat(S)
  inside <- s >= thr
  list(p = sum(apply(S[inside, , drop = FALSE], 1, dmultinom, prob = p)), size = sum(inside))
}

# Every built-in statistic of every case against the brute-force sum.
expect_brute_force <- function(cases) {
  for (cs in cases) {
    for (type in c("lr", "pearson", "prob")) {
      want <- brute_force(cs$x, cs$p, type)
      got <- exact_multinom_test(cs$x, cs$p, statistic = type)
      info <- paste(type, deparse(cs$x), deparse(cs$p))
      expect_equal(got$p.value, min(1, want$p), tolerance = 1e-12, info = info)
      expect_identical(got$region_size, as.numeric(want$size), info = info)
    }
  }
}

test_that("p-values and region sizes equal brute-force sums", {
  cases <- list(
    list(x = c(7, 3), p = c(0.3, 0.7)),
    list(x = c(3, 0, 2), p = c(0.2, 0.5, 0.3)),
    list(x = c(9, 1, 2), p = c(0.01, 0.49, 0.5)),
    list(x = c(4, 1, 0, 3), p = c(0.1, 0.2, 0.3, 0.4)),
    list(x = c(5, 0, 1, 0, 2, 1), p = c(0.3, 0.2, 0.1, 0.1, 0.2, 0.1)),
    list(x = c(2, 0, 1, 3, 0, 1, 2), p = c(1, 2, 3, 4, 5, 6, 7) / 28),
    # The least likely categories equal (their lines counted once in
    # ascending order of their counts, times the number of orders), and the
    # two most likely (lines searched from one end): the group before the
    # last walked category, or taking it in, with repeated counts in it.
    list(x = c(2, 5, 4, 6, 3), p = c(0.1, 0.1, 0.2, 0.25, 0.35)),
    list(x = c(0, 3, 1, 7, 2, 5), p = c(0.1, 0.1, 0.1, 0.2, 0.25, 0.25)),
    list(x = c(1, 6, 0, 2, 9), p = c(0.1, 0.1, 0.2, 0.3, 0.3)),
    list(x = c(5, 5, 1, 9), p = c(0.2, 0.2, 0.3, 0.3)),
    list(x = c(3, 3, 1, 9, 4), p = c(0.15, 0.15, 0.15, 0.25, 0.3)),
    list(x = c(6, 0, 6, 2, 5), p = c(0.15, 0.15, 0.15, 0.25, 0.3)),
    list(x = c(2, 2, 2, 5, 1, 0), p = c(0.1, 0.1, 0.1, 0.1, 0.3, 0.3)),
    # Ties: permutations of the observed counts under equal probabilities.
    list(x = c(6, 2, 1, 1), p = rep(0.25, 4)),
    list(x = c(2, 2, 2, 2, 2), p = rep(0.2, 5)),
    list(x = c(0, 0, 9, 1, 2), p = rep(0.2, 5)),
    # Zero probabilities: outcomes using those categories are impossible.
    list(x = c(3, 2, 0, 1), p = c(0.4, 0.4, 0, 0.2)),
    list(x = c(0, 5, 0), p = c(0, 1, 0)),
    list(x = c(4, 0, 2, 0, 3), p = c(0.25, 0, 0.5, 0, 0.25))
  )
  expect_brute_force(cases)
})

test_that("the two halves equal brute-force sums, equal probabilities included", {
  # Runs of equal probabilities inside a half (listed as multisets of
  # counts), a run that the halves' boundary cuts, and all equal.
  ns <- asNamespace("quillmere")
  cases <- list(
    list(x = c(4, 1, 0, 3, 2), p = c(0.1, 0.2, 0.3, 0.15, 0.25)),
    list(x = c(0, 3, 1, 7, 2, 5), p = c(0.1, 0.1, 0.1, 0.2, 0.25, 0.25)),
    list(x = c(2, 2, 2, 5, 1, 0), p = c(0.1, 0.1, 0.2, 0.2, 0.2, 0.2)),
    list(x = c(6, 0, 0, 1, 1, 0, 2), p = rep(1 / 7, 7)),
    list(x = c(9, 0, 0, 1), p = c(0.25, 0.25, 0.25, 0.25))
  )
  for (cs in cases) {
    n <- sum(cs$x)
    for (type in c("lr", "pearson", "prob", "cressie_read")) {
      want <- brute_force(cs$x, cs$p, type)
      null <- ns$bind_null(cs$p, length(cs$p), NULL)
      stat <- ns$builtin_statistic(type, null, rbind(cs$x), n)
      thr <- ns$region_threshold(stat, TRUE) + if (type == "prob") lgamma(n + 1) else 0
      got <- ns$split_region_sum(type, n, cs$p, thr, function(f) NULL,
                                 if (type == "cressie_read") 2 / 3)
      info <- paste(type, deparse(cs$x), deparse(cs$p))
      expect_equal(got$p, want$p, tolerance = 1e-12, info = info)
      expect_identical(got$size, as.numeric(want$size), info = info)
    }
  }
})

test_that("an exact sum below the smallest double keeps its power of ten", {
  # 4 of 4^1100 equally likely outcomes: 10^(-1099 log10 4).
  res <- exact_multinom_test(c(1100, 0, 0, 0), rep(0.25, 4))
  expect_identical(res$p.value, 0)
  expect_equal(unname(res$log10.p), rep(-1099 * log10(4), 2), tolerance = 1e-12)
  expect_match(paste(capture.output(print(res)), collapse = " "),
               "p-value: the exact sum of their probabilities under the null, 10^-661.6639 (below the smallest double)",
               fixed = TRUE)
})

test_that("thresholds within the rounding margin of a plane's least value are exact", {
  # A threshold 1e-12 on either side of every value the statistic takes:
  # planes whose least value falls within the margin kept for rounding are
  # decided line by line (lines out of canonical order among equally
  # likely categories included).  Distinct values here lie far more than
  # 1e-12 apart, so R's sums and the walk's agree on which side each is.
  ns <- asNamespace("quillmere")
  for (p in list(c(0.15, 0.15, 0.15, 0.25, 0.3), c(0.1, 0.1, 0.2, 0.25, 0.35))) {
    n <- 8
    S <- matrix(sspace_multinom(5, n), ncol = 5, byrow = TRUE)
    E <- matrix(n * p, nrow(S), 5, byrow = TRUE)
    lp <- as.vector(lgamma(n + 1) + S %*% log(p) - rowSums(lgamma(S + 1)))
    stats <- list(2 * rowSums(ifelse(S > 0, S * log(S / E), 0)), rowSums((S - E)^2 / E))
    for (k in 1:2) {
      s <- stats[[k]]
      for (thr in c(unique(s) - 1e-12, unique(s) + 1e-12)) {
        r <- .Call(ns$quillmere_simple_region, k - 1, n, p, thr, 1e9, 0, 1e9, Inf, 1)
        inside <- s >= thr
        info <- paste(k, thr, deparse(p))
        expect_equal(exp(r[1]), sum(exp(lp[inside])), tolerance = 1e-12, info = info)
        expect_identical(r[2], as.numeric(sum(inside)), info = info)
      }
    }
  }
})

test_that("three categories, walked line by line from the middle, equal brute-force sums", {
  # Long enough runs of lines for the tails to be carried from line to line;
  # the last two categories equal or not, lines reaching a border, the
  # observed outcome at a corner.
  cases <- list(
    list(x = c(30, 52, 38), p = c(0.2, 0.4, 0.4)),
    list(x = c(8, 66, 46), p = c(0.1, 0.5, 0.4)),
    list(x = c(50, 36, 34), p = rep(1 / 3, 3)),
    list(x = c(2, 100, 18), p = c(0.05, 0.8, 0.15)),
    list(x = c(60, 60, 0), p = c(0.5, 0.25, 0.25)),
    list(x = c(0, 0, 120), p = c(0.2, 0.3, 0.5))
  )
  expect_brute_force(cases)
})

test_that("tiny p-values keep their relative precision", {
  # Log-sum-exp over every outcome of the region, in R, per statistic.
  logsums <- function(x, p) {
    d <- length(x)
    n <- sum(x)
    S <- matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
    E <- matrix(n * p, nrow(S), d, byrow = TRUE)
    lp <- lgamma(n + 1) + as.vector(S %*% log(p)) - rowSums(lgamma(S + 1))
    obs <- which(colSums(t(S) == x) == d)
    vapply(list(lr = 2 * rowSums(ifelse(S > 0, S * log(S / E), 0)),
                pearson = rowSums((S - E)^2 / E),
                prob = -lp), function(s) {
      t_obs <- s[obs]
      l <- lp[s >= t_obs - 1e-9 * max(1, abs(t_obs))]
      m <- max(l)
      m + log(sum(exp(l - m)))
    }, 0)
  }
  cases <- list(
    list(x = c(1250, 1000, 750), p = rep(1 / 3, 3)),
    list(x = c(80, 66, 54, 40), p = c(0.3, 0.3, 0.2, 0.2)),
    list(x = c(1300, 500, 200), p = c(0.5, 0.3, 0.2))
  )
  for (cs in cases) {
    want <- logsums(cs$x, cs$p)
    for (type in names(want)) {
      got <- exact_multinom_test(cs$x, cs$p, statistic = type)$p.value
      expect_equal(log(got), want[[type]], tolerance = 1e-11, info = paste(type, deparse(cs$x)))
    }
  }
  # d = 5, n = 1000, far in the tail: the values of the two-halves
  # evaluation (quillmere:::split_region_sum over the whole sample space,
  # run once, minutes each), which shares nothing with the walk but the
  # statistic's pieces.
  x <- c(300, 250, 200, 150, 100)
  want <- c(lr = 4.3509524282024974e-27, pearson = 2.3988121084685242e-24,
            prob = 4.35829499025028e-27)
  for (type in names(want)) {
    got <- exact_multinom_test(x, rep(0.2, 5), statistic = type)$p.value
    expect_equal(got, want[[type]], tolerance = 1e-11, info = type)
  }
  # The two extreme outcomes: exactly 2^-999, near the smallest double.
  for (type in c("lr", "pearson", "prob")) {
    res <- exact_multinom_test(c(1000, 0), c(0.5, 0.5), statistic = type)
    expect_equal(res$p.value, 2^-999, tolerance = 1e-12, info = type)
    expect_identical(res$region_size, 2)
  }
})

test_that("p-values equal ExactMultinom's where it is exact", {
  # ExactMultinom 0.1.3: multinom.test(x, p, theta = 0)$pvals_ex, in the
  # order (prob, pearson, lr).  It computes one minus the probability of the
  # acceptance region, exact to ~1e-13 absolutely, hence the tolerance.
  benford <- log10(1 + 1 / (1:9))
  cases <- list(
    list(x = c(30, 25, 20, 15, 10, 5), p = rep(1 / 6, 6),
         want = c(6.2887322385574151e-05, 0.00016114307633485758, 6.2415254869385706e-05)),
    # Its "prob" value here, 0.26084812398234503, counts near-ties of the
    # probability that the tolerance of 1e-9 leaves out (the split
    # evaluation gives 0.26084808268593584 too).
    list(x = c(24, 8, 6, 4, 4, 2, 2, 0, 0), p = benford,
         want = c(NA, 0.18386472202419302, 0.074105970387158049)),
    list(x = c(9, 2, 2, 1, 1, 1, 1, 1, 2), p = benford,
         want = c(0.84965180768971194, 0.84203395779104917, 0.92573294901436931)),
    list(x = c(5, 9, 1, 3, 2), p = c(0.1, 0.3, 0.2, 0.2, 0.2),
         want = c(0.054881788954068256, 0.047063059585012446, 0.082578891588986458))
  )
  for (cs in cases) {
    for (i in 1:3) {
      type <- c("prob", "pearson", "lr")[i]
      if (is.na(cs$want[i])) next
      expect_equal(exact_multinom_test(cs$x, cs$p, statistic = type)$p.value, cs$want[i],
                   tolerance = 1e-12 / cs$want[i], info = paste(type, deparse(cs$x)))
    }
  }
})

test_that("the evaluation agrees with itself across its routes", {
  # Equal probabilities go over partitions of n; a tiny change of one
  # probability sends the same test through the general walk, and the
  # split evaluation is a third route.
  x <- c(9, 8, 7, 6, 6, 5, 5, 4, 3, 3, 2, 2)
  ns <- asNamespace("quillmere")
  for (type in c("lr", "pearson", "prob")) {
    eq <- exact_multinom_test(x[1:7], rep(1 / 7, 7), statistic = type)
    p <- rep(1 / 7, 7)
    p[1] <- p[1] * (1 + 1e-13)
    p <- p / sum(p)
    gen <- exact_multinom_test(x[1:7], p, statistic = type)
    expect_equal(eq$p.value, gen$p.value, tolerance = 1e-10, info = type)
    expect_identical(eq$region_size, gen$region_size, info = type)
    n <- sum(x[1:7])
    thr <- ns$region_threshold(eq$statistic, TRUE) + if (type == "prob") lgamma(n + 1) else 0
    split <- ns$split_region_sum(type, n, rep(1 / 7, 7), thr, function(f) NULL)
    expect_equal(eq$p.value, split$p, tolerance = 1e-10, info = type)
    expect_identical(eq$region_size, split$size, info = type)
  }
})

test_that("runs estimated too long are refused with the estimate", {
  withr_local <- function(opts) {
    old <- options(opts)
    function() options(old)
  }
  restore <- withr_local(list(quillmere.max_work = 1e3))
  on.exit(restore(), add = TRUE)
  # Past the limit the bracket answers, around the exact sum.
  exact <- local({
    options(quillmere.max_work = NULL)
    on.exit(options(quillmere.max_work = 1e3))
    exact_multinom_test(c(30, 25, 20, 15, 10, 5), c(1, 1, 2, 2, 3, 3) / 12)$p.value
  })
  res <- exact_multinom_test(c(30, 25, 20, 15, 10, 5), c(1, 1, 2, 2, 3, 3) / 12)
  expect_identical(res$engine, "bracket")
  expect_lte(res$p.lower, exact)
  expect_gte(res$p.value, exact)
  options(quillmere.max_work = "a lot")
  expect_error(exact_multinom_test(c(3, 2, 1), rep(1 / 3, 3)),
               "options(quillmere.max_work) must be a single positive number of work units",
               fixed = TRUE)
  # Within the limit, the same test runs.
  options(quillmere.max_work = NULL)
  expect_gt(exact_multinom_test(c(30, 25, 20, 15, 10, 5), c(1, 1, 2, 2, 3, 3) / 12)$p.value, 0)
})

test_that("Cressie-Read is walked, equal to brute-force sums for every lambda", {
  # Each of the walks: two categories, three (line by line), equal
  # probabilities (over partitions), the general walk with equally likely
  # leading categories, a zero probability.  lambda in (-1, 0) makes the
  # pieces' factor 2 / (lambda (lambda + 1)) negative; they stay convex.
  cases <- list(
    list(x = c(7, 3), p = c(0.3, 0.7)),
    list(x = c(3, 0, 1), p = c(0.2, 0.3, 0.5)),
    list(x = c(30, 52, 38), p = c(0.2, 0.4, 0.4)),
    list(x = c(5, 1, 9, 2, 3), p = rep(0.2, 5)),
    list(x = c(6, 1, 2, 0, 3), p = c(0.3, 0.1, 0.25, 0.15, 0.2)),
    list(x = c(2, 5, 4, 6, 3), p = c(0.1, 0.1, 0.2, 0.25, 0.35)),
    list(x = c(2, 0, 1, 3, 0, 1, 2), p = c(1, 2, 3, 4, 5, 6, 7) / 28),
    list(x = c(3, 2, 0, 1), p = c(0.4, 0.4, 0, 0.2))
  )
  for (cs in cases) {
    for (l in c(-0.5, 2 / 3, 1, 2)) {
      want <- brute_force(cs$x, cs$p, "cressie_read", l)
      got <- exact_multinom_test(cs$x, cs$p, statistic = "cressie_read", lambda = l)
      info <- paste(l, deparse(cs$x), deparse(cs$p))
      expect_equal(got$p.value, min(1, want$p), tolerance = 1e-12, info = info)
      expect_null(got$engine)
      expect_identical(got$p.lower, got$p.value, info = info)
      # With lambda < 0 an outcome with a count where p = 0 has a finite
      # statistic: how many of those are in the region is not counted.
      size <- if (l < 0 && any(cs$p == 0)) NA_real_ else as.numeric(want$size)
      expect_identical(got$region_size, size, info = info)
    }
  }
})

test_that("Cressie-Read at lambda = 1 and 0 is X-squared and G-squared", {
  cases <- list(
    list(x = c(6, 1, 2, 0, 3), p = c(0.3, 0.1, 0.25, 0.15, 0.2)),
    list(x = c(50, 36, 34), p = rep(1 / 3, 3)),
    list(x = c(9, 8, 7, 6, 6, 5, 5), p = rep(1 / 7, 7)),
    list(x = c(2, 100, 18), p = c(0.05, 0.8, 0.15))
  )
  for (cs in cases) {
    for (pair in list(c(1, "pearson"), c(0, "lr"))) {
      cr <- exact_multinom_test(cs$x, cs$p, "cressie_read", lambda = as.numeric(pair[1]))
      other <- exact_multinom_test(cs$x, cs$p, pair[2])
      info <- paste(pair[2], deparse(cs$x))
      expect_equal(cr$p.value, other$p.value, tolerance = 1e-12, info = info)
      expect_identical(cr$region_size, other$region_size, info = info)
    }
  }
})

test_that("the bracket holds the walk's Cressie-Read sums, and the two halves agree", {
  ns <- asNamespace("quillmere")
  set.seed(25)
  for (i in 1:6) {
    d <- sample(3:7, 1)
    p <- stats::rexp(d)
    p <- p / sum(p)
    x <- as.vector(stats::rmultinom(1, sample(10:40, 1), p))
    l <- c(-0.5, 2 / 3, 2)[i %% 3 + 1]
    walked <- exact_multinom_test(x, p, "cressie_read", lambda = l)
    thr <- ns$region_threshold(unname(walked$statistic), TRUE)
    b <- ns$simple_bracket_sum("cressie_read", x, p, thr, 1e-3, l)
    info <- paste(l, deparse(x), deparse(signif(p, 3)))
    expect_null(walked$engine)
    expect_lte(b$lower, walked$p.value * (1 + 1e-12), label = info)
    expect_gte(b$upper, walked$p.value * (1 - 1e-12), label = info)
  }
  x <- c(9, 8, 7, 6, 6, 5, 5)
  for (l in c(-0.5, 2)) {
    walked <- exact_multinom_test(x, rep(1 / 7, 7), "cressie_read", lambda = l)
    thr <- ns$region_threshold(unname(walked$statistic), TRUE)
    split <- ns$split_region_sum("cressie_read", sum(x), rep(1 / 7, 7), thr, function(f) NULL, l)
    expect_equal(split$p, walked$p.value, tolerance = 1e-10, info = l)
    expect_identical(split$size, walked$region_size, info = l)
  }
})
