// The relay owner over scripted controls on the fake clock: building the manager, preparing,
// refusals and their hold-off, TURN rechecks, give-up times, lease holders, server switches,
// probes and shut-down.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "keeper/internal/relay_control_testing.h"
#include "keeper/internal/relay_runner.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::relayScript;

AddrPort AP(const char* s) { return AddrPort::Parse(s).value(); }

const AddrPort kA = AP("127.0.0.1:3478");
const AddrPort kB = AP("127.0.0.2:3478");
const AddrPort kC = AP("127.0.0.3:3478");

// The monotonic clock starts near zero, the wall clock in 2026: a give-up time taken for the
// wrong clock is decades off.
FakeClock MakeClock() {
  return FakeClock(MonoTime(std::chrono::seconds(100)),
                   WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14)));
}

struct RelayRig {
  explicit RelayRig(FakeClock& c) : clock(c), factory(c) {}

  FakeClock& clock;
  testing::scriptedRelayFactory factory;
  Latest<NATFact> facts;
  Queue<serverSelectionCommit> commits{1};
  Token probeTriggers;
  relayLeaseReports leases;
  Latest<relayFact> relayFacts;
  relayViewSnapshot view;
  Queue<turnRecheckRequest> rechecks{1};
  std::mutex mu;
  std::vector<Event> events;
  std::vector<relayControlPtr> committed;
  std::shared_ptr<Signal> hold;  // while set, the events output blocks the owner
  int held = 0;                  // events the owner waits on
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background(clock));
  std::jthread task;

  void Start(Duration probeMinInterval = 5s) {
    relayInputs in{&facts, &commits, &probeTriggers, &leases};
    relayOutputs out;
    out.Facts = &relayFacts;
    out.View = &view;
    out.Events = [this](const Context& c, Event e) -> Status {
      std::shared_ptr<Signal> gate;
      {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
        gate = hold;
        if (gate) ++held;
      }
      return gate ? gate->Wait(c) : Ok();
    };
    out.TURNRecheck = &rechecks;
    out.ManagerCommitted = [this](const relayControlPtr& c) {
      std::lock_guard lock(mu);
      committed.push_back(c);
    };
    task = std::jthread([this, in, out, probeMinInterval] {
      runRelay(ctx.first, relaySettings{probeMinInterval}, factory.fn(), in, out);
    });
  }
  void Stop() {
    ctx.second();
    if (task.joinable()) task.join();
  }
  ~RelayRig() { Stop(); }

  void Commit(std::optional<AddrPort> turn, selectionKind kind = selectionKind::selectionInitial,
              std::uint64_t token = 0) {
    serverSelectionCommit c;
    c.Selection.TURN = turn;
    c.Kind = kind;
    c.TURNToken = token;
    auto [pctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(commits.Push(pctx, std::move(c)));
  }
  // Puts the fact and waits until the owner has taken it (the test is its only other writer).
  void NATTaken(const NATFact& f) {
    (void)facts.Put(f);
    ASSERT_TRUE(Eventually([&] {
      auto v = facts.TryTake();
      if (!v) return true;
      (void)facts.Put(*v);  // not taken yet: back it goes
      return false;
    }));
  }
  // Puts the fact and waits until the relay view shows the wanted mode.
  void NAT(bool defined, bool symmetric) {
    (void)facts.Put(NATFact{defined, symmetric, std::nullopt});
    if (defined) {
      ASSERT_TRUE(Eventually([&] { return view.load().Mode == symmetric; }));
    }
  }
  std::optional<turnRecheckRequest> NextRecheck(Duration limit = 10s) {
    auto [pctx, cancel] = WithTimeout(Context::Background(), limit);
    auto r = rechecks.Pop(pctx);
    if (!r) return std::nullopt;
    return *r;
  }
  void HoldEvents() {
    std::lock_guard lock(mu);
    hold = std::make_shared<Signal>();
  }
  void ReleaseEvents() {
    std::lock_guard lock(mu);
    hold->Close();
    hold.reset();
  }
  int Held() {
    std::lock_guard lock(mu);
    return held;
  }
  std::size_t Committed() {
    std::lock_guard lock(mu);
    return committed.size();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  template <class E>
  int Count() {
    int n = 0;
    for (const auto& e : Events()) n += std::holds_alternative<E>(e.variant()) ? 1 : 0;
    return n;
  }
  // The first manager on A with `script`, prepared under a symmetric NAT; its target ends
  // without an active relay, so the owner asks for a TURN recheck: its token.
  std::uint64_t StartRechecking(const relayScript& script) {
    factory.setScript(script);
    Start();
    FirstManager(kA);
    NAT(true, true);
    auto r = NextRecheck();
    EXPECT_TRUE(r);
    return r ? r->Token : 0;
  }
  void FirstManager(AddrPort server) {
    Commit(server);
    ASSERT_TRUE(Eventually([&] { return Committed() == 1; }));
  }
  std::shared_ptr<testing::scriptedRelayControl> Control(std::size_t i) {
    return factory.built(i);
  }
  // Advances the fake clock and lets the owner react in real time.
  void Advance(Duration d) {
    clock.Advance(d);
    std::this_thread::sleep_for(30ms);
  }
  // Advances in steps until pred holds or `limit` of fake time has passed; the fake time taken.
  template <class Pred>
  std::optional<Duration> AdvanceUntil(Pred pred, Duration step, Duration limit) {
    Duration advanced{};
    while (!pred()) {
      if (advanced >= limit) return std::nullopt;
      clock.Advance(step);
      advanced += step;
      (void)Eventually(pred, 100ms);
    }
    return advanced;
  }
};

TEST(RelayOwner, FirstCommitBuildsTheManagerAndASymmetricNATPreparesIt) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.Start();
  rig.FirstManager(kA);
  EXPECT_EQ(rig.factory.calls(), 1);
  auto a = rig.Control(0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a->prepares, 0) << "nothing is allocated while the relay is not wanted";

  rig.NAT(true, true);
  ASSERT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
  EXPECT_EQ(a->prepares, 1);
  EXPECT_EQ(rig.view.load(), (relayView{true, false, 1, false, 0}));
  auto fact = rig.relayFacts.TryTake();
  ASSERT_TRUE(fact);
  EXPECT_TRUE(fact->Active);
  EXPECT_EQ(fact->RelayedAddr, a->relayedAddr());
  EXPECT_EQ(fact->Server, kA);
  EXPECT_EQ(rig.Count<RelayTargetEvent>(), 1);

  // A defined non-symmetric fact releases the target and withdraws the fact.
  rig.NAT(true, false);
  ASSERT_TRUE(Eventually([&] { return a->releases == 1; }));
  EXPECT_EQ(rig.relayFacts.TryTake(), relayFact{});
  rig.Stop();
  EXPECT_EQ(a->closes, 1) << "the owner closes its manager when it ends";
}

