// The memory budget of one engine call: every allocation that grows with
// the problem is counted here before it is made, and a request beyond the
// budget fails with the size, the budget and the option that sets it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/failure.h"

namespace quillmere::engine {

// Bytes as a short text: "512 bytes", "3.2 MB", "4.0 GB".
inline std::string format_bytes(double bytes) {
  char buf[64];
  if (bytes < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0f bytes", bytes);
  } else if (bytes < 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
  } else if (bytes < 1e9) {
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  } else if (bytes < 1e12) {
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g TB", bytes / 1e12);
  }
  return buf;
}

class MemoryBudget {
 public:
  explicit MemoryBudget(double limit) : limit_(limit) {}

  // Counts `bytes` more (as doubles: sizes beyond size_t are refused too).
  void take(double bytes, const char* what) {
    if (!(bytes >= 0) || used_ + bytes > limit_) {
      throw Failure(std::string(what) + " needs " + format_bytes(used_ + bytes) +
                    " of memory, more than the budget of " + format_bytes(limit_) +
                    "; options(quillmere.memory = <bytes>) sets the budget");
    }
    used_ += bytes;
  }
  void give(double bytes) noexcept { used_ = used_ > bytes ? used_ - bytes : 0; }
  double used() const noexcept { return used_; }
  double limit() const noexcept { return limit_; }

 private:
  double limit_;
  double used_ = 0;
};

// A share of the budget held for as long as the object lives: taken (or
// refused) when it is made, given back when it goes.
class BudgetShare {
 public:
  BudgetShare(MemoryBudget& budget, double bytes, const char* what)
      : budget_(budget), bytes_(bytes) {
    budget_.take(bytes, what);
  }
  ~BudgetShare() { budget_.give(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  MemoryBudget& budget_;
  double bytes_;
};

// A share of the budget that grows with what it covers and is given back
// whole when it goes.
class GrowingShare {
 public:
  explicit GrowingShare(MemoryBudget& budget) : budget_(budget) {}
  ~GrowingShare() { budget_.give(bytes_); }
  GrowingShare(const GrowingShare&) = delete;
  GrowingShare& operator=(const GrowingShare&) = delete;
  void grow(double bytes, const char* what) {
    if (bytes <= bytes_) return;
    budget_.take(bytes - bytes_, what);
    bytes_ = bytes;
  }
  double bytes() const noexcept { return bytes_; }

 private:
  MemoryBudget& budget_;
  double bytes_ = 0;
};

}  // namespace quillmere::engine
