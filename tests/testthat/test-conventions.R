# What R users bring from elsewhere: the peers' names of the z statistics,
# broom's tidy() and glance(), a future plan instead of a cluster, and
# progress through progressr, none of which may change a result.

trial <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)

test_that("Exact's spellings of the z statistics give our results, under our names", {
  arms <- rbind(c(0.5, 0.5), c(0.25, 0.75))
  cases <- list(
    list(quote(exact_multinom_test(trial, null_independence(2, 2), "z-pooled", fixed = "rows",
                                   alternative = "greater", conf.int = TRUE)),
         quote(exact_multinom_test(trial, null_independence(2, 2), "z_pooled", fixed = "rows",
                                   alternative = "greater", conf.int = TRUE))),
    list(quote(exact_multinom_test(trial, null_linear(A = c(1, 0, -1, 0), b = -0.1),
                                   statistic = "z-unpooled", fixed = "rows", alternative = "greater")),
         quote(exact_multinom_test(trial, null_linear(A = c(1, 0, -1, 0), b = -0.1),
                                   statistic = "z_unpooled", fixed = "rows", alternative = "greater"))),
    list(quote(power_multinom_test(null_independence(2, 2), theta = arms, n = c(15, 15),
                                   statistic = "z-pooled", fixed = "rows")),
         quote(power_multinom_test(null_independence(2, 2), theta = arms, n = c(15, 15),
                                   statistic = "z_pooled", fixed = "rows"))),
    list(quote(power_multinom_test(null_independence(2, 2), theta = arms, power = 0.5,
                                   statistic = "z-unpooled", fixed = "rows", n_max = 40)),
         quote(power_multinom_test(null_independence(2, 2), theta = arms, power = 0.5,
                                   statistic = "z_unpooled", fixed = "rows", n_max = 40)))
  )
  for (cs in cases) {
    expect_identical(eval(cs[[1]]), eval(cs[[2]]))
  }
  # Only whole names are read as aliases.
  expect_error(exact_multinom_test(trial, null_independence(2, 2), "z-pool", fixed = "rows"),
               "with `fixed = \"rows\"`, `statistic` must be a function or one of \"lr\", \"pearson\", \"z_pooled\", \"z_unpooled\", \"boschloo\"",
               fixed = TRUE)
})

