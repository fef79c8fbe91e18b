/*
 * Tests decideMembership alone by threading one state through successive inputs, as the owner
 * does. Refused batches leave everything unchanged, and incarnations count up across removal and
 * recreation while cached records survive a removal. A closed machine refuses every input but
 * another close.
 */
#include "keeper/internal/membership_machine.h"

#include <gtest/gtest.h>

#include "keeper/errors.h"
#include "keeper/internal/peer_testing.h"

namespace wd::keeper::internal {
namespace {

// A receiver used only for its identity; the machine never reads its record.
struct NoRecord : RemotePeerReceiver {
  Result<Record> ReceiveIfUpdated() override { return Record{}; }
};

PeerRef NewPeer() { return std::make_shared<NoRecord>(); }

// Writes the decision's state back even when the input is refused, which works because a refusal
// carries the unchanged state.
membershipDecision Apply(membershipState& s, membershipInputKind k, std::vector<PeerRef> rs = {}) {
  auto d = decideMembership(s, membershipInput{k, std::move(rs)});
  s = d.State;
  return d;
}

TEST(MembershipMachine, RefusedBatchesChangeNothing) {
  PeerRef a = NewPeer(), b = NewPeer(), c = NewPeer();
  membershipState s;
  Apply(s, membershipInputAdd, {a});
  // Most refused batches put a valid new receiver b first, so the whole batch must be refused
  // before any start, and b must not become a member.
  struct Case {
    const char* name;
    membershipInputKind kind;
    std::vector<PeerRef> batch;
    Error want;
  } cases[] = {
      {"add twice in one call", membershipInputAdd, {b, b}, ErrPeerAlreadyAdded},
      {"add a member", membershipInputAdd, {b, a}, ErrPeerAlreadyAdded},
      {"add null", membershipInputAdd, {b, nullptr}, ErrPeerNil},
      {"remove twice in one call", membershipInputRemove, {a, a}, ErrPeerUnknown},
      {"remove a stranger", membershipInputRemove, {a, c}, ErrPeerUnknown},
      {"remove null", membershipInputRemove, {nullptr}, ErrPeerNil},
  };
  for (const auto& t : cases) {
    membershipState before = s;
    auto d = Apply(s, t.kind, t.batch);
    ASSERT_TRUE(d.Err) << t.name;
    EXPECT_TRUE(Is(*d.Err, t.want)) << t.name;
    EXPECT_TRUE(d.Starts.empty() && d.Stops.empty()) << t.name;
    EXPECT_EQ(s.Peers.size(), before.Peers.size()) << t.name;
    EXPECT_EQ(s.NextIncarnation, before.NextIncarnation) << t.name;
  }
  // Empty batches pass the checks and produce no starts or stops.
  for (auto k : {membershipInputAdd, membershipInputRemove}) {
    auto d = Apply(s, k, {});
    EXPECT_FALSE(d.Err);
    EXPECT_TRUE(d.Starts.empty() && d.Stops.empty());
  }
}

TEST(MembershipMachine, IncarnationsAndTheCacheOutliveARemoval) {
  PeerRef a = NewPeer(), b = NewPeer();
  membershipState s;
  auto d = Apply(s, membershipInputAdd, {a, b});
  ASSERT_EQ(d.Starts.size(), 2u);
  EXPECT_EQ(d.Starts[0].Receiver, a);
  EXPECT_EQ(d.Starts[0].Incarnation, 1u);
  EXPECT_EQ(d.Starts[1].Incarnation, 2u);
  EXPECT_FALSE(d.Starts[0].CachedRecord);

  s.Cache[a] = testing::PeerRecord(3);  // what a runner of A reported
  d = Apply(s, membershipInputRemove, {a});
  ASSERT_EQ(d.Stops.size(), 1u);
  EXPECT_EQ(d.Stops[0].Incarnation, 1u);
  // A third start gives incarnation 3, and the cached record comes back although A was removed in
  // between.
  d = Apply(s, membershipInputAdd, {a});
  ASSERT_EQ(d.Starts.size(), 1u);
  EXPECT_EQ(d.Starts[0].Incarnation, 3u);
  ASSERT_TRUE(d.Starts[0].CachedRecord);
  EXPECT_TRUE(sameRecordSet(*d.Starts[0].CachedRecord, testing::PeerRecord(3)));

  // Recreate: every member stops and starts again with a new incarnation.
  d = Apply(s, membershipInputRecreate);
  ASSERT_EQ(d.Stops.size(), 2u);
  ASSERT_EQ(d.Starts.size(), 2u);
  std::set<std::uint64_t> got;
  for (auto& st : d.Starts) got.insert(st.Incarnation);
  // The two new incarnations are 4 and 5, in an order set by the receivers' map order.
  EXPECT_EQ(got, (std::set<std::uint64_t>{4, 5}));
  // A sum of 9 shows that each member holds one of the two new incarnations.
  EXPECT_EQ(s.Peers.at(a).Incarnation + s.Peers.at(b).Incarnation, 9u);

  membershipState empty;
  // With no members a recreation hands out no incarnation, so NextIncarnation stays 0.
  d = Apply(empty, membershipInputRecreate);
  EXPECT_TRUE(d.Starts.empty() && d.Stops.empty());
  EXPECT_EQ(empty.NextIncarnation, 0u);
}

TEST(MembershipMachine, CloseStopsEveryoneAndRefusesLaterCommands) {
  PeerRef a = NewPeer(), b = NewPeer();
  membershipState s;
  Apply(s, membershipInputAdd, {a, b});
  auto d = Apply(s, membershipInputClose);
  EXPECT_EQ(d.Stops.size(), 2u);
  EXPECT_TRUE(s.Peers.empty());
  for (auto k : {membershipInputAdd, membershipInputRemove, membershipInputRecreate}) {
    d = Apply(s, k, {NewPeer()});
    ASSERT_TRUE(d.Err);
    EXPECT_TRUE(Is(*d.Err, ErrClosed));
  }
  // A second close is accepted, so closing twice is not an error.
  EXPECT_FALSE(Apply(s, membershipInputClose).Err);
}

}  // namespace
}  // namespace wd::keeper::internal
