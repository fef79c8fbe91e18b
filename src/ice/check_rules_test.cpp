#include "ice/check_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ice/pair.h"

namespace wd::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using CS = ConnectionState;

TEST(PairPriorityTest, Formula) {
  struct Case {
    bool controlling;
    uint32_t local, remote;
    uint64_t want;
  };
  const uint64_t k = (uint64_t{1} << 32) - 1;
  const Case cases[] = {
      // Host local (controlling) with a server-reflexive remote.
      {true, 2130706431, 1694498815, 7277816996102668288ull},
      // The same pair seen from the controlled side: G is now the remote's priority.
      {false, 1694498815, 2130706431, 7277816996102668288ull},
      // Equal priorities: no extra one.
      {true, 100, 100, k * 100 + 200},
      {false, 100, 100, k * 100 + 200},
      // G < D: no extra one; G > D: one.
      {true, 10, 20, k * 10 + 40},
      {true, 20, 10, k * 10 + 41},
      {false, 20, 10, k * 10 + 40},
      {true, 0xFFFFFFFF, 0xFFFFFFFF, k * 0xFFFFFFFFull + 2 * 0xFFFFFFFFull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PairPriority(c.controlling, c.local, c.remote), c.want)
        << c.controlling << " " << c.local << " " << c.remote;
}

TEST(RoleTest, Texts) {
  EXPECT_EQ(RoleString(Role::kControlling), "controlling");
  EXPECT_EQ(RoleString(Role::kControlled), "controlled");
  EXPECT_EQ(RoleString(static_cast<Role>(7)), "unknown");
  EXPECT_EQ(UnmarshalRole("controlling").value(), Role::kControlling);
  EXPECT_EQ(UnmarshalRole("controlled").value(), Role::kControlled);
  for (const char* bad : {"Controlling", "", "controlled ", "unknown"}) {
    auto r = UnmarshalRole(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrUnknownRole));
    EXPECT_EQ(r.error().Message(), fmt::format("unknown role \"{}\"", bad));
  }
  EXPECT_EQ(CandidatePairStateString(CandidatePairState::kInProgress), "in-progress");
  EXPECT_EQ(CandidatePairStateString(static_cast<CandidatePairState>(9)),
            "Unknown candidate pair state");
  EXPECT_EQ(ConnectionStateString(CS::kDisconnected), "Disconnected");
  EXPECT_EQ(ConnectionStateString(static_cast<CS>(42)), "Invalid");
}

