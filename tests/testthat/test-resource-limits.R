# Requests too large to represent or to allocate end in ordinary R errors,
# and the session goes on with its memory released.

test_that("oversized requests fail with clear errors and leave the session usable", {
  skip_if(identical(tryCatch(readLines("/proc/sys/vm/overcommit_memory"), error = function(e) ""), "1"),
          "the kernel accepts any allocation, so an unallocatable request cannot be shown")
  cases <- list(
    list(quote(sspace_multinom(4, 3000)), "^cannot allocate vector of size"),
    list(quote(sspace_multinom(2, 4294967295)), "^cannot allocate vector of size"),
    list(quote(sspace_multinom(20, 100)),
         "^sample space too large: choose\\(n \\+ d - 1, d - 1\\) exceeds 2\\^64 - 1"),
    list(quote(sspace_multinom(3, 4294967295)), "^sample space too large: .* maximum length of an R vector$"),
    list(quote(sspace_multinom_sample(40, 1000, 1)), "^sample space too large: "),
    list(quote(sspace_multinom_sample(2147483647, 2, 2)), "^cannot allocate vector of size"),
    list(quote(sample_unit_simplexn(4294967295, 4294967295)), "^result too large: "),
    list(quote(sample_unit_simplexn(2147483647, 4)), "^cannot allocate vector of size"),
    list(quote(calc_multinom_probs(1, 1, 1, 1, 4294967295, 4294967295)),
         "^index out of bounds: the len is 1 but the index is 1$"),
    list(quote(calc_multinom_probs(numeric(0), numeric(0), numeric(0), 0, 0, 4294967295)),
         "^(cannot allocate|result too large)")
  )
  before <- sum(gc()[, 2])
  for (case in cases) {
    got <- capture_native(tryCatch({ eval(case[[1]]); "no error" },
                                   error = function(e) conditionMessage(e)))
    msg <- got$value
    expect_match(msg, case[[2]], info = deparse(case[[1]]))
    # A failure inside the library comes with its report; R's own refusal
    # to allocate with none.
    if (nzchar(got$report)) expect_native_report(got$report, msg, info = deparse(case[[1]]))
  }
  after <- sum(gc()[, 2])
  expect_lt(after - before, 50)  # megabytes still in use afterwards
  expect_identical(sspace_multinom(2, 1), c(1, 0, 0, 1))
})

test_that("a 3 x 3 independence test completes or is refused under a hard memory limit", {
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix" && nzchar(Sys.which("bash")))
  # A sanitizer reserves terabytes of address space at start-up.
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "the sanitizer's address space needs no limit")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  writeLines(c(
    "library(quillmere)",
    "x <- matrix(c(5, 2, 3, 2, 6, 2, 3, 2, 5), 3, byrow = TRUE)",
    "r <- tryCatch(exact_multinom_test(x, null_independence(3, 3)), error = function(e) e)",
    sprintf("saveRDS(r, %s)", deparse(out))
  ), script)
  # 2 GB of address space for the whole R process: beyond it an allocation
  # fails instead of the kernel's out-of-memory killer ending the process.
  cmd <- sprintf("ulimit -v 2000000; R_LIBS=%s %s --vanilla %s",
                 shQuote(paste(.libPaths(), collapse = ":")),
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  status <- system2("bash", c("-c", shQuote(cmd)), stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0)
  r <- readRDS(out)
  expect_true(inherits(r, "htest") || inherits(r, "error"))
  if (inherits(r, "htest")) expect_true(r$certified)
})

test_that("the simple null's two-halves evaluation is refused up front beyond the memory budget", {
  # d = 12, n = 60: the walk's estimate is past the work limit and the two
  # halves' lists for one m (8 million items each) past a budget of 100 MB,
  # so the refusal comes before anything is enumerated.
  op <- options(quillmere.memory = 1e8)
  on.exit(options(op))
  x <- c(9, 8, 7, 6, 6, 5, 5, 4, 3, 3, 2, 2)
  p <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8) / 52
  thr <- 50
  # The test itself is answered by the bracket within the same budget.
  res <- exact_multinom_test(x, p)
  expect_identical(res$engine, "bracket")
  expect_lte(res$p.lower, res$p.value)
  cases <- list(
    list(quote(quillmere:::split_region_sum("lr", 60, p, thr, function(f) NULL)),
         "the exact p-value by two halves of the categories (d = 12, n = 60) needs 594.7 MB of memory, more than the budget of 100.0 MB; options(quillmere.memory = <bytes>) sets the budget"),
    list(quote(quillmere:::split_region_sum("pearson", 1000, p[1:8] / sum(p[1:8]), thr, function(f) NULL)),
         "the exact p-value by two halves of the categories (d = 8, n = 1,000) needs 12.1 GB of memory, more than the budget of 100.0 MB; options(quillmere.memory = <bytes>) sets the budget")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # A small one fits the same budget and agrees with the walk.
  x5 <- c(9, 3, 5, 0, 7)
  p5 <- c(0.3, 0.1, 0.2, 0.1, 0.3)
  walked <- exact_multinom_test(x5, p5)
  split <- quillmere:::split_region_sum("lr", 24, p5,
                                        quillmere:::region_threshold(walked$statistic, TRUE),
                                        function(f) NULL)
  expect_equal(split$p, walked$p.value, tolerance = 1e-12)
  expect_identical(split$size, walked$region_size)
})