test_that("tidy() and glance() give one row with the test's numbers", {
  skip_if_not_installed("generics")
  test_cols <- c("estimate", "statistic", "p.value", "p.lower", "certified", "conf.low",
                 "conf.high", "method", "alternative")
  glance_extra <- c("p.upper", "engine", "log10.p.lower", "log10.p.upper", "draws", "hits",
                    "p.conf.low", "p.conf.high", "region_size", "sample_space_size",
                    "evaluations", "tol", "gamma")
  two <- exact_multinom_test(trial, null_independence(2, 2), "z_pooled", fixed = "rows",
                             alternative = "greater", conf.int = TRUE)
  simple <- exact_multinom_test(c(8, 3, 6, 2, 9, 2), rep(1 / 6, 6))
  linear <- exact_multinom_test(c(improved = 26, unchanged = 22, worse = 12),
                                null_linear(A = rbind(c(1, 0, -1)), b = 0))
  set.seed(3)
  drawn <- exact_multinom_test(c(5, 1, 9, 2, 3), rep(0.2, 5), method = "montecarlo", B = 2000)
  # Beyond the work limit the bracket answers.
  bracket <- local({
    old <- options(quillmere.max_work = 100)
    on.exit(options(old))
    exact_multinom_test(c(50, 10, 90, 20, 30), rep(0.2, 5), "cressie_read")
  })
  cases <- list(
    list(res = two, engine = "exact", estimate = 7 / 20 - 2 / 20,
         names = c("estimate", "estimate1", "estimate2", test_cols[-1])),
    list(res = simple, engine = "exact", estimate = NA_real_, names = test_cols),
    list(res = linear, engine = "exact", estimate = NA_real_, names = test_cols),
    list(res = drawn, engine = "montecarlo", estimate = NA_real_, names = test_cols),
    list(res = bracket, engine = "bracket", estimate = NA_real_, names = test_cols)
  )
  for (cs in cases) {
    r <- cs$res
    td <- generics::tidy(r)
    gl <- generics::glance(r)
    expect_identical(names(td), cs$names)
    expect_identical(names(gl), c(cs$names, glance_extra))
    expect_identical(nrow(td), 1L)
    expect_identical(as.list(gl)[cs$names], as.list(td))
    expect_equal(td$estimate, cs$estimate)
    expect_identical(td$statistic, unname(r$statistic))
    expect_identical(td$p.value, r$p.value)
    expect_identical(td$p.lower, r$p.lower)
    expect_identical(td$certified, r$certified)
    expect_identical(td$method, r$method)
    expect_identical(gl$engine, cs$engine)
    expect_identical(gl$p.upper, r$p.upper)
    expect_identical(gl$region_size, r$region_size)
  }
  td <- generics::tidy(two)
  expect_identical(c(td$estimate1, td$estimate2), unname(two$estimate))
  expect_identical(c(td$conf.low, td$conf.high), as.vector(two$conf.int))
  expect_identical(td$alternative, "greater")
  expect_identical(generics::tidy(simple)$alternative, "two.sided")
  expect_identical(c(generics::tidy(simple)$conf.low, generics::tidy(simple)$conf.high),
                   c(NA_real_, NA_real_))
  gl <- generics::glance(drawn)
  expect_identical(c(gl$draws, gl$hits), c(drawn$draws, drawn$hits))
  expect_identical(c(gl$p.conf.low, gl$p.conf.high), as.vector(drawn$p.interval))
  expect_true(is.na(gl$p.lower) && is.na(gl$log10.p.lower))
  gl <- generics::glance(bracket)
  expect_identical(c(gl$log10.p.lower, gl$log10.p.upper), unname(bracket$log10.p))
  expect_true(is.na(gl$draws))
  # Rows of different tests bind into one table.
  both <- rbind(as.data.frame(generics::tidy(simple)), as.data.frame(generics::tidy(linear)))
  expect_identical(nrow(both), 2L)
})

test_that("power results tidy into one row, with p1 and p2 for two samples", {
  skip_if_not_installed("generics")
  arms <- rbind(c(0.5, 0.5), c(0.25, 0.75))
  two <- power_multinom_test(null_independence(2, 2), theta = arms, n = c(15, 12),
                             statistic = "z_pooled", fixed = "rows", alternative = "greater")
  expect_identical(c(two$p1, two$p2), c(0.5, 0.25))
  td <- generics::tidy(two)
  expect_identical(names(td), c("n1", "n2", "p1", "p2", "sig.level", "power", "size", "method",
                                "alternative"))
  expect_identical(unlist(td[c("n1", "n2", "p1", "p2", "sig.level", "power", "size")]),
                   c(n1 = 15, n2 = 12, p1 = 0.5, p2 = 0.25, sig.level = 0.05,
                     power = two$power, size = two$size))
  expect_identical(td$alternative, "greater")
  one <- power_multinom_test(c(0.5, 0.3, 0.2), c(0.3, 0.3, 0.4), n = 12)
  expect_null(one$p1)
  td <- generics::tidy(one)
  expect_identical(names(td), c("n", "sig.level", "power", "size", "method", "alternative"))
  expect_identical(td$n, 12)
  gl <- generics::glance(one)
  expect_identical(names(gl), c(names(td), "critical", "rejected", "p.next", "n_first",
                                "power_first"))
  expect_identical(c(gl$rejected, gl$critical), c(one$rejected, one$critical))
  expect_true(is.na(gl$n_first))
  found <- power_multinom_test(null_independence(2, 2), theta = arms, power = 0.5,
                               statistic = "z_pooled", fixed = "rows", n_max = 40)
  gl <- generics::glance(found)
  expect_identical(c(gl$n1, gl$n_first, gl$power_first),
                   c(found$n[1], found$n_first[1], found$power_first))
})