TEST(CheckRulesTest, CheckTaskInterval) {
  const CheckTimers keeper{milliseconds(200), seconds(1), seconds(3), seconds(25)};
  const CheckTimers defaults{milliseconds(200), seconds(2), seconds(5), seconds(25)};
  const CheckTimers zeros{};
  const CheckTimers shortTimeouts{milliseconds(200), seconds(1), milliseconds(150), seconds(25)};
  struct Case {
    std::optional<CS> prev;
    CheckTimers t;
    Duration want;
  };
  const Case cases[] = {
      {std::nullopt, keeper, seconds(2)},
      {CS::kNew, keeper, milliseconds(200)},
      {CS::kChecking, keeper, milliseconds(200)},
      {CS::kConnected, keeper, seconds(1)},
      {CS::kDisconnected, keeper, seconds(1)},
      {CS::kFailed, keeper, seconds(2)},
      {CS::kConnected, defaults, seconds(2)},
      {CS::kChecking, zeros, seconds(2)},
      {CS::kConnected, zeros, seconds(2)},
      // A time-out shorter than the interval shortens it in every state.
      {CS::kConnected, shortTimeouts, milliseconds(150)},
      {std::nullopt, shortTimeouts, milliseconds(150)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckTaskInterval(c.prev, c.t), c.want)
        << (c.prev ? ConnectionStateString(*c.prev) : "none");
}

TEST(CheckRulesTest, SelectedPairWatch) {
  const CheckTimers keeper{milliseconds(200), seconds(1), seconds(3), seconds(25)};
  const CheckTimers noDisconnect{milliseconds(200), seconds(1), Duration::zero(), seconds(25)};
  const CheckTimers noFail{milliseconds(200), seconds(1), seconds(3), Duration::zero()};
  struct Case {
    std::optional<Duration> since;
    CheckTimers t;
    CS current;
    CS want;
  };
  const Case cases[] = {
      {seconds(1), keeper, CS::kConnected, CS::kConnected},
      {seconds(3), keeper, CS::kConnected, CS::kConnected},  // not more than 3 s yet
      {seconds(3) + milliseconds(1), keeper, CS::kConnected, CS::kDisconnected},
      {seconds(10), keeper, CS::kDisconnected, CS::kDisconnected},
      {seconds(2), keeper, CS::kDisconnected, CS::kConnected},  // heard again
      // Past 28 s a connected agent passes through disconnected first.
      {seconds(29), keeper, CS::kConnected, CS::kDisconnected},
      {seconds(29), keeper, CS::kDisconnected, CS::kFailed},
      {std::nullopt, keeper, CS::kConnected, CS::kDisconnected},
      {std::nullopt, keeper, CS::kDisconnected, CS::kFailed},
      // Without a disconnected time-out, straight to failed.
      {seconds(26), noDisconnect, CS::kConnected, CS::kFailed},
      {seconds(20), noDisconnect, CS::kConnected, CS::kConnected},
      // Without a failed time-out, never failed.
      {seconds(100), noFail, CS::kDisconnected, CS::kDisconnected},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelectedPairWatchState(c.since, c.t, c.current), c.want)
        << (c.since ? c.since->count() : -1) << " " << ConnectionStateString(c.current);
  EXPECT_FALSE(CheckingTimedOut(seconds(28), keeper));
  EXPECT_TRUE(CheckingTimedOut(seconds(28) + milliseconds(1), keeper));
}

// A selected pair's watch hears a sequence of steps: requests, each from one of the peer's agents
// (its tie-breaker), answers to this side's checks, check passes that only see time go by, and a
// give-up taken back (the agent given up for speaks again); at some, the link is silent (a pass
// found nothing heard there for the disconnected time-out, and nothing since). The step at which
// the watch first gives a verdict other than kept, and on whom. The keeper's times: keepalive
// 1 s, so a silence of 3 s and a wait of 1.25 s after an answer.
TEST(CheckRulesTest, JudgePeerAgent) {
  enum Kind { kRequest, kAnswer, kPass, kTakeBack };
  struct Step {
    Kind kind;
    int ms;
    uint64_t agent = 0;  // a request's or a take-back's
    bool silent = false;
  };
  auto req = [](uint64_t agent, int ms, bool silent = false) {
    return Step{kRequest, ms, agent, silent};
  };
  auto answer = [](int ms) { return Step{kAnswer, ms}; };
  auto pass = [](int ms, bool silent = false) { return Step{kPass, ms, 0, silent}; };
  auto takeBack = [](uint64_t agent, int ms) { return Step{kTakeBack, ms, agent}; };
  using V = PeerAgentVerdict;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int at;       // the index of the step with the verdict, -1: none
    V verdict;    // at that step
    uint64_t on;  // the newcomer then
    bool keepalives = true;
  };
  const Case cases[] = {
      {"the first request names the agent", {req(7, 0), pass(9000, true)}, -1, V::kKept, 0},
      {"the agent's keepalives", {req(7, 0), req(7, 1000), req(7, 2000), pass(9000, true)}, -1,
       V::kKept, 0},
      {"another agent while the first keeps speaking",
       {req(7, 0), req(8, 500), req(7, 1000), req(8, 1500), req(7, 2000), req(8, 2500),
        req(7, 3000), req(8, 3500), req(7, 4000), answer(5000), req(8, 6900, true),
        pass(6999, true)},
       -1, V::kKept, 0},
      {"another agent, the link silent, the first silent for exactly the limit",
       {req(7, 0), req(8, 1000), req(8, 2000), req(8, 3000, true), pass(3000, true)}, -1,
       V::kKept, 0},
      {"another agent, the link silent, the first silent beyond the limit",
       {req(7, 0), req(8, 1000), req(8, 2000), req(8, 3001, true)}, 3, V::kReplaced, 8},
      {"another agent, the first silent beyond the limit, but the link heard (a loss it rides "
       "out)",
       {req(7, 0), req(8, 500), req(8, 3001), pass(4000), req(8, 5000), pass(60000)}, -1,
       V::kKept, 0},
      {"one request long after the agent's last, the link silent",
       {req(7, 0), req(8, 60000, true)}, 1, V::kReplaced, 8},
      {"the newcomer heard while it checked, then a pass finds the link silent",
       {req(7, 0), req(8, 500), pass(2000), pass(3001), pass(4000, true)}, 4, V::kReplaced, 8},
      {"the agent silent beyond the limit but nobody else heard", {req(7, 0), pass(60000, true)},
       -1, V::kKept, 0},
      {"answers come, the agent stays silent: the wait after the first answer is over",
       {req(7, 0), req(8, 500), answer(1000), pass(2000), answer(2000), pass(3001)}, 5,
       V::kReplaced, 8},
      {"an answer sooner than a keepalive after the agent's last request counts for nothing",
       {req(7, 0), req(8, 100), answer(900), pass(3001), answer(3500), pass(4000), pass(4750),
        pass(4751)},
       7, V::kReplaced, 8},
      {"the agent speaks after an answer: the answers count afresh",
       {req(7, 0), req(8, 500), answer(1500), req(7, 2000), answer(2500), req(8, 2600),
        pass(5001), answer(5100), pass(6350), pass(6351)},
       9, V::kReplaced, 8},
      {"the agent speaks again after the newcomer: its silence counts afresh",
       {req(7, 0), req(8, 500), req(7, 1000), req(8, 3500, true), req(8, 4001, true)}, 4,
       V::kReplaced, 8},
      {"a second newcomer takes the first one's place",
       {req(7, 0), req(8, 500), req(9, 1000), req(9, 3500, true)}, 3, V::kReplaced, 9},
      {"a newcomer the agent has spoken after since is no replacement",
       {req(7, 0), req(8, 500), req(7, 1000), answer(2500), pass(60000, true)}, -1,
       V::kKept, 0},
      {"that newcomer heard again once the agent is silent",
       {req(7, 0), req(8, 500), req(7, 1000), pass(60000, true), req(8, 60001, true)}, 4,
       V::kReplaced, 8},
      {"without keepalives: never replaced",
       {req(7, 0), answer(1000), req(8, 60000, true)}, -1, V::kKept, 0, false},
      {"a give-up taken back by a dead agent's late request: the one it displaced speaks on and "
       "has the place back once the agent has been silent for the wait",
       {req(8, 0), takeBack(7, 1000), req(8, 1500), pass(2000), req(8, 2250), req(8, 2251)}, 5,
       V::kBack, 8},
      {"the agent that took the place back speaks again: the displaced one has no claim left",
       {req(8, 0), takeBack(7, 1000), req(7, 2000), req(8, 2100), answer(3100), req(8, 3300),
        pass(4351), req(8, 5001, true)},
       7, V::kReplaced, 8},
      {"taken back, and the displaced one silent: nothing",
       {req(8, 0), takeBack(7, 1000), pass(5000), pass(60000, true)}, -1, V::kKept, 0},
      {"the agent that took the place back speaks again: the displaced one replaces it only as "
       "any newcomer would",
       {req(8, 0), takeBack(7, 1000), req(7, 1100), req(8, 2000), req(8, 4101, true)}, 4,
       V::kReplaced, 8},
  };
  const CheckTimers keeper{milliseconds(200), seconds(1), seconds(3), seconds(25)};
  const CheckTimers none{milliseconds(200), Duration::zero(), seconds(3), seconds(25)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckTimers& t = c.keepalives ? keeper : none;
    PeerAgentWatch w;
    int at = -1;
    V verdict = V::kKept;
    uint64_t on = 0;
    for (size_t i = 0; i < c.steps.size() && at < 0; ++i) {
      const Step& st = c.steps[i];
      const MonoTime now = MonoTime(milliseconds(st.ms));
      switch (st.kind) {
        case kRequest: w = HearPeerAgent(w, st.agent, now); break;
        case kAnswer: w = HearCheckAnswered(w, now, t.keepaliveInterval); break;
        case kPass: break;
        case kTakeBack: w = ReinstatePeerAgent(w, st.agent, now); break;
      }
      // The instant the answers fall due is the one at which they alone give the verdict (a
      // pass is scheduled for it); without one they never do.
      const PeerAgentLimits limits = PeerAgentLimitsFor(t);
      if (auto due = PeerAgentReplacedByAnswersAt(w, limits)) {
        EXPECT_NE(JudgePeerAgent(w, *due - Duration(1), limits, false), V::kReplaced) << i;
        EXPECT_NE(JudgePeerAgent(w, *due, limits, false), V::kKept) << i;
      } else {
        EXPECT_NE(JudgePeerAgent(w, now + std::chrono::hours(1), limits, false), V::kReplaced)
            << i;
      }
      verdict = JudgePeerAgent(w, now, limits, st.silent);
      if (verdict != V::kKept) {
        at = static_cast<int>(i);
        on = w.newcomer.value_or(0);
      }
    }
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(on, c.on);
  }
}

