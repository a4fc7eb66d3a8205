# The simple null's certified bracket: its bounds hold the exact sum (the
# walk's, and one brute-force enumeration) for every statistic, with ties
# and tiny p-values; the test answers with it where the walk would be long;
# p-values below the smallest double come with their powers of ten; the
# time limit and the memory budget end refinement honestly.

bracket_of <- function(x, p, type, tol = 1e-3, lambda = NULL) {
  stat <- quillmere:::make_statistic(type, structure(list(p = p, d = length(p)),
                                                     class = c("quillmere_simple", "quillmere_null")),
                                     sum(x), if (is.null(lambda)) list() else list(lambda = lambda))
  thr <- quillmere:::region_threshold(stat(rbind(x)), TRUE)
  quillmere:::simple_bracket_sum(type, x, p, thr, tol, lambda)
}

test_that("the bracket holds the exact sum for every statistic, ties and tiny p-values included", {
  set.seed(20261217)
  cases <- list(
    list(x = c(3, 0, 1), p = c(0.2, 0.3, 0.5)),
    list(x = c(5, 5, 5, 5), p = rep(0.25, 4)),                       # ties everywhere
    list(x = c(12, 0, 0, 0, 0), p = rep(0.2, 5)),                     # the most extreme
    list(x = c(40, 1, 1, 0, 2, 1), p = c(0.05, 0.3, 0.2, 0.15, 0.2, 0.1)),  # p near 1e-40
    list(x = c(30, 0), p = c(0.4, 0.6)),                              # two categories
    list(x = c(9, 7, 4, 3, 2, 1, 1, 0), p = (8:1) / 36)
  )
  for (i in 1:6) {
    d <- sample(3:7, 1)
    p <- stats::rexp(d)
    p <- p / sum(p)
    n <- sample(5:40, 1)
    cases[[length(cases) + 1]] <- list(x = as.vector(stats::rmultinom(1, n, p)), p = p)
  }
  for (cs in cases) {
    for (type in c("lr", "pearson", "prob")) {
      exact <- exact_multinom_test(cs$x, cs$p, statistic = type)$p.value
      b <- bracket_of(cs$x, cs$p, type)
      info <- paste(type, deparse(cs$x), deparse(signif(cs$p, 3)))
      expect_lte(b$lower, exact * (1 + 1e-12), label = info)
      expect_gte(b$upper, exact * (1 - 1e-12), label = info)
      expect_lte(b$lower, b$upper, label = info)
    }
  }
})

test_that("the bracket holds a brute-force sum, and Cressie-Read's family", {
  x <- c(6, 1, 2, 0, 3)
  p <- c(0.3, 0.1, 0.25, 0.15, 0.2)
  S <- matrix(sspace_multinom(5, 12), ncol = 5, byrow = TRUE)
  E <- matrix(12 * p, nrow(S), 5, byrow = TRUE)
  prob <- apply(S, 1, dmultinom, prob = p)
  cr <- function(X, l) {
    E <- matrix(12 * p, nrow(X), 5, byrow = TRUE)
    2 / (l * (l + 1)) * rowSums(ifelse(X > 0, X * ((X / E)^l - 1), 0))
  }
  for (l in c(2 / 3, 1, -0.5, 2)) {
    t_obs <- cr(rbind(x), l)
    want <- sum(prob[cr(S, l) >= t_obs - 1e-9 * max(1, abs(t_obs))])
    b <- bracket_of(x, p, "cressie_read", lambda = l)
    expect_lte(b$lower, want * (1 + 1e-12), label = format(l))
    expect_gte(b$upper, want * (1 - 1e-12), label = format(l))
    got <- exact_multinom_test(x, p, "cressie_read", lambda = l)
    expect_lte(got$p.lower, want * (1 + 1e-12), label = format(l))
    expect_gte(got$p.value, want * (1 - 1e-12), label = format(l))
  }
  # lambda = 1 is Pearson's X-squared, 0 the likelihood ratio.
  expect_equal(unname(exact_multinom_test(x, p, "cressie_read", lambda = 1)$statistic),
               unname(exact_multinom_test(x, p, "pearson")$statistic))
})

