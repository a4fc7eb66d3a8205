# Unit-simplex sampling with R's generator: the draws are R's own uniforms
# (so set.seed reproduces them), nothing is drawn or saved when no sample is
# asked for, and every failure or interrupt leaves the session usable and the
# saved state just after the last whole sample.

# The spacings of sort(c(0, draws, 1)) for consecutive groups of d - 1 draws,
# computed in R as an independent reference.
reference_samples <- function(u, d, n) {
  unlist(lapply(seq_len(n), function(j) {
    diff(sort(c(0, u[(j - 1) * (d - 1) + seq_len(d - 1)], 1)))
  }))
}

saved_seed <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

# Puts back a .Random.seed saved by saved_seed(), or its absence.
restore_seed <- function(old) {
  if (is.null(old)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", old, envir = globalenv())
  }
}

run_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  lib <- dirname(find.package("quillmere"))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), code), script)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                           stdout = TRUE, stderr = TRUE))
}

test_that("samples are the spacings of R's uniforms, and calls continue the stream", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  for (case in list(c(d = 2, n = 3), c(d = 3, n = 2), c(d = 5, n = 4), c(d = 12, n = 3))) {
    d <- case[["d"]]
    n <- case[["n"]]
    set.seed(20240 + d)
    first <- sample_unit_simplexn(d, n)
    second <- sample_unit_simplexn(d, n)
    after_sampling <- .Random.seed
    set.seed(20240 + d)
    u <- runif(2 * n * (d - 1))
    info <- sprintf("d = %d, n = %d", d, n)
    expect_identical(c(first, second), reference_samples(u, d, 2 * n), info = info)
    expect_identical(after_sampling, .Random.seed, info = info)
  }
})

test_that("d = 1 gives ones and consumes no uniform; d = 2 gives (u, 1 - u)", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(7)
  expect_identical(sample_unit_simplexn(1, 5), rep(1, 5))
  after <- runif(3)
  set.seed(7)
  expect_identical(after, runif(3))

  set.seed(3)
  x <- sample_unit_simplexn(2, 4)
  set.seed(3)
  u <- runif(4)
  expect_identical(x, as.vector(rbind(u, 1 - u)))
})

test_that("rows sum to 1 and no entry is negative", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(11)
  rows <- matrix(sample_unit_simplexn(6, 2000), ncol = 6, byrow = TRUE)
  expect_true(all(rows >= 0))
  expect_lt(max(abs(rowSums(rows) - 1)), 8 * .Machine$double.eps)
})

test_that("n = 0 returns an empty vector without touching the generator", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(1)
  before <- .Random.seed
  for (d in c(0, 1, 3, 4294967295)) {
    expect_identical(sample_unit_simplexn(d, 0), numeric(0))
  }
  expect_identical(.Random.seed, before)

  # In a fresh session .Random.seed stays absent; one sample (even with no
  # draw) loads and saves the state, which creates it.
  out <- run_child(c(
    "library(quillmere)",
    "x <- sample_unit_simplexn(3, 0); y <- sample_unit_simplexn(0, 0)",
    "cat('after n = 0:', exists('.Random.seed', globalenv()), length(x), length(y), '\\n')",
    "z <- sample_unit_simplexn(1, 1)",
    "cat('after d = 1:', exists('.Random.seed', globalenv()), z, '\\n')"
  ))
  expect_identical(out, c("after n = 0: FALSE 0 0 ", "after d = 1: TRUE 1 "))
})

test_that("bad shapes and sizes fail before any draw", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  no_dims <- paste("cannot sample from the unit simplex in 0 dimensions:",
                   "d must be at least 1 when n is at least 1")
  cases <- list(
    list(d = 0, n = 1, message = no_dims),
    list(d = 0, n = 4294967295, message = no_dims),
    list(d = 4294967295, n = 4294967295,
         message = paste("result too large: 18446744065119617025 values exceed the maximum",
                         "length of an R vector (4503599627370496)")),
    list(d = 2^26, n = 2^27,
         message = paste("result too large: 9007199254740992 values exceed the maximum",
                         "length of an R vector (4503599627370496)")),
    # An argument that cannot be converted fails before the routine runs,
    # with no report.
    list(d = 3, n = "x", message = "Expected Numeric, got Strings", reported = FALSE)
  )
  set.seed(5)
  before <- .Random.seed
  for (case in cases) {
    info <- sprintf("d = %s, n = %s", case$d, case$n)
    if (isFALSE(case$reported)) {
      expect_error(sample_unit_simplexn(case$d, case$n), case$message, fixed = TRUE, info = info)
    } else {
      expect_native_error(sample_unit_simplexn(case$d, case$n), case$message,
                          "sample_unit_simplexn", info = info)
    }
    expect_identical(.Random.seed, before)
  }
})

