// Stand-in for the boundary's interrupt check, linked only into the native
// test programs, which run without R: a test raises the flag to play Ctrl-C.
#include "failure_text.h"

namespace native_test {
bool interrupt_pending = false;
}

bool quillmere::interrupt_requested() noexcept { return native_test::interrupt_pending; }
