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
    msg <- tryCatch({ eval(case[[1]]); "no error" }, error = function(e) conditionMessage(e))
    expect_match(msg, case[[2]], info = deparse(case[[1]]))
  }
  after <- sum(gc()[, 2])
  expect_lt(after - before, 50)  # megabytes still in use afterwards
  expect_identical(sspace_multinom(2, 1), c(1, 0, 0, 1))
})
