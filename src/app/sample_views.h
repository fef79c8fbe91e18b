// Sample views of every screen, shared by the picture script, the screen tests and the
// benchmarks.
#pragma once

#include <string>
#include <vector>

#include "app/view_state.h"

namespace wd::app::samples {

// Fixed own and peer IDs, so every sample shows the same identifiers.
inline const std::string kOwnID = "3f8a1c5e9b7d2460aa13cf58e94b2d7106c3e8f1a45b9d20c7e6f3a18b5d4c92";
inline const std::string kPeerID = "b41e7c09d3a85f26e1c47b90a3d5e82f6c19b07d4e3a58f21c6d09e7b4a3f815";

// A start that found no ledger node: one line per node tried.
inline const std::string kNoLedgerNode =
    "VorlaneNetwork roster: sdk: Pull: no eligible roster: 127.0.0.1:20000: sdk: transport error: "
    "dial: dial tcp 127.0.0.1:20000: connect: connection refused\n"
    "127.0.0.2:20000: sdk: transport error: dial: dial tcp 127.0.0.2:20000: connect: connection "
    "refused\n"
    "127.0.0.3:20000: sdk: transport error: dial: dial tcp 127.0.0.3:20000: connect: connection "
    "refused";

// One named screen state. elapsedSeconds is the time since start that the sample is drawn at.
struct Sample {
  std::string name;
  snapshot view;
  double elapsedSeconds = 0;
  bool dragOver = false;  // a drag hovers over the drop panel
};

inline activityItem Item(std::string id, std::string name, std::int64_t size, std::int64_t done,
                         bool incoming, bool ready, bool saved, bool failed) {
  // The final field is "declined" only for a failed item and empty otherwise.
  return activityItem{id, name, size, done, incoming, ready, saved, failed, failed ? "declined" : ""};
}

// Gives n cards with ids f1 to fn, cycling through six kinds by i % 6: moving outgoing, delivered
// incoming, delivered outgoing, failed incoming, moving incoming and saved incoming. For example,
// Cards(7) ends with a second case-0 card, "Holiday photo 6.JPG".
inline std::vector<activityItem> Cards(int n) {
  std::vector<activityItem> out;
  for (int i = 0; i < n; i++) {
    std::string id = "f" + std::to_string(i + 1);
    switch (i % 6) {
      case 0: out.push_back(Item(id, "Holiday photo " + std::to_string(i) + ".JPG", 3'500'000, 1'200'000, false, false, false, false)); break;
      case 1: out.push_back(Item(id, "quarterly-report-final-version-with-a-very-long-name-" + std::to_string(i) + ".pdf", 845'000, 845'000, true, true, false, false)); break;
      case 2: out.push_back(Item(id, "Project archive " + std::to_string(i) + ".zip", 2'400'000'000, 2'400'000'000, false, true, false, false)); break;
      case 3: out.push_back(Item(id, "notes-" + std::to_string(i) + ".txt", 2560, 0, true, false, false, true)); break;
      case 4: out.push_back(Item(id, "scan" + std::to_string(i) + ".HEIC", 18'000'000, 9'000'000, true, false, false, false)); break;
      default: out.push_back(Item(id, "backup-" + std::to_string(i) + ".tar.gz", 1023, 1023, true, true, true, false)); break;
    }
  }
  return out;
}

// Each snapshot is built step by step, and every push_back copies its current state into the
// Sample. Later edits therefore change only the samples that follow.
inline std::vector<Sample> All() {
  std::vector<Sample> v;
  snapshot s;
  s.status = "Starting Wendrall…";
  v.push_back({"loading-start", s, 0.1});
  s.status = "12:04:31 VorlaneNetwork nodes ready: 5";
  v.push_back({"loading-nodes", s, 6});
  s.status = "Wendrall Drop is already running";
  s.problem = true;
  // problem stays true here, so the no-ledger-node sample that follows is also a failed start, now
  // with a multi-line status.
  v.push_back({"loading-failed", s, 2});
  s.status = kNoLedgerNode;
  v.push_back({"loading-failed-no-ledger-node", s, 2});

  snapshot e;
  e.ready = true;
  e.id = kOwnID;
  e.status = "Add a peer to connect";
  v.push_back({"establish", e, 30});
  e.problem = true;
  e.status = "enter the 64-character VorlaneNetwork ID";
  e.copied = true;
  v.push_back({"establish-problem", e, 30});
  // Starts from the problem state, then clears problem and copied. It keeps the problem status
  // text but shows the adding state.
  snapshot ea = e;
  ea.problem = false;
  ea.adding = true;
  ea.copied = false;
  v.push_back({"establish-adding", ea, 30});

  snapshot w;
  w.ready = true;
  w.id = kOwnID;
  w.peerID = kPeerID;
  v.push_back({"wait", w, 30});

  // Copied from the waiting state, so only linked differs for the first lost sample.
  snapshot l = w;
  l.linked = true;
  v.push_back({"lost", l, 30});
  l.problem = true;
  l.status = "keeper: peer removal failed";
  v.push_back({"lost-problem", l, 30});

  // Built from w rather than l, so none of the lost-problem flags or status carry over.
  snapshot sh = w;
  sh.peerUp = true;
  sh.linked = true;
  v.push_back({"share-empty", sh, 30});
  // The fourth field sets dragOver, which draws the drop panel as hovered.
  v.push_back({"share-empty-drag", sh, 30, true});
  sh.activity = Cards(1);
  v.push_back({"share-one", sh, 30});
  sh.activity = Cards(7);
  v.push_back({"share-cards", sh, 30});
  // Two hundred cards exercise the scrolling grid, which lays out only the rows in view.
  sh.activity = Cards(200);
  v.push_back({"share-200", sh, 30, true});
  return v;
}

}  // namespace wd::app::samples
