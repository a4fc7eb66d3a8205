# The result of power_multinom_test, as a "power.htest", and its print.

new_power_result <- function(res, n, theta, alpha, method, alternative, fixed) {
  out <- list(n = n, theta = theta)
  # Two binomial samples under the names power.prop.test gives them, which
  # broom's power.htest tidier reads.
  if (fixed == "rows" && is.matrix(theta) && all(dim(theta) == 2L)) {
    out$p1 <- theta[1L, 1L]
    out$p2 <- theta[2L, 1L]
  }
  out <- c(out, list(sig.level = alpha, power = res$power, size = res$size,
                     critical = res$critical, rejected = res$rejected, p.next = res$p_next))
  if (fixed == "rows") out$alternative <- alternative
  out$method <- method
  if (!isTRUE(res$certified)) {
    out$note <- "the size of the rejection set is a valid upper bound but was not certified within `tol` (options(quillmere.max_time))"
  }
  structure(out, class = c("quillmere_power", "power.htest"))
}

#' @export
print.quillmere_power <- function(x, digits = getOption("digits"), ...) {
  y <- unclass(x)
  y$curve <- NULL
  y$theta <- if (is.matrix(y$theta)) {
    paste(apply(format(y$theta, digits = 3), 1, paste, collapse = ", "), collapse = " / ")
  } else {
    paste(format(y$theta, digits = 3), collapse = ", ")
  }
  print(structure(y, class = "power.htest"), digits = digits, ...)
  invisible(x)
}