test_that("a result that cannot be allocated is an R error before any draw", {
  overcommit <- "/proc/sys/vm/overcommit_memory"
  skip_if_not(file.exists(overcommit) && readLines(overcommit) != "1",
              "the system may promise memory it does not have")
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  set.seed(5)
  before <- .Random.seed
  expect_error(sample_unit_simplexn(2^20, 2^20), "cannot allocate vector of size 8192.0 Gb",
               fixed = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("R conditions raised while loading the state reach R, and the session goes on", {
  old_seed <- saved_seed()
  on.exit(restore_seed(old_seed), add = TRUE)
  corrupt <- c(10403L, 1L)
  assign(".Random.seed", corrupt, envir = globalenv())
  err <- tryCatch(sample_unit_simplexn(3, 2), error = identity)
  expect_s3_class(err, "simpleError")
  expect_identical(conditionMessage(err), "'.Random.seed' has wrong length")
  expect_identical(saved_seed(), corrupt)

  # A handler that jumps out of the warning unwinds the native frames too.
  assign(".Random.seed", c(10403, 1), envir = globalenv())
  expect_identical(tryCatch(sample_unit_simplexn(3, 2), warning = conditionMessage),
                   "'.Random.seed' is not an integer vector but of type 'double', so ignored")

  restore_seed(NULL)
  set.seed(9)
  x <- sample_unit_simplexn(4, 3)
  set.seed(9)
  expect_identical(x, reference_samples(runif(9), 4, 3))
})

# A user-supplied generator whose whole state is in .Random.seed: seed[1]
# counts the draws, and draw number seed[2] (counting from 1) is NaN.
nan_generator <- c(
  "#include <R_ext/Random.h>",
  "static Int32 seed[2];",
  "static double value;",
  "static int nseed = 2;",
  "double *user_unif_rand(void) {",
  "  seed[0]++;",
  "  value = seed[0] == seed[1] ? 0.0 / 0.0 : ((seed[0] * 7919u) % 1000u + 0.5) / 1000.0;",
  "  return &value;",
  "}",
  "int *user_unif_nseed(void) { return &nseed; }",
  "int *user_unif_seedloc(void) { return (int *) seed; }"
)

test_that("a NaN draw ends the call with the state after the last whole sample saved", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("nan_generator")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  src <- file.path(dir, "nan_generator.c")
  lib <- file.path(dir, paste0("nan_generator", .Platform$dynlib.ext))
  writeLines(nan_generator, src)
  suppressWarnings(system2(file.path(R.home("bin"), "R"),
                           c("CMD", "SHLIB", "-o", shQuote(lib), shQuote(src)),
                           stdout = TRUE, stderr = TRUE))
  skip_if_not(file.exists(lib), "no C compiler to build the test generator")

  # Each case: d, n, the draw that is NaN, and the draws of the whole samples
  # before it, which is where the saved counter must stand.
  out <- run_child(c(
    "library(quillmere)",
    sprintf("dyn.load(%s)", deparse(lib)),
    "RNGkind('user-supplied')",
    "kind <- .Random.seed[1]",
    "u <- function(k) ((k * 7919) %% 1000 + 0.5) / 1000",
    "cases <- list(c(3, 5, 8), c(3, 5, 7), c(4, 2, 1), c(2, 9, 6), c(30, 3, 70))",
    "for (cs in cases) {",
    "  d <- cs[1]; n <- cs[2]; nan_at <- cs[3]",
    "  .Random.seed <- c(kind, 0L, as.integer(nan_at))",
    "  msg <- tryCatch({ sample_unit_simplexn(d, n); 'no error' }, error = conditionMessage)",
    "  cat(d, nan_at, .Random.seed[2:3], msg == paste('a uniform draw is not a number (NaN):',",
    "      'the cut points of a unit-simplex sample cannot be sorted'), '\\n')",
    "}",
    # With the NaN out of reach the values are the spacings of the uniforms,
    # and a second call goes on from where the first stopped.
    ".Random.seed <- c(kind, 0L, 1000L)",
    "x <- c(sample_unit_simplexn(4, 3), sample_unit_simplexn(4, 2))",
    "ref <- unlist(lapply(0:4, function(j) diff(sort(c(0, u(j * 3 + 1:3), 1)))))",
    "cat('values', identical(x, ref), .Random.seed[2], '\\n')"
  ))
  # The failure reports on the error stream are not what is checked here.
  out <- out[!startsWith(out, "quillmere: ")]
  expect_identical(out, c(
    "3 8 6 8 TRUE ", "3 7 6 7 TRUE ", "4 1 0 1 TRUE ", "2 6 5 6 TRUE ", "30 70 58 70 TRUE ",
    "values TRUE 15 "
  ))
})
