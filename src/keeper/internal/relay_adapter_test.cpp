// The relay adapter's reading of the shared relay manager: snapshots and target events as the
// relay owner takes them.
#include <gtest/gtest.h>

#include "keeper/internal/relay_adapter.h"
#include "relay/manager_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using relay::SharedRelayGenerationState;

// Fixed wall-clock base for the cases. Each expected time is an offset of whole minutes from it,
// so the times compare exactly.
const WallTime kT0 = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));

// relaySnapshotFrom reports a give-up time only for a recovery-exhausted error, wrapped or not,
// and takes that time from the error rather than from RetryAfter. A suspect-escalated error sets
// the flag and passes the snapshot's own RetryAfter through. Any other error, or none, yields no
// time.
TEST(RelayAdapter, SnapshotGiveUpTimes) {
  // The error's give-up time is one minute later than the RetryAfter most cases set, so each case
  // shows which of the two the adapter read.
  const Error gaveUp = relay::NewSharedRelayRecoveryExhaustedError("127.0.0.1:3478", kT0 + 2min,
                                                                   Error::New("no answer"));
  struct Case {
    const char* name;
    std::optional<Error> lastErr;
    WallTime retryAfter;
    std::optional<WallTime> wantRetry;
    bool wantEscalated;
  } cases[] = {
      {"no error", std::nullopt, kT0 + 1min, std::nullopt, false},
      {"gave up", gaveUp, kT0 + 1min, kT0 + 2min, false},
      {"gave up, wrapped", Error::Wrap("prepare: x", gaveUp), {}, kT0 + 2min, false},
      {"suspect escalated", relay::ErrSharedRelaySuspectEscalated, kT0 + 1min, kT0 + 1min, true},
      {"suspect escalated, wrapped",
       Error::Wrap("health: x", relay::ErrSharedRelaySuspectEscalated), kT0 + 1min, kT0 + 1min,
       true},
      {"another error", Error::New("refresh failed"), kT0 + 1min, std::nullopt, false},
  };
  // Every case uses the same event fields, so only RetryAfter and SuspectEscalated vary between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay::SharedRelayTargetSnapshot s;
    s.TransitionSeq = 9;
    s.State = SharedRelayGenerationState::Lost;
    s.Generation = 3;
    s.RelayedAddr = AddrPort::Parse("198.51.100.1:50000").value();
    s.Adoptable = true;
    s.Revision = 4;
    s.LastError = c.lastErr;
    s.RetryAfter = c.retryAfter;
    // The cases differ only in LastError and RetryAfter, so the event fields must come out
    // identical in every one.
    const relayTargetSnapshot got = relaySnapshotFrom(s);
    EXPECT_EQ(got.RetryAfter, c.wantRetry);
    EXPECT_EQ(got.SuspectEscalated, c.wantEscalated);
    // Only the six copied fields are set. Initial, Epoch and Server stay at their defaults, as the
    // snapshot's event must leave them.
    relayTargetEvent want;
    want.Seq = 9;
    want.State = relayTargetLost;
    want.Generation = 3;
    want.RelayedAddr = s.RelayedAddr;
    want.Adoptable = true;
    want.Revision = 4;
    EXPECT_EQ(got.Event, want);
  }
}

// Raw values 1 to 5 equal the adapter's relayTarget constants and pass through unchanged. Zero,
// values past the known range and negative values all read as none. Initial and TransitionSeq
// carry over as Initial and Seq, while Epoch and Server stay zero.
TEST(RelayAdapter, EventStatesOutsideTheKnownOnesReadAsNone) {
  for (const int state : {0, 1, 2, 3, 4, 5, 6, -1}) {
    relay::SharedRelayTargetEvent e;
    e.State = static_cast<SharedRelayGenerationState>(state);
    e.Initial = true;
    e.TransitionSeq = 2;
    const relayTargetEvent got = relayEventFrom(e);
    EXPECT_EQ(got.State, state >= 1 && state <= 5 ? state : relayTargetNone) << state;
    EXPECT_TRUE(got.Initial);
    EXPECT_EQ(got.Seq, 2u);
    EXPECT_EQ(got.Epoch, 0u);
    EXPECT_FALSE(got.Server);
  }
}

// Settings a manager accepts: fixed credentials, four lane ports, one active key and an in-memory
// store.
relayManagerSettings Settings() {
  relayManagerSettings s;
  s.TURNUsername = "wduser";
  s.TURNPassword = "wdpass";
  s.RelayLanePorts = {40001, 40002, 40003, 40004};
  s.ActiveKey.ID = 1;
  s.ActiveKey.Key.fill(0x5a);
  s.NodeLineage = {0x01};
  s.Store = std::make_shared<relay::testing::MemoryStore>();
  return s;
}

// newRelay builds a manager with exactly one target whose URL names the server over UDP. Nothing
// is allocated before Prepare, so the snapshot reads none. After Close, the snapshot reads closed
// with no give-up time.
TEST(RelayAdapter, NewRelayBuildsOneTargetAndReadsItClosedOnceClosed) {
  const AddrPort server = AddrPort::Parse("127.0.0.1:3478").value();
  std::vector<relayTargetEvent> events;
  auto control = newRelay(Settings(), server, [&](const relayTargetEvent& e) {
    events.push_back(e);
  });
  ASSERT_TRUE(control) << control.error().Message();
  auto manager = (*control)->sharedManager();
  ASSERT_TRUE(manager);
  ASSERT_EQ(manager->TargetKeys().size(), 1u);
  EXPECT_EQ(manager->TargetURL(manager->TargetKeys()[0]), "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ((*control)->Snapshot().Event.State, relayTargetNone) << "nothing allocated yet";
  // commit stores the control's manager, so load returns the very pointer the control exposes.
  relayManagerHolder holder;
  holder.commit(*control);
  EXPECT_EQ(holder.load(), manager);

  EXPECT_TRUE((*control)->Close());
  const relayTargetSnapshot closed = (*control)->Snapshot();
  EXPECT_EQ(closed.Event.State, relayTargetClosed);
  EXPECT_FALSE(closed.RetryAfter);
}

// Clearing Store makes the manager refuse to build. newRelay returns that error rather than a
// control.
TEST(RelayAdapter, NewRelayReturnsTheManagersConstructionError) {
  relayManagerSettings s = Settings();
  s.Store = nullptr;
  // No emit callback is given, since the test expects the build to fail.
  auto control = newRelay(s, AddrPort::Parse("127.0.0.1:3478").value(), nullptr);
  ASSERT_FALSE(control);
  EXPECT_TRUE(Is(control.error(), relay::ErrSharedRelayRecoveryInvalid));
}

}  // namespace
}  // namespace wd::keeper::internal
