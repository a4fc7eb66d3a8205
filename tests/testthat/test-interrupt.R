# Ctrl-C during a long kernel: the kernel stops at its next check, the call
# ends as an ordinary R interrupt, and the session goes on.  The call runs in
# a forked child that receives the signal once it shows that the work is
# under way (helper-child.R), however slow or loaded the machine.

test_that("an interrupt stops a long computation and leaves the session usable", {
  skip_on_os("windows")
  skip_on_cran()
  sar <- sspace_multinom(3, 200)
  nt <- 1e6  # about 2e10 terms: the child is signalled long before the end
  logt <- rep(log(c(0.2, 0.3, 0.5)), nt)
  logc <- log_multinom_coef(matrix(sar, ncol = 3, byrow = TRUE), sumx = 200)
  started <- tempfile("started")
  on.exit(unlink(started))
  job <- parallel::mcparallel({
    r <- tryCatch({
      signal_started(started, sum(proc.time()[c("user.self", "sys.self")]))
      calc_multinom_probs(sar, logt, logc, 3, length(logc), nt)
      "finished"
    }, interrupt = function(e) "interrupted")
    list(r, sspace_multinom(2, 1))
  })
  wait_for(function() file.exists(started), "the child to start", job)
  # Nothing but the call follows the file, so CPU time spent since it was
  # written is time in the kernel (where /proc can tell).
  cpu0 <- as.numeric(readLines(started))
  if (has_proc()) {
    wait_for(function() !(child_cpu(job$pid) < cpu0 + 0.3), "the child to enter the kernel",
             job)
  }
  tools::pskill(job$pid, tools::SIGINT)
  res <- collect_child(job)
  expect_identical(res[[1]], "interrupted")
  expect_identical(res[[2]], c(1, 0, 0, 1))
})

test_that("an interrupt stops simplex sampling between samples, with their state saved", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not(has_proc(), "needs /proc to see that a sample has been drawn")
  # Samples of half a million values, each longer than the gap between
  # interrupt checks; 400 of them take many seconds.  The result is reserved
  # but only the pages of the samples drawn are ever touched, so the child's
  # resident memory shows how far it got: the working vector (one sample's
  # worth, touched at once) and a sample's worth per row written.
  d <- 5e5
  started <- tempfile("started")
  on.exit(unlink(started))
  job <- parallel::mcparallel({
    set.seed(99)
    r <- tryCatch({
      signal_started(started)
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
  wait_for(function() file.exists(started), "the child to start", job)
  rss0 <- child_rss(job$pid)
  # The working vector and more than two rows: the first sample is complete.
  wait_for(function() !(child_rss(job$pid) < rss0 + 3.5 * d * 8), "the first samples",
           job)
  tools::pskill(job$pid, tools::SIGINT)
  res <- collect_child(job)
  expect_identical(res[[1]], "interrupted")
  expect_gte(res[[2]], 1)  # NA (not a whole number of samples) fails here too
  expect_lt(res[[2]], 400)
  expect_true(res[[3]])
})
