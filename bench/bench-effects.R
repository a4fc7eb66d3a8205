# Intervals for the ratio p1 / p2 and the odds ratio of two samples
# (exact_multinom_test(effect = , conf.int = TRUE), score statistic) at 100
# and 1000 per group, in CPU seconds of one call in a fresh R process, beside
# exact2x2::uncondExact2x2(method = "score", conf.int = TRUE) on the same
# table (rows swapped: its effect is sample 2's over sample 1's).  exact2x2
# runs at 100 per group; at 1000 per group it takes hours, and runs only
# with QUILLMERE_BENCH_SLOW=1.  With QUILLMERE_BEFORE set to a library
# holding an earlier build of this package, every case also runs there (in
# a fresh process of its own), with whether its interval is the same to
# the last bit.  Prints a markdown table with the ratios.
# Run by hand from the repository root:
#   R CMD INSTALL --preclean . && Rscript bench/bench-effects.R
#   QUILLMERE_BEFORE=/path/to/old/lib Rscript bench/bench-effects.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-effects.R" else script), "setup.R"))
use_packages("exact2x2")

slow <- identical(Sys.getenv("QUILLMERE_BENCH_SLOW"), "1")
cases <- list()
for (n in c(100, 1000)) for (eff in c("ratio", "odds_ratio")) {
  x <- round(c(0.6, 0.4, 0.45, 0.55) * n)
  cases[[length(cases) + 1]] <- list(
    name = sprintf("%s, (%d, %d / %d, %d), 95%%", eff, x[1], x[2], x[3], x[4]),
    call = sprintf("exact_multinom_test(matrix(c(%d, %d, %d, %d), 2, byrow = TRUE), NULL, 'score', fixed = 'rows', effect = '%s', margin = 1, conf.int = TRUE)",
                   x[1], x[2], x[3], x[4], eff),
    peer = if (n == 100 || slow) {
      sprintf("uncondExact2x2(%d, %d, %d, %d, parmtype = '%s', method = 'score', tsmethod = 'square', conf.int = TRUE)",
              x[3], x[3] + x[4], x[1], x[1] + x[2], if (eff == "ratio") "ratio" else "oddsratio")
    },
    target = if (n == 100) 1 else 10)
}

# CPU seconds (user + system) and the interval of one call in a fresh R
# process.
timed <- function(expr, pkg, lib = NULL) {
  code <- sprintf(paste0(
    "suppressPackageStartupMessages(library(%s%s)); ",
    "t <- system.time(v <- %s); ",
    "ci <- v$conf.int; ",
    "cat(sum(t[c('user.self', 'sys.self')]), sprintf('%%.17g', ci[1]), sprintf('%%.17g', ci[2]), '\\n')"),
    pkg, if (is.null(lib)) "" else sprintf(", lib.loc = %s", deparse(lib)), expr)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 stderr = FALSE)
  v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  list(time = v[1], ci = v[2:3])
}

before <- Sys.getenv("QUILLMERE_BEFORE")
fmt_ci <- function(ci) sprintf("(%.6g, %.6g)", ci[1], ci[2])
cat("| case | quillmere | target | interval |",
    if (nzchar(before)) " before | same interval | before / now |" else "",
    " exact2x2 | its interval | exact2x2 / quillmere |\n", sep = "")
cat("|---|---:|---:|---|", if (nzchar(before)) "---:|---|---:|" else "", "---:|---|---:|\n",
    sep = "")
for (cs in cases) {
  now <- timed(cs$call, "quillmere")
  row <- sprintf("| %s | %.3f s | %s s | %s |", cs$name, now$time, format(cs$target), fmt_ci(now$ci))
  if (nzchar(before)) {
    old <- timed(cs$call, "quillmere", before)
    row <- paste0(row, sprintf(" %.3f s | %s | %.2f |", old$time,
                               if (identical(old$ci, now$ci)) "yes" else "no",
                               old$time / now$time))
  }
  if (!is.null(cs$peer)) {
    pe <- timed(cs$peer, "exact2x2")
    row <- paste0(row, sprintf(" %.3f s | %s | %.1f |", pe$time, fmt_ci(pe$ci),
                               pe$time / now$time))
  } else {
    row <- paste0(row, " (hours; QUILLMERE_BENCH_SLOW=1) | | |")
  }
  cat(row, "\n", sep = "")
}
cat(sprintf("\nquillmere %s, exact2x2 %s, R %s; CPU seconds of one call\n",
            packageVersion("quillmere"), packageVersion("exact2x2"), getRversion()))