TEST(RelayOwner, AFailedConstructionIsRetriedAfterTheHoldOff) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.factory.failNext(2);
  rig.Start();
  rig.NAT(true, true);
  rig.Commit(kA);
  ASSERT_TRUE(Eventually([&] { return rig.factory.calls() == 1; }));
  rig.Advance(900ms);
  EXPECT_EQ(rig.factory.calls(), 1) << "not before the hold-off";
  // No second commit comes: the owner tries again by itself, once a second.
  ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.Committed() == 1; }, 250ms, 10s));
  EXPECT_EQ(rig.factory.calls(), 3);
  ASSERT_TRUE(Eventually([&] { return rig.Control(0)->prepares == 1; }))
      << "the retried construction takes the commit's server into the decisions";
  EXPECT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
}

TEST(RelayOwner, ReleaseAndProbeWithoutAManagerDoNothing) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.Start();
  // The relay is wanted, then no longer, before any selection: the release has no control.
  rig.NAT(true, true);
  rig.probeTriggers.Notify();  // a probe with no control either
  std::this_thread::sleep_for(50ms);
  rig.NAT(true, false);
  // The release completed: a later symmetric fact prepares the manager the commit builds.
  rig.FirstManager(kA);
  rig.NAT(true, true);
  ASSERT_TRUE(Eventually([&] { return rig.Control(0)->prepares == 1; }));
  EXPECT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
}


