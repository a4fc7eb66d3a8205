// The engine's .Call entry points and their registration rows.  Each entry
// reads its R arguments in place (they are held by the caller for the whole
// call), checks their lengths, runs the plain C++ engine through
// engine::guarded and returns a fresh R vector.
#include "engine/entries.h"

#include "engine/entry.h"
#include "engine/simple_entries.h"

namespace quillmere::engine {

const R_CallMethodDef entry_points[] = {
    {"engine_simple_region", reinterpret_cast<DL_FUNC>(&engine_simple_region), 8},
    {nullptr, nullptr, 0},
};

}  // namespace quillmere::engine
