# Self-description: the metadata list and the generated wrapper source, both
# compared whole against expectations written out here from the routines'
# documentation, and the stored R/wrappers.R checked for drift.

metadata <- function() .Call("wrap__get_quillmere_metadata", PACKAGE = "quillmere")
make <- function(use_symbols, package_name) {
  .Call("wrap__make_quillmere_wrappers", use_symbols, package_name, PACKAGE = "quillmere")
}

# The documentation texts, one element per line.  Text 2 ends with a line
# feed, hence its last, empty line.
doc_lines <- list(
  sample_unit_simplexn = c(
    " Sample n times from the unit simplex in d dimensions",
    " @param d the dimension",
    " @param n the number of samples to take uniformly in the d space",
    " @returns The grid over Theta, the parameter space. To be converted to a matrix with d columns and nsamp rows",
    " @export",
    " @examples",
    " matrix(sample_unit_simplexn(3, 10), ncol = 3, byrow = TRUE)"),
  calc_multinom_probs = c(
    " Calculate multinomial probabilities",
    " @param sar The unrolled matrix containing the portion of the sample space to sum over",
    " @param logt The vector of candidate theta values, as sampled from the null space",
    " @param logc The vector of log multinomial coefficients see \\link{log_multinom_coef}",
    " @param d The total dimension, sum(d_j)",
    " @param n The sample size",
    " @param nt The number of candidate theta values",
    " @returns A vector of probabilities",
    " @export",
    " @examples",
    " sspace_3_5 <- sspace_multinom(3, 5)",
    " calc_multinom_probs(sspace_3_5, sample_unit_simplexn(3, 10),",
    "   apply(matrix(sspace_3_5, ncol = 3, byrow = TRUE), 1, log_multinom_coef, sumx = 5), 3, 5, 10)",
    ""),
  sspace_multinom = c(
    " Enumerate the multinomial sample space",
    " @param d The dimension",
    " @param n The sample size",
    " @returns A vector enumerating the sample space, to be converted to a matrix",
    " with d columns and choose(n + d - 1, d - 1) rows",
    " @export",
    " @examples",
    " matrix(sspace_multinom(3, 5), ncol = 3, byrow = TRUE)"),
  sspace_multinom_sample = c(
    " Get a sumsample of the multinomial sample space",
    " @param d The dimension",
    " @param n The sample size",
    " @param k The number of elements to keep",
    " @returns A vector with a subsample from the sample space, to be converted to a matrix",
    " with d columns and k <= choose(n + d - 1, d - 1) rows",
    " @export",
    " @examples",
    " matrix(sspace_multinom_sample(3, 5, 10), ncol = 3, byrow = TRUE)")
)
docs <- c(vapply(doc_lines, paste, "", collapse = "\n"),
          get_quillmere_metadata = "Metadata access function.",
          make_quillmere_wrappers = "Wrapper generator.")

function_lines_symbols <- c(
  "sample_unit_simplexn <- function(d, n) .Call(wrap__sample_unit_simplexn, d, n)",
  "calc_multinom_probs <- function(sar, logt, logc, d, n, nt) .Call(wrap__calc_multinom_probs, sar, logt, logc, d, n, nt)",
  "sspace_multinom <- function(d, n) .Call(wrap__sspace_multinom, d, n)",
  "sspace_multinom_sample <- function(d, n, k) .Call(wrap__sspace_multinom_sample, d, n, k)")
function_lines_strings <- c(
  "sample_unit_simplexn <- function(d, n) .Call(\"wrap__sample_unit_simplexn\", d, n, PACKAGE = \"quillmere\")",
  "calc_multinom_probs <- function(sar, logt, logc, d, n, nt) .Call(\"wrap__calc_multinom_probs\", sar, logt, logc, d, n, nt, PACKAGE = \"quillmere\")",
  "sspace_multinom <- function(d, n) .Call(\"wrap__sspace_multinom\", d, n, PACKAGE = \"quillmere\")",
  "sspace_multinom_sample <- function(d, n, k) .Call(\"wrap__sspace_multinom_sample\", d, n, k, PACKAGE = \"quillmere\")")

