#' quillmere: exact kernels for the multinomial sample and parameter spaces
#'
#' Enumerate the multinomial sample space (\code{\link{sspace_multinom}}),
#' subsample it (\code{\link{sspace_multinom_sample}}), draw candidate
#' parameter vectors from the unit simplex (\code{\link{sample_unit_simplexn}})
#' and sum multinomial probabilities over blocks of the sample space for many
#' candidates at once (\code{\link{calc_multinom_probs}}).
#'
#' @keywords internal
#' @useDynLib quillmere, .registration = TRUE
"_PACKAGE"
