# The certified supremum: the bounds against brute force on tiny cases, the
# upper bound against probabilities sampled anywhere in the null, and the
# edge cases (empty region, point null, budget exhausted, merged categories).

certify_polytope <- quillmere:::certify_polytope
certify_independence <- quillmere:::certify_independence
merge_groups <- quillmere:::merge_groups
polytope_vertices <- quillmere:::polytope_vertices

# Probability of a fixed region under Mult(n, theta) for each row of theta,
# with the rounding bound the certifier needs.
region_prob <- function(region, n) {
  d <- ncol(region)
  logc <- if (nrow(region)) apply(region, 1, log_multinom_coef, sumx = n) else numeric(0)
  function(theta, grad = FALSE) {
    theta <- matrix(theta, ncol = d)
    if (nrow(region) == 0L) return(structure(numeric(nrow(theta)), rel_err = 0))
    lt <- log(theta)
    lt[theta == 0] <- -1e300
    v <- calc_multinom_probs(c(t(region)), c(t(lt)), logc, d, nrow(region), nrow(theta))
    big <- do.call(pmax, as.data.frame(ifelse(theta > 0, abs(lt), 0)))
    structure(v, rel_err = .Machine$double.eps *
                ((d + 2) * (max(abs(logc)) + n * big) + nrow(region) + 2))
  }
}
outcomes <- function(d, n) matrix(sspace_multinom(d, n), ncol = d, byrow = TRUE)
# Convex combinations of the rows of V, weighted towards the faces.
null_points <- function(V, m) {
  w <- matrix(rexp(m * nrow(V))^3, m)
  (w / rowSums(w)) %*% V
}
table_points <- function(r, cc) cbind(r * cc, r * (1 - cc), (1 - r) * cc, (1 - r) * (1 - cc))

# `attained`: the largest probability found by a dense search, at most the
# supremum and (on these tiny cases) within 1e-3 of it.
expect_valid <- function(res, attained, tol = 1e-3, info = NULL) {
  expect_gte(res$upper, attained, label = "upper bound vs dense search")
  expect_gte(res$lower, attained * (1 - tol), label = "lower bound vs dense search")
  expect_true(res$certified, info = info)
  expect_lte(res$upper, res$lower * (1 + tol))
}

test_that("bounds hold against a dense search on tiny polytope nulls", {
  set.seed(12)
  S3 <- outcomes(3, 8)
  S4 <- outcomes(4, 6)
  cases <- list(
    # one-sided trinomial null theta1 <= theta3, a tail region of x1 - x3
    list(V = polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3),
         R = S3[S3[, 1] - S3[, 3] >= 4, ], n = 8),
    # the same null and a scattered region: nothing smooth to lean on
    list(V = polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3),
         R = S3[sample(nrow(S3), 12), ], n = 8),
    # a segment inside the simplex
    list(V = rbind(c(0.6, 0.3, 0.1), c(0.1, 0.2, 0.7)),
         R = S3[S3[, 2] >= 4 | S3[, 3] == 0, ], n = 8),
    # McNemar's null theta2 = theta3 in d = 4, a triangle with corners on
    # faces, flat along theta1 - theta4 (slow to certify: looser tol)
    list(V = polytope_vertices(Aeq = rbind(c(0, 1, -1, 0)), beq = 0, d = 4),
         R = S4[abs(S4[, 2] - S4[, 3]) >= 3, ], n = 6, tol = 1e-2)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    f <- region_prob(cs$R, cs$n)
    tol <- if (is.null(cs$tol)) 1e-3 else cs$tol
    res <- certify_polytope(f, cs$V, cs$n, tol = tol)
    expect_valid(res, max(f(null_points(unclass(cs$V)[, , drop = FALSE], 1e4))), tol = tol,
                 info = paste("case", i))
    # lower is attained at theta, a point of the null
    expect_equal(f(rbind(res$theta))[1], res$lower, tolerance = 1e-9)
  }
})