TEST(RelayOwner, ARefusedPrepareWaitsTheHoldOffAndAsksForARecheck) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  // The refusal asks the selector for a TURN recheck.
  EXPECT_EQ(rig.StartRechecking(relayScript{.prepareErr = Error::New("manager is closed")}), 1u);
  auto a = rig.Control(0);
  EXPECT_EQ(a->prepares, 1);
  rig.Advance(900ms);
  EXPECT_EQ(a->prepares, 1) << "a prepare that fails at once is not repeated in a loop";
  ASSERT_TRUE(rig.AdvanceUntil([&] { return a->prepares == 2; }, 50ms, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->prepares, 2);
  EXPECT_FALSE(rig.NextRecheck(100ms)) << "no second request while the first is unanswered";
}

TEST(RelayOwner, AGiveUpTimeOfTheManagerIsWaitedOnTheMonotonicClock) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  const std::uint64_t token =
      rig.StartRechecking(relayScript{.prepareState = relayTargetSuspect, .giveUpIn = 30s});
  ASSERT_NE(token, 0u);
  // The selector answers with the same server: it is exhausted until its give-up time.
  rig.Commit(kA, selectionKind::selectionTURN, token);
  ASSERT_TRUE(Eventually([&] { return rig.view.load().Exhausted; }));
  auto a = rig.Control(0);
  EXPECT_EQ(a->prepares, 1);
  rig.Advance(29s);
  EXPECT_EQ(a->prepares, 1) << "held back until the give-up time";
  auto took = rig.AdvanceUntil([&] { return a->prepares == 2; }, 250ms, 10s);
  ASSERT_TRUE(took) << "the give-up time came and went without a new prepare";
}

struct Receiver : RemotePeerReceiver {
  Result<Record> ReceiveIfUpdated() override { return Record{}; }
};

TEST(RelayOwner, LeaseHoldersAreTheLatestReportOfEachPeer) {
  // Seventeen peers take a lease and then all but the last (or all) give it back while the owner
  // is busy (the projector has not taken its event); then the active target is lost with a
  // give-up time. With a holder left the recheck is asked for at once; without one it waits for
  // the next holder.
  for (const bool lastKeeps : {true, false}) {
    SCOPED_TRACE(lastKeeps ? "one holder left" : "no holder left");
    FakeClock clock = MakeClock();
    RelayRig rig(clock);
    rig.Start();
    rig.FirstManager(kA);
    rig.HoldEvents();
    rig.NAT(true, true);
    ASSERT_TRUE(Eventually([&] { return rig.Held() == 1; }));  // the relay turned active
    auto a = rig.Control(0);

    std::vector<PeerRef> peers;
    for (int i = 0; i < 17; ++i) peers.push_back(std::make_shared<Receiver>());
    for (const auto& p : peers) rig.leases.Report(p, true);
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (!lastKeeps || i + 1 < peers.size()) rig.leases.Report(peers[i], false);
    rig.ReleaseEvents();
    ASSERT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
    ASSERT_TRUE(Eventually([&] { return rig.leases.Empty(); }));
    // The prepare's completion has taken its snapshot (of the active target), so what follows
    // reaches the owner as a target event only.
    ASSERT_TRUE(Eventually([&] { return a->snapshots >= 1; }));

    a->setScript(relayScript{.giveUpIn = 60s});
    a->emitState(relayTargetLost);
    ASSERT_TRUE(Eventually([&] { return rig.view.load().Terminal; }));
    if (lastKeeps) {
      EXPECT_TRUE(rig.NextRecheck());
    } else {
      EXPECT_FALSE(rig.NextRecheck(200ms)) << "deferred while no peer holds a lease";
      rig.leases.Report(peers[3], true);
      EXPECT_TRUE(rig.NextRecheck());
    }
  }
}

