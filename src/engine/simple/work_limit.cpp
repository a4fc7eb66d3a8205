// The message of a simple-null walk stopped by its work limit.
#include "engine/simple/work_limit.h"

#include <cstdio>
#include <string>

#include "common/failure.h"

namespace quillmere::engine::simple {

[[noreturn]] void throw_work_limit(double limit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g", limit);
  throw Failure(std::string("the exact evaluation passed ") + buf +
                " units of work, four times options(quillmere.max_work), far beyond its estimate; raise the option to let it finish");
}

}  // namespace quillmere::engine::simple