test_that("bounds hold against a dense search on 2x2 independence nulls", {
  S <- outcomes(4, 10)
  g <- seq(0, 1, length.out = 201)
  grid <- expand.grid(r = g, c = g)
  th <- table_points(grid$r, grid$c)
  regions <- list(
    S[abs(S[, 1] * S[, 4] - S[, 2] * S[, 3]) >= 12, ],   # association either way
    S[S[, 1] >= 3 & S[, 4] >= 3, ],
    S[S[, 2] + S[, 3] == 5, ]   # its maximum is a whole curve: looser tol
  )
  for (i in seq_along(regions)) {
    f <- region_prob(regions[[i]], 10)
    tol <- if (i == 3L) 1e-2 else 1e-3
    res <- certify_independence(f, 2, 2, 10, tol = tol)
    expect_valid(res, max(f(th)), tol = tol)
    # the returned theta is a table of independent margins
    tab <- matrix(res$theta, 2, byrow = TRUE)
    expect_equal(tab, outer(rowSums(tab), colSums(tab)), tolerance = 1e-12)
  }
  # a 2 x 3 table, flattened by rows; its supremum sits on the face c2 = 0
  S23 <- outcomes(6, 5)
  f <- region_prob(S23[S23[, 3] - S23[, 1] >= 2 & S23[, 4] >= 1, ], 5)
  res <- certify_independence(f, 2, 3, 5, tol = 1e-2)
  set.seed(3)
  r <- runif(2e4)
  cc <- matrix(rexp(6e4)^2, ncol = 3)
  cc <- cc / rowSums(cc)
  expect_valid(res, max(f(cbind(r * cc, (1 - r) * cc))), tol = 1e-2)
  tab <- matrix(res$theta, 2, byrow = TRUE)
  expect_equal(tab, outer(rowSums(tab), colSums(tab)), tolerance = 1e-12)
  # boxes on the margins: the supremum over the box only
  f <- region_prob(regions[[1]], 10)
  res <- certify_independence(f, 2, 2, 10, row_box = list(lower = 0.2, upper = 0.5),
                              col_box = list(lower = c(0.6, 0), upper = c(1, 0.4)))
  inbox <- grid$r >= 0.2 & grid$r <= 0.5 & grid$c >= 0.6
  expect_valid(res, max(f(th[inbox, ])))
  expect_true(res$theta[1] + res$theta[2] >= 0.2 - 1e-12 && res$theta[1] + res$theta[2] <= 0.5 + 1e-12)
  expect_lt(res$upper, certify_independence(f, 2, 2, 10)$lower)
})

