# exact_multinom_test: reads the counts and the arguments, checks them, and
# sends the test down its path (the simple null, a composite null, or
# independent samples in samples.R).

#' Exact multinomial test
#'
#' An exact test of a multinomial null hypothesis: the p-value is the
#' probability, under the null, of every outcome at least as extreme as the
#' observed one; under a composite null it is the supremum of that
#' probability over the whole null.
#'
#' The rejection region is every outcome (every vector of \code{d} counts
#' with the observed total \code{n}) whose statistic is at least the observed
#' one. Outcomes tied with the observed statistic up to rounding belong to it:
#' those within a relative tolerance of \code{1e-9} of the observed value
#' (for the built-in statistics, within \code{1e-9 * max(1, |t|)}).
#'
#' \strong{Simple null} (\code{null} a probability vector): the p-value is an
#' exact sum. With a built-in statistic the sample space is not walked: the
#' acceptance region is the lattice of a convex set, so a native walk over
#' all counts but the last two settles whole subtrees by bounds and adds
#' each remaining line's two binomial tails (equal probabilities go over
#' partitions of \code{n}; where it is cheaper, the categories are split
#' into two halves paired in sorted order). The region's probability is
#' summed directly, so tiny p-values keep full relative precision. The work
#' is estimated first, and a test estimated above
#' \code{options(quillmere.max_work)} (default \code{5e9} units, a few
#' minutes) is refused with the estimate; its tables count against
#' \code{options(quillmere.memory)}. A statistic function sees every
#' outcome, in blocks; where there are too many of them to walk,
#' \code{method = "montecarlo"} estimates the p-value instead.
#'
#' \strong{Monte Carlo} (\code{method = "montecarlo"}) for a simple null:
#' \code{B} outcomes are drawn from the null's multinomial distribution with
#' R's generator, and the statistic (built-in or a function) is evaluated on
#' them in blocks. The p-value reported is \eqn{(h + 1) / (B + 1)}, \eqn{h}
#' being the number of draws at least as extreme as the observed outcome
#' (with the same tolerance for ties as the exact sum). It is an estimate,
#' not the exact p-value: counting the observed outcome as one more draw
#' makes it a valid p-value in its own right (rejecting when it is at most
#' \eqn{\alpha} has level at most \eqn{\alpha}, whatever the draws), at the
#' cost of lying slightly above the unbiased \eqn{h / B}. How far the exact
#' p-value may be is given by \code{p.interval}, the 99\% Clopper-Pearson
#' interval from \eqn{h} of \eqn{B}; it is a confidence interval, not a
#' certificate (\code{certified = FALSE}; \code{p.lower} and \code{p.upper}
#' are \code{NA}). With the default \code{B = 1e5} it is about 0.0018 either
#' side of a p-value near 0.05, 0.0008 near 0.01; a p-value far below
#' \eqn{1 / B} shows only as an interval from 0 to about \eqn{5.3 / B}. The
#' draws come in blocks of at most 10,000 (fewer for many categories), each
#' from its own L'Ecuyer-CMRG stream seeded from one draw of the session's
#' generator: \code{set.seed()} reproduces the result, a cluster gives the
#' serial result exactly, and the session's generator moves on by that one
#' draw. The sample space is never walked, so the time grows with \code{B}
#' and not with its size; the memory of a block and a seed per block count
#' against \code{options(quillmere.memory)}.
#'
#' \strong{Monte Carlo for composite nulls} (\code{method = "montecarlo"}
#' with \code{null_independence}, \code{null_linear}, \code{null_family} or
#' \code{null_hardy_weinberg}, a built-in statistic or a function; where the
#' exact test is refused for its memory or work, its message says so). The
#' supremum cannot be certified from draws; what is reported is a Monte Carlo
#' estimate at the least favourable point found, not certified. \code{B}
#' outcomes are drawn for the search: a quarter from multinomials at points
#' spread over the null (a lattice, its centre, the restricted estimate of the
#' observed counts, a linear null's vertices and edge points), the rest in three
#' rounds at the best point found so far. From those same outcomes the
#' region's probability at any candidate is estimated by importance weights
#' (the ratio of the candidate's probability of an outcome to that of the
#' mixture it was drawn from); where the null's sufficient statistics collapse
#' the outcomes (the margins under independence, the allele counts under
#' Hardy-Weinberg) and each of their values was drawn several times, by the
#' share of each value's draws in the region times its probability at the
#' candidate, whose errors are the same for every candidate. Under
#' independence with few pairs of margins (at most \code{B / 4}) the search's
#' tables are drawn with given margins instead (\code{\link[stats]{r2dtable}}):
#' half of them evenly over every pair, half by each pair's probability at the
#' point the first half found. The supremum of the estimates is sought as for
#' the exact test, the importance estimates ranked by their value less one
#' standard error. Up to four points (the point found, the centre of the
#' null, the restricted estimate, the search's earlier best) then get
#' \code{B / 4} plain draws each, and the one with the most hits is the point
#' found: \code{B} fresh outcomes are drawn there, and the p-value is \eqn{(h + 1) / (B + 1)} from them with the 99\%
#' Clopper-Pearson interval \code{p.interval} for the probability there.
#' That probability is at most the supremum, so the interval is a confidence
#' interval for a lower bound of the exact p-value, reached when the search
#' finds the least favourable point (on 200 random tables of 2 x 2 to 3 x 3
#' it held the certified supremum 192 times); \code{theta_sup} is the point,
#' \code{search_draws} and \code{search_estimate} the search's draws and its
#' (optimistic) estimate there. When no draw of the search falls in the
#' region, the fresh draws are at the restricted estimate. Draws are in blocks
#' with their own streams as for the simple null (reproducible under
#' \code{set.seed()}, the same on a cluster); the search's draws stop at half
#' of \code{options(quillmere.max_time)} and the fresh ones at all of it (then
#' \code{draws} is less than \code{B} and \code{note} says so; only a serial
#' run checks the time); the blocks, seeds and kept draws are counted against
#' \code{options(quillmere.memory)} before any is drawn. \code{gamma > 0} and
#' \code{conf.int} are not available with the draws.
#'
#' \strong{Composite nulls}: the supremum is sought at special points of the
#' null (a polytope's vertices and points on its edges and faces; the corners
#' and edges of a box), on a quasi-random lattice over the whole null, and by
#' a gradient ascent from the best few. How the region's probability is
#' computed depends on the null. Under \code{null_independence} the margins
#' are sufficient: given them a table's probability does not depend on the
#' parameter, so the region is reduced once to its conditional probability
#' within every fibre of tables with given margins (for the built-in
#' statistics fibre by fibre in compiled code, for a statistic function from
#' a walk of the sample space), and each evaluation is a sum over pairs of
#' margins instead of over the region's tables. Under \code{null_linear} the
#' sample space is walked in blocks (rows with the same trailing counts) and
#' only the rejection region is kept; categories that the null holds in fixed
#' proportions (McNemar's discordant cells) are summed up, each outcome of
#' their totals weighted by the probability of the region's splits of it, and
#' the probability is computed with \code{\link{calc_multinom_probs}}. For \code{null_linear} and \code{null_independence} a branch and
#' bound over cells of the null then brackets the supremum: the p-value
#' reported is a certified upper bound \eqn{U}, \code{p.lower} the largest
#' probability attained in the null \eqn{L}, with
#' \eqn{L \le \sup \le U \le L (1 + tol)} (\code{certified = TRUE}).
#' \code{null_family} cannot be certified without bounds on the user's
#' function: its p-value is the largest probability found, a lower bound of
#' the supremum (\code{certified = FALSE}).
#'
#' Categories that a \code{null_linear} constrains only through their sum
#' (identical columns in \code{A} and \code{Aeq}, such as the concordant
#' cells of McNemar's null) are lumped into one when the rejection region
#' cannot tell them apart: checked outcome by outcome for a statistic
#' function, and always so for the built-in statistics. The probability of
#' the region then depends on their sum only, and the search and the
#' certificate work on fewer categories; \code{region_size} still counts the
#' original outcomes.
#'
#' \strong{Statistics}: \code{"lr"} is the likelihood-ratio statistic
#' \eqn{G^2 = 2 \sum x_j \log(x_j / \hat e_j)} and \code{"pearson"}
#' \eqn{X^2 = \sum (x_j - \hat e_j)^2 / \hat e_j}, both against the expected
#' counts \eqn{\hat e} under the null's maximum likelihood estimate; they are
#' available for the simple null, \code{null_independence} and a
#' \code{null_linear} with a single constraint row (one inequality or one
#' equality, whose restricted estimate is found reliably by a one-dimensional
#' root search). \code{"prob"} (simple null only) orders outcomes by their
#' probability: the region is every outcome no more probable than the
#' observed one. Any other null needs a statistic function.
#'
#' \strong{Limits}: every allocation that grows with the problem is counted
#' against one memory budget before it is made, and a test that would not fit
#' is refused at once with the size it needs: \code{options(quillmere.memory =
#' <bytes>)}, by default half the machine's memory where R can tell, and at
#' most 4 GB. Certification stops after \code{options(quillmere.max_time =
#' <seconds>)} (default 300) and reports the bracket reached so far
#' (\code{certified = FALSE}; the p-value is still its upper end, a valid
#' bound). A table under \code{null_independence} may have a total of at most
#' 65,535; the sample space walked for a statistic function or a linear null
#' at most 2e9 outcomes.
#'
#' \strong{Independent samples} (\code{fixed = "rows"}): each row of the
#' table \code{x} is its own multinomial sample with its total fixed by
#' design, the parameter is one probability vector per row, and an outcome's
#' probability is the product of the rows' multinomial probabilities.
#' \code{null_independence(r, k)} is then homogeneity (every row has the same
#' distribution), and \code{null_linear()} constrains the rows' parameters
#' stacked by rows (each row sums to one), e.g. \eqn{p_1 - p_2 \le \delta}
#' as \code{null_linear(A = c(1, 0, -1, 0), b = delta)} in a 2 x 2 table,
#' \eqn{p_i} being the first column's probability in row \eqn{i}. For a
#' 2 x 2 table the statistics are \code{"z_pooled"} (Barnard's pooled z;
#' against a margin \eqn{\delta \ne 0} the variance at Farrington and
#' Manning's restricted estimate), \code{"z_unpooled"} (the variance at
#' the observed proportions: a table whose two proportions are both 0 or
#' 1 has none, and its z is infinite with the sign of
#' \eqn{\hat p_1 - \hat p_2 - \delta}, or 0 when that is 0, as Exact's
#' and SciPy's Wald z; such tables are the most extreme of all),
#' \code{"boschloo"}
#' (Fisher's p-value as the statistic, smaller meaning more extreme: the
#' one-sided one for a one-sided alternative, fisher.test's two-sided one
#' otherwise), \code{"lr"} and \code{"pearson"} (homogeneity only), or a
#' function of the outcomes \code{(x11, x12, x21, x22)}. The null is a line
#' \eqn{p_1 - p_2 = \delta} (or a half-plane whose boundary it is), and the
#' supremum along it is certified by a native branch and bound on second-order
#' bounds. A one-sided null \eqn{p_1 - p_2 \le \delta} is tested on its
#' boundary when the rejection region only grows as \eqn{x_{11}} rises and
#' \eqn{x_{21}} falls (then no point inside the null can do better), and over
#' the whole null otherwise. Larger tables take \code{"lr"}, \code{"pearson"}
#' or a function. Under homogeneity the column totals are sufficient: the
#' region's probability is a polynomial in Bernstein form over the simplex of
#' the common distribution, and its supremum is certified by subdividing the
#' simplex. Linear nulls on larger tables are tested as a linear null of the
#' multinomial model of the whole table, in which the product of the rows'
#' probabilities is a fixed multiple of the multinomial one. \code{gamma > 0}
#' is not available here.
#'
#' \strong{Confidence intervals} (\code{conf.int = TRUE}), by inverting the
#' test: for two independent samples (a 2 x 2 table with \code{fixed =
#' "rows"} and a z statistic) the interval for \eqn{p_1 - p_2} from the
#' tests of \eqn{p_1 - p_2 = \delta} (one-sided with a one-sided
#' \code{alternative}); for a \code{null_linear()} with one equality
#' \eqn{a \cdot \theta = b} and no inequality, the interval for \eqn{a \cdot
#' \theta} (McNemar's null gives the paired difference \eqn{\theta_{12} -
#' \theta_{21}}). The values whose test is not rejected at level
#' \code{1 - conf.level} need not form an interval (the p-value is not
#' monotone in the value tested, and jumps where the rejection region
#' changes); the interval reported is the smallest one holding all of them,
#' as exact2x2 and SAS report. A range of values is left out only when a
#' certified upper bound of the p-value over the whole range is at most
#' \code{1 - conf.level}: the regions of every value in it lie in one set
#' (each outcome's statistic is monotone in the value), whose supremum over
#' the range is certified. So every value beyond an end is rejected, and
#' each end is within \code{2e-6} of the range of the outermost accepted
#' value. When the coefficients take three values (McNemar's design), the
#' test's p-value is an upper end within a factor \code{1 + tol} of the
#' supremum, so the interval holds every value whose supremum exceeds
#' \code{(1 - conf.level) / (1 + tol)}: every value that the test may fail
#' to reject at its \code{tol}. Rejected values met at a few points inside the interval are
#' reported as \code{conf.int.gaps} and printed: the accepted set has gaps
#' there. With \code{"z_unpooled"} the tables at the corners are infinitely
#' extreme against every other margin, so its intervals can reach -1 or 1
#' with such gaps. A statistic function keeps one region for every value
#' tested and is refused.
#'
#' \strong{Effects of two samples} (\code{effect}, \code{margin}): for a
#' 2 x 2 table with \code{fixed = "rows"}, \code{effect = "ratio"} tests and
#' estimates the ratio \eqn{\rho = p_1 / p_2} (the relative risk) and
#' \code{effect = "odds_ratio"} the odds ratio \eqn{\psi = p_1 (1 - p_2) /
#' (p_2 (1 - p_1))}; \code{"difference"} is \eqn{p_1 - p_2}. The null is the
#' effect at \code{margin} (with \code{null = NULL}): equal to it, at most it
#' (\code{alternative = "greater"}, e.g. non-inferiority on the ratio) or at
#' least it (\code{"less"}); without a margin, \code{null_independence(2, 2)}
#' is the effect at 1 (0 for the difference). \code{statistic = "score"} is
#' the score statistic of the effect under its restricted maximum likelihood
#' estimate: Farrington and Manning's for the difference (the same as
#' \code{"z_pooled"}) and the ratio (Miettinen and Nurminen's without their
#' factor \eqn{N / (N - 1)}, which does not change the ordering), Miettinen
#' and Nurminen's for the odds ratio; the ratio and the odds ratio take no
#' other statistic. The null \eqn{p_1 = \rho p_2} is a line through the
#' origin and \eqn{p_1 = \psi p_2 / (1 - p_2 + \psi p_2)} a curve, both
#' parametrised by \eqn{p_2}; the supremum along either is certified with
#' second-order bounds that carry the curve's slope and bend (a small odds
#' ratio's curve is read with successes and failures swapped, where it
#' rises within a sliver next to \eqn{p_2 = 1}). A one-sided null is tested
#' on its boundary when the region grows with the effect (as for the
#' difference); otherwise the ratio's null is tested as a polytope and the
#' odds ratio's is refused. The estimate adds the effect to \eqn{\hat p_1,
#' \hat p_2}, and \code{null.value} names it (\code{"p1 / p2"},
#' \code{"odds ratio"}). With \code{conf.int = TRUE} the interval is for
#' the effect, searched on the log scale with each end to within a factor
#' \eqn{1 + 2 \cdot 10^{-6}}, under the same convention as the difference's
#' (every value beyond an end is rejected, by certified bounds over ranges
#' of values); an end beyond \eqn{e^{\pm 35}} is reported as 0 or
#' \code{Inf}, as is an effect without an estimate (both proportions 0, or
#' both 1). exact2x2's \code{uncondExact2x2(method = "score")} computes the
#' same tests for the effect of sample 2 over sample 1 (swap the rows), with
#' the supremum from a grid.
#'
#' \strong{Berger and Boos}: with \code{gamma > 0} the supremum is taken only
#' over the null intersected with a \eqn{1 - \gamma} confidence region for
#' \eqn{\theta} and \code{gamma} is added to it: simultaneous Clopper-Pearson
#' intervals for every category at level \eqn{1 - \gamma / d} (for
#' \code{null_independence}, for every row and column margin at level
#' \eqn{1 - \gamma / (nrow + ncol)}), which keeps a linear null a polytope.
#' Where the confidence region misses the null altogether, the supremum over
#' the empty intersection is 0 and the p-value is \code{gamma}; the print says
#' so. The procedure removes a nuisance parameter, so it needs a composite
#' \code{null_linear} or \code{null_independence}: a simple null has no
#' nuisance parameter and is refused with \code{gamma > 0}.
#'
#' \strong{Names}: where both \code{x} and a probability vector \code{null}
#' name their categories, they are matched by name (the same names in any
#' order), and names that do not match one to one are an error; a matrix
#' \code{null} for a table \code{x} must have its shape, and is matched by row
#' and column names where both have them. Unnamed, they are matched by
#' position.
#'
#' @param x Counts: non-negative whole numbers, at least two categories. A
#'   matrix or table is read row by row (the order of \code{c(t(x))}).
#' @param null A probability vector with one entry per category (the simple
#'   null), or a null from \code{\link{null_linear}},
#'   \code{\link{null_independence}}, \code{\link{null_family}} or
#'   \code{\link{null_hardy_weinberg}}.
#' @param statistic \code{"lr"}, \code{"pearson"}, \code{"prob"},
#'   \code{"cressie_read"} (a simple null only: the Cressie-Read power
#'   divergence with \code{lambda} given in \code{...}, default 2/3, greater
#'   than -1; 0 is G-squared and 1 X-squared; summed exactly by the walk or
#'   bracketed like the other built-in statistics) (with
#'   \code{fixed = "rows"}: \code{"z_pooled"}, \code{"z_unpooled"},
#'   \code{"boschloo"}, \code{"lr"}, \code{"pearson"}, \code{"score"} (see Effects of two samples); Exact's spellings
#'   \code{"z-pooled"} and \code{"z-unpooled"} are accepted for
#'   \code{"z_pooled"} and \code{"z_unpooled"}, and the result names the
#'   statistic the latter way), or a function taking a matrix of outcomes
#'   (one count vector per row, one column per category) and returning one
#'   number per row, larger meaning
#'   more extreme. The function is applied to the sample space in blocks of
#'   rows, cut wherever the walk splits it, so each row's value must depend
#'   on that row alone, never on the other rows of the block (a maximum or a
#'   rank over the block would make the rejection region depend on the cut).
#'   A cheap check compares a few outcomes, the observed one among them,
#'   evaluated alone and inside one block, and stops when they differ.
#' @param ... Further arguments passed to a \code{statistic} function.
#' @param cl A cluster from the \pkg{parallel} package, or \code{NULL}.
#'   Sample-space blocks and the probability sums are spread over its
#'   workers, which need quillmere installed (and whatever a statistic
#'   function uses); the p-value is identical to the serial one. Independent
#'   samples (\code{fixed = "rows"}) run serially and ignore it. With
#'   \code{cl = NULL}, when \pkg{future.apply} is installed and the
#'   \pkg{future} plan is not sequential (e.g. after
#'   \code{future::plan("multisession", workers = 2)}), the walks of the
#'   sample space and the Monte Carlo draws run as futures on that plan
#'   (whose workers, as a cluster's, need whatever a statistic function
#'   uses), again with results identical to the serial ones; futures keep nothing
#'   between calls, so the probability sums over a kept region then run in
#'   this session. Long runs signal their progress through \pkg{progressr}
#'   where it is in use (loaded, as \code{progressr::with_progress()} and
#'   \code{progressr::handlers()} do; shown as the user's handlers decide);
#'   otherwise an interactive session
#'   shows a text bar after two seconds.
#' @param tol The relative gap allowed between the certified upper bound and
#'   the attained lower bound of the supremum.
#' @param gamma The Berger-Boos \eqn{\gamma}: 0 (the default) takes the
#'   supremum over the whole null; a positive value needs a
#'   \code{null_linear} or \code{null_independence}.
#' @param fixed \code{"total"} (the default): one multinomial sample of
#'   \code{sum(x)} outcomes; \code{"rows"}: each row of the table \code{x} an
#'   independent sample with its total fixed (see Independent samples).
#' @param alternative For two independent samples (a 2 x 2 table with
#'   \code{fixed = "rows"}) and the z and Boschloo statistics: \code{"greater"}
#'   when large values of \eqn{p_1 - p_2} (first row minus second) are the
#'   alternative, \code{"less"} for small ones, \code{"two.sided"} (the
#'   default; the only choice elsewhere). The print states the direction.
#' @param conf.int Whether to add a confidence interval by inverting the test
#'   (see Confidence intervals).
#' @param conf.level The interval's confidence level.
#' @param effect For two independent samples (a 2 x 2 table with
#'   \code{fixed = "rows"}): the effect tested and estimated,
#'   \code{"difference"} (\eqn{p_1 - p_2}), \code{"ratio"} (\eqn{p_1 / p_2})
#'   or \code{"odds_ratio"} (see Effects of two samples).
#' @param margin The effect's value under the null, with \code{null = NULL}
#'   (e.g. a non-inferiority margin): the null is the effect equal to it
#'   (two-sided), at most it (\code{alternative = "greater"}) or at least it
#'   (\code{"less"}); \code{NULL} reads the null from \code{null}.
#' @param method \code{"exact"} (the default): the exact sum, or for a
#'   composite null the certified supremum, described above;
#'   \code{"montecarlo"}: an estimate from random draws (see Monte Carlo;
#'   for a composite null, at the least favourable point found).
#' @param B The number of draws for \code{method = "montecarlo"}: a positive
#'   whole number.
#' @returns An object of class \code{"htest"} (and \code{"quillmere_test"})
#'   with \code{statistic}, \code{p.value}, \code{estimate} (the sample
#'   estimate of \eqn{\theta}: the observed proportions \code{x / sum(x)}),
#'   \code{method}, \code{data.name} and
#'   \item{theta_sup}{the parameter vector of the null where the supremum is
#'     attained: the one at which the largest probability of the rejection
#'     region, \code{p.lower}, was found (the null itself for a simple null;
#'     \code{NA} when Berger and Boos' confidence region misses the null);
#'     printed as "supremum attained at" (for an uncertified result, "largest
#'     probability of the region found at");}
#'   \item{region_size}{the number of outcomes in the rejection region
#'     (\code{NA} when it is not needed: Berger and Boos' confidence region
#'     misses the null, a bracket, a Monte Carlo estimate, or Cressie-Read with
#'     \code{lambda < 0} and a zero probability, where outcomes impossible
#'     under the null have finite statistics);}
#'   \item{sample_space_size}{the number of outcomes with the observed total;}
#'   \item{evaluations}{the number of parameter vectors at which the region's
#'     probability was computed (a gradient counts as \code{d + 1}); 1 for a
#'     simple null, whose p-value is an exact sum over the region;}
#'   \item{p.lower}{the largest probability attained in the null (equal to
#'     the p-value for the simple null and for \code{null_family}; \code{NA}
#'     for a Monte Carlo estimate);}
#'   \item{p.upper}{a proven upper bound of the supremum: the p-value for
#'     the simple null, \code{null_linear} and \code{null_independence};
#'     \code{NA} for \code{null_family} and a Monte Carlo estimate;}
#'   \item{certified}{whether the p-value is a certified upper bound of the
#'     supremum within \code{tol} of \code{p.lower} (always \code{TRUE} for
#'     the simple null's exact sum, \code{FALSE} for a Monte Carlo estimate);}
#'   \item{p.interval, draws, hits}{for \code{method = "montecarlo"}: the 99\%
#'     Clopper-Pearson interval for the exact p-value (with its
#'     \code{"conf.level"} attribute), the number of draws, and the number of
#'     them at least as extreme as the observed outcome; the print shows them
#'     and says that the p-value is a Monte Carlo estimate; for a composite
#'     null also \code{search_draws} and \code{search_estimate};}
#'   \item{null.value, alternative}{for two independent samples: the margin
#'     \eqn{\delta} of \eqn{p_1 - p_2} and the alternative, as print.htest
#'     shows them (\code{estimate} then holds \eqn{\hat p_1, \hat p_2});}
#'   \item{conf.int, conf.int.gaps}{with \code{conf.int = TRUE}: the
#'     interval, with its \code{"conf.level"} attribute, and the values
#'     found rejected inside it (empty when none was found);}
#'   \item{note}{present only when the p-value needs a word of explanation
#'     (Berger and Boos' confidence region missing the null), and printed.}
#' @references
#' Barnard, G. A. (1947). Significance tests for 2 x 2 tables.
#' \emph{Biometrika}, 34(1/2), 123--138.
#'
#' Boschloo, R. D. (1970). Raised conditional level of significance for the
#' 2 x 2-table when testing the equality of two probabilities.
#' \emph{Statistica Neerlandica}, 24(1), 1--9.
#'
#' Farrington, C. P. and Manning, G. (1990). Test statistics and sample size
#' formulae for comparative binomial trials with null hypothesis of non-zero
#' risk difference or non-unity relative risk. \emph{Statistics in Medicine},
#' 9(12), 1447--1454.
#'
#' Miettinen, O. and Nurminen, M. (1985). Comparative analysis of two rates.#' \emph{Statistics in Medicine}, 4(2), 213--226.#'#' Chan, I. S. F. and Zhang, Z. (1999). Test-based exact confidence intervals#' for the difference of two binomial proportions. \emph{Biometrics}, 55(4),#' 1202--1209.#'#' Agresti, A. and Min, Y. (2002). Unconditional small-sample confidence#' intervals for the odds ratio. \emph{Biostatistics}, 3(3), 379--386.
#'
#' Suissa, S. and Shuster, J. J. (1985). Exact unconditional sample sizes for
#' the 2 x 2 binomial trial. \emph{Journal of the Royal Statistical Society,
#' Series A}, 148(4), 317--327.
#'
#' Suissa, S. and Shuster, J. J. (1991). The 2 x 2 matched-pairs trial: exact
#' unconditional design and analysis. \emph{Biometrics}, 47(2), 361--372.
#'
#' Berger, R. L. and Boos, D. D. (1994). P values maximized over a confidence
#' set for the nuisance parameter. \emph{Journal of the American Statistical
#' Association}, 89(427), 1012--1016.
#'
#' Clopper, C. J. and Pearson, E. S. (1934). The use of confidence or fiducial
#' limits illustrated in the case of the binomial. \emph{Biometrika}, 26(4),
#' 404--413.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). \emph{Bootstrap Methods and
#' their Application}. Cambridge University Press, Section 4.2.
#'
#' The branch and bound that certifies the supremum is quillmere's own; the
#' vignette describes it: \code{vignette("exact-test", package = "quillmere")}.
#' @section Simple nulls: walk, two halves or bracket:
#' For a probability vector and a built-in statistic (\code{"lr"},
#' \code{"pearson"}, \code{"prob"} or \code{"cressie_read"}), the exact
#' p-value is a sum over the sample space. Where that sum is cheap (the walk's own
#' estimate of its work is under about half a second) the walk computes it
#' exactly. Where the categories split into two halves whose outcomes
#' number a few tens of millions at most (six categories up to n = 500 or so,
#' eight equally likely ones up to a few hundred), the halves are paired
#' exactly instead, in a time known in advance (a few seconds at most).
#' Elsewhere (ten or more categories with unequal probabilities,
#' hundreds or thousands of counts, a far tail) a second engine bounds it
#' from both sides: a dynamic programme over the categories, whose state is
#' the counts placed so far and the statistic so far on a grid. Rounding to
#' the grid is its only approximation, and its worst case is carried into the
#' bounds, as is every part of the sample space left out for being too
#' improbable to matter; so the exact p-value lies between \code{p.lower} and
#' \code{p.value}. The grid is refined until the two are within \code{tol}
#' of each other (\code{certified = TRUE}) or
#' \code{options(quillmere.max_time)} seconds (20 by default for this engine)
#' pass; the bracket reached is then returned with \code{certified = FALSE},
#' and where the walk is within reach it answers exactly after all. The
#' result says \code{engine = "bracket"}, and \code{log10.p} holds the
#' powers of ten of both ends, which stay finite when the p-value is below
#' the smallest double (an exact sum below it keeps its power of ten in
#' \code{log10.p} too). Outcomes tied with the observed one are in the
#' region; where such ties carry much of the p-value the bracket may stop
#' short of \code{tol}, and says so.
#' @seealso \code{\link{nulls}}; \code{\link[stats]{fisher.test}} and
#'   \code{\link[stats]{mcnemar.test}} for the conditional and asymptotic
#'   counterparts; \code{\link{calc_multinom_probs}} and the other kernels
#'   the test is built on (\link{quillmere-package}); \code{\link{tidy.quillmere_test}}
#'   for the result as a one-row data frame.
#' @export
#' @examples
#' # A fully specified null: are the six faces of a die equally likely?
#' exact_multinom_test(c(8, 3, 6, 2, 9, 2), rep(1 / 6, 6))
#'
#' # One-sided: is improvement more likely than worsening?
#' exact_multinom_test(c(improved = 26, unchanged = 22, worse = 12),
#'                     null_linear(A = rbind(c(1, 0, -1)), b = 0))
#'
#' # McNemar's unconditional test on a paired 2 x 2 table
#' paired <- matrix(c(10, 2, 9, 12), 2, byrow = TRUE)
#' mcnemar_z <- function(X) {
#'   s <- X[, 2] + X[, 3]
#'   ifelse(s > 0, abs(X[, 2] - X[, 3]) / sqrt(s), 0)
#' }
#' exact_multinom_test(paired, null_linear(Aeq = rbind(c(0, 1, -1, 0)), beq = 0),
#'                     statistic = mcnemar_z)
#'
#' # Barnard's test: two independent samples of 20, 7 and 2 successes
#' trial <- matrix(c(7, 13, 2, 18), 2, byrow = TRUE)
#' exact_multinom_test(trial, null_independence(2, 2), "z_pooled", fixed = "rows",
#'                     alternative = "greater")
#' # with a 95% confidence interval for p1 - p2
#' exact_multinom_test(trial, null_independence(2, 2), "z_pooled", fixed = "rows",
#'                     conf.int = TRUE)$conf.int
#' # Non-inferiority: is p1 - p2 > -0.1?
#' exact_multinom_test(trial, null_linear(A = c(1, 0, -1, 0), b = -0.1), "z_pooled",
#'                     fixed = "rows", alternative = "greater")
#'
#' # Unconditional test of independence in a 2 x 2 table
#' exact_multinom_test(matrix(c(7, 12, 8, 3), 2, byrow = TRUE), null_independence(2, 2))
#'
#' # A statistic function on a sample space too large to walk (2.9e12
#' # outcomes): a Monte Carlo estimate with its 99\% interval
#' set.seed(1)
#' exact_multinom_test(c(30, 18, 25, 27, 40, 20, 22, 18), rep(1 / 8, 8),
#'                     statistic = function(X) apply(X, 1, max),
#'                     method = "montecarlo", B = 1e4)
exact_multinom_test <- function(x, null, statistic = "lr", ..., cl = NULL, tol = 1e-3, gamma = 0,
                                fixed = c("total", "rows"),
                                alternative = c("two.sided", "less", "greater"),
                                conf.int = FALSE, conf.level = 0.95,
                                effect = c("difference", "ratio", "odds_ratio"), margin = NULL,
                                method = c("exact", "montecarlo"), B = 1e5) {
  dname <- data_name(substitute(x))
  statistic <- canonical_statistic(statistic)
  if (missing(fixed) && missing(alternative) && missing(conf.int) && missing(conf.level) &&
      missing(effect) && missing(margin) && missing(method) && missing(B)) {
    fast <- simple_fast_test(x, null, statistic, cl, tol, gamma, dname)
    if (!is.null(fast)) return(fast)
  }
  fixed <- match.arg(fixed)
  alternative <- match.arg(alternative)
  effect <- match.arg(effect)
  method <- match.arg(method)
  check_draws_arg(B)
  check_conf_args(conf.int, conf.level)
  montecarlo <- method == "montecarlo"
  if (montecarlo && fixed == "rows") stop(mc_total_only, call. = FALSE)
  if (fixed == "rows") {
    check_test_args(cl, tol, gamma)
    return(test_rows(x, dname, null, statistic, list(...), cl, tol, gamma, alternative,
                     conf.int, conf.level, effect, margin))
  }
  if (effect != "difference" || !is.null(margin)) {
    stop("`effect` and `margin` are for two independent samples: a 2 x 2 table with `fixed = \"rows\"`",
         call. = FALSE)
  }
  eq <- if (conf.int) single_equality(null)
  if (conf.int && is.null(eq)) {
    stop("`conf.int = TRUE` needs a null_linear() with one equality a . theta = b and no inequalities (the interval is for a . theta), or two independent samples (`fixed = \"rows\"`, a 2 x 2 table; the interval is for p1 - p2)",
         call. = FALSE)
  }
  if (alternative != "two.sided") {
    stop("`alternative` other than \"two.sided\" is for two independent samples: a 2 x 2 table with `fixed = \"rows\"`",
         call. = FALSE)
  }
  obs <- read_counts(x)
  counts <- obs$counts
  d <- length(counts)
  n <- sum(counts)
  null <- align_null(null, x, obs)
  null <- bind_null(null, d, obs$shape)
  check_statistic(statistic, null)
  check_test_args(cl, tol, gamma)
  simple <- inherits(null, "quillmere_simple")
  if (montecarlo && !simple) check_montecarlo_args(null, gamma, conf.int)
  cl <- parallel_backend(cl)
  mc_setup_ <- if (montecarlo && !simple) mc_setup(null, counts)
  if (montecarlo && simple) check_draws_memory(B, d, cl)
  if (montecarlo && !simple) check_composite_draws_memory(B, d, mc_setup_$s, cl)
  check_gamma_null(gamma, null)
  builtin <- is.character(statistic)
  stat_fun <- make_statistic(statistic, null, n, list(...))
  t_obs <- stat_fun(rbind(counts))
  if (!builtin) check_rowwise(stat_fun, counts, t_obs)
  threshold <- region_threshold(t_obs, builtin)
  size <- sspace_size(d, n)
  progress <- progress_bar()
  on.exit(progress(NULL), add = TRUE)

  res <- if (montecarlo && simple) {
    test_montecarlo(null, counts, stat_fun, threshold, B, cl, progress)
  } else if (montecarlo) {
    test_montecarlo_composite(mc_setup_, counts, stat_fun, threshold, B, cl, progress)
  } else if (simple) {
    test_simple(null, counts, statistic, stat_fun, threshold, size, cl, progress, tol,
                list(...)$lambda)
  } else if (inherits(null, "quillmere_hardy_weinberg")) {
    suggest_montecarlo(test_hardy_weinberg(null, counts, statistic, stat_fun, threshold, size, tol,
                                           gamma, progress))
  } else {
    suggest_montecarlo(tryCatch(test_composite(null, counts, statistic, stat_fun, threshold, size,
                                               cl, tol, gamma, progress),
                                quillmere_bb_disjoint = function(e) bb_disjoint_result(counts, gamma)))
  }

  out <- new_test_result(res, obs, null, statistic, t_obs, size, tol, gamma, dname)
  if (conf.int) {
    ci <- linear_conf_int(x, eq, statistic, list(...), cl, tol, conf.level)
    out$conf.int <- ci$conf.int
    out$conf.int.gaps <- ci$gaps
  }
  out
}

