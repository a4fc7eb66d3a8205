// The engine's .Call entry points and their registration rows.  Each entry
// reads its R arguments in place (they are held by the caller for the whole
// call), checks their lengths, runs the plain C++ engine through
// engine::guarded and returns a fresh R vector.
#include "engine/common/entries.h"

#include "engine/common/entry.h"
#include "engine/certify/certify_entries.h"
#include "engine/independence/independence_entries.h"
#include "engine/simple/simple_entries.h"
#include "engine/bracket/bracket_entries.h"
#include "engine/hardy_weinberg/hw_entries.h"
#include "engine/paired/paired_entries.h"
#include "engine/simplex/simplex_entries.h"
#include "engine/two_samples/two_samples_entries.h"

namespace quillmere::engine {

// Tells R which C++ functions .Call can reach: a row pairs the name with the function's address
// and its number of arguments. The cast to DL_FUNC erases the signature, so the compiler cannot
// check that number; it has to be kept equal to the SEXP parameters by hand. For example,
// quillmere_cell_bounds takes 11 and quillmere_hw_region takes 4, as their rows say. R compares
// the number with the arguments of a registered call and refuses a mismatch. The header declares
// the array without a size, so the null row alone marks the end, and new rows go before it.
const R_CallMethodDef entry_points[] = {
    {"quillmere_independence_weights", reinterpret_cast<DL_FUNC>(&quillmere_independence_weights), 6},
    {"quillmere_table_fibres", reinterpret_cast<DL_FUNC>(&quillmere_table_fibres), 5},
    {"quillmere_margin_probs", reinterpret_cast<DL_FUNC>(&quillmere_margin_probs), 10},
    {"quillmere_orbit_weights", reinterpret_cast<DL_FUNC>(&quillmere_orbit_weights), 6},
    {"quillmere_orbit_probs", reinterpret_cast<DL_FUNC>(&quillmere_orbit_probs), 9},
    {"quillmere_cell_bounds", reinterpret_cast<DL_FUNC>(&quillmere_cell_bounds), 11},
    {"quillmere_simple_region", reinterpret_cast<DL_FUNC>(&quillmere_simple_region), 9},
    {"quillmere_simple_split", reinterpret_cast<DL_FUNC>(&quillmere_simple_split), 6},
    {"quillmere_simple_test", reinterpret_cast<DL_FUNC>(&quillmere_simple_test), 8},
    {"quillmere_two_sample_sup", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_sup), 10},
    {"quillmere_two_sample_equal_sup", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_equal_sup), 7},
    {"quillmere_fisher_two_sided", reinterpret_cast<DL_FUNC>(&quillmere_fisher_two_sided), 2},
    {"quillmere_two_sample_z", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_z), 4},
    {"quillmere_two_sample_curve_sup", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_curve_sup), 11},
    {"quillmere_two_sample_curve_sup_stat", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_curve_sup_stat), 13},
    {"quillmere_two_sample_score", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_score), 4},
    {"quillmere_two_sample_range_bound", reinterpret_cast<DL_FUNC>(&quillmere_two_sample_range_bound), 15},
    {"quillmere_simplex_supremum", reinterpret_cast<DL_FUNC>(&quillmere_simplex_supremum), 8},
    {"quillmere_gof_bracket", reinterpret_cast<DL_FUNC>(&quillmere_gof_bracket), 9},
    {"quillmere_hw_region", reinterpret_cast<DL_FUNC>(&quillmere_hw_region), 4},
    {"quillmere_paired_statistic", reinterpret_cast<DL_FUNC>(&quillmere_paired_statistic), 6},
    {"quillmere_paired_line_sup", reinterpret_cast<DL_FUNC>(&quillmere_paired_line_sup), 9},
    {"quillmere_paired_slab_sup", reinterpret_cast<DL_FUNC>(&quillmere_paired_slab_sup), 11},
    {nullptr, nullptr, 0},
};

}  // namespace quillmere::engine
