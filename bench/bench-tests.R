# exact_multinom_test against the packages an R user would pick instead,
# every case measured in this process and this run, printed as a markdown
# table of p-values, median times and ratios (the "Tests against the peers"
# table in README.md comes from here).  Before anything is timed, the
# p-values are checked: equal to the peer's to 1e-9 (relative) for a simple
# null, at least the peer's for a composite null (a peer reports a maximum
# over a grid, a lower bound of the supremum; Exact rounds it to 12 digits).
# Run by hand, one heavy job at a time (about five minutes):
#   R CMD INSTALL --preclean . && Rscript bench/bench-tests.R
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(if (is.na(script)) "bench/bench-tests.R" else script), "setup.R"))
use_packages(c("bench", "Exact", "XNomial", "EMT", "contingencytables"))
suppressPackageStartupMessages(library(quillmere))
invisible(suppressMessages(loadNamespace("Exact")))   # its start-up note is about a data set for CSM

median_s <- function(expr, iterations) {
  res <- bench::mark(exprs = list(expr), iterations = iterations, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
  as.numeric(res$median)
}
once_s <- function(expr) system.time(eval(expr, parent.frame()))[["elapsed"]]
quiet <- function(expr) {   # EMT prints its result table whatever is asked
  out <- NULL
  utils::capture.output(out <- expr)
  out
}
same <- function(a, b, tol = 1e-9) abs(a - b) <= tol * abs(b)
at_least <- function(ours, peer) ours >= peer * (1 - 1e-11)

rows <- list()
record <- function(case, ours, p_ours, s_ours, peer, p_peer, s_peer) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, ours = ours, p_ours = p_ours,
                                          s_ours = s_ours, peer = peer, p_peer = p_peer,
                                          s_peer = s_peer)
}
check <- function(ok, what) if (!isTRUE(ok)) stop("p-values disagree: ", what, call. = FALSE)

# (a) 2 x 2 table, unconditional test of independence.  Exact's z-pooled
# statistic is Pearson's X^2 against the independence estimate (z^2 = X^2,
# 0 where a margin is 0), so both tests have the same rejection region.
# Exact takes about half a minute: it runs once, and its one run gives both
# its p-value and its time.
tab <- matrix(c(15, 25, 30, 10), 2, byrow = TRUE)
ours <- quote(exact_multinom_test(tab, null_independence(2, 2), statistic = "pearson"))
r <- eval(ours)
exact_call <- quote(Exact::exact.test(tab, model = "Multinomial", method = "z-pooled",
                                      to.plot = FALSE))
s_exact <- once_s(p_exact <- eval(exact_call)$p.value)
check(at_least(r$p.value, p_exact), "2 x 2 independence, Exact")
cat(sprintf("2 x 2 (15, 25 / 30, 10): quillmere %.12g (certified: %s), Exact %.12g\n",
            r$p.value, r$certified, p_exact))
record("2 x 2 (15, 25 / 30, 10), independence, Pearson", "`null_independence(2, 2)`",
       r$p.value, median_s(ours, 3),
       "`Exact::exact.test(model = \"Multinomial\", method = \"z-pooled\")`", p_exact, s_exact)

# (b) McNemar's unconditional test on contingencytables' cavo_2012 (paired
# 2 x 2, n = 161).  Pearson's X^2 against the estimate under theta12 =
# theta21 is (n12 - n21)^2 / (n12 + n21), the square of both peers' statistic.
cavo <- contingencytables::cavo_2012
ours <- quote(exact_multinom_test(cavo, null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
                                  statistic = "pearson"))
r <- eval(ours)
uam <- quote(Exact::paired.exact.test(cavo, method = "uam", to.plot = FALSE)$p.value)
ct <- quote(contingencytables::McNemar_exact_unconditional_test_paired_2x2(cavo, gamma = 0)$Pvalue)
p_uam <- eval(uam)
p_ct <- eval(ct)
check(at_least(r$p.value, p_uam), "McNemar, Exact")
check(at_least(r$p.value, p_ct), "McNemar, contingencytables")
s_ours <- median_s(ours, 3)
record("McNemar, `cavo_2012` (59, 6 / 16, 80)", "`null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0)`, Pearson",
       r$p.value, s_ours, "`Exact::paired.exact.test(method = \"uam\")`", p_uam, median_s(uam, 3))
record("McNemar, `cavo_2012` (59, 6 / 16, 80)", "the same", r$p.value, s_ours,
       "`contingencytables::McNemar_exact_unconditional_test_paired_2x2(gamma = 0)`", p_ct,
       median_s(ct, 3))

