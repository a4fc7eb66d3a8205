# Pieces of the test's result and of its print: the sample estimate, the
# answer when Berger and Boos' confidence region misses the null, and the
# lines print.quillmere_test adds below print.htest's.

count_of <- function(n, one, many = paste0(one, "s")) {
  paste(format(n, big.mark = ",", scientific = FALSE), if (n == 1) one else many)
}

category_labels <- function(obs) {
  paste0("theta[", if (is.null(obs$names)) seq_along(obs$counts) else obs$names, "]")
}

# The sample estimate of theta, as htest's "estimate": the observed
# proportions.
sample_estimate <- function(obs) {
  stats::setNames(obs$counts / sum(obs$counts), category_labels(obs))
}

# The supremum over an empty set is 0, so the Berger-Boos p-value is gamma
# itself, exactly, and no rejection region is needed to say so.
bb_disjoint_result <- function(counts, gamma) {
  p <- min(1, gamma)
  list(p = p, lower = p, upper = p, theta = rep(NA_real_, length(counts)), size = NA_real_,
       evaluations = 0, certified = TRUE,
       note = sprintf("the null does not meet the %s%% Clopper-Pearson confidence region of Berger and Boos: the supremum over their empty intersection is 0, so the p-value is gamma = %s",
                      format(100 * (1 - gamma), digits = 6), format(gamma, digits = 6)))
}

# ---- print -------------------------------------------------------------------

is_simple_result <- function(x) grepl("^Exact multinomial test", x$method)

region_line <- function(x) {
  if (is.na(x$region_size)) {
    return(sprintf("rejection region: not formed (the p-value does not depend on it); %s in the sample space\n",
                   count_of(x$sample_space_size, "outcome")))
  }
  how <- if (is_simple_result(x)) {
    if (x$region_size == 1) "p-value: its exact probability under the null" else
      "p-value: the exact sum of their probabilities under the null"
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
  } else if (isTRUE(x$certified)) {
    "supremum attained at:"
  } else {
    "largest probability of the region found at:"
  }
  cat(label, "\n", sep = "")
  print(th, digits = digits)
  invisible()
}