test_that("each cell's bound holds against points sampled inside it, near P = 1 or not", {
  # Cells of one simplex (a polytope null, d = 3) and products of two (a
  # 2 x 3 independence null), with the regions' probabilities near 1 over
  # much of the null (where the bound through the complement works) and in
  # between; every bound must stay above the largest value found inside its
  # cell, with the corners' lower values given or not.
  set.seed(21)
  cell_upper <- function(pts, dims, combos, f_corner, n, kappa, with_low) {
    m <- dim(pts[[1]])[2]
    Q <- nrow(combos)
    th <- do.call(rbind, lapply(seq_len(Q), function(q) {
      parts <- lapply(seq_along(pts), function(k) matrix(pts[[k]][combos[q, k], , ], m))
      if (length(parts) == 1L) parts[[1]] else
        t(vapply(seq_len(m), function(i) as.vector(t(outer(parts[[1]][i, ], parts[[2]][i, ]))),
                 numeric(prod(dims))))
    }))
    v <- f_corner(th)
    re <- attr(v, "rel_err")
    up <- matrix(pmin(1, v / (1 - re)), m, Q)
    lo <- matrix(v / (1 + re), m, Q)
    .Call(quillmere:::quillmere_cell_bounds, lapply(pts, function(p) as.double(aperm(p, c(2, 3, 1)))),
          as.double(vapply(pts, function(p) dim(p)[1], 0)), as.double(dims), as.double(combos),
          as.double(up), as.double(apply(lo, 1, max)), as.double(n), as.double(kappa), 1e-9,
          -Inf, if (with_low) as.double(lo) else numeric(0))$upper
  }
  # m cells of k corners around random centres, of widths h: [corner, cell, category]
  cells_of <- function(m, k, h) {
    out <- array(0, c(k, m, k))
    for (i in seq_len(m)) {
      centre <- rexp(k) + 1
      centre <- centre / sum(centre)
      for (v in seq_len(k)) {
        p <- pmax(centre + h[i] * (diag(k)[v, ] - 1 / k), 0)
        out[v, i, ] <- p / sum(p)
      }
    }
    out
  }
  inside <- function(corners, s) {
    w <- matrix(rexp(s * dim(corners)[1])^2, s)
    w <- w / rowSums(w)
    w %*% corners
  }
  n <- 10
  S3 <- outcomes(3, n)
  S6 <- outcomes(6, n)
  cases <- list(
    list(R = S3[apply(S3, 1, max) - apply(S3, 1, min) != 1, ], k = c(3)),
    list(R = S3[S3[, 1] - S3[, 3] >= 3, ], k = c(3)),
    list(R = S6[S6[, 1] * S6[, 5] != S6[, 2] * S6[, 4] | S6[, 2] * S6[, 6] != S6[, 3] * S6[, 5], ],
         k = c(2, 3)),
    list(R = S6[abs(S6[, 1] * S6[, 5] - S6[, 2] * S6[, 4]) >= 6, ], k = c(2, 3))
  )
  m <- 25
  h <- rep(c(0.02, 0.05, 0.1, 0.2, 0.4), 5)
  tighter <- 0
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    f <- region_prob(cs$R, n)
    pts <- lapply(cs$k, function(k) cells_of(m, k, h))
    combos <- as.matrix(expand.grid(lapply(cs$k, seq_len)))
    kappa <- if (length(cs$k) == 2L) sqrt(1 + 1 / (2 * n)) else 1
    U <- cell_upper(pts, cs$k, combos, f, n, kappa, TRUE)
    U0 <- cell_upper(pts, cs$k, combos, f, n, kappa, FALSE)
    for (c in seq_len(m)) {
      th <- if (length(cs$k) == 1L) inside(pts[[1]][, c, ], 400) else {
        r <- inside(pts[[1]][, c, ], 400)
        cc <- inside(pts[[2]][, c, ], 400)
        t(vapply(seq_len(400), function(i) as.vector(t(outer(r[i, ], cc[i, ]))), numeric(6)))
      }
      top <- max(f(th))
      expect_gte(U[c], top * (1 - 1e-12), label = sprintf("case %d, cell %d", i, c))
      expect_gte(U0[c], top * (1 - 1e-12), label = sprintf("case %d, cell %d", i, c))
    }
    tighter <- tighter + sum(U < U0 * (1 - 1e-6))
  }
  # the corners' lower values sharpen some bounds where the region's
  # probability is near 1
  expect_gt(tighter, 0)
})

test_that("ordered margins give the same supremum when the region is symmetric", {
  region_symmetry <- quillmere:::region_symmetry
  S <- outcomes(6, 6)
  pearson <- apply(S, 1, function(x) {
    m <- matrix(x, 2, byrow = TRUE)
    e <- outer(rowSums(m), colSums(m)) / 6
    sum(ifelse(e > 0, (m - e)^2 / e, 0))
  })
  R <- S[pearson >= 4, ]
  expect_identical(region_symmetry(R, 2, 3), c(rows = TRUE, cols = TRUE))
  expect_identical(region_symmetry(S[S[, 1] >= 2, ], 2, 3), c(rows = FALSE, cols = FALSE))
  expect_identical(region_symmetry(S[S[, 1] + S[, 4] >= 4, ], 2, 3), c(rows = TRUE, cols = FALSE))
  f <- region_prob(R, 6)
  sorted <- certify_independence(f, 2, 3, 6, tol = 1e-2, ordered = c(TRUE, TRUE))
  full <- certify_independence(f, 2, 3, 6, tol = 1e-2)
  expect_true(sorted$certified && full$certified)
  expect_lte(sorted$lower, full$upper)
  expect_lte(full$lower, sorted$upper)
  expect_lt(sorted$evaluations, full$evaluations)
  tab <- matrix(sorted$theta, 2, byrow = TRUE)
  expect_true(!is.unsorted(rev(rowSums(tab))) && !is.unsorted(rev(colSums(tab))))
  expect_error(certify_independence(f, 2, 3, 6, ordered = c(TRUE, FALSE),
                                    row_box = list(lower = c(0, 0.1), upper = 1)),
               "`row_box` must be the same for every category")
})

