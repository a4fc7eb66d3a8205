# tidy() and glance() for the test's and the power's results, registered for
# the generics package's generics when it is loaded (the NAMESPACE's
# delayed S3method() entries), so broom users get them without quillmere
# depending on either.

#' Tidy and glance at quillmere's results
#'
#' Methods for the \code{tidy()} and \code{glance()} generics of the
#' \pkg{generics} package (which \pkg{broom} re-exports): each turns a result
#' of \code{\link{exact_multinom_test}} or \code{\link{power_multinom_test}}
#' into a one-row data frame. They are registered when \pkg{generics} is
#' loaded; quillmere does not need it otherwise.
#'
#' A test's \code{tidy()} keeps the columns of \pkg{broom}'s \code{htest}
#' tidier and adds what makes a quillmere p-value readable: \code{p.lower}
#' and \code{certified}. Its \code{estimate} is one number, never the
#' observed proportions spread over columns: the effect the test is about
#' where the result names one (\eqn{\hat p_1 - \hat p_2} for two independent
#' samples, with \eqn{\hat p_1} and \eqn{\hat p_2} in \code{estimate1} and
#' \code{estimate2}), and \code{NA} for a test of several categories, whose
#' proportions are in the result's \code{estimate}. Columns that a result
#' has no value for are \code{NA}, so rows of different tests bind into one
#' table.
#'
#' @param x A result of \code{\link{exact_multinom_test}} (class
#'   \code{"quillmere_test"}) or \code{\link{power_multinom_test}} (class
#'   \code{"quillmere_power"}).
#' @param ... Not used.
#' @returns One row.
#'
#'   \code{tidy()} of a test: \code{estimate} (and \code{estimate1},
#'   \code{estimate2} for two independent samples), \code{statistic},
#'   \code{p.value}, \code{p.lower} (\code{NA} for a Monte Carlo estimate),
#'   \code{certified}, \code{conf.low} and \code{conf.high} (with
#'   \code{conf.int = TRUE}), \code{method}, \code{alternative}.
#'
#'   \code{glance()} of a test: those columns and \code{p.upper},
#'   \code{engine} (\code{"exact"}: an exact sum or a certified supremum;
#'   \code{"bracket"}: the simple null's certified bracket, with
#'   \code{log10.p.lower} and \code{log10.p.upper}; \code{"montecarlo"}: an
#'   estimate from \code{draws} draws with \code{hits}, and the 99\%
#'   interval \code{p.conf.low}, \code{p.conf.high}), \code{region_size},
#'   \code{sample_space_size}, \code{evaluations}, \code{tol} and
#'   \code{gamma}.
#'
#'   \code{tidy()} of a power result: the sample size (\code{n}, or one
#'   column per sample \code{n1}, \code{n2}, ... with \code{fixed = "rows"}),
#'   \code{p1} and \code{p2} for two binomial samples (the alternative's
#'   first-column probabilities, as \code{power.prop.test} names them),
#'   \code{sig.level}, \code{power}, \code{size} (the certified size of the
#'   test), \code{method}, \code{alternative}. \code{glance()} adds
#'   \code{critical}, \code{rejected}, \code{p.next}, and for a sample-size
#'   search \code{n_first} and \code{power_first} (per sample with
#'   \code{fixed = "rows"}).
#' @seealso \code{\link{exact_multinom_test}}, \code{\link{power_multinom_test}}.
#' @name tidy.quillmere_test
#' @examples
#' trial <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
#' res <- exact_multinom_test(trial, null_independence(2, 2), "z_pooled", fixed = "rows",
#'                            alternative = "greater", conf.int = TRUE)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(res))
#'   generics::glance(exact_multinom_test(c(8, 3, 6, 2, 9, 2), rep(1 / 6, 6)))
#' }
NULL

#' @rdname tidy.quillmere_test
#' @exportS3Method generics::tidy
tidy.quillmere_test <- function(x, ...) {
  tidy_frame(tidy_test_columns(x))
}