# The peers' spellings of our statistics (Exact's unconditionalTest and
# power.exact.test write "z-pooled" and "z-unpooled"), read once at the entry
# so that every path, and the result, sees only our own name.
statistic_aliases <- c("z-pooled" = "z_pooled", "z-unpooled" = "z_unpooled")

canonical_statistic <- function(statistic) {
  if (is.character(statistic) && length(statistic) == 1L && !is.na(statistic) &&
      statistic %in% names(statistic_aliases)) {
    return(statistic_aliases[[statistic]])
  }
  statistic
}

check_test_args <- function(cl, tol, gamma) {
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    stop("`cl` must be a cluster from the parallel package (parallel::makeCluster) or NULL",
         call. = FALSE)
  }
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0 || tol >= 1) {
    stop("`tol` must be a single number between 0 and 1", call. = FALSE)
  }
  if (!is.numeric(gamma) || length(gamma) != 1L || is.na(gamma) || gamma < 0 || gamma >= 1) {
    stop("`gamma` must be a single number in [0, 1)", call. = FALSE)
  }
  invisible()
}

read_counts <- function(x) {
  shape <- NULL
  nm <- NULL
  if (is.matrix(x) || is.table(x) && length(dim(x)) == 2L) {
    shape <- dim(x)
    dn <- dimnames(x)
    if (!is.null(dn) && !is.null(dn[[1]]) && !is.null(dn[[2]])) {
      nm <- as.vector(t(outer(dn[[1]], dn[[2]], paste, sep = ":")))
    }
    x <- as.vector(t(unclass(x)))
  } else if (is.table(x)) {
    nm <- names(x)
    x <- as.vector(unclass(x))
  } else {
    nm <- names(x)
  }
  if (!is.numeric(x) || is.object(x)) {
    stop("`x` must be counts: a numeric vector, matrix or table of non-negative whole numbers",
         call. = FALSE)
  }
  if (length(x) < 2L) stop("`x` must have at least 2 categories", call. = FALSE)
  if (anyNA(x) || any(!is.finite(x))) stop("`x` must not contain NA or infinite values", call. = FALSE)
  if (any(x < 0) || any(x != floor(x))) {
    stop("`x` must be counts: non-negative whole numbers", call. = FALSE)
  }
  if (sum(x) == 0) stop("`x` must contain at least one observation", call. = FALSE)
  list(counts = as.double(x), names = nm, shape = shape)
}

