# Ctrl-C during a long kernel: the kernel stops at its next check, the call
# ends as an ordinary R interrupt, and the session goes on.  The call runs in
# a forked child that receives the signal.

test_that("an interrupt stops a long computation and leaves the session usable", {
  skip_on_os("windows")
  skip_on_cran()
  sar <- sspace_multinom(3, 200)
  nt <- 1e6  # about 2e10 terms: far longer than the second before the signal
  logt <- rep(log(c(0.2, 0.3, 0.5)), nt)
  logc <- apply(matrix(sar, ncol = 3, byrow = TRUE), 1, log_multinom_coef, sumx = 200)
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
