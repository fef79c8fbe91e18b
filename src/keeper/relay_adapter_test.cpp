// The relay adapter's reading of the shared relay manager: snapshots and target events as the
// relay owner takes them.
#include <gtest/gtest.h>

#include "keeper/relay_adapter.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using relay::SharedRelayGenerationState;

// A fixed wall-clock origin; every time in the cases is an offset from it.
const WallTime kT0 = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));

TEST(RelayAdapter, SnapshotGiveUpTimes) {
  // gaveUp carries a give-up time of kT0 + 2min. The snapshot reports that time as RetryAfter
  // instead of its own, even when the error is wrapped.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets the same non-error fields, so comparing Event with want shows that LastError
    // and RetryAfter never reach the event. TransitionSeq becomes Seq and Lost becomes
    // relayTargetLost.
    relay::SharedRelayTargetSnapshot s;
    s.TransitionSeq = 9;
    s.State = SharedRelayGenerationState::Lost;
    s.Generation = 3;
    s.RelayedAddr = AddrPort::Parse("198.51.100.1:50000").value();
    s.Adoptable = true;
    s.Revision = 4;
    s.LastError = c.lastErr;
    s.RetryAfter = c.retryAfter;
    const relayTargetSnapshot got = relaySnapshotFrom(s);
    EXPECT_EQ(got.RetryAfter, c.wantRetry);
    EXPECT_EQ(got.SuspectEscalated, c.wantEscalated);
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

TEST(RelayAdapter, EventStatesOutsideTheKnownOnesReadAsNone) {
  // States 1 to 5 pass through unchanged, while 0, 6 and -1 read as relayTargetNone. Initial and
  // TransitionSeq are copied for every state, Epoch stays 0 and Server stays false.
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

}  // namespace
}  // namespace wd::keeper