TEST(RelayOwner, AnotherServerIsAdoptedOnlyOnceItsManagerIsActive) {
  // The new manager reports while the owner waits on the projector: one event, or more than the
  // owner's queue holds.
  for (const int extra : {0, 70}) {
    SCOPED_TRACE(extra);
    FakeClock clock = MakeClock();
    RelayRig rig(clock);
    const std::uint64_t token = rig.StartRechecking(relayScript{.prepareState = relayTargetClosed});
    ASSERT_NE(token, 0u);
    auto a = rig.Control(0);

    auto gate = std::make_shared<Signal>();
    rig.factory.setScript(relayScript{.extraEvents = extra, .prepareGate = gate});
    rig.Commit(kC, selectionKind::selectionSTUN);  // a reselection for STUN reasons
    rig.Commit(kC, selectionKind::selectionTURN, token + 7);  // an answer to no request
    rig.Commit(kB, selectionKind::selectionTURN, token);
    ASSERT_TRUE(Eventually([&] { return rig.factory.count() == 2; }));
    rig.HoldEvents();
    a->emitState(relayTargetActive);  // the old manager recovers meanwhile
    ASSERT_TRUE(Eventually([&] { return rig.Held() == 1; }));
    gate->Close();
    ASSERT_TRUE(Eventually([&] { return rig.Control(1)->snapshots >= 1; }));  // prepared
    rig.ReleaseEvents();
    ASSERT_TRUE(Eventually([&] { return rig.Committed() == 2; }));
    EXPECT_EQ(rig.factory.calls(), 2) << "the ignored commits built nothing";
    auto b = rig.Control(1);
    EXPECT_EQ(b->server, kB);
    ASSERT_TRUE(Eventually([&] { return rig.view.load().Recreation == 1; }));
    ASSERT_TRUE(Eventually([&] { return a->closes == 1; }));
    EXPECT_EQ(a->releases, 1) << "the old manager is released, then closed";
    EXPECT_EQ(rig.Count<SessionsRecreatedEvent>(), 1);
    ASSERT_TRUE(Eventually([&] { return rig.view.load().Generation == 2; }));
    std::optional<relayFact> fact;
    ASSERT_TRUE(Eventually([&] { return (fact = rig.relayFacts.TryTake()).has_value(); }));
    EXPECT_TRUE(fact->Active);
    EXPECT_EQ(fact->RelayedAddr, b->relayedAddr());
    EXPECT_EQ(fact->Server, kB);
    auto resynchronized = [&] {
      int n = 0;
      for (const auto& e : rig.Events())
        if (auto* t = std::get_if<RelayTargetEvent>(&e.variant())) n += t->Resynchronized;
      return n;
    };
    // Events lost while the manager was a candidate are replaced by its snapshot.
    EXPECT_TRUE(Eventually([&] { return resynchronized() == (extra > 0 ? 1 : 0); }));

    // The retired manager's events no longer count.
    a->emitState(relayTargetActive);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.view.load().Generation, 2u);
  }
}

TEST(RelayOwner, ShutDownClosesTheCandidateWithoutReleasingIt) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  const std::uint64_t token = rig.StartRechecking(relayScript{.prepareState = relayTargetClosed});
  ASSERT_NE(token, 0u);
  rig.factory.setScript(relayScript{.prepareBlocks = true});
  rig.Commit(kB, selectionKind::selectionTURN, token);
  ASSERT_TRUE(Eventually([&] { return rig.factory.count() == 2 && rig.Control(1)->prepares == 1; }));
  rig.Stop();
  auto a = rig.Control(0);
  auto b = rig.Control(1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(b->releases, 0) << "a candidate disposed of during shut-down is only closed";
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(rig.Committed(), 1u);
}

TEST(RelayOwner, ProbesStartAtLeastTheMinimumIntervalApart) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.Start(5s);
  rig.FirstManager(kA);
  rig.NAT(true, true);
  ASSERT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
  auto a = rig.Control(0);
  rig.probeTriggers.Notify();
  ASSERT_TRUE(Eventually([&] { return a->probes == 1; }));
  rig.Advance(1s);
  rig.probeTriggers.Notify();  // inside the interval: remembered
  rig.Advance(3900ms);
  EXPECT_EQ(a->probes, 1);
  ASSERT_TRUE(rig.AdvanceUntil([&] { return a->probes == 2; }, 50ms, 3s))
      << "the remembered trigger was lost";
}

TEST(RelayOwner, APrepareCancelledByANonSymmetricFactIsNoRefusal) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.factory.setScript(relayScript{.prepareBlocks = true});
  rig.Start();
  rig.FirstManager(kA);
  rig.NAT(true, true);
  auto a = rig.Control(0);
  ASSERT_TRUE(Eventually([&] { return a->prepares == 1; }));
  a->setScript(relayScript{});
  rig.NAT(true, false);  // cancels the prepare; its error comes back
  ASSERT_TRUE(Eventually([&] { return a->releases == 1; }));
  rig.NAT(true, true);
  // Not held back and no recheck: the server was not refused.
  ASSERT_TRUE(Eventually([&] { return a->prepares == 2; }));
  EXPECT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
  EXPECT_FALSE(rig.NextRecheck(100ms));
}

