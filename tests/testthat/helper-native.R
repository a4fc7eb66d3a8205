# The native library reports each failure twice, by design: as the R error,
# and as a line "quillmere: `routine` failed at file:line: message" written
# to R's message stream (REprintf) for whoever watches the console.  Tests
# that provoke such failures catch that line here and check it, so that
# whatever else the suite prints stands out.

native_report_pattern <- "^quillmere: `([A-Za-z0-9_.]+)` failed at [^ :]+:[0-9]+: "

# `expr`'s value (or the error it raised, as a condition) and everything
# written to the message stream meanwhile, as one string.
capture_native <- function(expr) {
  value <- NULL
  report <- utils::capture.output(value <- tryCatch(expr, error = identity), type = "message")
  list(value = value, report = paste(report, collapse = "\n"))
}

# That `report` is the library's one report of `message` (from `routine`,
# when given), and nothing else.
expect_native_report <- function(report, message, routine = NULL, info = NULL) {
  head <- regmatches(report, regexec(native_report_pattern, report))[[1]]
  ok <- length(head) == 2L && (is.null(routine) || head[2] == routine) &&
    identical(substring(report, nchar(head[1]) + 1L), message)
  what <- if (is.null(routine)) "a routine" else routine
  testthat::expect(ok, sprintf("the message stream held %s, not the report of `%s` failing with:\n%s",
                               encodeString(report, quote = "\""), what, message),
                   info = info)
}

# That `object` fails in the native library with the whole `message`, and
# that the library's report of it (from `routine`, when given) is all it
# printed.
expect_native_error <- function(object, message, routine = NULL, info = NULL) {
  label <- deparse1(substitute(object))
  got <- capture_native(object)
  err <- got$value
  testthat::expect(inherits(err, "error"), sprintf("%s raised no error", label), info = info)
  if (!inherits(err, "error")) return(invisible(NULL))
  testthat::expect_identical(conditionMessage(err), message, info = info,
                             label = paste("the message of", label))
  expect_native_report(got$report, message, routine, info)
  invisible(err)
}
