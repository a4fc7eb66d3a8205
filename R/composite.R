# The composite-null path of exact_multinom_test: the rejection region
# built once, the supremum of its probability sought over the null, then
# bracketed by the branch and bound where the null's geometry is known.

test_composite <- function(null, counts, statistic, stat_fun, threshold, size, cl, tol, gamma,
                           progress, region = NULL, decide = NULL) {
  d <- length(counts)
  n <- sum(counts)
  if (gamma > 0) null <- restrict_null(null, counts, gamma)
  # Categories that the null only sees through their sum are put first, so
  # that the region can be lumped over them if it cannot tell them apart.
  # The built-in statistics never can: the restricted estimate splits a
  # group's share in proportion to its counts, so G-squared and X-squared
  # depend on the group's total only, and the test runs on lumped outcomes
  # from the start.
  plan <- if (is.null(region)) lump_plan(null)
  perm <- if (is.null(plan)) seq_len(d) else plan$perm
  g <- if (is.null(plan)) 0L else plan$g
  inv <- order(perm)
  null_p <- if (is.null(plan)) null else permute_null(null, perm)
  if (!is.null(region)) {
    # Built by the caller (independent samples).
    lumped <- FALSE
  } else if (inherits(null, "quillmere_independence")) {
    # Independence: the region as weights of its fibres, evaluated over the
    # margins (margins.R).
    region <- margin_region(null, n, statistic, stat_fun, threshold, cl, stage(progress, 0, 0.3))
    lumped <- FALSE
  } else if (!is.null(plan) && is.character(statistic)) {
    check_walkable(sspace_size(d - g + 1L, n), d - g + 1L, n, keep = TRUE)
    null_p <- lump_null(null_p, g)
    stat_l <- make_statistic(statistic, null_p, n, list())
    region <- build_region(d - g + 1L, n, stat_l, threshold, cl, stage(progress, 0, 0.3),
                           weight_g = g)
    lumped <- TRUE
  } else {
    check_walkable(size, d, n, keep = TRUE)
    stat_p <- if (is.null(plan)) stat_fun else function(X) stat_fun(X[, inv, drop = FALSE])
    region <- build_region(d, n, stat_p, threshold, cl, stage(progress, 0, 0.3), g)
    lumped <- isTRUE(region$lumpable)
    if (lumped) null_p <- lump_null(null_p, g)
  }
  on.exit(release_region(region), add = TRUE)
  # Categories the null keeps in fixed proportions are summed up.
  if (inherits(null_p, "quillmere_linear")) region <- reduce_region(region, null_p)
  outcomes <- region$outcomes
  box <- null_box(null_p)
  unlump <- function(theta) {
    if (lumped) {
      grp <- counts[perm][seq_len(g)]
      w <- if (sum(grp) > 0) grp / sum(grp) else rep(1 / g, g)
      theta <- c(theta[1] * w, theta[-1])
    }
    theta[inv]
  }
  if (region$outcomes == 0) {
    theta <- box$map(rbind((box$lower + box$upper) / 2))[1, ]
    return(list(p = min(1, gamma), lower = min(1, gamma), upper = min(1, gamma),
                theta = unlump(theta), size = 0, evaluations = 0, certified = TRUE))
  }
  if (!inherits(null_p, "quillmere_family")) check_tol(tol, region, box)
  # The search walks the whole independence null; margins restricted to
  # confidence boxes are left to the branch and bound alone.
  best <- if (is.null(null_p$row_box)) {
    search_supremum(region, null_p, box, default_candidates(box$k), 5L, stage(progress, 0.3, 0.6),
                    iterations = if (inherits(null_p, "quillmere_family")) 40L else 15L)
  }
  out <- list(p = best$value, lower = best$value, upper = NA_real_, theta = best$theta,
              size = outcomes, certified = FALSE)
  # Asked only whether the supremum exceeds a level: a value attained above
  # it settles that without the certificate.
  if (!is.null(decide) && !is.null(best) && best$value > decide) {
    out$theta <- unlump(out$theta)
    out$evaluations <- region$counter$evaluations
    return(out)
  }
  # A region unchanged by permuting the table's rows (columns) lets the
  # branch and bound keep to ordered margins.  The built-in statistics are
  # symmetric; a function's region is checked.  Confidence boxes differ
  # between margins, so they keep the whole null.
  ordered <- c(FALSE, FALSE)
  if (inherits(null_p, "quillmere_independence") && is.null(null_p$row_box)) {
    ordered <- unname(region$symmetric)
  }
  cert <- certify_null(null_p, region, best, n, tol, stage(progress, 0.6, 1), ordered)
  if (!is.null(cert)) {
    out$p <- cert$upper
    out$upper <- cert$upper
    out$lower <- cert$lower
    out$theta <- as.vector(cert$theta)
    out$certified <- cert$certified
  }
  out$theta <- unlump(out$theta)
  out$evaluations <- region$counter$evaluations
  out$p <- min(1, out$p + gamma)
  out$upper <- min(1, out$upper + gamma)
  out$lower <- min(1, out$lower + gamma)
  out
}

# Every bound of the certificate carries the evaluator's rounding (upper
# and lower ends each off by up to rel_err) and the branch and bound's own
# allowance of 1e-9, so a gap narrower than about twice their sum cannot be
# certified.  rel_err is taken at the centre of the null; the smallest
# tolerance is rounded up to one significant digit.
check_tol <- function(tol, region, box) {
  centre <- box$map(rbind((box$lower + box$upper) / 2))
  rel <- attr(region_prob(region, centre), "rel_err")[1]
  region$counter$evaluations <- region$counter$evaluations - 1
  floor_tol <- 2 * (1e-9 + 2 * rel)
  e <- 10^floor(log10(floor_tol))
  smallest <- signif(ceiling(floor_tol / e * (1 - 1e-12)) * e, 1)
  if (tol < smallest) {
    stop(sprintf("`tol` = %s is below what this test can certify: its bounds are rounded by up to %s relative, so `tol` must be at least %s",
                 format(tol), format(signif(1e-9 + 2 * rel, 2)), format(smallest)),
         call. = FALSE)
  }
  invisible(smallest)
}

# Certification where the null's geometry is known; NULL for a family.
certify_null <- function(null, region, best, n, tol, progress, ordered) {
  f <- function(theta, grad = FALSE) region_prob(region, theta, grad)
  incumbent <- if (!is.null(best)) list(value = best$value, theta = best$theta)
  # A budget of about 4e10 terms of the kernel (a minute or so): past it the
  # bounds reached so far are reported, uncertified but still valid.  Over
  # margins most evaluations share their expensive part, and the time
  # budget is the limit that matters.
  budget <- if (inherits(region, "quillmere_margin_region")) 2e6 else
    max(2e4, min(2e6, 4e10 / max(1, region$size)))
  max_time <- time_budget()
  if (inherits(null, "quillmere_linear")) {
    return(certify_polytope(f, null$vertices, n, tol = tol, incumbent = incumbent,
                            max_evals = budget, progress = progress, groups = region$groups,
                            max_time = max_time))
  }
  if (inherits(null, "quillmere_independence")) {
    return(certify_independence(f, null$nrow, null$ncol, n, tol = tol, incumbent = incumbent,
                                row_box = null$row_box, col_box = null$col_box, max_evals = budget,
                                progress = progress, ordered = ordered, max_time = max_time))
  }
  NULL
}
