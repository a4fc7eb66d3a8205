# Confidence intervals by inverting the test: the paired difference of
# McNemar's design (the README's cavo_2012 table and a small one) and p1 - p2
# of two samples, in CPU seconds of this package, of Exact where it computes
# the same interval, and, when QUILLMERE_BEFORE is set to a library holding
# an earlier build of this package, of that build (each call in a fresh R
# process, so the two builds never meet).  Prints a markdown table with the
# intervals side by side.
# Run by hand from the repository root (a few minutes):
#   R CMD INSTALL --preclean . && Rscript bench/bench-confint.R
#   QUILLMERE_BEFORE=/path/to/old/lib Rscript bench/bench-confint.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-confint.R" else script), "setup.R"))
use_packages("Exact")

cases <- list(
  list(name = "McNemar, cavo_2012 (59, 6 / 16, 80), Pearson, 95%",
       call = "exact_multinom_test(rbind(c(59, 6), c(16, 80)), null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), 'pearson', conf.int = TRUE)"),
  list(name = "McNemar (4, 12 / 11, 4), G-squared, 90%",
       call = "exact_multinom_test(matrix(c(4, 12, 11, 4), 2, byrow = TRUE), null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), 'lr', conf.int = TRUE, conf.level = 0.9)"),
  list(name = "McNemar (2, 5 / 11, 11), G-squared, 95%",
       call = "exact_multinom_test(matrix(c(2, 5, 11, 11), 2, byrow = TRUE), null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), 'lr', conf.int = TRUE)"),
  list(name = "two samples (60, 40 / 45, 55), pooled z, 95%",
       call = "exact_multinom_test(matrix(c(60, 40, 45, 55), 2, byrow = TRUE), null_independence(2, 2), 'z_pooled', fixed = 'rows', conf.int = TRUE)",
       exact = "Exact::exact.test(matrix(c(60, 45, 40, 55), 2), model = 'Binomial', method = 'z-pooled', conf.int = TRUE, to.plot = FALSE)$conf.int"),
  list(name = "two samples (21, 0 / 11, 19), pooled z, greater, 99%",
       call = "exact_multinom_test(matrix(c(21, 0, 11, 19), 2, byrow = TRUE), null_independence(2, 2), 'z_pooled', fixed = 'rows', alternative = 'greater', conf.int = TRUE, conf.level = 0.99)",
       exact = "Exact::exact.test(matrix(c(21, 11, 0, 19), 2), model = 'Binomial', method = 'z-pooled', alternative = 'greater', conf.int = TRUE, conf.level = 0.99, to.plot = FALSE)$conf.int")
)

# CPU seconds (user + system) and the interval of one call in a fresh R
# process with the given library first on the path.
timed <- function(expr, lib = NULL, pkg = "quillmere") {
  code <- sprintf(paste0(
    "suppressPackageStartupMessages(library(%s)); ",
    "t <- system.time(v <- %s); ",
    "ci <- if (is.list(v)) v$conf.int else v; ",
    "cat(sum(t[c('user.self', 'sys.self')]), ci[1], ci[2], '\\n')"), pkg, expr)
  env <- if (is.null(lib)) character() else paste0("R_LIBS=", lib)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), env = env,
                 stdout = TRUE, stderr = FALSE)
  v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  list(time = v[1], ci = v[2:3])
}

before <- Sys.getenv("QUILLMERE_BEFORE")
fmt_ci <- function(ci) sprintf("(%.6f, %.6f)", ci[1], ci[2])
cat("| case | quillmere | interval |",
    if (nzchar(before)) " before | its interval | before / now |" else "",
    " Exact | its interval | Exact / quillmere |\n", sep = "")
cat("|---|---:|---|", if (nzchar(before)) "---:|---|---:|" else "", "---:|---|---:|\n", sep = "")
for (cs in cases) {
  now <- timed(cs$call)
  row <- sprintf("| %s | %.3f s | %s |", cs$name, now$time, fmt_ci(now$ci))
  if (nzchar(before)) {
    old <- timed(cs$call, lib = before)
    row <- paste0(row, sprintf(" %.3f s | %s | %.1f |", old$time, fmt_ci(old$ci),
                               old$time / now$time))
  }
  if (!is.null(cs$exact)) {
    ex <- timed(cs$exact, pkg = "Exact")
    row <- paste0(row, sprintf(" %.3f s | %s | %.1f |", ex$time, fmt_ci(ex$ci),
                               ex$time / now$time))
  } else {
    row <- paste0(row, " | | |")
  }
  cat(row, "\n", sep = "")
}