# (c) Simple null, six equally likely categories, n = 105 (122,391,522
# outcomes).  One xmulti call walks them all and returns the p-values of the
# three statistics; each of ours is a separate call.
x <- c(30, 25, 20, 15, 10, 5)
xm <- quote(XNomial::xmulti(x, rep(1, 6), detail = 0))
px <- eval(xm)
s_xm <- median_s(xm, 3)
for (st in c(lr = "pLLR", pearson = "pChi", prob = "pProb")) {
  stat <- names(which(c(lr = "pLLR", pearson = "pChi", prob = "pProb") == st))
  ours <- bquote(exact_multinom_test(x, rep(1 / 6, 6), statistic = .(stat)))
  r <- eval(ours)
  check(same(r$p.value, px[[st]]), paste("simple null, xmulti", stat))
  record("simple null, x = (30, 25, 20, 15, 10, 5), uniform",
         sprintf("`statistic = \"%s\"`", stat), r$p.value, median_s(ours, 5),
         sprintf("`XNomial::xmulti()$%s`", st), px[[st]], s_xm)
}
# EMT enumerates in R: a smaller simple null, its default statistic is the
# outcome's probability ("prob").
x5 <- c(3, 8, 2, 7, 0)
p5 <- c(1, 2, 1, 2, 1) / 7
ours <- quote(exact_multinom_test(x5, p5, statistic = "prob"))
emt <- quote(quiet(EMT::multinomial.test(x5, p5))$p.value)
r <- eval(ours)
p_emt <- eval(emt)
check(same(r$p.value, p_emt), "simple null, EMT")
record("simple null, x = (3, 8, 2, 7, 0), p = (1, 2, 1, 2, 1) / 7", "`statistic = \"prob\"`",
       r$p.value, median_s(ours, 5), "`EMT::multinomial.test()`", p_emt, median_s(emt, 3))

# (d) Simple null, d = 10, n = 50: 12,565,671,261 outcomes.  xmulti refuses
# above a billion outcomes unless its `safety` is raised; raised, one call
# walks them all (one to two minutes) and gives the p-values of all three
# statistics.  EMT would enumerate them in R.  xmulti adds the outcomes'
# probabilities one by one to a running sum, and over 12.6 billion terms that
# sum comes out about 7.6e-9 low: billions of outcomes have probabilities
# below half a unit in the last place of the running sum (the 3.9 billion
# outcomes less probable than 5.2e-17 carry 2.5e-8 in total), and those terms
# are lost or rounded as they are added.  So it is compared to 1e-7 here, and
# the "prob" p-value is checked to 1e-9 against an independent exact value:
# one minus the probability of the 14 million outcomes more probable than the
# observed one, enumerated category by category with pruning.
x10 <- c(9, 7, 6, 6, 5, 5, 4, 3, 3, 2)
prob_complement <- function(x, n = sum(x), d = length(x)) {
  lpo <- -sum(lgamma(x + 1))   # log probability up to a constant (uniform null)
  best_rest <- function(m, k) -((m %% k) * lgamma(m %/% k + 2) + (k - m %% k) * lgamma(m %/% k + 1))
  rem <- n
  lp <- 0
  for (j in seq_len(d - 1)) {
    idx <- rep(seq_along(rem), rem + 1)
    y <- sequence(rem + 1) - 1
    rem <- rem[idx] - y
    lp <- lp[idx] - lgamma(y + 1)
    keep <- lp + best_rest(rem, d - j) > lpo - 1e-6
    rem <- rem[keep]
    lp <- lp[keep]
  }
  lp <- lp - lgamma(rem + 1)
  more <- lp > lpo + 1e-9 * abs(lpo)   # ties with the observed outcome are in the region
  1 - sum(exp(lp[more] + lgamma(n + 1) - n * log(d)))
}
p_prob10 <- prob_complement(x10)
refused <- tryCatch({ quiet(XNomial::xmulti(x10, rep(1, 10), detail = 0)); FALSE },
                    error = function(e) TRUE)
xm10 <- quote(XNomial::xmulti(x10, rep(1, 10), detail = 0, safety = 2e10))
s_xm10 <- once_s(px10 <- eval(xm10))
for (st in c(lr = "pLLR", pearson = "pChi", prob = "pProb")) {
  stat <- names(which(c(lr = "pLLR", pearson = "pChi", prob = "pProb") == st))
  ours <- bquote(exact_multinom_test(x10, rep(0.1, 10), statistic = .(stat)))
  r <- eval(ours)
  check(same(r$p.value, px10[[st]], 1e-7), paste("d = 10, n = 50, xmulti", stat))
  if (stat == "prob") check(same(r$p.value, p_prob10), "d = 10, n = 50, complement")
  cat(sprintf("d = 10, n = 50, %s: quillmere %.17g, xmulti %.17g%s\n", stat, r$p.value,
              px10[[st]], if (stat == "prob") sprintf(", by the complement %.17g", p_prob10) else ""))
  record("simple null, d = 10, n = 50, x = (9, 7, 6, 6, 5, 5, 4, 3, 3, 2), uniform",
         sprintf("`statistic = \"%s\"`", stat), r$p.value, median_s(ours, 3),
         sprintf("`XNomial::xmulti(safety = 2e10)$%s`%s", st,
                 if (refused) " (refuses without `safety`)" else ""),
         px10[[st]], s_xm10)
}

