// The library's entry point and its six registered call wrappers.  Each
// wrapper names its body and its row of the routine table; the call protocol
// does the rest.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "boundary/call.h"
#include "boundary/self_description.h"
#include "engine/common/entries.h"
#include "lib/bodies.h"
#include "lib/routine_table.h"

using namespace quillmere;

static_assert(r::labels_match<std::uint32_t, std::uint32_t>(params::d_n));
static_assert(r::labels_match<std::vector<double>, std::vector<double>, std::vector<double>,
                              std::uint32_t, std::uint32_t, std::uint32_t>(params::probs));
static_assert(r::labels_match<std::uint32_t, std::uint32_t, std::uint32_t>(params::d_n_k));
static_assert(r::labels_match<bool, std::string>(params::wrappers));

extern "C" {

SEXP wrap__sample_unit_simplexn(SEXP d, SEXP n) {
  return r::call<row::sample_unit_simplexn>(&body_sample_unit_simplexn, d, n);
}

SEXP wrap__calc_multinom_probs(SEXP sar, SEXP logt, SEXP logc, SEXP d, SEXP n, SEXP nt) {
  return r::call<row::calc_multinom_probs>(&body_calc_multinom_probs, sar, logt, logc, d, n, nt);
}

SEXP wrap__sspace_multinom(SEXP d, SEXP n) {
  return r::call<row::sspace_multinom>(&body_sspace_multinom, d, n);
}

SEXP wrap__sspace_multinom_sample(SEXP d, SEXP n, SEXP k) {
  return r::call<row::sspace_multinom_sample>(&body_sspace_multinom_sample, d, n, k);
}

SEXP wrap__get_quillmere_metadata(void) {
  return r::call<row::get_quillmere_metadata>(&body_get_quillmere_metadata);
}

SEXP wrap__make_quillmere_wrappers(SEXP use_symbols, SEXP package_name) {
  return r::call<row::make_quillmere_wrappers>(&body_make_quillmere_wrappers, use_symbols,
                                               package_name);
}

// Registers one .Call routine per row of the table, in table order, then
// the test engine's entry points (engine/common/entries.cpp), which the
// package's R code calls and the self-description leaves out.  The names are
// constants, which outlive the library's use.
attribute_visible void R_init_quillmere(DllInfo* dll) {
  constexpr std::size_t max_engine_entries = 32;
  static R_CallMethodDef call_methods[routines.size() + max_engine_entries + 1];
  std::size_t k = 0;
  for (std::size_t i = 0; i < routines.size(); ++i) {
    call_methods[k++] = {routines[i].c_name.data(), routines[i].entry,
                         static_cast<int>(routines[i].params.size())};
  }
  for (const R_CallMethodDef* e = engine::entry_points;
       e->name != nullptr && k < routines.size() + max_engine_entries; ++e) {
    call_methods[k++] = *e;
  }
  call_methods[k] = {nullptr, nullptr, 0};
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}

}  // extern "C"