TEST(RelayOwner, LostEventsOfTheManagerAreRepairedFromASnapshot) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  rig.Start();
  rig.FirstManager(kA);
  rig.NAT(true, true);
  ASSERT_TRUE(Eventually([&] { return rig.view.load().Generation == 1; }));
  auto a = rig.Control(0);
  // The owner waits on the projector while the manager reports more than its queue holds; the
  // last report (active again) is among the lost ones.
  rig.HoldEvents();
  a->emitState(relayTargetLost);
  ASSERT_TRUE(Eventually([&] { return rig.Held() == 1; }));
  for (int i = 0; i < 70; ++i) a->emitState(relayTargetSuspect);
  a->emitState(relayTargetActive);
  rig.ReleaseEvents();
  auto resynchronized = [&] {
    for (const auto& e : rig.Events())
      if (auto* t = std::get_if<RelayTargetEvent>(&e.variant()); t && t->Resynchronized)
        return t->Active;
    return false;
  };
  ASSERT_TRUE(Eventually(resynchronized)) << "no resynchronisation to the active target";
  EXPECT_TRUE(Eventually([&] { return !rig.view.load().Terminal; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rig.view.load().Terminal) << "events older than the snapshot are fenced off";
}

TEST(RelayOwner, ACandidateThatNeverTurnsActiveHoldsItsServerBack) {
  // The new manager stays suspect after its prepare: with the manager's give-up time, or without
  // one (then the hold-off).
  struct Case {
    std::optional<Duration> giveUpIn;
    Duration holdBack;
  } cases[] = {{20s, 20s}, {std::nullopt, 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holdBack.count());
    FakeClock clock = MakeClock();
    RelayRig rig(clock);
    const std::uint64_t token =
        rig.StartRechecking(relayScript{.prepareState = relayTargetClosed});
    ASSERT_NE(token, 0u);
    rig.factory.setScript(relayScript{.prepareState = relayTargetSuspect, .giveUpIn = c.giveUpIn});
    rig.Commit(kB, selectionKind::selectionTURN, token);
    auto again = rig.NextRecheck();
    ASSERT_TRUE(again) << "the refused candidate asks for another recheck";
    EXPECT_GT(again->Token, token);
    auto b = rig.Control(1);
    ASSERT_TRUE(b);
    EXPECT_TRUE(Eventually([&] { return b->closes == 1; }));
    EXPECT_EQ(b->releases, 1) << "disposed of: released, then closed";
    EXPECT_EQ(rig.Committed(), 1u) << "never adopted";

    rig.Advance(c.holdBack - 100ms);
    EXPECT_EQ(rig.factory.calls(), 2) << "held back";
    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.factory.calls() == 3; }, 50ms, 3s))
        << "the server was never tried again";
  }
}

TEST(RelayOwner, AfterANetworkOutageAnEscalatedLostTargetIsReleasedAndNoLongerExhausted) {
  FakeClock clock = MakeClock();
  RelayRig rig(clock);
  const std::uint64_t token = rig.StartRechecking(
      relayScript{.prepareState = relayTargetLost, .giveUpIn = 60s, .suspectEscalated = true});
  ASSERT_NE(token, 0u);
  auto a = rig.Control(0);
  // Both the prepare's completion and the lost event have been taken (each reads a snapshot),
  // so the selector's answer comes after them.
  ASSERT_TRUE(Eventually([&] { return a->snapshots >= 2; }));
  rig.Commit(kA, selectionKind::selectionTURN, token);
  ASSERT_TRUE(Eventually([&] { return rig.view.load().Exhausted; }));
  EXPECT_EQ(a->releases, 0);
  // The NAT fact lapses and comes back symmetric: the owner reads the manager's snapshot (lost,
  // escalated) with it, and the decisions release the target so that it is recovered afresh.
  rig.NATTaken(NATFact{});
  rig.NATTaken(NATFact{true, true, std::nullopt});
  ASSERT_TRUE(Eventually([&] { return a->releases == 1; }));
  EXPECT_TRUE(Eventually([&] { return !rig.view.load().Exhausted; }));
}

}  // namespace
}  // namespace wd::keeper::internal
