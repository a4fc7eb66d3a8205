# print.quillmere_test: the lines it adds below print.htest's (the
# region or the Monte Carlo draws, where the supremum is attained, the
# interval and the certificate).

#' @export
print.quillmere_test <- function(x, digits = getOption("digits"), ...) {
  NextMethod()
  if (!inherits(x, "quillmere_test")) return(invisible(x))
  if (!is.null(x$draws)) {
    print_draws(x, digits)
  } else if (identical(x$engine, "bracket")) {
    cat(bracket_line(x, digits), "\n", sep = "")
  } else {
    cat(region_line(x))
  }
  print_theta_sup(x, digits)
  if (!is.null(x$conf.int)) cat(conf_int_lines(x), sep = "")
  if (!is.null(x$note)) {
    cat(strwrap(x$note, exdent = 2), sep = "\n")
  } else if (!is_simple_result(x) && is.null(x$draws)) {
    lo <- format(x$p.lower, digits = max(1L, digits - 3L))
    hi <- format(x$p.upper, digits = max(1L, digits - 3L))
    if (isTRUE(x$certified)) {
      cat(sprintf("supremum certified in [%s, %s] (relative gap at most %g); the p-value is the upper end\n",
                  lo, hi, x$tol))
    } else if (!is.na(x$p.upper)) {
      cat(sprintf("supremum bounded in [%s, %s], not yet within the relative gap %g; the p-value is the upper end\n",
                  lo, hi, x$tol))
    } else {
      cat(sprintf("p-value is a lower bound of the supremum (largest value found: %s; not certified)\n", lo))
    }
  }
  cat("\n")
  invisible(x)
}

is_simple_result <- function(x) grepl("^(Exact|Monte Carlo) multinomial test", x$method)

# A Monte Carlo p-value is an estimate, not a sum: the reader is told so,
# with the draws behind it and how far off it may be.
print_draws <- function(x, digits) {
  ci <- format(x$p.interval, digits = max(1L, digits - 3L))
  if (!is.null(x$search_draws)) {
    cat(mc_composite_label, "\n", sep = "")
    cat(strwrap(sprintf("p-value: (hits + 1) / (draws + 1) from %s drawn at that point, %s at least as extreme as the observed one; the point was sought on importance estimates from %s",
                        count_of(x$draws, "outcome"), format(x$hits, big.mark = ",", scientific = FALSE),
                        count_of(x$search_draws, "other draw")),
                exdent = 2), sep = "\n")
    cat(sprintf("%s%% Clopper-Pearson interval for the probability at that point: [%s, %s]\n",
                format(100 * attr(x$p.interval, "conf.level")), ci[1], ci[2]))
    return(invisible())
  }
  cat(strwrap(sprintf("p-value: a Monte Carlo estimate, not exact: (hits + 1) / (draws + 1) from %s drawn under the null, %s at least as extreme as the observed one",
                      count_of(x$draws, "outcome"), format(x$hits, big.mark = ",", scientific = FALSE)),
              exdent = 2), sep = "\n")
  cat(sprintf("%s%% Clopper-Pearson interval for the exact p-value: [%s, %s]\n",
              format(100 * attr(x$p.interval, "conf.level")), ci[1], ci[2]))
}

region_line <- function(x) {
  if (is.na(x$region_size)) {
    return(sprintf("rejection region: not formed (the p-value does not depend on it); %s in the sample space\n",
                   count_of(x$sample_space_size, "outcome")))
  }
  how <- if (is_simple_result(x)) {
    below <- if (!is.null(x$log10.p) && x$p.value == 0) {
      sprintf(", 10^%.4f (below the smallest double)", x$log10.p[["upper"]])
    } else ""
    paste0(if (x$region_size == 1) "p-value: its exact probability under the null" else
      "p-value: the exact sum of their probabilities under the null", below)
  } else {
    sprintf("%s evaluated", count_of(x$evaluations, "parameter vector"))
  }
  sprintf("rejection region: %s of %s; %s\n",
          format(x$region_size, big.mark = ",", scientific = FALSE),
          count_of(x$sample_space_size, "outcome"), how)
}

# theta_sup under its own label: the null itself for a simple null, the
# point of the null where p.lower was attained otherwise.
print_theta_sup <- function(x, digits) {
  th <- x$theta_sup
  if (is.null(th) || all(is.na(th))) return(invisible())
  label <- if (is_simple_result(x)) {
    "null probabilities:"
  } else if (!is.null(x$search_draws)) {
    "least favourable point found:"
  } else if (isTRUE(x$certified)) {
    "supremum attained at:"
  } else {
    "largest probability of the region found at:"
  }
  cat(label, "\n", sep = "")
  print(th, digits = digits)
  invisible()
}
