# Monte Carlo tests of independence where the exact test is refused for its
# memory: HairEyeColor's 4 x 4 table of women (n = 313) and esoph's cases by
# age and alcohol (6 x 4, n = 200), each with 1e5 draws in the search and
# 1e5 at the point found, timed in this run beside stats::chisq.test's own
# Monte Carlo p-value (fixed margins, 1e5 tables: a conditional test, shown
# for scale) and the exact test's refusal.  Prints a markdown table.
# Run by hand from the repository root:
#   R CMD INSTALL --preclean . && Rscript bench/bench-montecarlo.R
suppressPackageStartupMessages(library(quillmere))

cases <- list(
  list(name = "HairEyeColor[, , \"Female\"] (4 x 4, n = 313)", x = HairEyeColor[, , "Female"],
       target = 60),
  list(name = "esoph cases, agegp x alcgp (6 x 4, n = 200)",
       x = stats::xtabs(ncases ~ agegp + alcgp, data = datasets::esoph), target = NA)
)

seconds <- function(expr) {
  t0 <- proc.time()
  force(expr)
  (proc.time() - t0)[["elapsed"]]
}

rows <- lapply(cases, function(cs) {
  x <- cs$x
  null <- null_independence(nrow(x), ncol(x))
  refusal <- tryCatch({
    exact_multinom_test(x, null)
    "answered"
  }, error = conditionMessage)
  set.seed(1)
  res <- NULL
  t_mc <- seconds(res <- exact_multinom_test(x, null, method = "montecarlo", B = 1e5))
  set.seed(1)
  t_chisq <- seconds(ch <- suppressWarnings(stats::chisq.test(x, simulate.p.value = TRUE, B = 1e5)))
  data.frame(case = cs$name, seconds = t_mc, target = cs$target,
             p = res$p.value, lower = res$p.interval[1], upper = res$p.interval[2],
             search = res$search_estimate, chisq_seconds = t_chisq, chisq_p = ch$p.value,
             ratio = t_mc / t_chisq, exact = sub("; options.*$", "", refusal))
})
tab <- do.call(rbind, rows)

cat("| case | quillmere Monte Carlo (s) | target (s) | p-value | 99% interval | search estimate | chisq.test MC (s) | its p | ratio | exact test |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %.1f | %s | %.3g | [%.3g, %.3g] | %.3g | %.2f | %.3g | %.0f | %s |\n",
              r$case, r$seconds, if (is.na(r$target)) "-" else format(r$target), r$p, r$lower,
              r$upper, r$search, r$chisq_seconds, r$chisq_p, r$ratio, r$exact))
}
ok <- tab$seconds[1] < 60
cat(sprintf("\nHairEyeColor under 60 s with 1e5 draws: %s\n", if (ok) "yes" else "NO"))
