# The test's result: the sample estimate, the answer when Berger and Boos'
# confidence region misses the null, and the htest built from a path's
# answer.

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

# The htest of a test on one multinomial sample, from the answer of its
# path (test_simple, test_composite or bb_disjoint_result).
new_test_result <- function(res, obs, null, statistic, t_obs, size, tol, gamma, dname) {
  theta <- stats::setNames(res$theta, category_labels(obs))
  stat_name <- if (is.character(statistic)) statistic_labels[[statistic]] else "statistic"
  out <- structure(list(
    statistic = stats::setNames(t_obs, stat_name),
    p.value = res$p,
    estimate = sample_estimate(obs),
    method = if (is.null(res$draws)) test_method(null, statistic, gamma) else
      mc_method(statistic, res$draws, if (isTRUE(res$composite)) null, res$search_draws),
    data.name = dname,
    region_size = res$size,
    sample_space_size = size,
    evaluations = res$evaluations,
    p.lower = res$lower,
    certified = res$certified,
    p.upper = res$upper,
    tol = tol,
    gamma = gamma,
    theta_sup = theta
  ), class = c("quillmere_test", "htest"))
  out$note <- res$note
  if (identical(res$engine, "bracket")) {
    out$engine <- "bracket"
    out$log10.p <- res$log10
    out$stopped <- res$stopped
  } else if (!is.null(res$log10)) {
    out$log10.p <- res$log10
  }
  if (!is.null(res$draws)) {
    out$p.interval <- res$interval
    out$draws <- res$draws
    out$hits <- res$hits
    if (isTRUE(res$composite)) {
      out$search_draws <- res$search_draws
      out$search_estimate <- res$search_estimate
    }
  }
  out
}