// What the watch holds once it has given its verdict: a replacement makes the newcomer the agent;
// a place given back makes the two swap, the one displaced free to have it
// back in turn.
TEST(CheckRulesTest, PeerAgentSuccession) {
  const MonoTime t0 = MonoTime(seconds(10));
  PeerAgentWatch w;
  w = HearPeerAgent(w, 7, t0);
  w = HearPeerAgent(w, 8, t0 + seconds(1));
  w = HearCheckAnswered(w, t0 + seconds(2), seconds(1));
  ASSERT_TRUE(w.answered);
  PeerAgentWatch next = SucceedPeerAgent(w);
  EXPECT_EQ(next.agent, 8u);
  EXPECT_EQ(next.agentHeard, t0 + seconds(1));
  EXPECT_FALSE(next.newcomer);
  EXPECT_FALSE(next.answered);

  next = ReinstatePeerAgent(next, 7, t0 + seconds(5));
  EXPECT_EQ(next.agent, 7u);
  EXPECT_EQ(next.agentHeard, t0 + seconds(5));
  EXPECT_EQ(next.newcomer, 8u);
  EXPECT_EQ(next.newcomerHeard, t0 + seconds(1));
  EXPECT_TRUE(next.newcomerWasAgent);
  // A watch that named nobody, or named the agent itself, has nobody to give back to.
  EXPECT_FALSE(ReinstatePeerAgent({}, 7, t0).newcomer);
  EXPECT_FALSE(ReinstatePeerAgent(HearPeerAgent({}, 7, t0), 7, t0).newcomer);
  // Nobody named yet: an answer is nothing to hold on to.
  EXPECT_FALSE(HearCheckAnswered({}, t0, seconds(1)).answered);
}

