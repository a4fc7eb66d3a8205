# A zoo of R objects fed into every argument position of every routine, in a
# child R process: each call returns a well-formed result or ends in an
# ordinary R error carrying one of the library's own messages, and the child
# neither crashes nor warns.

test_that("no argument in any position crashes a routine or escapes its messages", {
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  lib <- dirname(find.package("quillmere"))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), r"---(
    library(quillmere)
    options(warn = 2)
    zoo <- list(
      NULL, quote(x), pairlist(1), function() 1, new.env(), list2env(list(a = 1)),
      quote(f(x)), `if`, sum, "a", "", c("a", "b"), character(0), TRUE, FALSE, logical(0),
      c(TRUE, FALSE), NA, NA_integer_, NA_real_, NA_character_, NA_complex_, c(NA, NA),
      0L, 1L, 2L, -1L, .Machine$integer.max, 1:2, integer(0), 0, -0, 1, 2, 3.5, -1, -1.5,
      1e308, -1e308, 1e-320, 5e-324, Inf, -Inf, NaN, 4294967295, 4294967296, 2^31,
      c(1, 2), numeric(0), c(1, NA, NaN, Inf), 3i, as.raw(1), raw(0), list(1), list(),
      expression(1), factor("a"), factor(c("a", "b")), matrix(1), matrix(c(1, 0), 1),
      structure(1, class = "%s%n%d"), structure(2.5, class = c("a\"b", "c\\d", "\n\t\001")),
      structure(1L, class = "difftime"), structure(-3L, class = "x"), structure(3, class = "Date"),
      as.POSIXct(0, origin = "1970-01-01"), c(a = 1), structure(1, names = "a", dim = 1L),
      compiler::compile(quote(1)), methods::new("externalptr"), methods::getClass("numeric"),
      quote(pkg), 1:3 + 0.5, seq(0.5, 3.5, by = 1), as.character(1:2)
    )
    valid <- list(
      sample_unit_simplexn = list(3, 2),
      calc_multinom_probs = list(sspace_multinom(3, 2), log(c(0.2, 0.3, 0.5)),
                                 c(0, log(2), log(2), 0, log(2), 0), 3, 6, 1),
      sspace_multinom = list(3, 2),
      sspace_multinom_sample = list(3, 2, 2),
      make_quillmere_wrappers = list(TRUE, "quillmere")
    )
    known <- c(
      "^Expected non zero length$", "^Expected Scalar, got [A-Za-z0-9]+$", "^Must not be NA\\.$",
      "^Expected Numeric, got [A-Za-z0-9]+$", "^The value is too big: -?[0-9]+(\\.set_class\\(.*\\))?$",
      "^Failed to convert a float to a whole number: (overflow|underflow|not a whole number)\\. Actual value received: ",
      "^Expected (Doubles|Logicals|Strings) got [A-Za-z0-9]+$",
      "^index out of bounds: the len is [0-9]+ but the index is [0-9]+$",
      "^`amount` of samples must be less than or equal to `length`$",
      "^sample space too large: ", "^result too large: ", "^cannot allocate ",
      "^cannot sample from the unit simplex"
    )
    calls <- 0; results <- 0; errors <- 0
    for (routine in names(valid)) {
      fn <- if (routine == "make_quillmere_wrappers") {
        function(...) .Call("wrap__make_quillmere_wrappers", ..., PACKAGE = "quillmere")
      } else {
        get(routine, envir = asNamespace("quillmere"), mode = "function")
      }
      args <- valid[[routine]]
      for (pos in seq_along(args)) for (z in zoo) {
        a <- args
        a[pos] <- list(z)
        calls <- calls + 1
        res <- tryCatch(do.call(fn, a, quote = TRUE), error = function(e) e)
        if (inherits(res, "error")) {
          msg <- conditionMessage(res)
          if (!any(vapply(known, grepl, logical(1), x = msg))) {
            stop(sprintf("%s argument %d: unexpected message: %s", routine, pos, msg))
          }
          errors <- errors + 1
        } else {
          ok <- if (routine == "make_quillmere_wrappers") is.character(res) && length(res) == 1L
                else is.double(res) && is.null(attributes(res))
          if (!ok) stop(sprintf("%s argument %d: malformed result", routine, pos))
          results <- results + 1
        }
      }
    }
    meta <- .Call("wrap__get_quillmere_metadata", PACKAGE = "quillmere")
    stopifnot(is.list(meta), length(meta) == 3L)
    cat(sprintf("fuzzed %d calls: %d results, %d errors\n", calls, results, errors))
  )---"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = FALSE))
  expect_null(attr(out, "status"))
  expect_match(out[length(out)], "^fuzzed [0-9]+ calls: [0-9]+ results, [0-9]+ errors$")
})
