# Independence nulls on margins: the fibre weights against the region
# walked table by table, the probability over margin pairs against the sum
# over the region's tables, symmetry, and identical results on a cluster.

ns <- asNamespace("quillmere")

# The region of a built-in statistic, by brute force over the sample space.
brute_region <- function(x, nr, nc, stat) {
  n <- sum(x)
  null <- ns$bind_null(null_independence(nr, nc), nr * nc, c(nr, nc))
  sf <- if (is.function(stat)) stat else ns$make_statistic(stat, null, n, list())
  thr <- ns$region_threshold(sf(rbind(x)), !is.function(stat))
  S <- matrix(sspace_multinom(nr * nc, n), ncol = nr * nc, byrow = TRUE)
  list(rows = S[sf(S) >= thr, , drop = FALSE], thr = thr, n = n)
}

test_that("fibre weights and margin sums agree with the region table by table", {
  cases <- list(
    list(2, 2, c(3, 5, 6, 1), "lr"),
    list(2, 2, c(0, 7, 6, 0), "pearson"),
    list(2, 3, c(3, 5, 6, 1, 2, 2), "lr"),
    list(3, 2, c(3, 5, 6, 1, 2, 2), "pearson"),
    list(3, 3, c(3, 1, 2, 1, 2, 2, 0, 1, 1), "lr"),
    list(2, 4, c(3, 1, 2, 1, 2, 2, 0, 1), "pearson"),
    # two rows: subtrees of the first row settled whole, inside the region
    # and outside it
    list(2, 5, c(3, 0, 2, 1, 1, 0, 2, 1, 3, 1), "lr"),
    list(2, 4, c(4, 0, 3, 1, 1, 3, 0, 4), "pearson")
  )
  set.seed(11)
  kinds <- logical(3)
  for (cs in cases) {
    nr <- cs[[1]]; nc <- cs[[2]]; x <- cs[[3]]
    br <- brute_region(x, nr, nc, cs[[4]])
    n <- br$n
    w <- .Call(ns$quillmere_independence_weights, as.double(nr), as.double(nc), as.double(n),
               as.double(cs[[4]] == "pearson"), br$thr, 4e9)
    fp <- .Call(ns$quillmere_table_fibres, as.double(t(br$rows)), as.double(nr), as.double(nc),
                as.double(n), 4e9)
    walked <- numeric(length(w$omega))
    walked[fp$index + 1] <- fp$omega
    info <- paste(nr, nc, cs[[4]])
    expect_equal(w$size, nrow(br$rows), info = info)
    expect_equal(w$omega, walked, tolerance = 1e-13, info = info)
    kinds <- kinds | c(any(w$omega == 0), any(abs(w$omega - 1) < 1e-12),
                       any(w$omega > 1e-9 & w$omega < 1 - 1e-9))
    r <- matrix(runif(4 * nr), 4)
    r[1, 1] <- 0
    r <- r / rowSums(r)
    cc <- matrix(runif(4 * nc), 4)
    cc <- cc / rowSums(cc)
    theta <- t(vapply(1:4, function(i) as.vector(t(outer(r[i, ], cc[i, ]))), numeric(nr * nc)))
    direct <- calc_multinom_probs(as.vector(t(br$rows)), as.vector(t(ns$safe_log(theta))),
                                  ns$log_coef_rows(br$rows, n), nr * nc, nrow(br$rows), 4)
    region <- ns$new_margin_region(w$omega, nr, nc, n)
    got <- ns$margin_region_prob(region, theta)
    expect_equal(as.vector(got), direct, tolerance = 1e-12, info = info)
    expect_true(all(attr(got, "rel_err") < 1e-10), info = info)
    # The gradient along a direction that stays in the null.
    g <- ns$margin_region_prob(region, theta[2, , drop = FALSE], grad = TRUE)
    dr <- c(1, -1, rep(0, nr - 2)) * 1e-6
    dc <- c(-1, rep(0, nc - 2), 1) * 1e-6
    at <- function(s) rbind(as.vector(t(outer(r[2, ] + s * dr, cc[2, ] + s * dc))))
    fd <- (ns$margin_region_prob(region, at(1)) - ns$margin_region_prob(region, at(-1))) / 2
    expect_equal(sum(g$grad * (at(1) - theta[2, ])), as.vector(fd), tolerance = 1e-5, info = info)
  }
  # fibres wholly outside the region, wholly inside, and cut by it
  expect_true(all(kinds))
})