#' @rdname tidy.quillmere_test
#' @exportS3Method generics::glance
glance.quillmere_test <- function(x, ...) {
  engine <- if (!is.null(x$draws)) "montecarlo" else if (identical(x$engine, "bracket")) "bracket" else
    "exact"
  log10_p <- if (is.null(x$log10.p)) c(NA_real_, NA_real_) else unname(x$log10.p[c("lower", "upper")])
  p_int <- if (is.null(x$p.interval)) c(NA_real_, NA_real_) else as.vector(x$p.interval)
  tidy_frame(c(tidy_test_columns(x), list(
    p.upper = field_or_na(x$p.upper),
    engine = engine,
    log10.p.lower = log10_p[1],
    log10.p.upper = log10_p[2],
    draws = field_or_na(x$draws),
    hits = field_or_na(x$hits),
    p.conf.low = p_int[1],
    p.conf.high = p_int[2],
    region_size = field_or_na(x$region_size),
    sample_space_size = field_or_na(x$sample_space_size),
    evaluations = field_or_na(x$evaluations),
    tol = field_or_na(x$tol),
    gamma = field_or_na(x$gamma)
  )))
}

#' @rdname tidy.quillmere_test
#' @exportS3Method generics::tidy
tidy.quillmere_power <- function(x, ...) {
  tidy_frame(tidy_power_columns(x))
}

#' @rdname tidy.quillmere_test
#' @exportS3Method generics::glance
glance.quillmere_power <- function(x, ...) {
  first <- if (is.null(x$n_first)) NA_real_ else as.double(x$n_first[1])
  tidy_frame(c(tidy_power_columns(x), list(
    critical = field_or_na(x$critical),
    rejected = field_or_na(x$rejected),
    p.next = field_or_na(x$p.next),
    n_first = first,
    power_first = field_or_na(x$power_first)
  )))
}

# One row as a plain data frame: it binds with broom's tibbles and with
# data frames alike, and needs no package of its own.
tidy_frame <- function(cols) list2DF(lapply(cols, unname))

field_or_na <- function(v, na = NA_real_) if (is.null(v) || length(v) != 1L) na else unname(v)

tidy_test_columns <- function(x) {
  est <- x$estimate
  two <- !is.null(x$null.value) && all(c("p1", "p2") %in% names(est))
  ci <- if (is.null(x$conf.int)) c(NA_real_, NA_real_) else as.vector(x$conf.int)[1:2]
  cols <- list(estimate = effect_estimate(x))
  if (two) {
    cols$estimate1 <- unname(est[["p1"]])
    cols$estimate2 <- unname(est[["p2"]])
  }
  c(cols, list(
    statistic = field_or_na(x$statistic),
    p.value = field_or_na(x$p.value),
    p.lower = field_or_na(x$p.lower),
    certified = field_or_na(x$certified, NA),
    conf.low = ci[1],
    conf.high = ci[2],
    method = x$method,
    alternative = if (is.null(x$alternative)) "two.sided" else x$alternative
  ))
}

# The one number a test's estimate stands for: a single estimate as it is,
# the effect named by the null value for two samples (the difference, the
# ratio or the odds ratio of p1 and p2), NA for a vector of proportions.
effect_estimate <- function(x) {
  est <- x$estimate
  if (length(est) == 1L) return(unname(as.double(est)))
  effect <- names(x$null.value)
  if (length(effect) != 1L || !all(c("p1", "p2") %in% names(est))) return(NA_real_)
  p1 <- est[["p1"]]
  p2 <- est[["p2"]]
  if (effect == "p1 - p2") return(p1 - p2)
  if (effect == "p1 / p2") return(p1 / p2)
  if (grepl("odds", effect)) return((p1 / (1 - p1)) / (p2 / (1 - p2)))
  NA_real_
}

tidy_power_columns <- function(x) {
  n <- as.double(x$n)
  cols <- if (is.null(x$alternative)) list(n = n[1]) else
    stats::setNames(as.list(n), paste0("n", seq_along(n)))
  if (!is.null(x$p1)) {
    cols$p1 <- x$p1
    cols$p2 <- x$p2
  }
  c(cols, list(
    sig.level = field_or_na(x$sig.level),
    power = field_or_na(x$power),
    size = field_or_na(x$size),
    method = x$method,
    alternative = if (is.null(x$alternative)) "two.sided" else x$alternative
  ))
}
