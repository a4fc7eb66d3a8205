# Benchmark of sspace_multinom against R's own allocation of a vector of the
# same size and against partitions::compositions, measured in one run.
# Run by hand from the repository root: Rscript bench/bench-sspace.R
source(file.path("bench", "setup.R"))
use_packages(c("bench", "partitions"))
library(quillmere)

d <- 10L
n <- 20L
len <- choose(n + d - 1, d - 1) * d
stopifnot(identical(sspace_multinom(d, n), as.double(partitions::compositions(n, d))))

res <- bench::mark(
  quillmere = sspace_multinom(d, n),
  numeric = numeric(len),
  partitions = as.double(partitions::compositions(n, d)),
  check = FALSE, iterations = 5, filter_gc = FALSE
)
med <- as.numeric(res$median)
names(med) <- res$expression |> as.character()
cat(sprintf("sspace_multinom(%d, %d): %.0f values\n", d, n, len))
print(data.frame(expression = names(med), median_s = signif(med, 3),
                 ratio_to_quillmere = signif(med / med[["quillmere"]], 3)), row.names = FALSE)

# Peak resident memory of one call in a fresh process, against the result size.
peak <- function(expr) {
  code <- sprintf(paste0(
    "library(quillmere); hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    " grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024;",
    " invisible(gc()); before <- hwm(); x <- %s; cat(hwm() - before, '\\n')"), expr)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE))
}
extra <- peak(sprintf("sspace_multinom(%d, %d)", d, n))
cat(sprintf("peak memory of the call: %.0f MB for a %.0f MB result (ratio %.3f)\n",
            extra / 2^20, len * 8 / 2^20, extra / (len * 8)))
