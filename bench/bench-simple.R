# Simple nulls: quillmere's exact test, per built-in statistic, against
# ExactMultinom's multinom.test (all three statistics in one call, its
# defaults theta = 1e-4 and timelimit = 10), measured in one run.  Prints a
# markdown table: seconds per call, the ratio ExactMultinom / quillmere (the
# slowest of quillmere's three statistics), and the largest relative gap
# between the p-values where ExactMultinom is exact (above its theta).
# Run from the repository root: Rscript bench/bench-simple.R (with
# QUILLMERE_BENCH_PART=scale, only the second table).
source(file.path("bench", "setup.R"))
use_packages("ExactMultinom")
suppressPackageStartupMessages(library(quillmere))

# Seconds per call: for fast calls the fastest of five batches, each long
# enough for the clock (other work on the machine only ever adds); one run
# for slow ones.  A call that fails (ExactMultinom past its time limit)
# gives its time and NA.
per_call <- function(f) {
  v <- NA
  t1 <- system.time(v <- tryCatch(f(), error = function(e) NA))[["elapsed"]]
  if (t1 > 1 || anyNA(v)) return(list(time = t1, value = v))
  reps <- max(1L, min(2000L, as.integer(0.3 / max(t1, 1e-4))))
  batches <- vapply(1:5, function(i) system.time(for (j in seq_len(reps)) f())[["elapsed"]], 0)
  list(time = min(batches) / reps, value = v)
}

benford <- log10(1 + 1 / (1:9))
cases <- list(
  list(name = "d = 6, n = 105, uniform", x = c(30, 25, 20, 15, 10, 5), p = rep(1 / 6, 6)),
  list(name = "d = 8, n = 100, uniform", x = c(19, 16, 14, 13, 11, 10, 9, 8), p = rep(1 / 8, 8)),
  list(name = "Benford, d = 9, n = 50", x = c(22, 8, 6, 4, 4, 2, 2, 1, 1), p = benford),
  list(name = "Benford, d = 9, n = 100", x = c(38, 14, 12, 8, 8, 6, 6, 4, 4), p = benford),
  list(name = "Benford, d = 9, n = 200", x = c(70, 32, 24, 18, 16, 12, 11, 9, 8), p = benford),
  list(name = "d = 5, n = 1000, uniform, p near 0.75", x = c(212, 207, 200, 194, 187), p = rep(0.2, 5)),
  list(name = "d = 3, n = 5000, uniform", x = c(1700, 1650, 1650), p = rep(1 / 3, 3)),
  list(name = "d = 12, n = 60, uniform", x = c(9, 8, 7, 6, 6, 5, 5, 4, 3, 3, 2, 2), p = rep(1 / 12, 12)),
  list(name = "d = 5, n = 1000, x = (260, 230, 200, 170, 140)", x = c(260, 230, 200, 170, 140),
       p = rep(0.2, 5)),
  list(name = "d = 5, n = 1000, x = (300, 250, 200, 150, 100)", x = c(300, 250, 200, 150, 100),
       p = rep(0.2, 5)),
  list(name = "Benford, d = 9, n = 500", x = c(170, 85, 60, 45, 40, 30, 27, 23, 20), p = benford)
)

# The tiny p-values of d = 5, n = 1000 by an independent route: the
# two-halves evaluation (quillmere:::split_region_sum over 168 million
# outcomes of the larger half, one and a half to three minutes each), run
# once for these two cases.
reference <- list(
  "260, 230, 200, 170, 140" = c(lr = 3.0589981315742885e-09, pearson = 4.9148924456238979e-09,
                                prob = 3.0593995731576929e-09),
  "300, 250, 200, 150, 100" = c(lr = 4.3509524282024974e-27, pearson = 2.3988121084685242e-24,
                                prob = 4.35829499025028e-27)
)

