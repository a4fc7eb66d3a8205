# Two independent samples (a 2 x 2 table with its row totals fixed):
# Barnard's pooled z and Boschloo's test, and the confidence interval for
# p1 - p2, against Exact, exact2x2 and (where a Python with SciPy is found)
# scipy.stats.barnard_exact / boschloo_exact, every case measured in this
# run.  Prints a markdown table of p-values, seconds per call and the ratio
# of the fastest peer's time to quillmere's.  Before anything is timed the
# p-values are checked: quillmere's certified upper bound is at least each
# peer's grid maximum.
# Run by hand from the repository root (a few minutes):
#   R CMD INSTALL --preclean . && Rscript bench/bench-samples.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-samples.R" else script), "setup.R"))
use_packages(c("Exact", "exact2x2"))
suppressPackageStartupMessages(library(quillmere))
invisible(suppressMessages(loadNamespace("Exact")))
invisible(suppressMessages(loadNamespace("exact2x2")))

# Seconds per call: the fastest of three batches for fast calls (other work
# on the machine only ever adds), one run for slow ones.
per_call <- function(f) {
  t1 <- system.time(v <- f())[["elapsed"]]
  if (t1 > 2) return(list(time = t1, value = v))
  reps <- max(1L, min(200L, as.integer(0.5 / max(t1, 1e-3))))
  best <- min(vapply(1:3, function(i) system.time(for (j in seq_len(reps)) f())[["elapsed"]], 0))
  list(time = best / reps, value = v)
}

# SciPy's tests, timed inside Python (one process per table); NULL without
# a Python that has SciPy.
python <- Filter(function(p) nzchar(p) && system2(p, c("-c", shQuote("import scipy.stats")),
                                                  stdout = FALSE, stderr = FALSE) == 0,
                 c(Sys.which("python3"), "/usr/bin/python3"))
scipy_test <- function(tab, which) {
  if (!length(python)) return(NULL)
  code <- sprintf(paste(
    "import time, scipy.stats as s",
    "t = [[%d, %d], [%d, %d]]",
    "v = s.%s(t)",
    "best = float('inf')",
    "for _ in range(3):",
    "    a = time.perf_counter(); s.%s(t); best = min(best, time.perf_counter() - a)",
    "print(repr(v.pvalue), best)", sep = "\n"),
    tab[1, 1], tab[2, 1], tab[1, 2], tab[2, 2], which, which)   # SciPy's samples are columns
  out <- system2(python[1], c("-c", shQuote(code)), stdout = TRUE)
  v <- as.numeric(strsplit(out[length(out)], " ")[[1]])
  list(value = v[1], time = v[2])
}

check <- function(ours, peer, what) {
  if (!is.null(peer) && !(ours >= peer * (1 - 1e-9))) {
    stop(sprintf("%s: quillmere %.10g below the peer's %.10g", what, ours, peer), call. = FALSE)
  }
}

rows <- list()
add <- function(case, q, peers) {
  peers <- Filter(Negate(is.null), peers)
  fastest <- min(vapply(peers, `[[`, 0, "time"))
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, quillmere = q$time, p = paste(signif(q$value, 7), collapse = ", "),
    peers = paste(sprintf("%s %.3g s (%s)", names(peers), vapply(peers, `[[`, 0, "time"),
                          vapply(peers, function(p) paste(signif(p$value, 7), collapse = ", "), "")),
                  collapse = "; "),
    ratio = fastest / q$time)
}

for (m in c(50, 100, 200)) {
  tab <- matrix(c(round(0.5 * m), m - round(0.5 * m), round(0.35 * m), m - round(0.35 * m)), 2,
                byrow = TRUE)
  message("Barnard, ", m, " per group")
  q <- per_call(function() exact_multinom_test(tab, null_independence(2, 2), "z_pooled",
                                               fixed = "rows")$p.value)
  ex <- per_call(function() Exact::exact.test(tab, model = "Binomial", method = "z-pooled",
                                              to.plot = FALSE)$p.value)
  e2 <- per_call(function() exact2x2::uncondExact2x2(tab[1, 1], m, tab[2, 1], m, method = "score",
                                                     tsmethod = "square")$p.value)
  sp <- scipy_test(tab, "barnard_exact")
  for (p in list(ex, e2, sp)) check(q$value, p$value, sprintf("Barnard %d", m))
  add(sprintf("Barnard (pooled z), %d per group", m), q,
      list(Exact = ex, exact2x2 = e2, scipy = sp))

  message("Boschloo, ", m, " per group")
  q <- per_call(function() exact_multinom_test(tab, null_independence(2, 2), "boschloo",
                                               fixed = "rows")$p.value)
  ex <- per_call(function() Exact::exact.test(tab, model = "Binomial", method = "boschloo",
                                              to.plot = FALSE)$p.value)
  sp <- scipy_test(tab, "boschloo_exact")
  for (p in list(ex, sp)) check(q$value, p$value, sprintf("Boschloo %d", m))
  add(sprintf("Boschloo, %d per group", m), q, list(Exact = ex, scipy = sp))
}

message("confidence interval, 100 per group")
tab <- matrix(c(50, 50, 35, 65), 2, byrow = TRUE)
q <- per_call(function() as.vector(exact_multinom_test(tab, null_independence(2, 2), "z_pooled",
                                                       fixed = "rows", conf.int = TRUE)$conf.int))
ex <- per_call(function() as.vector(Exact::exact.test(tab, model = "Binomial", method = "z-pooled",
                                                      conf.int = TRUE, to.plot = FALSE)$conf.int))
e2 <- per_call(function() as.vector(exact2x2::uncondExact2x2(50, 100, 35, 100, method = "score",
                                                             tsmethod = "square",
                                                             conf.int = TRUE)$conf.int))
# Ours holds every delta the test does not reject, to 2e-6; Exact finds
# each end as a root of alpha - p(delta) to within 1e-4 (uniroot.all's tol),
# so its ends may lie up to that much beyond.
if (!(q$value[1] <= ex$value[1] + 1e-4 && q$value[2] >= ex$value[2] - 1e-4)) {
  stop("the interval does not contain Exact's", call. = FALSE)
}
cat(sprintf("interval, 100 per group: quillmere (%.6f, %.6f), Exact (%.6f, %.6f), exact2x2 (%.6f, %.6f)\n",
            q$value[1], q$value[2], ex$value[1], ex$value[2], e2$value[1], e2$value[2]))
add("confidence interval for p1 - p2, 100 per group", q, list(Exact = ex, exact2x2 = e2))

tab <- do.call(rbind, rows)
cat(sprintf("\nquillmere %s, Exact %s, exact2x2 %s, R %s; seconds per call\n\n",
            packageVersion("quillmere"), packageVersion("Exact"), packageVersion("exact2x2"),
            getRversion()))
cat("| case | quillmere (s) | p-value | peers: s per call (p-value) | fastest peer / quillmere |\n")
cat("|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  cat(sprintf("| %s | %.4f | %s | %s | %.1fx |\n", tab$case[i], tab$quillmere[i], tab$p[i],
              tab$peers[i], tab$ratio[i]))
}
