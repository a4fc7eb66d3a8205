// The work limit of the simple-null walks: a walk that passes four times
// options(quillmere.max_work), far beyond its estimate, stops with this.
#pragma once

namespace quillmere::engine::simple {

[[noreturn]] void throw_work_limit(double limit);

}  // namespace quillmere::engine::simple
