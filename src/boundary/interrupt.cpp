// The boundary's answer to the kernels' interrupt checks.
#include "common/failure.h"

bool quillmere::interrupt_requested() noexcept { return false; }