test_that("weights kept once per orbit pair give the full weights' sizes, values and gradients", {
  cases <- list(list(2, 2, 7, "lr", 1.5), list(2, 3, 9, "pearson", 4), list(3, 3, 8, "lr", 3),
                list(3, 4, 6, "pearson", 7), list(2, 5, 7, "lr", 2), list(4, 3, 5, "lr", 0))
  set.seed(5)
  for (cs in cases) {
    nr <- cs[[1]]; nc <- cs[[2]]; n <- cs[[3]]
    info <- paste(nr, nc, n, cs[[4]])
    st <- as.double(cs[[4]] == "pearson")
    w <- .Call(ns$quillmere_independence_weights, as.double(nr), as.double(nc), as.double(n), st,
               cs[[5]], 4e9)
    o <- .Call(ns$quillmere_orbit_weights, as.double(nr), as.double(nc), as.double(n), st,
               cs[[5]], 4e9)
    expect_identical(o$size, w$size, info = info)
    expect_identical(o$orbits, c(ns$orbit_count(nr, n), ns$orbit_count(nc, n)), info = info)
    # every weight of the full list is its orbit pair's (decreasing margins
    # in list order)
    orbit_of <- function(k) {
      M <- ns$margin_list(k, n)
      key <- apply(M, 1, paste, collapse = " ")
      sorted <- apply(t(apply(M, 1, sort, decreasing = TRUE)), 1, paste, collapse = " ")
      match(sorted, key[sorted == key])
    }
    Os <- matrix(o$omega, o$orbits[2], o$orbits[1])
    expect_identical(w$omega, as.vector(Os[orbit_of(nc), orbit_of(nr)]), info = info)
    full <- ns$new_margin_region(w$omega, nr, nc, n, w$size, c(TRUE, TRUE))
    orb <- ns$new_margin_region(o$omega, nr, nc, n, o$size, c(TRUE, TRUE), orbits = TRUE)
    m <- 40
    r <- matrix(rexp(m * nr), m)
    r[1:4, 1] <- 0
    r <- r / rowSums(r)
    cc <- matrix(rexp(m * nc), m)
    cc[3:7, nc] <- 0
    cc <- cc / rowSums(cc)
    cc[20:35, ] <- cc[rep(20, 16), ]
    theta <- t(vapply(seq_len(m), function(i) as.vector(t(outer(r[i, ], cc[i, ]))), numeric(nr * nc)))
    a <- ns$margin_region_prob(full, theta)
    b <- ns$margin_region_prob(orb, theta)
    expect_equal(as.vector(b), as.vector(a), tolerance = 1e-13, info = info)
    expect_true(all(attr(b, "rel_err") <= attr(a, "rel_err") * (1 + 1e-12)), info = info)
    ga <- ns$margin_region_prob(full, theta[1:6, ], grad = TRUE)
    gb <- ns$margin_region_prob(orb, theta[1:6, ], grad = TRUE)
    expect_equal(gb$value, ga$value, tolerance = 1e-13, info = info)
    expect_equal(gb$grad, ga$grad, tolerance = 1e-12, info = info)
  }
})

