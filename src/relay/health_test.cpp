// The generation's health step as a table on timestamps: suspect, back to active, confirmed loss
// and escalation past the budget; and the budget the keeper's profile gives.
#include "relay/health.h"

#include <gtest/gtest.h>

namespace wd::relay {
namespace {

using namespace std::chrono_literals;
using S = SharedRelayGenerationState;
using V = healthVerdict;

const WallTime t0 = WallTime{} + 1000s;

turn::AllocationHealth Healthy() { return {}; }
turn::AllocationHealth Failing(std::optional<Error> err) {
  turn::AllocationHealth h;
  h.refreshFailing = true;
  h.lastRefreshErr = std::move(err);
  return h;
}
turn::AllocationHealth Lost() {
  turn::AllocationHealth h;
  h.confirmedLost = true;
  h.refreshFailing = true;  // a 437 to a Refresh is also a failing refresh
  return h;
}

TEST(RelayHealth, DecisionTable) {
  const Error refused = Error::New("refresh refused");
  struct Case {
    const char* name;
    S state;
    WallTime undecidedSince;
    bool leases;
    std::optional<turn::AllocationHealth> snap;
    Duration at;  // the reading's time after t0
    V verdict;
    S next;
    WallTime nextSince;
    bool opened, recovered, recoverNow;
    Duration elapsed;
    std::optional<Error> causeWraps;  // escalated: the cause under ErrSharedRelaySuspectEscalated
  };
  const Case cases[] = {
      {"active and healthy stays active", S::Active, {}, true, Healthy(), 5s, V::healthy,
       S::Active, {}, false, false, false, 0s, {}},
      {"a failing refresh opens the window", S::Active, {}, true, Failing(refused), 5s,
       V::undecided, S::Suspect, t0 + 5s, true, false, false, 0s, {}},
      {"no snapshot counts as failing", S::Active, {}, false, std::nullopt, 0s, V::undecided,
       S::Suspect, t0, true, false, false, 0s, {}},
      {"still failing inside the budget", S::Suspect, t0, true, Failing(refused), 25s,
       V::undecided, S::Suspect, t0, false, false, false, 25s, {}},
      {"healthy after 25 s is active again", S::Suspect, t0, true, Healthy(), 25s, V::healthy,
       S::Active, {}, false, true, false, 25s, {}},
      {"failing for the whole budget escalates", S::Suspect, t0, true, Failing(refused), 26s,
       V::escalated, S::Lost, {}, false, false, false, 26s, refused},
      {"no snapshot for the budget escalates as unavailable", S::Suspect, t0, false, std::nullopt,
       40s, V::escalated, S::Lost, {}, false, false, false, 40s, errSharedRelayHealthUnavailable},
      {"confirmed loss with leases recovers at once", S::Active, {}, true, Lost(), 1s,
       V::confirmedLost, S::Lost, {}, false, false, true, 0s, {}},
      {"confirmed loss without leases waits for demand", S::Suspect, t0, false, Lost(), 3s,
       V::confirmedLost, S::Lost, {}, false, false, false, 0s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const healthStep d =
        decideTargetHealth({c.state, c.undecidedSince, c.leases, c.snap, t0 + c.at, 26s});
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.state, c.next);
    EXPECT_EQ(d.undecidedSince, c.nextSince);
    EXPECT_EQ(d.windowOpened, c.opened);
    EXPECT_EQ(d.recovered, c.recovered);
    EXPECT_EQ(d.recoverNow, c.recoverNow);
    EXPECT_EQ(d.elapsed, c.elapsed);
    if (c.verdict == V::escalated) {
      ASSERT_TRUE(d.fenceCause);
      EXPECT_TRUE(Is(*d.fenceCause, ErrSharedRelaySuspectEscalated));
      EXPECT_TRUE(Is(*d.fenceCause, *c.causeWraps));
      EXPECT_EQ(d.fenceCause->Message(), ErrSharedRelaySuspectEscalated.Message() + ": " +
                                             c.causeWraps->Message());
      EXPECT_EQ(d.retryAfter, t0 + c.at + 120s);
    } else {
      EXPECT_FALSE(d.fenceCause);
      EXPECT_EQ(d.retryAfter, WallTime{});
    }
  }
}

// A failing refresh that recorded no error escalates with the bare sentinel.
TEST(RelayHealth, EscalationWithoutACauseIsTheBareSentinel) {
  const healthStep d =
      decideTargetHealth({S::Suspect, t0, false, Failing(std::nullopt), t0 + 30s, 26s});
  ASSERT_EQ(d.verdict, V::escalated);
  ASSERT_TRUE(d.fenceCause);
  EXPECT_EQ(d.fenceCause->Message(), ErrSharedRelaySuspectEscalated.Message());
}

// A replay of polls one second apart: failing from 10 s, the generation is suspect from then on
// and lost at the first poll 26 s later; a recovered refresh at any poll before that would have
// made it active.
TEST(RelayHealth, OnePollPerSecondEscalatesAtTheBudget) {
  S state = S::Active;
  WallTime since{};
  int lostAt = -1;
  for (int sec = 0; sec <= 60 && lostAt < 0; ++sec) {
    std::optional<turn::AllocationHealth> snap =
        sec < 10 ? Healthy() : Failing(Error::New("timeout"));
    const healthStep d = decideTargetHealth({state, since, true, snap, t0 + sec * 1s, 26s});
    const S want = sec < 10 ? S::Active : sec < 36 ? S::Suspect : S::Lost;
    EXPECT_EQ(d.state, want) << sec;
    state = d.state;
    since = d.undecidedSince;
    if (d.verdict == V::escalated) lostAt = sec;
  }
  EXPECT_EQ(lostAt, 36);
}

TEST(RelayHealth, SuspectEscalationBudget) {
  struct Case {
    Duration budget, refresh, deadline, want;
  };
  const Case cases[] = {
      {0s, 15s, 10s, 26s},  // the keeper's profile
      {0s, 0s, 10s, 21s},   // no refresh interval: the recovery deadline again
      {40s, 15s, 10s, 40s}, // a configured budget holds
  };
  for (const Case& c : cases) {
    SharedRelayProfile p;
    p.SuspectEscalationBudget = c.budget;
    p.AllocationRefreshInterval = c.refresh;
    p.RecoveryDeadline = c.deadline;
    EXPECT_EQ(suspectEscalationBudget(p), c.want);
  }
}

}  // namespace
}  // namespace wd::relay
