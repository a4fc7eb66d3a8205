# The call protocol as R sees it: registration, arity, failures reported on
# the error stream, and messages passed to R as data.

run_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  lib <- dirname(find.package("quillmere"))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), code), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE))
  list(output = out, status = attr(out, "status"))
}

test_that("the six routines are registered with their arities and no dynamic lookup", {
  info <- getDLLRegisteredRoutines("quillmere")$.Call
  # The test engine's entry points follow the six, which stay as they are.
  engine <- grepl("^engine_", names(info))
  expect_identical(engine, seq_along(info) > 6L)
  info <- info[!engine]
  expect_identical(names(info),
                   paste0("wrap__", c("sample_unit_simplexn", "calc_multinom_probs",
                                      "sspace_multinom", "sspace_multinom_sample",
                                      "get_quillmere_metadata", "make_quillmere_wrappers")))
  expect_identical(vapply(info, `[[`, integer(1), "numParameters", USE.NAMES = FALSE),
                   c(2L, 6L, 2L, 3L, 0L, 2L))
  expect_false(getLoadedDLLs()[["quillmere"]][["dynamicLookup"]])
  expect_error(.Call("wrap__sspace_multinom", 3, 5, 1, PACKAGE = "quillmere"),
               "Incorrect number of arguments (3), expecting 2 for 'wrap__sspace_multinom'",
               fixed = TRUE)
  expect_error(.Call("R_init_quillmere", PACKAGE = "quillmere"))
})

test_that("a body's failure is reported on the error stream, then raised", {
  res <- run_child(c(
    "library(quillmere)",
    "r <- tryCatch(sspace_multinom(0, 5), error = function(e) conditionMessage(e))",
    "cat('message:', r, '\\n')"
  ))
  expect_null(res$status)
  report <- grep("^quillmere: `sspace_multinom` failed at .*: index out of bounds", res$output)
  expect_length(report, 1)
  expect_true(any(res$output == "message: index out of bounds: the len is 0 but the index is 0 "))
})

test_that("conversion failures are not reported on the error stream", {
  res <- run_child(c(
    "library(quillmere)",
    "r <- tryCatch(sspace_multinom('x', 5), error = function(e) conditionMessage(e))",
    "cat('message:', r, '\\n')"
  ))
  expect_identical(res$output, "message: Expected Numeric, got Strings ")
})
