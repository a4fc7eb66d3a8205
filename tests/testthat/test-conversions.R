# Argument conversions: every wrong argument gets its exact message.  The
# "u32" conversion is reached through sspace_multinom's first parameter (with
# n = 0 a valid d returns d zeros); the others through the routines that use
# them.

u32_ok <- function(x) length(sspace_multinom(x, 0))

test_that("u32 accepts whole numbers of either numeric type", {
  cases <- list(3, 3L, 3.0, -0, factor("a"), structure(2, class = "difftime"),
                matrix(5), c(a = 4))
  expected <- c(3, 3, 3, 0, 1, 2, 5, 4)
  for (i in seq_along(cases)) {
    if (expected[i] == 0) {
      expect_native_error(u32_ok(cases[[i]]), "index out of bounds: the len is 0 but the index is 0",
                          "sspace_multinom")
    } else {
      expect_identical(u32_ok(cases[[i]]), as.integer(expected[i]))
    }
  }
  expect_identical(sspace_multinom(1, 4294967295), 4294967295)
})

test_that("u32 refuses everything else with its exact message", {
  whole <- "Failed to convert a float to a whole number: "
  cases <- list(
    list(3.5, paste0(whole, "not a whole number. Actual value received: 3.5")),
    list(0.5, paste0(whole, "not a whole number. Actual value received: 0.5")),
    list(-0.5, paste0(whole, "not a whole number. Actual value received: -0.5")),
    list(-1, paste0(whole, "underflow. Actual value received: -1.0")),
    list(-1.5, paste0(whole, "underflow. Actual value received: -1.5")),
    list(1e10, paste0(whole, "overflow. Actual value received: 10000000000.0")),
    list(4294967296, paste0(whole, "overflow. Actual value received: 4294967296.0")),
    list(1e16, paste0(whole, "overflow. Actual value received: 1e16")),
    list(2.5e20, paste0(whole, "overflow. Actual value received: 2.5e20")),
    list(NaN, paste0(whole, "not a whole number. Actual value received: NaN")),
    list(Inf, paste0(whole, "overflow. Actual value received: inf")),
    list(-Inf, paste0(whole, "underflow. Actual value received: -inf")),
    list(1e-320, paste0(whole, "not a whole number. Actual value received: 1e-320")),
    list(5e-324, paste0(whole, "not a whole number. Actual value received: 5e-324")),
    list(1e-5, paste0(whole, "not a whole number. Actual value received: 1e-5")),
    list(0.0001, paste0(whole, "not a whole number. Actual value received: 0.0001")),
    list(-1L, "The value is too big: -1"),
    list(-2147483647L, "The value is too big: -2147483647"),
    list(NA, "Must not be NA."),
    list(NA_integer_, "Must not be NA."),
    list(NA_real_, "Must not be NA."),
    list(NA_character_, "Must not be NA."),
    list(NA_complex_, "Must not be NA."),
    list("3", "Expected Numeric, got Strings"),
    list(TRUE, "Expected Numeric, got Logicals"),
    list(3i, "Expected Numeric, got Complexes"),
    list(as.raw(3), "Expected Numeric, got Raw"),
    list(list(3), "Expected Numeric, got List"),
    list(quote(x), "Expected Numeric, got Symbol"),
    list(quote(f(x)), "Expected Scalar, got Language"),
    list(sum, "Expected Numeric, got Builtin"),
    list(`if`, "Expected Numeric, got Special"),
    list(function() 1, "Expected Numeric, got Function"),
    list(new.env(), "Expected non zero length"),
    list(list2env(list(a = 1)), "Expected Numeric, got Environment"),
    list(expression(1), "Expected Numeric, got Expressions"),
    list(c(3, 4), "Expected Scalar, got Doubles"),
    list(c(NA, NA), "Expected Scalar, got Logicals"),
    list(1:2, "Expected Scalar, got Integers"),
    list(integer(0), "Expected non zero length"),
    list(NULL, "Expected non zero length"),
    list(structure(2.5, class = "difftime"),
         paste0(whole, "not a whole number. Actual value received: 2.5.set_class([\"difftime\"])")),
    list(structure(-3L, class = c("a", "b")),
         "The value is too big: -3.set_class([\"a\", \"b\"])"),
    list(structure(0.5, class = "100%s \"q\" \\ \n\t"),
         paste0(whole, "not a whole number. Actual value received: ",
                "0.5.set_class([\"100%s \\\"q\\\" \\\\ \\n\\t\"])"))
  )
  for (case in cases) {
    expect_error(sspace_multinom(case[[1]], 0), case[[2]], fixed = TRUE)
  }
})

test_that("the first failing argument in parameter order is the one reported", {
  expect_error(sspace_multinom(3.5, -1),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 3.5",
               fixed = TRUE)
  expect_error(sspace_multinom(3, -1),
               "Failed to convert a float to a whole number: underflow. Actual value received: -1.0",
               fixed = TRUE)
})

test_that("count results are doubles without attributes, exact up to 2^32 - 1", {
  x <- sspace_multinom(2, 1)
  expect_identical(typeof(x), "double")
  expect_null(attributes(x))
  expect_identical(sspace_multinom(1, 4294967295), 4294967295)
})