test_method <- function(null, statistic, gamma) {
  what <- if (is.character(statistic)) statistic_methods[[statistic]] else "user-supplied statistic"
  kind <- switch(class(null)[1],
    quillmere_simple = "simple null",
    quillmere_linear = "linear null",
    quillmere_independence = sprintf("independence of rows and columns (%d x %d)", null$nrow, null$ncol),
    quillmere_family = "family null",
    quillmere_hardy_weinberg = sprintf("Hardy-Weinberg proportions (%d alleles)", null$k)
  )
  bb <- if (gamma > 0) sprintf(", Berger-Boos gamma = %g", gamma) else ""
  paste0(if (inherits(null, "quillmere_simple")) "Exact multinomial test" else
    "Exact unconditional multinomial test", ": ", kind, ", ", what, bb)
}

fmt_count <- function(x) {
  if (x < 1e15) format(x, big.mark = ",", scientific = FALSE) else format(signif(x, 3))
}

# Refuse at once what cannot be walked, or (for a composite null, whose
# rejection region is kept) what could not be held in memory.  Only the
# simple null's test has draws to offer instead of the walk.
check_walkable <- function(size, d, n, keep = FALSE, draws = FALSE) {
  if (size > max_outcomes) {
    stop(sprintf("the sample space has %s outcomes (d = %d, n = %s): more than the %s this test can walk; with a simple null and a built-in statistic larger spaces are possible%s",
                 fmt_count(size), d, fmt_count(n), fmt_count(max_outcomes),
                 if (draws) ", and `method = \"montecarlo\"` estimates the p-value from random draws" else ""),
         call. = FALSE)
  }
  if (keep) {
    check_memory(size * (d + 1) * 8,
                 sprintf("the rejection region of a sample space of %s outcomes (d = %d, n = %s)",
                         fmt_count(size), d, fmt_count(n)))
  }
}

# A simple null has no nuisance parameter (gamma > 0 is refused for it): its
# p-value is the region's exact probability.
test_simple <- function(null, counts, statistic, stat_fun, threshold, size, cl, progress,
                        tol = 1e-3, lambda = NULL) {
  d <- length(counts)
  n <- sum(counts)
  p <- null$p
  r <- if (is.character(statistic)) {
    simple_builtin_sum(statistic, counts, p, threshold, size, stat_fun, progress, tol, lambda)
  } else {
    check_walkable(size, d, n, draws = TRUE)
    simple_region_sum(d, n, stat_fun, threshold, p, cl, progress)
  }
  if (identical(r$engine, "bracket")) {
    return(list(p = min(1, r$p), lower = min(1, r$lower), upper = min(1, r$upper), theta = p,
                size = NA_real_, evaluations = 1, certified = r$certified, engine = "bracket",
                log10 = r$log10, stopped = r$stopped))
  }
  pv <- min(1, r$p)
  list(p = pv, lower = pv, upper = pv, theta = p, size = r$size, evaluations = 1, certified = TRUE,
       log10 = r$log10)
}
