// The boundary's answer to the kernels' interrupt checks.  R's signal
// handler marks a pending interrupt when the user presses Ctrl-C; reading
// that mark cannot jump and does not consume it, so the wrapper can let R
// raise the interrupt itself once the kernel's C++ frames are gone.
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>
#include <R_ext/GraphicsDevice.h>

#include "common/failure.h"

bool quillmere::interrupt_requested() noexcept {
  return R_interrupts_pending != 0 && !R_interrupts_suspended;
}