test_that("a multisession future plan gives the serial results identically", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  fields <- c("statistic", "p.value", "p.lower", "estimate", "theta_sup", "region_size",
              "evaluations", "certified", "conf.int")
  cases <- list(
    # Fibre weights of a function's region from two work units.
    list(x = matrix(c(6, 4, 5, 3, 7, 5), 2, byrow = TRUE), null = null_independence(2, 3),
         statistic = function(X) abs(X[, 1] - X[, 6]) + abs(X[, 2] - X[, 5])),
    # A region of more than one work unit, built by futures and kept here.
    list(x = c(20, 30, 25, 40), null = null_linear(A = rbind(c(1, -1, 0, 0)), b = 0),
         statistic = "pearson"),
    # McNemar: regions lumped after the walk (an interval from a statistic
    # function is refused).
    list(x = c(20, 9, 3, 25), null = null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
         statistic = function(X) abs(X[, 2] - X[, 3])),
    list(x = c(5, 1, 9, 2, 3), null = rep(0.2, 5), statistic = function(X) abs(X[, 1] - X[, 3]))
  )
  run <- function(cs) {
    exact_multinom_test(cs$x, cs$null, statistic = cs$statistic, conf.int = isTRUE(cs$conf.int))
  }
  draws <- function() {
    set.seed(7)
    exact_multinom_test(c(5, 1, 9, 2, 3), rep(0.2, 5), statistic = function(X) abs(X[, 1] - X[, 3]),
                        method = "montecarlo", B = 45001)
  }
  expect_null(quillmere:::parallel_backend(NULL))
  serial <- lapply(cases, run)
  serial_draws <- draws()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_s3_class(quillmere:::parallel_backend(NULL), "quillmere_future")
  for (i in seq_along(cases)) {
    expect_identical(run(cases[[i]])[fields], serial[[i]][fields])
  }
  expect_identical(draws(), serial_draws)
  # A cluster given as `cl` still takes precedence over the plan.
  cl <- parallel::makeCluster(1, type = "PSOCK")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(quillmere:::parallel_backend(cl), cl)
})

test_that("progress goes through progressr and changes no result", {
  skip_if_not_installed("progressr")
  # progressr reports nothing in batch sessions unless asked to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  cases <- list(
    quote(exact_multinom_test(c(20, 30, 25, 40), null_linear(A = rbind(c(1, -1, 0, 0)), b = 0),
                              statistic = "pearson")),
    quote(exact_multinom_test(c(5, 1, 9, 2, 3), rep(0.2, 5),
                              statistic = function(X) abs(X[, 1] - X[, 3])))
  )
  for (cs in cases) {
    plain <- eval(cs)
    seen <- list()
    heard <- withCallingHandlers(eval(cs), progression = function(p) {
      seen[[length(seen) + 1L]] <<- list(type = p$type, amount = p$amount)
    })
    expect_identical(heard, plain)
    types <- vapply(seen, `[[`, "", "type")
    expect_identical(types[c(1L, length(types))], c("initiate", "finish"))
    amounts <- vapply(seen[types == "update"], function(s) as.double(s$amount), 0)
    expect_true(length(amounts) > 0 && all(amounts >= 1) && sum(amounts) <= 1000)
    expect_identical(progressr::with_progress(eval(cs), handlers = progressr::handler_void()),
                     plain)
  }
})

test_that("a session that sets no plan and uses no progressr loads neither", {
  # Loading them on a session's first test cost more than the test.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(quillmere)",
    "invisible(exact_multinom_test(c(5, 3, 2), rep(1 / 3, 3)))",
    "invisible(exact_multinom_test(c(5, 3, 2), c(0.5, 0.3, 0.2), statistic = function(X) X[, 1]))",
    "invisible(exact_multinom_test(matrix(c(3, 1, 1, 3), 2), null_independence(2, 2)))",
    "writeLines(paste(intersect(c('future', 'future.apply', 'progressr'), loadedNamespaces()), collapse = ' '))"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  expect_identical(out, "")
})
