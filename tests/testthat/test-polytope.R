# Vertex enumeration of polytope nulls on known shapes, and the simplices
# that cover a convex hull.

polytope_vertices <- quillmere:::polytope_vertices

# Rows of X as a sorted set, for comparisons that ignore vertex order.
row_set <- function(X) X[do.call(order, as.data.frame(round(X, 12))), , drop = FALSE]

test_that("vertices of known polytopes", {
  cases <- list(
    simplex = list(args = list(d = 3), want = diag(3)),
    one_sided = list(args = list(A = rbind(c(1, 0, -1)), b = 0, d = 3),
                     want = rbind(c(0, 0, 1), c(0, 1, 0), c(0.5, 0, 0.5))),
    mcnemar = list(args = list(Aeq = rbind(c(0, 1, -1, 0)), beq = 0, d = 4),
                   want = rbind(c(1, 0, 0, 0), c(0, 0.5, 0.5, 0), c(0, 0, 0, 1))),
    point = list(args = list(Aeq = rbind(c(1, 0, 0), c(0, 1, 0)), beq = c(0.2, 0.3), d = 3),
                 want = rbind(c(0.2, 0.3, 0.5))),
    # a redundant equality and a degenerate vertex (three constraints meet
    # at (0.5, 0.5, 0)) must not produce repeats
    degenerate = list(args = list(A = rbind(c(1, -1, 0), c(1, 0, 0)), b = c(0, 0.5),
                                  Aeq = rbind(c(1, 1, 1), c(2, 2, 2)), beq = c(1, 2), d = 3),
                      want = rbind(c(0, 1, 0), c(0, 0, 1), c(0.5, 0.5, 0))),
    box = list(args = list(A = rbind(diag(2), -diag(2)), b = c(0.7, 0.7, -0.1, -0.1), d = 2),
               want = rbind(c(0.3, 0.7), c(0.7, 0.3)))
  )
  for (nm in names(cases)) {
    v <- do.call(polytope_vertices, cases[[nm]]$args)
    expect_equal(row_set(unclass(v)[, , drop = FALSE]), row_set(cases[[nm]]$want),
                 tolerance = 1e-12, ignore_attr = TRUE, info = nm)
    expect_true(all(v >= 0) && all(abs(rowSums(v) - 1) < 1e-15), info = nm)
  }
})

test_that("active sets and dimension describe the faces", {
  v <- polytope_vertices(A = rbind(c(1, 0, -1)), b = 0, d = 3)
  act <- attr(v, "active")
  expect_identical(dim(act), c(3L, 4L))
  expect_identical(colnames(act), c("theta1>=0", "theta2>=0", "theta3>=0", "A1"))
  # the vertex (1/2, 0, 1/2) lies on theta2 = 0 and on theta1 = theta3
  mid <- which(abs(v[, 1] - 0.5) < 1e-12)
  expect_identical(unname(act[mid, ]), c(FALSE, TRUE, FALSE, TRUE))
  # every vertex of a 2-dimensional polytope has at least 2 active facets
  expect_true(all(rowSums(act) >= 2))
  expect_identical(attr(v, "dimension"), 2L)
  expect_identical(attr(polytope_vertices(Aeq = rbind(c(0, 1, -1, 0)), beq = 0, d = 4),
                        "dimension"), 2L)
  expect_identical(attr(polytope_vertices(Aeq = rbind(c(1, 0, 0)), beq = 0.4, d = 3),
                        "dimension"), 1L)
})

test_that("empty polytopes give no vertices", {
  cases <- list(
    list(A = rbind(c(1, 0, 0)), b = -0.1, d = 3),            # theta1 <= -0.1
    list(Aeq = rbind(c(1, 0, 0)), beq = 1.5, d = 3),         # theta1 = 1.5
    list(Aeq = rbind(c(1, -1, 0), c(1, -1, 0)), beq = c(0, 0.2), d = 3),  # inconsistent
    list(A = rbind(c(0, 0, 0)), b = -1, d = 3)               # 0 <= -1
  )
  for (args in cases) {
    v <- do.call(polytope_vertices, args)
    expect_identical(dim(v), c(0L, 3L))
    expect_identical(attr(v, "dimension"), -1L)
  }
})

test_that("bad constraints are refused with a clear message", {
  expect_error(polytope_vertices(A = matrix(1, 1, 2), b = 0, d = 3), "`A` must be .* 3 columns")
  expect_error(polytope_vertices(A = rbind(c(1, 0, 0)), b = c(0, 1), d = 3), "`b` must be")
  expect_error(polytope_vertices(Aeq = rbind(c(1, NA, 0)), beq = 0, d = 3), "`Aeq` must be")
  expect_error(polytope_vertices(beq = 0, d = 3), "`beq` is given without `Aeq`")
  expect_error(polytope_vertices(d = 0), "`d` must be")
  expect_error(polytope_vertices(A = matrix(rnorm(30 * 24), 30), b = rep(1, 30), d = 24),
               "too many candidate vertices")
})

test_that("the simplices of a hull cover it exactly once", {
  hull_simplices <- quillmere:::hull_simplices
  # theta1 <= 0.3, theta2 <= 0.3 in d = 4: a 3-dimensional polytope with 8
  # vertices whose volume in (theta1, theta2, theta3) is 0.09 - 0.027
  v <- unclass(polytope_vertices(A = rbind(c(1, 0, 0, 0), c(0, 1, 0, 0)), b = c(0.3, 0.3), d = 4))
  h <- hull_simplices(v[, , drop = FALSE])
  expect_identical(h$dim, 3L)
  vol <- apply(h$simplices, 1, function(s) {
    P <- h$points[s, 1:3]
    abs(det(sweep(P[-1, ], 2, P[1, ]))) / 6
  })
  expect_true(all(vol > 1e-6))
  expect_equal(sum(vol), 0.063, tolerance = 1e-12)
  # an interior point repeated, a duplicate and a point on an edge change nothing
  extra <- rbind(v, colMeans(v), v[1, ], (v[1, ] + v[2, ]) / 2)
  h2 <- hull_simplices(extra)
  vol2 <- apply(h2$simplices, 1, function(s) abs(det(sweep(h2$points[s[-1], 1:3], 2, h2$points[s[1], 1:3]))) / 6)
  expect_equal(sum(vol2), 0.063, tolerance = 1e-12)
  expect_identical(h2$index, c(1:9, 11L))   # the duplicate of row 1 dropped
  # lower dimensions: a segment, a point
  seg <- hull_simplices(rbind(c(0.5, 0.5, 0), c(0.35, 0.4, 0.25), c(0.2, 0.3, 0.5)))
  expect_identical(seg$dim, 1L)
  expect_identical(sort(c(seg$simplices)), c(1L, 3L))
  expect_identical(hull_simplices(rbind(c(0.2, 0.8), c(0.2, 0.8)))$simplices, matrix(1L, 1, 1))
})
