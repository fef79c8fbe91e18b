// What the screens draw from: a private copy of the view model taken once per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wd::app {

// One file card.
struct activityItem {
  std::string id;
  std::string name;
  std::int64_t size = 0;
  std::int64_t done = 0;  // never decreases
  bool incoming = false;
  bool ready = false;
  bool saved = false;
  bool failed = false;
  std::string detail;
  bool operator==(const activityItem&) const = default;
};

struct snapshot {
  std::string id;
  std::string status;
  std::vector<activityItem> activity;
  bool problem = false;
  bool ready = false;
  std::string peerID;
  bool peerUp = false;
  bool linked = false;
  bool adding = false;
  bool copied = false;
};

enum class Screen { kLoading, kEstablish, kWait, kShare, kLost };
const char* ScreenName(Screen s);

// Files can be taken (picked, dropped) only while ready with the link up.
inline bool canPick(const snapshot& s) { return s.ready && s.peerUp; }
Screen ScreenFor(const snapshot& s);

}  // namespace wd::app
