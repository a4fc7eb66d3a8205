# Composite nulls at the sizes of real tables: each case runs in a fresh R
# process (its peak resident memory is that process's VmHWM), timed inside it
# after the package has loaded (the median of a few runs for the quick ones),
# and the McNemar case is compared with Exact's unconditional test measured
# in the same run.  Prints a markdown table with the targets.
# Run by hand from the repository root, one heavy job at a time (about five
# minutes):  R CMD INSTALL --preclean . && Rscript bench/bench-composite.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-composite.R" else script), "setup.R"))
use_packages(c("Exact", "contingencytables"))

mcnemar_fun <- "function(r) { s <- r[, 2] + r[, 3]; ifelse(s > 0, abs(r[, 2] - r[, 3]) / sqrt(s), 0) }"
cases <- list(
  list("2 x 2 (15, 25 / 30, 10), independence, Pearson", 0.05,
       "exact_multinom_test(matrix(c(15, 25, 30, 10), 2, byrow = TRUE), null_independence(2, 2), 'pearson')", 5),
  list("2 x 2 (260, 240 / 230, 270), n = 1000, independence, Pearson", 5,
       "exact_multinom_test(matrix(c(260, 240, 230, 270), 2, byrow = TRUE), null_independence(2, 2), 'pearson')", 1),
  list("2 x 3 (12, 8, 10 / 5, 15, 10), n = 60, G-squared", 1,
       "exact_multinom_test(matrix(c(12, 8, 10, 5, 15, 10), 2, byrow = TRUE), null_independence(2, 3))", 3),
  list("2 x 3, the same doubled, n = 120, G-squared", 10,
       "exact_multinom_test(2 * matrix(c(12, 8, 10, 5, 15, 10), 2, byrow = TRUE), null_independence(2, 3))", 1),
  list("3 x 3 (5, 2, 3 / 2, 6, 2 / 3, 2, 5), n = 30, G-squared", 10,
       "exact_multinom_test(matrix(c(5, 2, 3, 2, 6, 2, 3, 2, 5), 3, byrow = TRUE), null_independence(3, 3))", 1),
  list("3 x 3, the same doubled, n = 60, G-squared", 120,
       "exact_multinom_test(2 * matrix(c(5, 2, 3, 2, 6, 2, 3, 2, 5), 3, byrow = TRUE), null_independence(3, 3))", 1),
  list("McNemar, `cavo_2012` (59, 6 / 16, 80), statistic function", NA,
       sprintf("exact_multinom_test(contingencytables::cavo_2012, null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), %s)", mcnemar_fun), 5),
  list("McNemar (400, 90 / 60, 450), n = 1000, Pearson", 1,
       "exact_multinom_test(rbind(c(400, 90), c(60, 450)), null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0), 'pearson')", 3)
)

# One case in a child process: median seconds, the result, peak memory.
run_case <- function(call, times) {
  code <- sprintf('suppressPackageStartupMessages(library(quillmere))
    f <- function() %s
    r <- f()
    s <- numeric(%d)
    for (i in seq_along(s)) s[i] <- system.time(r <- f())[["elapsed"]]
    hwm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
    cat(sprintf("RESULT %%.6f %%.10g %%s %%.0f %%.0f\\n", median(s), r$p.value, r$certified, r$evaluations, hwm * 1024))',
    call, times)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  res <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]
  list(s = as.numeric(res[1]), p = as.numeric(res[2]), certified = res[3],
       evals = as.numeric(res[4]), peak = as.numeric(res[5]))
}

invisible(suppressMessages(loadNamespace("Exact")))
uam <- function() {
  Exact::paired.exact.test(contingencytables::cavo_2012, method = "uam", to.plot = FALSE)$p.value
}
p_uam <- uam()
uam_s <- median(vapply(1:5, function(i) system.time(uam())[["elapsed"]], 0))

cat("| case | seconds | target | p-value | certified | evaluations | peak memory |\n")
cat("|---|---|---|---|---|---|---|\n")
for (cs in cases) {
  r <- run_case(cs[[3]], cs[[4]])
  target <- if (is.na(cs[[2]])) {
    sprintf("<= %.3f s (half of `Exact::paired.exact.test(method = \"uam\")`, %.3f s, p = %.6g): %.2fx", uam_s / 2,
            uam_s, p_uam, uam_s / r$s)
  } else {
    sprintf("<= %g s", cs[[2]])
  }
  cat(sprintf("| %s | %.3f | %s | %.6g | %s | %s | %.0f MB |\n", cs[[1]], r$s, target, r$p,
              r$certified, format(r$evals, big.mark = ","), r$peak / 1e6))
}
