/*
 * Turns the view snapshot into the screen to show, and status strings and cards into the texts the
 * screens display. Status strings are read by substring matching after a leading clock is removed.
 * Each function returns on its first match, so the order of checks decides which overlapping
 * pattern wins. The card helpers derive progress and footers from the item's failed, saved, ready
 * and incoming flags.
 */
#include "app/texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace wd::app {

const char* ScreenName(Screen s) {
  switch (s) {
    case Screen::kLoading:
      return "loading";
    case Screen::kEstablish:
      return "establish";
    case Screen::kWait:
      return "wait";
    case Screen::kShare:
      return "share";
    case Screen::kLost:
      return "lost";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Checked in order of precedence: not ready shows loading, and peerUp shows share whatever else is
// set. A peer ID that is not linked shows wait, a linked one shows lost, and no peer ID shows
// establish.
Screen ScreenFor(const snapshot& s) {
  if (!s.ready) return Screen::kLoading;
  if (s.peerUp) return Screen::kShare;
  if (!s.peerID.empty() && !s.linked) return Screen::kWait;
  if (!s.peerID.empty()) return Screen::kLost;
  return Screen::kEstablish;
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
}  // namespace

std::string stripClock(std::string_view status) {
  std::string_view s = Trim(status);
  // Only the colons at positions 2 and 5 are checked, not the digits. "12:34:56 Starting" becomes
  // "Starting".
  if (s.size() >= 8 && s[2] == ':' && s[5] == ':') s = Trim(s.substr(8));
  return std::string(s);
}

double startupProgress(std::string_view status) {
  std::string s = stripClock(status);
  if (Has(s, "VorlaneNetwork nodes ready")) return 0.40;
  if (Has(s, "Loading VorlaneNetwork nodes")) return 0.22;
  if (Has(s, "Checking VorlaneNetwork")) return 0.55;
  if (Has(s, "Creating initial") || Has(s, "Resuming pending")) return 0.70;
  if (Has(s, "UTXOs ready")) return 0.93;
  if (Has(s, "UTXO ready") || Has(s, "transaction complete")) return 0.84;
  // This catch-all for "UTXO" must come after both specific UTXO checks. Unknown text gets 0.16
  // and empty text 0.08.
  if (Has(s, "funding") || Has(s, "UTXO")) return 0.62;
  if (Has(s, "Starting") || s.empty()) return 0.08;
  return 0.16;
}

std::string nodesReadyDetail(std::string_view stripped) {
  // The count is what follows the last colon. "ready: 12" gives "12 VorlaneNetwork nodes are
  // ready". No colon, or a count that is not all digits such as "-1", gives the wording without a
  // count.
  size_t colon = stripped.rfind(':');
  std::string_view count;
  if (colon != std::string_view::npos) count = Trim(stripped.substr(colon + 1));
  bool digits = !count.empty() &&
                std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return "VorlaneNetwork nodes are ready";
  if (count == "1") return "1 VorlaneNetwork node is ready";
  return std::string(count) + " VorlaneNetwork nodes are ready";
}

StartupCopy startupCopy(std::string_view status) {
  std::string s = stripClock(status);
  const std::string setup = "Setting up your secure session...";
  if (Has(s, "nodes ready")) return {"Establishing a secure connection...", nodesReadyDetail(s)};
  if (Has(s, "Loading VorlaneNetwork nodes"))
    return {"Establishing a secure connection...", "Looking up VorlaneNetwork nodes"};
  if (Has(s, "Checking VorlaneNetwork"))
    return {"Checking your secure session...", "Confirming this session on the network"};
  if (Has(s, "Resuming pending"))
    return {"Resuming your secure session...", "Finishing a previous setup step"};
  if (Has(s, "Creating initial"))
    return {"Creating your secure session...", "This can take a minute the first time"};
  if (Has(s, "transaction complete")) return {setup, "Your secure session is almost ready"};
  if (Has(s, "UTXOs ready")) return {"Opening a secure connection...", "Your secure session is ready"};
  if (Has(s, "UTXO ready")) return {setup, "Your secure session is almost ready"};
  if (Has(s, "Starting") || s.empty()) return {setup, "Starting Wendrall Drop"};
  // Unrecognised statuses show the status itself, without its clock, as the detail.
  return {setup, s};
}

std::string remainingText(std::chrono::nanoseconds elapsed, double p) {
  using namespace std::chrono;
  // No estimate below 12 % (so the 8 % starting stage shows none), from 99 % up, or in the first
  // 400 ms.
  if (p < 0.12 || p >= 0.99 || elapsed < milliseconds(400)) return "";
  // The remaining time assumes an even rate: elapsed × (1 − p) / p. That is 6 s × 0.6 / 0.4 = 9 s.
  double rNs = std::trunc(double(elapsed.count()) * (1 - p) / p);
  double seconds = rNs / 1e9;
  if (seconds < 2) return "~ 1 second remaining";
  if (seconds < 60) return fmt::format("~ {} seconds remaining", (long long)std::round(seconds));
  if (seconds < 120) return "~ 1 minute remaining";
  // From 120 s on, rounded to whole minutes: 150 s is 2.5, which rounds to 3.
  return fmt::format("~ {} minutes remaining", (long long)std::round(seconds / 60));
}

std::string percentText(double fraction) {
  // 0.4 → int(40.5) = 40.
  return fmt::format("{}%", int(100 * fraction + 0.5));
}

std::string formatSize(std::int64_t n) {
  // fmt rounds exact halves to the even neighbour, as printf does.
  if (n < 1024) return fmt::format("{} B", n);
  // 1536 B is 1.5 KB and shows as "2 KB", while 2560 B shows as "2 KB" by the even-neighbour
  // rounding. Negative sizes fall into the bytes branch.
  if (n < 1048576) return fmt::format("{:.0f} KB", double(n) / 1024);
  // Checked before the MB branch. Gigabytes keep one decimal.
  if (n >= 1073741824) return fmt::format("{:.1f} GB", double(n) / 1073741824.0);
  return fmt::format("{:.0f} MB", double(n) / 1048576.0);
}

std::string countText(std::size_t n) {
  if (n == 1) return "1 file";
  return fmt::format("{} files", n);
}

double cardProgress(const activityItem& it) {
  if (it.ready || it.saved) return 1;
  // Not capped at 1 when done exceeds size; progressLabel clamps it.
  if (it.size > 0) return double(it.done) / double(it.size);
  return 0;
}

bool cardMoving(const activityItem& it) {
  // An empty file is not sent until its turn either: until then it shows as waiting, at 0%.
  return !it.failed && !it.saved && !it.ready;
}

// Failure wins over every other flag. A ready incoming card waits to be saved, and a ready
// outgoing card shows as delivered.
Footer cardFooter(const activityItem& it) {
  if (it.failed) return Footer::kFailed;
  if (it.saved) return Footer::kSaved;
  if (it.incoming && it.ready) return Footer::kSave;
  if (cardMoving(it)) return Footer::kMoving;
  return Footer::kDelivered;
}

std::string progressLabel(const activityItem& it) {
  double p = std::clamp(cardProgress(it), 0.0, 1.0);
  // int() truncates, so 0.999 shows as 99 %.
  return fmt::format("{}  ·  {}%", it.incoming ? "Receiving" : "Sending", int(p * 100));
}

bool problemStatus(std::string_view status) {
  // Case-sensitive: a "Couldn't" prefix, or "failed" anywhere in the status.
  return status.starts_with("Couldn't") || Has(status, "failed");
}

}  // namespace wd::app
