# What a rejection region cannot tell apart: categories it lets be merged,
# and permutations of a table's rows or columns that leave it unchanged.
# Either lets the branch and bound work on a smaller null.

#' Categories that a rejection region cannot tell apart
#'
#' Categories j and k can be merged when the region is closed under moving
#' one count from j to k and back: membership then depends on x_j + x_k
#' only, so the probability of the region depends on theta_j + theta_k only,
#' and the supremum over a null equals that over its image with the two
#' categories merged (McNemar's null theta2 = theta3 in d = 4 becomes a
#' segment in d = 3, which certifies far faster than the triangle).
#'
#' @param region Matrix of outcomes (count vectors, one per row) forming the
#'   region.
#' @returns An integer vector with one entry per category: the merged
#'   category it belongs to, numbered 1, ..., G in order of first appearance.
#' @noRd
merge_groups <- function(region) {
  if (!is.matrix(region) || !is.numeric(region) || ncol(region) < 1L) {
    stop("`region` must be a numeric matrix of counts, one outcome per row", call. = FALSE)
  }
  d <- ncol(region)
  parent <- seq_len(d)
  find <- function(j) {
    while (parent[j] != j) j <- parent[j]
    j
  }
  if (nrow(region) > 0L && d > 1L) {
    n <- sum(region[1L, ])
    # Outcomes coded as numbers in base n + 1; exact while (n + 1)^d < 2^53,
    # otherwise pasted as text.
    numeric_keys <- d * log2(n + 1) < 52
    pw <- (n + 1)^(seq_len(d) - 1)
    keys_of <- function(X) if (numeric_keys) drop(X %*% pw) else do.call(paste, as.data.frame(X))
    keys <- keys_of(region)
    for (j in seq_len(d - 1L)) for (k in (j + 1L):d) {
      if (find(j) == find(k)) next
      closed <- TRUE
      for (dir in 1:2) {
        from <- if (dir == 1L) j else k
        to <- if (dir == 1L) k else j
        rows <- region[region[, from] > 0, , drop = FALSE]
        if (nrow(rows) == 0L) next
        rows[, from] <- rows[, from] - 1
        rows[, to] <- rows[, to] + 1
        if (anyNA(match(keys_of(rows), keys))) {
          closed <- FALSE
          break
        }
      }
      if (closed) parent[find(k)] <- find(j)
    }
  }
  roots <- vapply(seq_len(d), find, integer(1))
  match(roots, unique(roots))
}

#' Whether a region of a table is unchanged by permuting its rows, or its
#' columns
#'
#' Checked on the swaps of neighbouring rows (columns), which generate all
#' permutations; outcomes are flattened by rows as in `certify_independence()`.
#'
#' @param region Matrix of outcomes, one flattened table per row.
#' @param nrow,ncol Table dimensions.
#' @returns Logical `c(rows =, cols =)`, for its `ordered` argument.
#' @noRd
region_symmetry <- function(region, nrow, ncol) {
  if (!is.matrix(region) || ncol(region) != nrow * ncol) {
    stop("`region` must be a matrix with one flattened table (nrow * ncol counts) per row",
         call. = FALSE)
  }
  if (nrow(region) == 0L) return(c(rows = TRUE, cols = TRUE))
  n <- sum(region[1L, ])
  d <- ncol(region)
  keys_of <- if (d * log2(n + 1) < 52) {
    pw <- (n + 1)^(seq_len(d) - 1)
    function(X) drop(X %*% pw)
  } else {
    function(X) do.call(paste, as.data.frame(X))
  }
  keys <- keys_of(region)
  cell <- matrix(seq_len(d), nrow, ncol, byrow = TRUE)
  invariant <- function(perms) {
    all(vapply(perms, function(p) !anyNA(match(keys_of(region[, p, drop = FALSE]), keys)),
               logical(1)))
  }
  swap_rows <- lapply(seq_len(nrow - 1L), function(i) {
    m <- cell
    m[c(i, i + 1L), ] <- cell[c(i + 1L, i), ]
    c(t(m))
  })
  swap_cols <- lapply(seq_len(ncol - 1L), function(j) {
    m <- cell
    m[, c(j, j + 1L)] <- cell[, c(j + 1L, j)]
    c(t(m))
  })
  c(rows = invariant(swap_rows), cols = invariant(swap_cols))
}
