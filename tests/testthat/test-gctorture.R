# The R-touching paths under gctorture: a missing protection shows up as a
# different result (or a crash) when every allocation runs the collector.
# Inputs are tiny because every allocation is slow in this mode.

under_torture <- function(expr) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
}

test_that("results and messages are the same with the collector running at every allocation", {
  skip_on_cran()
  calls <- list(
    function() sspace_multinom(3, 2),
    function() sspace_multinom(structure(2.5, class = c("a\"b", "100%")), 1),
    function() sspace_multinom(structure(-3L, class = "difftime"), 1),
    function() sspace_multinom(1e-320, 1),
    function() sspace_multinom(0, 1),
    # k = N keeps every row, so the result does not depend on the draw.
    function() sspace_multinom_sample(3, 2, 6),
    function() sspace_multinom_sample(3, 2, 7),
    function() { set.seed(1); sample_unit_simplexn(3, 2) },
    function() calc_multinom_probs(sspace_multinom(2, 1), log(c(0.5, 0.5)), c(0, 0), 2, 2, 1),
    function() calc_multinom_probs(c(1, 0), log(c(0.5, 0.5)), 0, 2, 2, 1),
    function() calc_multinom_probs(1:2, 1, 1, 1, 1, 1),
    function() .Call("wrap__get_quillmere_metadata", PACKAGE = "quillmere"),
    function() .Call("wrap__make_quillmere_wrappers", FALSE, "p\u00e9", PACKAGE = "quillmere"),
    function() .Call("wrap__make_quillmere_wrappers", TRUE, c("a", "b"), PACKAGE = "quillmere")
  )
  for (i in seq_along(calls)) {
    # The library's failure reports, captured with the results, must match
    # too.
    plain <- capture_native(tryCatch(calls[[i]](),
                                     error = function(e) paste("error:", conditionMessage(e))))
    tortured <- capture_native(suppressMessages(under_torture(calls[[i]]())))
    expect_identical(tortured, plain, info = paste("call", i))
  }
})
