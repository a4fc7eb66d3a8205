# The factors of a null that the branch and bound subdivides (the polytope,
# or one margin): a table of points shared between neighbouring cells, and
# where an edge is cut.

#' One factor of the null (the polytope, or one margin): a growing table of
#' points and the initial simplices. `mid(i, j)` returns the id of the point
#' that splits edge (i, j), creating it once, so that neighbouring cells share
#' it and its probability is computed once. `lift` holds, for a null
#' reduced by merging categories, a preimage of each point in the full null;
#' new points take the same convex combination of the preimages.
#' @noRd
new_factor <- function(points, simplices, lift = points) {
  self <- new.env(parent = emptyenv())
  X <- points
  Lf <- lift
  S <- sqrt(points)
  S <- S / sqrt(rowSums(S^2))
  count <- nrow(points)
  # Edges already split: numeric keys lo * 2^26 + hi and the new point ids.
  mid_keys <- numeric(64)
  mid_ids <- integer(64)
  nmid <- 0L
  self$simplices <- simplices
  self$get <- function(ids) X[ids, , drop = FALSE]
  self$size <- function() count
  self$sqrt <- function(ids) S[ids, , drop = FALSE]
  self$lift <- function(ids) Lf[ids, , drop = FALSE]
  self$add <- function(p, lp) {
    ids <- count + seq_len(nrow(p))
    if (count + nrow(p) > nrow(X)) {
      grow <- max(nrow(X), nrow(p))
      X <<- rbind(X, matrix(0, grow, ncol(X)))
      S <<- rbind(S, matrix(0, grow, ncol(S)))
      Lf <<- rbind(Lf, matrix(0, grow, ncol(Lf)))
    }
    p <- p / rowSums(p)
    X[ids, ] <<- p
    Lf[ids, ] <<- lp / rowSums(lp)
    sp <- sqrt(p)
    S[ids, ] <<- sp / sqrt(rowSums(sp^2))
    count <<- count + nrow(p)
    ids
  }
  self$mid <- function(i, j) {
    lo <- pmin(i, j)
    hi <- pmax(i, j)
    keys <- lo * 2^26 + hi
    have <- mid_ids[match(keys, mid_keys[seq_len(nmid)])]
    need <- which(is.na(have))
    if (length(need)) {
      ukeys <- unique(keys[need])
      first <- need[match(ukeys, keys[need])]
      t <- split_points(X[lo[first], , drop = FALSE], X[hi[first], , drop = FALSE])
      p <- X[lo[first], , drop = FALSE] * (1 - t) + X[hi[first], , drop = FALSE] * t
      lp <- Lf[lo[first], , drop = FALSE] * (1 - t) + Lf[hi[first], , drop = FALSE] * t
      ids <- self$add(p, lp)
      if (nmid + length(ids) > length(mid_keys)) {
        room <- max(length(mid_keys), length(ids))
        mid_keys <<- c(mid_keys, numeric(room))
        mid_ids <<- c(mid_ids, integer(room))
      }
      mid_keys[nmid + seq_along(ids)] <<- ukeys
      mid_ids[nmid + seq_along(ids)] <<- ids
      nmid <<- nmid + length(ids)
      have[need] <- ids[match(keys[need], ukeys)]
    }
    have
  }
  self
}

#' Where to cut the segments a-b (rows): the fraction t of the way from a to
#' b that halves them in the Fisher-Rao sense (the angles between the square
#' roots on either side are equal). Any point of the segment would keep the
#' bound valid; this one makes the two halves equally hard to bound.
#' @noRd
split_points <- function(a, b) {
  sa <- sqrt(a)
  sb <- sqrt(b)
  lo <- numeric(nrow(a))
  hi <- rep(1, nrow(a))
  for (it in 1:12) {
    t <- (lo + hi) / 2
    sm <- sqrt(a * (1 - t) + b * t)
    left <- rowSums((sm - sa)^2)
    right <- rowSums((sb - sm)^2)
    up <- left < right
    lo[up] <- t[up]
    hi[!up] <- t[!up]
  }
  (lo + hi) / 2
}