test_that("a test too long for the walk is answered by a certified bracket", {
  set.seed(7)
  p <- stats::rexp(12)
  p <- p / sum(p)
  x <- as.vector(stats::rmultinom(1, 100, p))
  # Out of the walk's reach by the work limit, whatever the machine.
  old <- options(quillmere.max_work = 1e4)
  on.exit(options(old))
  res <- exact_multinom_test(x, p)
  expect_true(res$certified)
  expect_identical(res$engine, "bracket")
  expect_lte(res$p.lower, res$p.value)
  expect_lte(res$p.value, res$p.lower * (1 + res$tol))
  out <- gsub("\\s+", " ", paste(capture.output(print(res)), collapse = " "))
  expect_match(out, "bracket by the dynamic programme over categories", fixed = TRUE)
  expect_match(out, "certified within the relative gap 0.001", fixed = TRUE)
})

test_that("a p-value below the smallest double comes with its powers of ten", {
  p <- c(0.3, 0.25, 0.2, 0.15, 0.06, 0.04)
  x <- c(0, 0, 0, 0, 0, 1000)
  b <- bracket_of(x, p, "lr")
  # The outcome itself has probability 0.04^1000 = 10^-1397.9; the region
  # holds little else.
  expect_true(is.finite(b$log10[["lower"]]))
  expect_gte(b$log10[["lower"]], 1000 * log10(0.04) - 1e-6)
  expect_lte(b$log10[["lower"]], b$log10[["upper"]])
  expect_identical(b$p, 0)
})

test_that("the grid is spent where each statistic's law lies", {
  # X-squared's pieces grow quadratically: a tilt taken from the chi-squared
  # law made the reach bounds overflow and the upper end 1.  The probability
  # ordering's pieces were measured from 0 instead of from their means, so
  # at n = 1000 the grid was too coarse to certify at all.
  benford <- log10(1 + 1 / (1:9))
  set.seed(15)
  p15 <- stats::rexp(15)
  cases <- list(
    list(x = c(1, 2, 12, 8, 5, 3, 6, 11, 10, 29, 5, 1, 3, 0, 4), p = p15 / sum(p15), type = "pearson"),
    list(x = c(302, 176, 114, 117, 71, 69, 61, 47, 43), p = benford, type = "prob")
  )
  for (cs in cases) {
    b <- bracket_of(cs$x, cs$p, cs$type)
    expect_true(b$certified, label = cs$type)
    expect_lte(b$upper, b$lower * (1 + 1e-3), label = cs$type)
  }
})

test_that("the time limit ends refinement with a bracket that still holds", {
  set.seed(3)
  p <- stats::rexp(8)
  p <- p / sum(p)
  x <- as.vector(stats::rmultinom(1, 40, p))
  exact <- exact_multinom_test(x, p)$p.value
  old <- options(quillmere.max_time = 1e-9)
  on.exit(options(old))
  b <- bracket_of(x, p, "lr", tol = 1e-9)
  expect_false(b$certified)
  expect_lte(b$lower, exact)
  expect_gte(b$upper, exact)
})

test_that("the bracket refuses at once what the memory budget cannot hold", {
  old <- options(quillmere.memory = 1e4)
  on.exit(options(old))
  expect_error(bracket_of(c(10, 20, 30, 40), rep(0.25, 4), "lr"),
               "the bracket's grid needs 376.8 kB of memory, more than the budget of 10.0 kB; options(quillmere.memory = <bytes>) sets the budget",
               fixed = TRUE)
})

test_that("fine grids, where the last three categories are summed exactly, still hold the exact sum", {
  # At tol = 1e-4 the grid's work dwarfs the triples of the last three
  # categories, so they leave the grid.
  cases <- list(
    list(x = c(2, 5, 1, 3, 13, 18), p = c(0.096, 0.112, 0.158, 0.086, 0.151, 0.397),
         types = c("lr", "pearson", "prob")),
    list(x = c(20, 13, 11, 1, 33), p = c(0.508, 0.123, 0.04, 0.022, 0.307),
         types = c("lr", "pearson"))
  )
  for (cs in cases) {
    for (type in cs$types) {
      exact <- exact_multinom_test(cs$x, cs$p, statistic = type)$p.value
      b <- bracket_of(cs$x, cs$p, type, tol = 1e-4)
      info <- paste(type, deparse(cs$x))
      expect_lte(b$lower, exact * (1 + 1e-12), label = info)
      expect_gte(b$upper, exact * (1 - 1e-12), label = info)
      expect_true(b$certified, label = info)
    }
  }
})
