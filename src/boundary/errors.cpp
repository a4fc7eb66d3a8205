// Message slot, error report and raising.
#include "boundary/errors.h"

#include <cstdlib>
#include <cstring>

#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include "boundary/r_access.h"

namespace quillmere::r {

namespace {

constexpr char out_of_memory_text[] = "cannot allocate memory for the failure message";

// Heap copies owned by the slot; the previous copy is released on each set.
char* message_slot = nullptr;
char* report_slot = nullptr;

void copy_into(char*& slot, std::string_view text) noexcept {
  std::free(slot);
  slot = static_cast<char*>(std::malloc(text.size() + 1));
  if (slot == nullptr) return;
  std::memcpy(slot, text.data(), text.size());
  slot[text.size()] = '\0';
}

}  // namespace

void set_message(std::string_view message) noexcept { copy_into(message_slot, message); }

void set_report(std::string_view report) noexcept { copy_into(report_slot, report); }

SEXP finish(Outcome outcome, SEXP result) {
  switch (outcome) {
    case Outcome::value:
      return result;
    case Outcome::error:
      if (report_slot != nullptr) {
        REprintf("%s", report_slot);
        std::free(report_slot);
        report_slot = nullptr;
      }
      // The message is data, never a format: a percent sign stays as it is.
      Rf_error("%s", message_slot != nullptr ? message_slot : out_of_memory_text);
    case Outcome::interrupt:
      // The interrupt is still pending: R raises it from this frame, which
      // owns nothing.
      R_CheckUserInterrupt();
      Rf_error("%s", "interrupted");
    case Outcome::unwind:
      R_ContinueUnwind(unwind_token());
  }
  return R_NilValue;
}

}  // namespace quillmere::r
