// Stand-in for the boundary's interrupt check, linked only into the native
// test programs, which run without R.
#include "common/failure.h"

bool quillmere::interrupt_requested() noexcept { return false; }