# Each block: its comment lines, its function line, an empty line.
expected_source <- function(function_lines) {
  blocks <- vapply(seq_along(function_lines), function(i) {
    lines <- c(paste0("#'", doc_lines[[i]]), function_lines[[i]], "")
    paste0(lines, "\n", collapse = "")
  }, "")
  paste(blocks, collapse = "")
}

test_that("the metadata list is the whole routine table", {
  param <- function(name, arg_type) list(name = name, arg_type = arg_type)
  u32 <- function(...) lapply(c(...), param, arg_type = "u32")
  routine <- function(name, args, return_type, hidden) {
    list(doc = unname(docs[name]), native_name = name, mod_name = name, r_name = name,
         c_name = paste0("wrap__", name), args = args, return_type = return_type,
         hidden = hidden, invisible = NA)
  }
  expected <- list(
    name = "quillmere",
    functions = list(
      routine("sample_unit_simplexn", u32("d", "n"), "Vec", FALSE),
      routine("calc_multinom_probs",
              c(lapply(c("sar", "logt", "logc"), param, arg_type = "Vec"), u32("d", "n", "nt")),
              "Vec", FALSE),
      routine("sspace_multinom", u32("d", "n"), "Vec", FALSE),
      routine("sspace_multinom_sample", u32("d", "n", "k"), "Vec", FALSE),
      routine("get_quillmere_metadata", list(), "Metadata", TRUE),
      routine("make_quillmere_wrappers",
              list(param("use_symbols", "bool"), param("package_name", "&str")), "String", TRUE)
    ),
    impls = list()
  )
  expect_identical(metadata(), expected)
})

test_that("an R error while the list is built reaches R as an ordinary error", {
  # A vector heap limit just above a filler vector makes one of the list's
  # allocations fail inside the library.  It runs in a fresh R process: a heap
  # grown by earlier tests would grow past the limit in one step.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(r"---(
    library(quillmere)
    metadata <- function() .Call("wrap__get_quillmere_metadata", PACKAGE = "quillmere")
    calls <- 0
    fill <- function() {
      keep <- vector("list", 1e5)
      g <- gc()
      limit <- ceiling(g[2, 4]) + 1
      mem.maxVSize(limit)
      filler <- numeric((limit - g[2, 2] - 1) * 2^17)
      for (i in seq_along(keep)) {
        calls <<- i
        keep[[i]] <- metadata()
      }
    }
    err <- tryCatch(fill(), error = conditionMessage)
    invisible(mem.maxVSize(Inf))
    cat(err, calls > 0, metadata()$functions[[3]]$c_name, sep = "\n")
  )---", script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = FALSE))
  expect_identical(out, c("vector memory exhausted (limit reached?)", "TRUE", "wrap__sspace_multinom"))
})

test_that("the metadata list keeps sequences unnamed, empty lists and NA as such", {
  m <- metadata()
  expect_identical(names(m), c("name", "functions", "impls"))
  expect_null(names(m$functions))
  expect_null(names(m$functions[[2]]$args))
  expect_identical(m$impls, list())
  expect_identical(m$functions[[5]]$args, list())
  expect_identical(vapply(m$functions, `[[`, NA, "hidden"), rep(c(FALSE, TRUE), c(4, 2)))
  expect_identical(lapply(m$functions, `[[`, "invisible"), rep(list(NA), 6))
  doc2 <- m$functions[[2]]$doc
  expect_identical(nchar(doc2, type = "bytes"), 656L)
  expect_identical(substring(doc2, 656), "\n")
  expect_identical(regmatches(doc2, gregexpr("\\", doc2, fixed = TRUE))[[1]], "\\")
  expect_true(grepl(" see \\link{log_multinom_coef}\n", doc2, fixed = TRUE))
  expect_identical(nchar(unname(docs[1:4]), type = "bytes"), c(333L, 656L, 291L, 367L))
})

