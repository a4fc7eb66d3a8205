# Ctrl-C during a long kernel: the kernel stops at its next check, the call
# ends as an ordinary R interrupt, and the session goes on.  The call runs in
# a forked child that receives the signal.

test_that("an interrupt stops a long computation and leaves the session usable", {
  skip_on_os("windows")
  skip_on_cran()
  sar <- sspace_multinom(3, 200)
  nt <- 1e6  # about 2e10 terms: far longer than the second before the signal
  logt <- rep(log(c(0.2, 0.3, 0.5)), nt)
  logc <- log_multinom_coef(matrix(sar, ncol = 3, byrow = TRUE), sumx = 200)
  job <- parallel::mcparallel({
    r <- tryCatch({
      calc_multinom_probs(sar, logt, logc, 3, length(logc), nt)
      "finished"
    }, interrupt = function(e) "interrupted")
    list(r, sspace_multinom(2, 1))
  })
  Sys.sleep(1)
  tools::pskill(job$pid, tools::SIGINT)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  expect_identical(res[[1]], "interrupted")
  expect_identical(res[[2]], c(1, 0, 0, 1))
})

test_that("an interrupt stops simplex sampling between samples, with their state saved", {
  skip_on_os("windows")
  skip_on_cran()
  # Samples of half a million values, each longer than the gap between
  # interrupt checks; 400 of them take many seconds.  The result is reserved
  # but only the pages of the samples drawn are ever touched.
  d <- 5e5
  job <- parallel::mcparallel({
    set.seed(99)
    r <- tryCatch({
      sample_unit_simplexn(d, 400)
      "finished"
    }, interrupt = function(e) "interrupted")
    saved <- get(".Random.seed", envir = globalenv())
    # How many whole samples' worth of uniforms the saved state is past the
    # seed; NA if it is not a whole number of samples.
    set.seed(99)
    whole <- NA
    for (j in 0:400) {
      if (identical(get(".Random.seed", envir = globalenv()), saved)) {
        whole <- j
        break
      }
      runif(d - 1)
    }
    assign(".Random.seed", saved, envir = globalenv())
    u <- runif(2)
    assign(".Random.seed", saved, envir = globalenv())
    list(r, whole, identical(sample_unit_simplexn(3, 1), diff(sort(c(0, u, 1)))))
  })
  Sys.sleep(2)
  tools::pskill(job$pid, tools::SIGINT)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  expect_identical(res[[1]], "interrupted")
  expect_gte(res[[2]], 1)  # NA (not a whole number of samples) fails here too
  expect_lt(res[[2]], 400)
  expect_true(res[[3]])
})