test_that("the upper bound is never below a probability attained in the null", {
  set.seed(7)
  nulls <- list(
    polytope_vertices(d = 3),
    polytope_vertices(A = rbind(c(1, -1, 0, 0), c(0, 0, 1, -2)), b = c(0, 0), d = 4),
    polytope_vertices(Aeq = rbind(c(0, 1, -1, 0)), beq = 0, d = 4),
    polytope_vertices(Aeq = rbind(c(1, 0, 0, 0), c(0, 0, 1, 0)), beq = c(0.3, 0.3), d = 4),
    polytope_vertices(A = rbind(c(1, 1, 0, 0, 0)), b = 0.3, Aeq = rbind(c(0, 0, 1, -1, 0)),
                      beq = 0, d = 5)
  )
  for (V in nulls) {
    V <- unclass(V)[, , drop = FALSE]
    d <- ncol(V)
    n <- 7
    S <- outcomes(d, n)
    for (R in list(S[runif(nrow(S)) < 0.3, ], S[S[, 1] >= 4 | S[, d] == 0, ])) {
      f <- region_prob(R, n)
      res <- certify_polytope(f, V, n, tol = 1e-2)
      expect_true(res$certified)
      # f may round a probability of 1 up by a few ulps; U is capped at 1
      expect_gte(res$upper * (1 + 1e-12), max(f(null_points(V, 1e4))))
      expect_lte(res$upper, res$lower * 1.01)
    }
  }
})

test_that("the supremum of the one-sided trinomial matches its exact reduction", {
  # The vignette's example: x = (26, 22, 12), null theta1 <= theta3, LR
  # statistic; on the boundary theta1 = theta3 the probability reduces to a
  # function of tau = 1 - theta2, maximised here by optimize.
  n <- 60
  S <- outcomes(3, n)
  lr <- function(x1, x3) {
    m <- (x1 + x3) / 2
    xl <- function(x) ifelse(x > 0, x * log(x / m), 0)
    ifelse(x1 > x3, 2 * (xl(x1) + xl(x3)), 0)
  }
  st <- lr(S[, 1], S[, 3])
  g_obs <- lr(26, 12)
  R <- S[st >= g_obs * (1 - 1e-9), ]
  s_R <- R[, 1] + R[, 3]
  h <- as.vector(tapply(dbinom(R[, 1], s_R, 0.5), factor(s_R, levels = 0:n), sum, default = 0))
  on_boundary <- function(tau) colSums(outer(0:n, tau, function(s, t) dbinom(s, n, t)) * h)
  tau <- seq(0.001, 0.999, by = 0.001)
  fit <- optimize(on_boundary, tau[which.max(on_boundary(tau))] + c(-0.001, 0.001),
                  maximum = TRUE, tol = 1e-12)
  res <- certify_polytope(region_prob(R, n), polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3), n)
  expect_valid(res, fit$objective)
})

test_that("an empty region, a null where it cannot happen, and a point null", {
  S <- outcomes(3, 6)
  V <- polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3)
  res <- certify_polytope(region_prob(S[0, ], 6), V, 6)
  expect_identical(res[c("lower", "upper", "certified")], list(lower = 0, upper = 0, certified = TRUE))
  # every outcome of the region needs theta1 > 0, which the null forbids
  res <- certify_polytope(region_prob(S[S[, 1] >= 1, ], 6), rbind(c(0, 0.5, 0.5), c(0, 1, 0)), 6)
  expect_identical(c(res$lower, res$upper), c(0, 0))
  expect_identical(certify_independence(region_prob(outcomes(4, 5)[0, ], 5), 2, 2, 5)$upper, 0)
  # a point null: the probability there, up to rounding
  p <- c(0.2, 0.3, 0.5)
  f <- region_prob(S[S[, 3] <= 2, ], 6)
  res <- certify_polytope(f, rbind(p), 6)
  expect_equal(c(res$lower, res$upper), rep(f(rbind(p))[1], 2), tolerance = 1e-8)
  expect_true(res$certified)
  expect_equal(res$theta, p)
})

