# A design is one sampling scheme with its null, statistic and sample size.
# The power computation needs of it: its outcomes (one per row), their
# statistic, their log probability under a parameter, whether its null is
# simple (and that null's point), points of a composite null, and the
# certified supremum of a set {T >= threshold} over the null.

design_outcomes <- function(design) UseMethod("design_outcomes")
design_statistic <- function(design, X) UseMethod("design_statistic")
design_log_prob <- function(design, X, theta) UseMethod("design_log_prob")
design_supremum <- function(design, threshold) UseMethod("design_supremum")
design_null_points <- function(design, theta) UseMethod("design_null_points")
design_simple <- function(design) inherits(design$null, "quillmere_simple")
design_null_point <- function(design) design$null$p
