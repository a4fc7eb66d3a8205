# The search for the largest probability of the rejection region over a
# composite null: candidates spread over the whole null (special points and
# a quasi-random lattice, in the null's box coordinates), then a batched
# projected-gradient ascent from the best few.  What it finds is a value
# attained in the null: a lower bound of the supremum.

# Stick-breaking weights back to cube coordinates (0 / 0 counts as 0).
inv_stick_break <- function(W) {
  k <- ncol(W) - 1L
  U <- matrix(0, nrow(W), k)
  rest <- rep(1, nrow(W))
  for (j in seq_len(k)) {
    U[, j] <- ifelse(rest > 1e-15, pmin(pmax(W[, j] / rest, 0), 1), 0)
    rest <- rest - W[, j]
  }
  U
}

# Special points of the null in box coordinates.
special_coords <- function(null, box) UseMethod("special_coords")

#' @exportS3Method
special_coords.quillmere_linear <- function(null, box) {
  K <- nrow(null$vertices)
  if (K == 1L) return(matrix(0, 1L, 0L))
  I <- diag(K)
  W <- list(I, matrix(1 / K, 1L, K))
  pr <- utils::combn(K, 2L)
  for (f in c(0.5, 0.25, 0.75, 0.1, 0.9)) {
    W[[length(W) + 1L]] <- f * I[pr[1, ], , drop = FALSE] + (1 - f) * I[pr[2, ], , drop = FALSE]
  }
  if (K >= 3L && choose(K, 3) <= 2000) {
    tr <- utils::combn(K, 3L)
    W[[length(W) + 1L]] <- (I[tr[1, ], , drop = FALSE] + I[tr[2, ], , drop = FALSE] +
                              I[tr[3, ], , drop = FALSE]) / 3
  }
  inv_stick_break(do.call(rbind, W))
}

#' @exportS3Method
special_coords.default <- function(null, box) {
  k <- box$k
  if (k == 0L || k > 8L) return(matrix(0, 0L, k))
  # The box's corners, edge midpoints and centre.
  grid <- as.matrix(expand.grid(rep(list(c(0, 0.5, 1)), k)))
  scale_box(grid, box)
}

scale_box <- function(U, box) {
  sweep(sweep(U, 2, box$upper - box$lower, `*`), 2, box$lower, `+`)
}

# A Kronecker (additive recurrence) lattice in the unit cube: successive
# multiples of the generalised golden ratio, spread evenly in every dimension.
kronecker_points <- function(m, k) {
  phi <- 2
  for (i in seq_len(60)) phi <- (1 + phi)^(1 / (k + 1))
  alpha <- (1 / phi)^seq_len(k)
  (0.5 + outer(seq_len(m), alpha)) %% 1
}

# Candidate coordinates: special points first, then the lattice.
null_coords <- function(null, box, m) {
  if (box$k == 0L) return(matrix(0, 1L, 0L))
  rbind(special_coords(null, box), scale_box(kronecker_points(m, box$k), box))
}

default_candidates <- function(k) as.integer(min(20000, 400 * 2^min(k, 6)))

# Evaluate candidates in batches (bounded memory), keep the best `starts`
# distinct ones, refine them; returns the best point and its value.
# `iterations` bounds the ascent: a null that the branch and bound certifies
# afterwards needs only a good start, a family's value is the search's own.
search_supremum <- function(region, null, box, candidates, starts, progress, iterations = 40L) {
  U <- if (inherits(null, "quillmere_independence")) independence_coords(null, candidates) else
    null_coords(null, box, candidates)
  batch <- 4096L
  vals <- numeric(nrow(U))
  th_all <- NULL
  for (s in seq(1L, nrow(U), by = batch)) {
    i <- s:min(nrow(U), s + batch - 1L)
    th <- box$map(U[i, , drop = FALSE])
    vals[i] <- region_prob(region, th)
    progress(0.5 * max(i) / nrow(U))
  }
  order_v <- order(vals, decreasing = TRUE)
  pick <- utils::head(order_v[!duplicated(round(U[order_v, , drop = FALSE], 12))], starts)
  best <- list(value = vals[order_v[1]], u = U[order_v[1], ])
  if (box$k > 0L && best$value > 0) {
    ref <- refine_ascent(region, box, U[pick, , drop = FALSE], vals[pick], progress, iterations)
    if (ref$value > best$value) best <- ref
  }
  best$theta <- box$map(rbind(best$u))[1, ]
  best
}

# Projected-gradient ascent in the box, all starts at once: the gradient in
# theta comes with the probabilities, the map's Jacobian by differences, and
# each step tries a ladder of step lengths in one batch.
refine_ascent <- function(region, box, U, vals, progress, iterations = 40L) {
  s <- nrow(U)
  k <- box$k
  width <- box$upper - box$lower
  step <- rep(0.05, s)
  ladder <- 2^(2:-7)
  active <- rep(TRUE, s)
  for (it in seq_len(iterations)) {
    if (!any(active)) break
    ia <- which(active)
    Ua <- U[ia, , drop = FALSE]
    th <- box$map(Ua)
    g <- region_prob(region, th, grad = TRUE)
    G <- matrix(0, length(ia), k)
    for (i in seq_len(k)) {
      h <- 1e-7 * max(width[i], 1e-300)
      up <- pmin(Ua[, i] + h, box$upper[i])
      lo <- pmax(Ua[, i] - h, box$lower[i])
      Up <- Ua
      Up[, i] <- up
      Um <- Ua
      Um[, i] <- lo
      dth <- (box$map(Up) - box$map(Um)) / pmax(up - lo, 1e-300)
      G[, i] <- rowSums(dth * g$grad)
    }
    G[Ua <= matrix(box$lower, nrow(Ua), k, byrow = TRUE) & G < 0] <- 0
    G[Ua >= matrix(box$upper, nrow(Ua), k, byrow = TRUE) & G > 0] <- 0
    scale <- row_max(abs(G) / matrix(pmax(width, 1e-300), nrow(G), k, byrow = TRUE))
    still <- scale > 0
    if (!any(still)) break
    moving <- which(still)
    lo <- matrix(box$lower, length(ladder), k, byrow = TRUE)
    hi <- matrix(box$upper, length(ladder), k, byrow = TRUE)
    T <- do.call(rbind, lapply(moving, function(j) {
      steps <- outer(step[ia[j]] * ladder, G[j, ] / scale[j] * width)
      pmin(pmax(sweep(steps, 2, Ua[j, ], `+`), lo), hi)
    }))
    owner <- rep(moving, each = length(ladder))
    tv <- region_prob(region, box$map(T))
    for (j in which(still)) {
      mine <- which(owner == j)
      b <- mine[which.max(tv[mine])]
      gain <- tv[b] - vals[ia[j]]
      if (gain > 1e-9 * vals[ia[j]]) {
        U[ia[j], ] <- T[b, ]
        vals[ia[j]] <- tv[b]
        pos <- match(b, mine)
        step[ia[j]] <- step[ia[j]] * ladder[pos] * 2
      } else {
        step[ia[j]] <- step[ia[j]] * 2^-8
        if (step[ia[j]] < 1e-9) active[ia[j]] <- FALSE
      }
    }
    active[ia[!still]] <- FALSE
    progress(0.5 + 0.5 * it / iterations)
  }
  b <- which.max(vals)
  list(value = vals[b], u = U[b, ])
}