test_that("tests on orbit weights bracket the same supremum as on the full weights", {
  cases <- list(list(c(3, 0, 2, 1, 3, 2), 2, 3, "lr"), list(c(2, 0, 1, 0, 3, 1, 1, 0, 2), 3, 3, "pearson"),
                list(c(4, 0, 0, 1, 2, 1, 0, 2), 2, 4, "lr"))
  for (cs in cases) {
    x <- cs[[1]]; nr <- cs[[2]]; nc <- cs[[3]]; n <- sum(x)
    null <- ns$bind_null(null_independence(nr, nc), nr * nc, c(nr, nc))
    sf <- ns$make_statistic(cs[[4]], null, n, list())
    thr <- ns$region_threshold(sf(rbind(x)), TRUE)
    w <- .Call(ns$quillmere_independence_weights, as.double(nr), as.double(nc), as.double(n),
               as.double(cs[[4]] == "pearson"), thr, 4e9)
    full <- ns$new_margin_region(w$omega, nr, nc, n, w$size, c(TRUE, TRUE))
    run <- function(region) {
      ns$test_composite(null, x, cs[[4]], sf, thr, ns$sspace_size(nr * nc, n), NULL, 1e-3, 0,
                        function(f) NULL, region = region)
    }
    a <- run(full)
    b <- run(NULL)
    info <- paste(nr, nc, cs[[4]])
    expect_true(a$certified && b$certified, info = info)
    expect_identical(b$size, a$size, info = info)
    # both brackets hold the supremum
    expect_lte(max(a$lower, b$lower), min(a$upper, b$upper) * (1 + 1e-9))
  }
})

test_that("a statistic function gives the weights of its own region, symmetric or not", {
  x <- c(6, 1, 2, 5)
  null <- ns$bind_null(null_independence(2, 2), 4, c(2, 2))
  # the cross difference: unchanged by swapping rows or columns
  cross <- function(X) abs(X[, 1] * X[, 4] - X[, 2] * X[, 3])
  r1 <- exact_multinom_test(matrix(x, 2, byrow = TRUE), null_independence(2, 2), cross)
  br <- brute_region(x, 2, 2, cross)
  expect_equal(r1$region_size, nrow(br$rows))
  expect_true(r1$certified)
  reg <- ns$margin_region(null, sum(x), cross, cross, br$thr, NULL, function(f) NULL)
  expect_identical(reg$symmetric, c(rows = TRUE, cols = TRUE))
  # the first column's total: a function of the column margin alone
  first_col <- function(X) X[, 1] + X[, 3]
  reg2 <- ns$margin_region(null, sum(x), first_col, first_col, 8, NULL, function(f) NULL)
  expect_identical(reg2$symmetric, c(rows = TRUE, cols = FALSE))
})

test_that("independence tests certify against a dense search of both margins", {
  dense_sup <- function(x, nr, nc, stat, k = 60) {
    br <- brute_region(x, nr, nc, stat)
    if (nrow(br$rows) == 0) return(0)
    lc <- ns$log_coef_rows(br$rows, br$n)
    grid <- function(m) {
      if (m == 2) return(cbind(seq(0, 1, length.out = k), 1 - seq(0, 1, length.out = k)))
      g <- as.matrix(expand.grid(seq(0, 1, length.out = 25), seq(0, 1, length.out = 25)))
      g <- g[rowSums(g) <= 1, ]
      cbind(g, 1 - rowSums(g))
    }
    R <- grid(nr)
    C <- grid(nc)
    best <- 0
    for (i in seq_len(nrow(R))) {
      th <- t(apply(C, 1, function(cc) as.vector(t(outer(R[i, ], cc)))))
      v <- calc_multinom_probs(as.vector(t(br$rows)), as.vector(t(ns$safe_log(th))), lc,
                               nr * nc, nrow(br$rows), nrow(th))
      best <- max(best, v)
    }
    best
  }
  cases <- list(list(2, 2, c(1, 7, 6, 2), "pearson"), list(2, 3, c(4, 0, 2, 1, 3, 2), "lr"),
                list(3, 2, c(3, 0, 1, 2, 0, 4), "pearson"))
  for (cs in cases) {
    res <- exact_multinom_test(matrix(cs[[3]], cs[[1]], byrow = TRUE),
                               null_independence(cs[[1]], cs[[2]]), cs[[4]])
    ds <- dense_sup(cs[[3]], cs[[1]], cs[[2]], cs[[4]])
    expect_true(res$certified)
    expect_lte(ds, res$p.upper * (1 + 1e-9))
    expect_lte(res$p.lower, res$p.upper)
    expect_lte(res$p.upper, res$p.lower * (1 + res$tol) * (1 + 1e-9))
  }
})

test_that("a table too large for the engine's counts is refused", {
  expect_error(exact_multinom_test(matrix(c(20000, 20000, 20000, 20000), 2), null_independence(2, 2)),
               "the table's total 80,000 is more than the 65,535 this test handles", fixed = TRUE)
})
