/*
 * Drives AckTracker through short packet sequences, checking the action and whether the delay
 * deadline is armed after each packet. It then checks the timer edge, the duplicate bound and that
 * a closed tracker arms nothing.
 */
#include "sctp/ack_tracker.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

using Action = AckTracker::Action;
const MonoTime kT0{std::chrono::seconds(100)};

// One inbound packet as the tracker sees it.
struct Pkt {
  int data = 0;                      // DATA chunks taken
  std::vector<std::uint32_t> dups;   // duplicate TSNs
  // Passed to OnChunkHandled for each DATA chunk; duplicate chunks always pass false.
  bool immediate = false;            // a gap, the I bit, ...
  bool canSack = true;
  Action want;
  // Whether the delayed-ack deadline is armed after EndPacket.
  bool wantDeadline;
};

TEST(AckTracker, DecidesWhenEachPacketIsAcknowledged) {
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<std::uint32_t> wantDups;  // reported with the last SACK
  };
  // In the first case, the second packet is immediate for two reasons: it is the second
  // DATA-bearing packet, and its chunk finds the tracker already in the delay state.
  const std::vector<Case> cases = {
      {"one packet waits, the second is acknowledged at once",
       // (the delayed-ack timer stays armed until the SACK is built)
       {{1, {}, false, true, Action::kNone, true}, {1, {}, false, true, Action::kSackNow, true}},
       {}},
      {"a gap is acknowledged at once",
       {{1, {}, true, true, Action::kSackNow, false}},
       {}},
      {"duplicates are acknowledged at once and reported",
       {{0, {7, 8}, false, true, Action::kSackNow, false}},
       {7, 8}},
      {"before the association may send, the SACK waits for the writer",
       {{1, {}, true, false, Action::kSackLater, false}},
       {}},
      {"a packet without data changes nothing",
       {{0, {}, false, true, Action::kNone, false}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckTracker t;
    Action last = Action::kNone;
    for (const auto& p : c.pkts) {
      t.BeginPacket();
      for (int i = 0; i < p.data; ++i) {
        t.OnDataTaken();
        t.OnChunkHandled(p.immediate);
      }
      for (auto d : p.dups) {
        t.OnDuplicate(d);
        t.OnChunkHandled(false);
      }
      // Every packet ends at the same instant kT0, so any deadline armed is kT0 + 200 ms.
      last = t.EndPacket(kT0, p.canSack);
      EXPECT_EQ(last, p.want);
      EXPECT_EQ(t.Deadline().has_value(), p.wantDeadline);
    }
    // OnSackBuilt is called only after a SACK was asked for, as the association would call it.
    if (last != Action::kNone) {
      EXPECT_EQ(t.OnSackBuilt(), c.wantDups);
    }
  }
}

TEST(AckTracker, DelayedAckFiresOnceAndDuplicatesAreBounded) {
  AckTracker t;
  t.BeginPacket();
  t.OnDataTaken();
  t.OnChunkHandled(false);
  ASSERT_EQ(t.EndPacket(kT0, true), Action::kNone);
  ASSERT_EQ(t.Deadline(), kT0 + AckTracker::kDelay);
  // One millisecond early does nothing; at the deadline itself the SACK becomes due.
  EXPECT_FALSE(t.OnTimer(kT0 + AckTracker::kDelay - std::chrono::milliseconds(1)));
  EXPECT_TRUE(t.OnTimer(kT0 + AckTracker::kDelay));
  EXPECT_TRUE(t.SackDue());
  EXPECT_FALSE(t.Deadline());
  t.OnSackBuilt();
  EXPECT_FALSE(t.SackDue());

  // Forty duplicates are reported, but only the first 16 are kept.
  for (std::uint32_t i = 0; i < 40; ++i) t.OnDuplicate(i);
  EXPECT_EQ(t.OnSackBuilt().size(), AckTracker::kMaxDuplicates);

  // A closed tracker arms no timer.
  t.Close();
  t.BeginPacket();
  t.OnDataTaken();
  t.OnChunkHandled(false);
  t.EndPacket(kT0, true);
  EXPECT_FALSE(t.Deadline());
}

}  // namespace
}  // namespace wd::sctp
