# Independence in larger tables: each case runs in a fresh R process, timed
# inside it after the package has loaded (elapsed and CPU seconds, since
# the machine is shared), with its peak resident memory (VmHWM).  With
# QUILLMERE_BEFORE set to a library holding an earlier build, every case
# also runs there, in the same run, so the two columns compare like with
# like.  The largest tables run with options(quillmere.max_time = 60): past
# it the certificate stops and the bracket reached is reported.
# Run by hand from the repository root (about fifteen minutes with a
# previous build, half without):
#   R CMD INSTALL . && QUILLMERE_BEFORE=/path/to/old/lib Rscript bench/bench-tables.R
random_table <- function(nr, nc, n, seed) {
  set.seed(seed)
  matrix(rmultinom(1, n, rep(1, nr * nc)), nr, byrow = TRUE)
}
as_call <- function(x) paste(deparse(x, width.cutoff = 500L), collapse = "")

cases <- list(
  list("3 x 3 (5, 2, 3 / 2, 6, 2 / 3, 2, 5), n = 30", "matrix(c(5, 2, 3, 2, 6, 2, 3, 2, 5), 3, byrow = TRUE)", 10),
  list("3 x 3 (4, 3, 3 / 3, 4, 3 / 3, 3, 4), n = 30, p near 0.99", "matrix(c(4, 3, 3, 3, 4, 3, 3, 3, 4), 3, byrow = TRUE)", 60),
  list("4 x 4, n = 12 (random, seed 1)", as_call(random_table(4, 4, 12, 1)), NA),
  list("3 x 4, n = 20 (random, seed 1)", as_call(random_table(3, 4, 20, 1)), NA),
  list("2 x 5, n = 100 (random, seed 1)", as_call(random_table(2, 5, 100, 1)), 60),
  list("3 x 4, n = 40 (random, seed 1)", as_call(random_table(3, 4, 40, 1)), 60),
  list("4 x 4, n = 25 (random, seed 1)", as_call(random_table(4, 4, 25, 1)), 60)
)

# One case in a child process: elapsed and CPU seconds, the result (or the
# error's first words), peak memory.
run_case <- function(x, max_time, lib = NULL) {
  code <- sprintf('suppressPackageStartupMessages(library(quillmere))
    options(quillmere.max_time = %s)
    x <- %s
    t0 <- proc.time()
    r <- tryCatch(exact_multinom_test(x, null_independence(nrow(x), ncol(x))), error = function(e) conditionMessage(e))
    el <- proc.time() - t0
    hwm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
    if (is.character(r)) {
      cat(sprintf("RESULT %%.3f %%.3f NA NA NA NA %%.0f %%s\\n", el[["elapsed"]], el[["user.self"]], hwm * 1024, gsub(" ", "_", substr(r, 1, 60))))
    } else {
      cat(sprintf("RESULT %%.3f %%.3f %%.8g %%.8g %%s %%.0f %%.0f -\\n", el[["elapsed"]], el[["user.self"]], r$p.value, r$p.lower, r$certified, r$evaluations, hwm * 1024))
    }', if (is.na(max_time)) 300 else max_time, x)
  env <- if (is.null(lib)) character() else paste0("R_LIBS=", lib)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, env = env)
  res <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]
  num <- function(v) if (v == "NA") NA_real_ else as.numeric(v)
  list(s = num(res[1]), cpu = num(res[2]), p = num(res[3]), lower = num(res[4]),
       certified = res[5], evals = num(res[6]), peak = num(res[7]),
       error = gsub("_", " ", res[8]))
}

describe <- function(r) {
  if (r$error != "-") return(sprintf("refused: %s...", r$error))
  sprintf("%.1f s (%.1f s CPU), p = %.6g, [%.6g, %.6g], %s, %s evaluations, %.0f MB",
          r$s, r$cpu, r$p, r$lower, r$p, if (r$certified == "TRUE") "certified" else "not certified",
          format(r$evals, big.mark = ","), r$peak / 1e6)
}

before <- Sys.getenv("QUILLMERE_BEFORE")
cat(sprintf("| case | target | now |%s\n", if (nzchar(before)) " before |" else ""))
cat(sprintf("|---|---|---|%s\n", if (nzchar(before)) "---|" else ""))
for (cs in cases) {
  now <- run_case(cs[[2]], cs[[3]])
  was <- if (nzchar(before)) run_case(cs[[2]], cs[[3]], before)
  target <- if (is.na(cs[[3]])) "-" else sprintf("<= %g s", cs[[3]])
  cat(sprintf("| %s | %s | %s |%s\n", cs[[1]], target, describe(now),
              if (is.null(was)) "" else sprintf(" %s |", describe(was))))
}