test_that("an exhausted budget returns valid but uncertified bounds", {
  S <- outcomes(4, 10)
  R <- S[abs(S[, 1] * S[, 4] - S[, 2] * S[, 3]) >= 12, ]
  f <- region_prob(R, 10)
  full <- certify_independence(f, 2, 2, 10, tol = 1e-6)
  short <- certify_independence(f, 2, 2, 10, tol = 1e-6, max_evals = 30)
  expect_false(short$certified)
  expect_lte(short$evaluations, 30)
  expect_lte(short$lower, full$upper)
  expect_gte(short$upper, full$lower)
  expect_gt(short$upper, full$upper)
})

test_that("incumbent, evaluation count and progress are honoured", {
  S <- outcomes(3, 8)
  R <- S[S[, 1] - S[, 3] >= 4, ]
  calls <- 0
  rows <- 0
  f0 <- region_prob(R, 8)
  f <- function(theta, grad = FALSE) {
    calls <<- calls + 1
    rows <<- rows + nrow(theta)
    f0(theta)
  }
  V <- polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3)
  seen <- numeric(0)
  inc <- list(value = f0(rbind(c(0.3, 0.2, 0.5)))[1], theta = c(0.3, 0.2, 0.5))
  res <- certify_polytope(f, V, 8, incumbent = inc, progress = function(x) seen <<- c(seen, x))
  expect_identical(res$evaluations, rows)
  expect_gte(res$lower, inc$value * (1 - 1e-12))
  expect_true(length(seen) >= 1 && all(seen >= 0 & seen <= 1) && !is.unsorted(seen))
  expect_error(certify_polytope(f0, V, 8, incumbent = list(value = 0.1, theta = c(1, 0))),
               "`incumbent\\$theta` must be a point of the simplex of length 3")
})

test_that("categories the region cannot tell apart are merged", {
  S <- outcomes(4, 9)
  R <- S[abs(S[, 2] - S[, 3]) >= 4, ]   # McNemar: only the discordant counts matter
  g <- merge_groups(R)
  expect_identical(g, c(1L, 2L, 3L, 1L))
  expect_identical(merge_groups(S[S[, 1] >= 5, ]), c(1L, 2L, 2L, 2L))
  expect_identical(merge_groups(S[S[, 1] * S[, 4] >= S[, 2] * S[, 3], ]), 1:4)
  M <- outer(1:3, g, `==`) + 0
  Rm <- unique(R %*% t(M))
  V <- polytope_vertices(Aeq = rbind(c(0, 1, -1, 0)), beq = 0, d = 4)
  merged <- certify_polytope(region_prob(Rm, 9), V, 9, groups = g,
                             incumbent = list(value = 0, theta = c(0.1, 0.2, 0.2, 0.5)))
  plain <- certify_polytope(region_prob(R, 9), V, 9)
  expect_true(merged$certified)
  expect_lte(merged$lower, plain$upper)
  expect_lte(plain$lower, merged$upper)
  # theta comes back in the full categories, in the null, attaining lower
  expect_length(merged$theta, 4)
  expect_equal(merged$theta[2], merged$theta[3], tolerance = 1e-12)
  expect_equal(region_prob(R, 9)(rbind(merged$theta))[1], merged$lower, tolerance = 1e-9)
  expect_error(certify_polytope(region_prob(Rm, 9), V, 9, groups = c(1, 2, 4, 1)), "`groups` must")
})

