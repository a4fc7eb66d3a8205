# Categories that a linear null sees only through their sum, and the null
# over its categories reordered or lumped.

# Lumping: the largest group of categories (fewer than all) whose columns in
# the constraints are identical; NULL when there is none.
lump_plan <- function(null) {
  if (!inherits(null, "quillmere_linear")) return(NULL)
  M <- rbind(null$A, null$Aeq)
  if (is.null(M) || nrow(M) == 0L) return(NULL)
  d <- ncol(M)
  key <- apply(M, 2, function(col) paste(format(col, digits = 17), collapse = ","))
  cls <- split(seq_len(d), factor(key, levels = unique(key)))
  sizes <- lengths(cls)
  ok <- sizes >= 2L & sizes < d
  if (!any(ok)) return(NULL)
  grp <- cls[[which(ok)[which.max(sizes[ok])]]]
  list(perm = c(grp, setdiff(seq_len(d), grp)), g = length(grp))
}

# The linear null over a subset or reordering of its categories' columns:
# `perm` reorders them; lumping the first g keeps the group's common column
# once.
null_columns <- function(null, cols) {
  bind_null(null_linear(A = if (!is.null(null$A)) null$A[, cols, drop = FALSE], b = null$b,
                        Aeq = if (!is.null(null$Aeq)) null$Aeq[, cols, drop = FALSE], beq = null$beq),
            length(cols), NULL)
}

permute_null <- function(null, perm) null_columns(null, perm)

lump_null <- function(null, g) null_columns(null, c(1L, seq_len(null$d)[-seq_len(g)]))