stats <- c("lr", "pearson", "prob")
# Calls under a millisecond in microseconds, so that their ratio can be read.
fmt_s <- function(s) {
  ifelse(s < 0.001, sprintf("%.0f us", s * 1e6),
         ifelse(s < 0.01, sprintf("%.4f", s), ifelse(s < 1, sprintf("%.3f", s), sprintf("%.1f", s))))
}
if (Sys.getenv("QUILLMERE_BENCH_PART") != "scale") {
em_order <- c(prob = 1, pearson = 2, lr = 3)  # ExactMultinom's pvals_ex
rows <- list()
for (cs in cases) {
  message(cs$name)
  q <- lapply(stats, function(st) per_call(function() exact_multinom_test(cs$x, cs$p, statistic = st)$p.value))
  names(q) <- stats
  em <- per_call(function() ExactMultinom::multinom.test(cs$x, cs$p)$pvals_ex)
  q_time <- vapply(q, `[[`, 0, "time")
  q_p <- vapply(q, `[[`, 0, "value")
  em_p <- if (anyNA(em$value)) rep(NA_real_, 3) else em$value[em_order[stats]]
  exact <- !is.na(em_p) & em_p > 1e-4
  gap <- if (any(exact)) max(abs(q_p[exact] / em_p[exact] - 1)) else NA
  ref <- reference[[paste(cs$x, collapse = ", ")]]
  ref_gap <- if (!is.null(ref) && any(!is.na(ref))) max(abs(q_p / ref[stats] - 1), na.rm = TRUE) else NA
  rows[[length(rows) + 1L]] <- data.frame(
    case = cs$name,
    lr = q_time[["lr"]], pearson = q_time[["pearson"]], prob = q_time[["prob"]],
    em = em$time, stopped = anyNA(em$value), ratio = em$time / max(q_time),
    p = paste(formatC(q_p, digits = 4, format = "g"), collapse = " / "),
    em_p = paste(formatC(em_p, digits = 4, format = "g"), collapse = " / "),
    gap = gap, ref_gap = ref_gap
  )
}
tab <- do.call(rbind, rows)

fmt_gap <- function(g) ifelse(is.na(g), "-", sprintf("%.1e", g))
cat(sprintf("quillmere %s, ExactMultinom %s, R %s; seconds per call\n\n",
            packageVersion("quillmere"), packageVersion("ExactMultinom"), getRversion()))
cat("| case | quillmere lr | pearson | prob | ExactMultinom (all three) | ratio | p-values lr / pearson / prob | ExactMultinom's | gap where exact | gap to reference |\n")
cat("|---|---:|---:|---:|---:|---:|---|---|---:|---:|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %s | %s | %s | %s%s | %s%.0f | %s | %s | %s | %s |\n", r$case,
              fmt_s(r$lr), fmt_s(r$pearson), fmt_s(r$prob), fmt_s(r$em),
              if (r$stopped) " (stopped: time limit)" else "", if (r$stopped) "> " else "",
              r$ratio, r$p, if (r$stopped) "-" else r$em_p, fmt_gap(r$gap), fmt_gap(r$ref_gap)))
}

}

# ---- at the sizes of real data ----------------------------------------------
# The cases of bench/simple-scale-cases.R, each statistic in a fresh R
# process (one call, timed inside it; peak memory is that process's VmHWM,
# R included).  The engine is the exact walk or the certified bracket; a
# bracket not within tol by the time limit is marked "not certified".
scale_run <- function(i, statistic) {
  code <- sprintf('suppressPackageStartupMessages(library(quillmere))
    source(file.path("bench", "simple-scale-cases.R"))
    cs <- scale_cases[[%d]]
    s <- system.time(r <- exact_multinom_test(cs$x, cs$p, statistic = "%s"))[["elapsed"]]
    hwm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
    eng <- if (is.null(r$engine)) "exact" else r$engine
    lo <- if (is.null(r$log10.p)) log10(r$p.value) else r$log10.p[["lower"]]
    hi <- if (is.null(r$log10.p)) log10(r$p.value) else r$log10.p[["upper"]]
    cat(sprintf("RESULT %%.4f %%s %%s %%.6f %%.6f %%.0f\\n", s, eng, isTRUE(r$certified), lo, hi, hwm * 1024))',
    i, statistic)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  res <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]
  if (length(res) < 6L) return(list(s = NA, engine = "error", certified = NA, lo = NA, hi = NA, peak = NA))
  list(s = as.numeric(res[1]), engine = res[2], certified = res[3] == "TRUE",
       lo = as.numeric(res[4]), hi = as.numeric(res[5]), peak = as.numeric(res[6]))
}

source(file.path("bench", "simple-scale-cases.R"))
cat("\nAt the sizes of real data: seconds per statistic (one call in a fresh process), the slowest against its target\n\n")
cat("| case | lr | pearson | prob | target | engine | p-value (lr), log10 bracket | all certified | peak memory |\n")
cat("|---|---:|---:|---:|---:|---|---|---|---:|\n")
for (i in seq_along(scale_cases)) {
  cs <- scale_cases[[i]]
  message(cs$name)
  rr <- lapply(stats, function(st) scale_run(i, st))
  secs <- vapply(rr, `[[`, 0, "s")
  engines <- unique(vapply(rr, `[[`, "", "engine"))
  cert <- all(vapply(rr, function(r) isTRUE(r$certified), TRUE))
  lr <- rr[[1]]
  bracket <- if (isTRUE(abs(lr$hi - lr$lo) < 1e-9)) sprintf("10^%.4f", lr$hi) else
    sprintf("[10^%.4f, 10^%.4f]", lr$lo, lr$hi)
  cat(sprintf("| %s | %s | %s | %s | %s s%s | %s | %s | %s | %.0f MB |\n", cs$name,
              fmt_s(secs[1]), fmt_s(secs[2]), fmt_s(secs[3]), format(cs$target),
              if (isTRUE(max(secs) <= cs$target)) "" else " (missed)",
              paste(engines, collapse = " / "), bracket, cert,
              max(vapply(rr, `[[`, 0, "peak")) / 1e6))
}