test_that("bad arguments are refused with a clear message", {
  f <- region_prob(outcomes(3, 4), 4)
  V <- diag(3)
  expect_error(certify_polytope(f, V[, 1:2] * 2, 4), "`vertices` must be")
  expect_error(certify_polytope("f", V, 4), "`f` must be a function")
  expect_error(certify_polytope(f, V, -1), "`n` must be")
  expect_error(certify_polytope(f, V, 4, tol = NA), "`tol` must be")
  expect_error(certify_polytope(f, V, 4, progress = 1), "`progress` must be")
  expect_error(certify_independence(f, 2, 2.5, 4), "`ncol` must be")
  expect_error(certify_independence(f, 2, 2, 4, row_box = list(lower = 0.6, upper = 0.7)),
               "`row_box` leaves no point of the simplex")
  expect_error(certify_independence(f, 2, 2, 4, col_box = list(0.1, 0.2)), "`col_box` must be")
  bad <- function(theta, grad = FALSE) rep(NA_real_, nrow(theta))
  expect_error(certify_polytope(bad, V, 4), "`f` must return one probability per row")
})

test_that("a tolerance below the certificate's rounding is refused, the smallest one certifies", {
  tri <- null_linear(A = rbind(c(1, 0, -1)), b = 0)
  cavo <- rbind(c(59, 6), c(16, 80))
  mcnemar <- null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0)
  msg <- "`tol` = 1e-09 is below what this test can certify: its bounds are rounded by up to 1e-09 relative, so `tol` must be at least 3e-09"
  expect_error(exact_multinom_test(c(26, 22, 12), tri, tol = 1e-9), msg, fixed = TRUE)
  expect_error(exact_multinom_test(cavo, mcnemar, "pearson", tol = 1e-9), msg, fixed = TRUE)
  expect_error(exact_multinom_test(matrix(c(15, 25, 30, 10), 2), null_independence(2, 2),
                                   "pearson", tol = 1e-10),
               "`tol` = 1e-10 is below what this test can certify", fixed = TRUE)
  r <- exact_multinom_test(c(26, 22, 12), tri, tol = 3e-9)
  expect_true(r$certified)
  expect_lte(r$p.upper, r$p.lower * (1 + 3e-9))
})

test_that("a search past options(quillmere.memory) stops at once, naming the size and the option", {
  S <- outcomes(4, 10)
  f <- region_prob(S[abs(S[, 1] * S[, 4] - S[, 2] * S[, 3]) >= 12, ], 10)
  op <- options(quillmere.memory = 5e4)
  on.exit(options(op))
  expect_error(certify_independence(f, 2, 2, 10, tol = 1e-6),
               paste0("the certificate's branch and bound at 72 cells needs 57.3 kB of memory, ",
                      "more than the budget of 50.0 kB; options(quillmere.memory = <bytes>) sets ",
                      "the budget; `method = \"montecarlo\"` estimates the p-value from random ",
                      "draws instead"), fixed = TRUE)
  # the same search within a budget that holds it
  options(quillmere.memory = 1e5)
  expect_true(certify_independence(f, 2, 2, 10, tol = 1e-6)$certified)
  # through the test, after the fibre weights fit
  options(quillmere.memory = 5e5)
  x <- matrix(c(5, 2, 3, 2, 6, 2), 2, byrow = TRUE)
  expect_error(exact_multinom_test(x, null_independence(2, 3)),
               paste0("the certificate's branch and bound at 684 cells needs 621.4 kB of memory, ",
                      "more than the budget of 500.0 kB; options(quillmere.memory = <bytes>) sets ",
                      "the budget; `method = \"montecarlo\"` estimates the p-value from random ",
                      "draws instead"), fixed = TRUE)
})

test_that("past options(quillmere.max_time) the bracket reached so far is returned, uncertified", {
  op <- options(quillmere.max_time = 1e-9)
  on.exit(options(op))
  x <- matrix(c(5, 2, 3, 2, 6, 2), 2, byrow = TRUE)
  r <- exact_multinom_test(x, null_independence(2, 3))
  expect_false(r$certified)
  expect_identical(r$p.value, r$p.upper)
  expect_gt(r$p.upper, r$p.lower * (1 + r$tol))
  options(op)
  full <- exact_multinom_test(x, null_independence(2, 3))
  expect_true(full$certified)
  # both brackets hold the supremum
  expect_lte(r$p.lower, full$p.upper)
  expect_gte(r$p.upper, full$p.lower)
  expect_match(paste(capture.output(print(r)), collapse = "\n"), "not yet within the relative gap")
})
