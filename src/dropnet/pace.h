// Pacing of a copy's progress reports: whole-percent steps, the completion, or 150 ms since the
// last report passed on. One pace per copy, in both directions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace wd::dropnet {

inline constexpr Duration kPaceInterval = std::chrono::milliseconds(150);

struct pace {
  std::optional<int> lastPercent;  // none before the first report passed on
  MonoTime lastAt{};
  bool operator==(const pace&) const = default;
};

// The whole percentage of `done` in `size`: 100 for a size of zero or below, capped at 100.
int pacePercent(std::int64_t done, std::int64_t size);

// Whether the report of `done` bytes at `now` is passed on, and the pace after it. Passed on:
// the first report, a complete copy (done >= size), a new percentage, or 150 ms since the last
// one passed on.
struct paceStep {
  bool pass = false;
  pace next;
};
paceStep paceCopy(const pace& p, std::int64_t done, std::int64_t size, MonoTime now);

}  // namespace wd::dropnet
