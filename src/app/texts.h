// The texts the screens compute from the view: start-up progress and copy, the time estimate,
// file sizes, card footers and counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/view_state.h"

namespace wd::app {

std::string stripClock(std::string_view status);
double startupProgress(std::string_view status);
struct StartupCopy {
  std::string headline, detail;
  bool operator==(const StartupCopy&) const = default;
};
StartupCopy startupCopy(std::string_view status);
std::string nodesReadyDetail(std::string_view stripped);
std::string remainingText(std::chrono::nanoseconds elapsed, double fraction);
// "%d%%" of 100 × fraction + 0.5 cut to an integer.
std::string percentText(double fraction);

std::string formatSize(std::int64_t n);
// "1 file" or "%d files".
std::string countText(std::size_t n);

// A card's progress: done / size in double precision (0 when the size is not positive), 1 when
// ready or saved.
double cardProgress(const activityItem& it);
bool cardMoving(const activityItem& it);
enum class Footer { kFailed, kSaved, kSave, kMoving, kDelivered };
Footer cardFooter(const activityItem& it);
// "Sending  ·  42%" or "Receiving  ·  42%", the percentage cut toward zero.
std::string progressLabel(const activityItem& it);

bool problemStatus(std::string_view status);

}  // namespace wd::app