test_that("the wrapper source is the four visible routines, whole", {
  with_symbols <- expected_source(function_lines_symbols)
  with_strings <- expected_source(function_lines_strings)
  expect_identical(make(TRUE, "quillmere"), with_symbols)
  expect_identical(make(FALSE, "quillmere"), with_strings)
  # The symbol form never uses the package name.
  for (pkg in list("", "other", quote(pkg))) expect_identical(make(TRUE, pkg), with_symbols)
  expect_identical(make(FALSE, ""),
                   gsub("PACKAGE = \"quillmere\"", "PACKAGE = \"\"", with_strings, fixed = TRUE))
  expect_identical(make(FALSE, quote(pkg)),
                   gsub("PACKAGE = \"quillmere\"", "PACKAGE = \"pkg\"", with_strings, fixed = TRUE))
  expect_true(endsWith(with_symbols, "d, n, k)\n\n"))
  expect_true(grepl("10)\n#'\ncalc_multinom_probs <- ", with_symbols, fixed = TRUE))
})

test_that("the wrapper source is one UTF-8 string holding the package name's bytes", {
  pkg <- "p\u00e4ck"
  out <- make(FALSE, pkg)
  expect_length(out, 1)
  expect_identical(Encoding(out), "UTF-8")
  expect_true(grepl("PACKAGE = \"p\u00e4ck\")\n\n$", out))
  line <- "sspace_multinom <- function(d, n) .Call(\"wrap__sspace_multinom\", d, n, PACKAGE = \"p\u00e4ck\")"
  expect_true(grepl(line, out, fixed = TRUE))
})

test_that("arguments that fail their conversion end the call with its message", {
  cases <- list(
    list(NA, 1, "Must not be NA."),
    list("yes", "q", "Expected Logicals got Strings"),
    list(1, "q", "Expected Logicals got Doubles"),
    list(c(TRUE, FALSE), "q", "Expected Scalar, got Logicals"),
    list(logical(0), "q", "Expected non zero length"),
    list(TRUE, NA_character_, "Must not be NA."),
    list(TRUE, NA, "Must not be NA."),
    list(TRUE, character(0), "Expected non zero length"),
    list(TRUE, c("a", "b"), "Expected Scalar, got Strings"),
    list(TRUE, 1, "Expected Strings got Doubles"),
    list(TRUE, list("q"), "Expected Strings got List")
  )
  for (cs in cases) {
    err <- tryCatch(make(cs[[1]], cs[[2]]), error = conditionMessage)
    expect_identical(err, cs[[3]], info = paste(deparse(cs[[1]]), deparse(cs[[2]])))
  }
})

test_that("the package's wrapper functions are the rendered ones", {
  rendered <- new.env()
  eval(parse(text = make(TRUE, "quillmere"), keep.source = FALSE), rendered)
  expect_setequal(ls(rendered), names(doc_lines))
  expect_setequal(getNamespaceExports("quillmere"),
                  c(names(doc_lines), "log_multinom_coef", "exact_multinom_test", "null_linear",
                    "null_independence", "null_family", "null_hardy_weinberg",
                    "power_multinom_test"))
  for (name in ls(rendered)) {
    ours <- get(name, envir = asNamespace("quillmere"))
    expect_identical(formals(ours), formals(rendered[[name]]), info = name)
    expect_identical(body(ours), body(rendered[[name]]), info = name)
  }
})

test_that("the stored R/wrappers.R is the rendered source after its header line", {
  path <- file.path("..", "..", "R", "wrappers.R")
  skip_if_not(file.exists(path), "the package source is not beside the tests")
  stored <- readBin(path, "raw", file.info(path)$size)
  first_lf <- match(as.raw(10), stored)
  header <- rawToChar(stored[seq_len(first_lf - 1)])
  expect_true(startsWith(header, "# "))
  expect_identical(rawToChar(stored[-seq_len(first_lf)]), make(TRUE, "quillmere"))
})