TEST(CheckRulesTest, PingDecision) {
  using S = CandidatePairState;
  struct Case {
    S state;
    uint16_t count;
    PingAction want;
  };
  const Case cases[] = {
      {S::kWaiting, 0, PingAction::kPing},     {S::kInProgress, 7, PingAction::kPing},
      {S::kInProgress, 8, PingAction::kFail},  {S::kSucceeded, 0, PingAction::kSkip},
      {S::kFailed, 0, PingAction::kSkip},      {S::kWaiting, 9, PingAction::kFail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PingDecision(c.state, c.count, 7), c.want)
        << CandidatePairStateString(c.state) << " " << c.count;
}

TEST(CheckRulesTest, RoleConflict) {
  struct Case {
    bool controlling;
    uint64_t local, remote;
    bool hasSelected;
    RoleConflictOutcome want;
  };
  using R = RoleConflictOutcome;
  const Case cases[] = {
      {true, 10, 5, false, R::kKeepAndAnswer487}, {true, 5, 10, false, R::kSwitch},
      {true, 7, 7, false, R::kKeepAndAnswer487},  {false, 5, 10, false, R::kKeepAndAnswer487},
      {false, 10, 5, false, R::kSwitch},          {false, 7, 7, false, R::kSwitch},
      // Under a selection the role stays, whatever the tie-breakers.
      {true, 5, 10, true, R::kKeepAndAnswer487},  {false, 10, 5, true, R::kKeepAndAnswer487},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveRoleConflict(c.controlling, c.local, c.remote, c.hasSelected), c.want)
        << c.controlling << " " << c.local << " " << c.remote << " " << c.hasSelected;
}

TEST(CheckRulesTest, Nominatable) {
  const AcceptanceWaits w{Duration::zero(), milliseconds(500), seconds(1), seconds(2)};
  struct Case {
    CandidateType type;
    Duration since;
    std::optional<bool> want;
  };
  using T = CandidateType;
  const Case cases[] = {
      {T::kHost, Duration::zero(), true},
      {T::kServerReflexive, milliseconds(499), false},
      {T::kServerReflexive, milliseconds(500), true},
      {T::kPeerReflexive, milliseconds(999), false},
      {T::kPeerReflexive, seconds(1), true},
      {T::kRelay, milliseconds(1999), false},
      {T::kRelay, seconds(2), true},
      {T::kUnspecified, seconds(100), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CandidateNominatable(c.type, c.since, w), c.want)
        << CandidateTypeString(c.type) << " " << c.since.count();
}

TEST(CheckRulesTest, AcceptNominationSequence) {
  // Values arrive in order; each row says whether it is accepted and what is remembered after.
  struct Step {
    std::optional<uint32_t> value;
    bool accepted;
    std::optional<uint32_t> last;
  };
  const Step steps[] = {
      {std::nullopt, true, std::nullopt}, {5, true, 5},          {3, false, 5},
      {5, false, 5},                      {std::nullopt, true, 5}, {6, true, 6},
  };
  std::optional<uint32_t> last;
  for (const auto& s : steps) {
    EXPECT_EQ(ShouldAcceptNomination(last, s.value), s.accepted) << s.value.value_or(0);
    EXPECT_EQ(last, s.last);
  }
}

TEST(CheckRulesTest, SwitchingRules) {
  struct Case {
    SwitchInputs in;
    bool onRequest;  // ShouldSwitchSelectedPair
    bool onSuccess;  // ShouldSelectOnBindingSuccess
  };
  auto in = [](bool has, bool is, std::optional<uint32_t> v, uint64_t p, uint64_t sp, bool lite) {
    SwitchInputs s;
    s.hasSelected = has;
    s.isSelected = is;
    s.nominationValue = v;
    s.pairPriority = p;
    s.selectedPriority = sp;
    s.liteWithoutPriorityCheck = lite;
    return s;
  };
  const Case cases[] = {
      {in(false, false, std::nullopt, 1, 0, false), true, true},
      {in(true, true, std::nullopt, 5, 5, false), false, false},
      {in(true, true, 9, 5, 5, false), false, false},
      // Equal priority: a nomination on a succeeded pair does not switch, a success does.
      {in(true, false, std::nullopt, 5, 5, false), false, true},
      {in(true, false, std::nullopt, 6, 5, false), true, true},
      {in(true, false, std::nullopt, 4, 5, false), false, false},
      {in(true, false, 3, 4, 5, false), true, false},
      {in(true, false, std::nullopt, 4, 5, true), true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ShouldSwitchSelectedPair(cases[i].in), cases[i].onRequest) << i;
    EXPECT_EQ(ShouldSelectOnBindingSuccess(cases[i].in), cases[i].onSuccess) << i;
  }
  EXPECT_FALSE(ControllingSelectsOnSuccess(false, false, false));
  EXPECT_TRUE(ControllingSelectsOnSuccess(true, false, false));
  EXPECT_FALSE(ControllingSelectsOnSuccess(true, false, true));
  EXPECT_TRUE(ControllingSelectsOnSuccess(true, true, true));
}

// The pair a selection was given up on, to be selected again: a controlling side nominates it as
// soon as a plain check of it succeeds, unless something is selected or a nomination is on its
// way; a pass checks it again once it failed and its remote was heard after its last check.
TEST(CheckRulesTest, ThePairGivenUpIsLinkedOnAgain) {
  struct Nominates {
    bool useCandidate, hasSelected, pending, selectAgain;
    bool want;
  };
  const Nominates nominates[] = {
      {false, false, false, true, true},
      {false, false, false, false, false},  // any other pair: the pass chooses
      {true, false, false, true, false},    // the nomination's own answer selects instead
      {false, true, false, true, false},    // linked already
      {false, false, true, true, false},    // a nomination on its way
  };
  for (const Nominates& c : nominates)
    EXPECT_EQ(ControllingNominatesOnSuccess(c.useCandidate, c.hasSelected, c.pending,
                                            c.selectAgain),
              c.want)
        << c.useCandidate << c.hasSelected << c.pending << c.selectAgain;

  using S = CandidatePairState;
  const MonoTime checked = MonoTime(seconds(10));
  struct Again {
    S state;
    bool selectAgain;
    MonoTime heard;
    bool want;
  };
  const Again again[] = {
      {S::kFailed, true, checked + milliseconds(1), true},
      {S::kFailed, true, checked, false},  // heard no later than its last check
      {S::kFailed, true, MonoTime{}, false},
      {S::kFailed, false, checked + seconds(1), false},  // any other pair fails for good
      {S::kInProgress, true, checked + seconds(1), false},  // checked anyway
      {S::kSucceeded, true, checked + seconds(1), false},
  };
  for (const Again& c : again)
    EXPECT_EQ(CheckAgainOnceHeard(c.state, c.selectAgain, c.heard, checked), c.want)
        << CandidatePairStateString(c.state) << " " << c.selectAgain << " "
        << (c.heard - checked).count();
}

TEST(CheckRulesTest, NominationValueCodec) {
  const auto b = EncodeNominationValue(0x12345678);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0, 0x34, 0x56, 0x78}));
  EXPECT_EQ(DecodeNominationValue(b), 0x345678u);
  const uint8_t longer[] = {9, 0, 0, 5, 1, 2};
  EXPECT_EQ(DecodeNominationValue(longer), 5u);
  const uint8_t shorter[] = {0, 0, 5};
  EXPECT_EQ(DecodeNominationValue(shorter), std::nullopt);
}

}  // namespace
}  // namespace wd::ice
