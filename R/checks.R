# Checks of the arguments of exact_multinom_test against each other: a
# probability vector matched to the counts by name, gamma against the kind of
# null, and a statistic function that must see each outcome alone.

# ---- names -----------------------------------------------------------------

# The simple null as a plain vector in the order of the counts.  Where both
# `x` and `null` name their categories (or a table's rows and columns), the
# names decide the order, not the positions: c(a = 5, b = 3) against
# c(b = 0.3, a = 0.7) tests theta[a] = 0.7.  Anything but a numeric vector
# or matrix passes through untouched, for bind_null to check.
align_null <- function(null, x, obs) {
  if (!is.numeric(null) || is.object(null)) return(null)
  if (is.matrix(null)) {
    if (length(obs$shape) == 2L) {
      if (!all(dim(null) == obs$shape)) {
        stop(sprintf("`null` is a %d x %d matrix but `x` is a %d x %d table: give `null` the shape of `x`, or a vector in the order of c(t(x))",
                     nrow(null), ncol(null), obs$shape[1], obs$shape[2]), call. = FALSE)
      }
      dx <- dimnames(x)
      dp <- dimnames(null)
      rows <- match_names(dx[[1]], dp[[1]], "rows", nrow(null))
      cols <- match_names(dx[[2]], dp[[2]], "columns", ncol(null))
      return(as.vector(t(null[rows, cols, drop = FALSE])))
    }
    dp <- dimnames(null)
    nm <- if (!is.null(dp[[1]]) && !is.null(dp[[2]])) {
      as.vector(t(outer(dp[[1]], dp[[2]], paste, sep = ":")))
    }
    null <- stats::setNames(as.vector(t(null)), nm)
  }
  if (length(null) == length(obs$counts)) {
    null <- null[match_names(obs$names, names(null), "categories", length(null))]
  }
  as.vector(null)
}

# Positions in `pn` of the names `xn`; 1:len when either side is unnamed.
# Names match when they are the same, or the same set without repeats.
match_names <- function(xn, pn, what, len) {
  if (is.null(xn) || is.null(pn) || identical(xn, pn)) return(seq_len(len))
  usable <- function(v) !anyNA(v) && all(nzchar(v)) && !anyDuplicated(v)
  if (usable(xn) && usable(pn) && setequal(xn, pn)) return(match(xn, pn))
  stop(sprintf("`x` and `null` both name their %s, but the names do not match one to one: `x` has %s and `null` has %s; give `null` the names of `x` (in any order) or drop the names of one",
               what, name_list(xn), name_list(pn)), call. = FALSE)
}

name_list <- function(v) {
  v <- ifelse(is.na(v), "NA", encodeString(v, quote = "\""))
  if (length(v) > 8L) v <- c(v[1:7], sprintf("... (%d in all)", length(v)))
  paste0("(", paste(v, collapse = ", "), ")")
}

# ---- Berger and Boos -------------------------------------------------------

# Berger and Boos remove a nuisance parameter: a simple null has none, and
# its exact p-value needs no confidence region.
check_gamma_null <- function(gamma, null) {
  if (gamma > 0 && inherits(null, "quillmere_simple")) {
    stop("`gamma` > 0 needs a composite null: Berger and Boos restrict the supremum over a nuisance parameter, and a simple null (a probability vector) has none, so its p-value is exact with `gamma` = 0",
         call. = FALSE)
  }
  invisible()
}

# The condition restrict_null() raises when the confidence region misses the
# null altogether; exact_multinom_test answers it with the p-value gamma.
bb_disjoint <- function() {
  structure(class = c("quillmere_bb_disjoint", "error", "condition"),
            list(message = "the null does not meet the Clopper-Pearson confidence region for `gamma`",
                 call = NULL))
}

# ---- a statistic function, row by row ----------------------------------------

# The walk hands a statistic function blocks of outcomes cut wherever the
# sample space is split, so a value that depends on the other rows of its
# block (a maximum over the block, a rank) makes a region that depends on the
# cut.  Cheap evidence: a few outcomes evaluated alone and inside one block
# of others (the observed outcome in the middle, the outcomes with all n in
# one category, and those one count away from the observed one).
check_rowwise <- function(stat_fun, counts, t_obs) {
  probe <- rowwise_probe(counts)
  X <- probe$X
  s <- stat_fun(X)
  alone <- c(probe$observed, setdiff(seq_len(min(4L, nrow(X))), probe$observed))
  t_alone <- c(t_obs, vapply(alone[-1L], function(i) stat_fun(X[i, , drop = FALSE]), 0))
  vals <- c(s, t_alone)
  scale <- max(0, abs(vals[is.finite(vals)]))
  differ <- !(t_alone == s[alone] | abs(t_alone - s[alone]) <= tie_tolerance * scale)
  differ[is.na(differ)] <- TRUE
  if (any(differ)) {
    i <- which(differ)[1]
    stop(sprintf("`statistic` must give each outcome a value of its own, whatever other outcomes share its matrix (it is applied to the sample space in blocks of rows): the outcome (%s) gets %s alone but %s among %s",
                 paste(X[alone[i], ], collapse = ", "), format(t_alone[i], digits = 7),
                 format(s[alone[i]], digits = 7), count_of(nrow(X) - 1, "other outcome")),
         call. = FALSE)
  }
  invisible()
}

rowwise_probe <- function(counts) {
  d <- length(counts)
  n <- sum(counts)
  k <- min(d, 20L)
  ends <- matrix(0, k, d)
  ends[cbind(seq_len(k), seq_len(k))] <- n
  moves <- NULL
  if (d <= 12L) {
    pairs <- expand.grid(to = seq_len(d), from = which(counts > 0))
    pairs <- pairs[pairs$to != pairs$from, , drop = FALSE]
    moves <- matrix(counts, nrow(pairs), d, byrow = TRUE)
    i <- seq_len(nrow(pairs))
    moves[cbind(i, pairs$from)] <- moves[cbind(i, pairs$from)] - 1
    moves[cbind(i, pairs$to)] <- moves[cbind(i, pairs$to)] + 1
  }
  list(X = rbind(ends, counts, moves, deparse.level = 0), observed = k + 1L)
}