# (e) The vignette's one-sided trinomial test, theta_improved <= theta_worse.
# No package tests this null; the alternative is what the vignette did by
# hand before the test existed: enumerate, order by G^2, keep the region,
# and take the largest probability over 100,000 candidates drawn from the
# null (a lower bound of the supremum).  The exact supremum, from the
# reduction to one variable on the boundary, is the yardstick for both.
obs <- c(improved = 26, unchanged = 22, worse = 12)
lr_stat <- function(x1, x3) {
  m <- (x1 + x3) / 2
  xlogx <- function(x) ifelse(x > 0, x * log(x / m), 0)
  ifelse(x1 > x3, 2 * (xlogx(x1) + xlogx(x3)), 0)
}
by_grid <- function(obs, m = 1e5) {
  n <- sum(obs)
  rows <- matrix(sspace_multinom(3, n), ncol = 3, byrow = TRUE)
  rej <- rows[lr_stat(rows[, 1], rows[, 3]) >= lr_stat(obs[[1]], obs[[3]]) * (1 - 1e-12), ,
              drop = FALSE]
  logc <- log_multinom_coef(rej, n)
  draws <- matrix(sample_unit_simplexn(3, 2 * m), ncol = 3, byrow = TRUE)
  theta <- draws[draws[, 1] <= draws[, 3], , drop = FALSE]
  max(calc_multinom_probs(c(t(rej)), c(t(log(theta))), logc, 3, nrow(rej), nrow(theta)))
}
supremum <- function(obs) {
  n <- sum(obs)
  rows <- matrix(sspace_multinom(3, n), ncol = 3, byrow = TRUE)
  rej <- rows[lr_stat(rows[, 1], rows[, 3]) >= lr_stat(obs[[1]], obs[[3]]) * (1 - 1e-12), ,
              drop = FALSE]
  s <- rej[, 1] + rej[, 3]
  h <- as.vector(tapply(dbinom(rej[, 1], s, 0.5), factor(s, levels = 0:n), sum, default = 0))
  f <- function(tau) colSums(outer(0:n, tau, function(s, t) dbinom(s, n, t)) * h)
  tau <- seq(0.0005, 0.9995, by = 0.0005)
  start <- tau[which.max(f(tau))]
  optimize(f, start + c(-5e-4, 5e-4), maximum = TRUE, tol = 1e-12)$objective
}
ours <- quote(exact_multinom_test(obs, null_linear(A = rbind(c(1, 0, -1)), b = 0)))
r <- eval(ours)
set.seed(1)
grid <- quote(by_grid(obs))
p_grid <- eval(grid)
sup <- supremum(obs)
check(at_least(r$p.value, p_grid), "trinomial, grid")
check(r$p.lower <= sup * (1 + 1e-9) && abs(r$p.value - sup) <= r$tol * sup,
      "trinomial, exact supremum")
if (isTRUE(r$certified)) check(r$p.value >= sup * (1 - 1e-12), "trinomial, certified bound")
cat(sprintf("trinomial: exact supremum %.12g, quillmere [%.12g, %.12g], grid %.12g\n",
            sup, r$p.lower, r$p.value, p_grid))
record("one-sided trinomial (26, 22, 12), theta1 <= theta3, G^2", "`null_linear(A = rbind(c(1, 0, -1)), b = 0)`",
       r$p.value, median_s(ours, 5), "by hand: region + 100,000 null candidates (vignette)",
       p_grid, median_s(grid, 3))

tab <- do.call(rbind, rows)
cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1])
} else NA
fmt_s <- function(x) trimws(formatC(x, digits = 3, format = "fg", big.mark = ","))
fmt_p <- function(x) formatC(x, digits = 7, format = "g")
cat(sprintf("\n%s, %s; quillmere %s, Exact %s, XNomial %s, EMT %s, contingencytables %s\n\n",
            R.version.string, if (is.na(cpu)) Sys.info()[["machine"]] else cpu,
            utils::packageVersion("quillmere"), utils::packageVersion("Exact"),
            utils::packageVersion("XNomial"), utils::packageVersion("EMT"),
            utils::packageVersion("contingencytables")))
cat("| case | quillmere | p-value | quillmere (s) | peer | peer p-value | peer (s) | peer / quillmere |\n")
cat("|---|---|---:|---:|---|---:|---:|---:|\n")
cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", tab$case, tab$ours, fmt_p(tab$p_ours),
            fmt_s(tab$s_ours), tab$peer, fmt_p(tab$p_peer), fmt_s(tab$s_peer),
            fmt_s(tab$s_peer / tab$s_ours)), sep = "")
