// The server selector and NAT reconciler tasks over a scripted probe: what they commit, observe,
// account and publish, and how they answer each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "keeper/internal/diagnostics_testing.h"
#include "keeper/internal/nat_reconciler.h"
#include "keeper/internal/probe_testing.h"
#include "keeper/internal/server_selector.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// Parses a literal address and port; a string that fails to parse makes value() fail instead of
// yielding an address, so a typo stops the test at once.
AddrPort AP(const char* s) { return AddrPort::Parse(s).value(); }

const AddrPort kA = AP("127.0.0.1:3478");
const AddrPort kB = AP("127.0.0.1:3479");
const AddrPort kC = AP("127.0.0.2:3478");
const AddrPort kD = AP("127.0.0.3:3478");
const AddrPort kE = AP("127.0.0.4:3478");
const AddrPort kM1 = AP("203.0.113.1:40000");
const AddrPort kM2 = AP("203.0.113.1:40001");

// Waits at most `limit` for one item; an empty result means nothing arrived in time, which the
// tests use to check that an owner stayed quiet.
template <class T>
std::optional<T> PopWithin(Queue<T>& q, Duration limit = 5s) {
  // The timeout context is cancelled as soon as Pop returns, so its timer does not outlive the
  // wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto v = q.Pop(ctx);
  cancel();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Collects the events an owner delivers through its sink; the owner's thread appends while the
// test reads, so both sides take the mutex.
template <class E>
struct Recorder {
  std::mutex mu;
  std::vector<E> events;
  eventSink<E> sink() {
    // The lambda holds `this`, so the Recorder must outlive the task that calls it; the sink
    // always answers Ok, so delivery never fails.
    return [this](const Context&, E e) -> Status {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      return Ok();
    };
  }
  // Returns a copy taken under the lock, so assertions read a stable list while the owner keeps
  // appending.
  std::vector<E> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Runs the server selector on its own thread over a scripted probe; each queue holds one item, and
// the published STUN pairs are kept in `snapshots` under `mu`.
struct SelectorRig {
  testing::scriptedProbe probe;
  Queue<serverSelectionCommit> commits{1};
  Queue<selectorObservation> observations{1};
  Queue<stunBatch> accounting{1};
  Queue<stunRerankRequest> reranks{1};
  Queue<turnRecheckRequest> rechecks{1};
  Recorder<selectorEvent> events;
  std::mutex mu;
  std::vector<std::array<std::optional<AddrPort>, 2>> snapshots;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::jthread task;

  void Start(selectorSettings s, std::optional<AddrPort> hint = std::nullopt) {
    // Every health check gets a 300 ms deadline; the trace test expects "deadline=300ms" in its
    // log lines.
    s.HealthcheckDeadline = 300ms;
    selectorLinks links{&observations, &accounting, &reranks, &rechecks,
                        [this](const std::array<std::optional<AddrPort>, 2>& p) {
                          std::lock_guard lock(mu);
                          snapshots.push_back(p);
                        }};
    // The thread copies the settings, hint and links, so only the rig's queues, recorder and probe
    // must stay alive.
    task = std::jthread([this, s, hint, links] {
      runServerSelector(ctx.first, s, probe, hint, {&commits, events.sink()}, links);
    });
  }
  // Cancelling first ends the selector's blocking waits; joining without it could hang.
  ~SelectorRig() {
    ctx.second();
    if (task.joinable()) task.join();
  }
};

// Builds an accounting batch of `n` timeouts for one server at `revision`; a batch whose revision
// is older than the selector's current one is ignored, as the first test shows.
stunBatch Failures(AddrPort server, int n, std::uint64_t revision) {
  stunBatch b;
  b.Owner = "nat";
  b.Revision = revision;
  for (int i = 0; i < n; ++i) {
    healthcheckResult r;
    r.Server = server;
    r.Cause = ErrTimeout;
    b.Results.push_back(r);
  }
  return b;
}

TEST(ServerSelectorTask, StartupSelectionThenReplacementAfterThreeFailures) {
  SelectorRig rig;
  rig.probe.answer(kA, kM1, 1ms);
  rig.probe.answer(kB, kM1, 2ms);
  rig.probe.answer(kC, kM1, 3ms);
  rig.probe.answer(kD, kM1, 1ms);
  rig.Start({{kA, kB, kC}, {kD}});

  // A (1 ms) and B (2 ms) share an address, so the startup pair is A and C (3 ms), and B stays in
  // reserve.
  auto first = PopWithin(rig.commits);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, selectionKind::selectionInitial);
  EXPECT_EQ(first->Selection.Public(), (SelectedServers{{kA, kC}, kD}));
  auto obs = PopWithin(rig.observations);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Batch.Reason, stunBatchReason::stunStartup);
  EXPECT_EQ(obs->Revision, 1u);
  EXPECT_EQ(obs->Batch.Results.size(), 3u) << "the STUN servers' results only";
  EXPECT_EQ(rig.probe.calls(kD), 1) << "TURN servers are health-checked by the same probe";

  // Three failures of the primary: its reserve B (another address than the survivor C) replaces
  // it; the failure's cause goes with the fallback event.
  ASSERT_TRUE(rig.accounting.Push(Context::Background(), Failures(kA, 3, 1)));
  // The fallback raises the revision from 1 to 2, so the later batch of revision 1 is stale.
  auto degraded = PopWithin(rig.observations);
  ASSERT_TRUE(degraded);
  EXPECT_EQ(degraded->Batch.Reason, stunBatchReason::stunDegradation);
  EXPECT_EQ(degraded->Selection.Public(), (SelectedServers{{kB, kC}, kD}));
  EXPECT_EQ(degraded->Revision, 2u);
  // Two selection events, one per committed selection, then the fallback event.
  auto ev = rig.events.snapshot();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(std::get<ServerSelectionEvent>(ev[0]).Selection, (SelectedServers{{kA, kC}, kD}));
  EXPECT_EQ(std::get<ServerSelectionEvent>(ev[1]).Selection, (SelectedServers{{kB, kC}, kD}));
  const auto& fb = std::get<ServerFallbackEvent>(ev[2]);
  EXPECT_FALSE(fb.TURN);
  EXPECT_EQ(fb.Failed, kA);
  EXPECT_EQ(fb.Replacement, kB);
  ASSERT_TRUE(fb.Cause);
  EXPECT_TRUE(Is(*fb.Cause, ErrTimeout));
  {
    std::lock_guard lock(rig.mu);
    // One pair published at startup and one after the fallback.
    ASSERT_EQ(rig.snapshots.size(), 2u);
    EXPECT_EQ(rig.snapshots[1], (std::array<std::optional<AddrPort>, 2>{kB, kC}));
  }
  // An accounting batch of an older revision changes nothing: no further batch runs.
  ASSERT_TRUE(rig.accounting.Push(Context::Background(), Failures(kB, 3, 1)));
  EXPECT_FALSE(PopWithin(rig.observations, 500ms));
}

// D (1 ms) beats E (5 ms) at startup; E is then held so that a recheck stays in flight while a
// newer token arrives.
TEST(ServerSelectorTask, ANewerTURNRecheckRequestSupersedesTheOneInFlight) {
  SelectorRig rig;
  rig.probe.answer(kA, kM1);
  rig.probe.answer(kC, kM1);
  rig.probe.answer(kD, kM1, 1ms);
  rig.probe.answer(kE, kM1, 5ms);
  rig.Start({{kA, kC}, {kD, kE}});
  auto first = PopWithin(rig.commits);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Selection.TURN, kD);
  ASSERT_TRUE(PopWithin(rig.observations));

  rig.probe.hold(kE);
  ASSERT_TRUE(rig.rechecks.Push(Context::Background(), turnRecheckRequest{5}));
  // Polls for up to about one second (200 × 5 ms) until the recheck for token 5 has reached E.
  for (int i = 0; i < 200 && rig.probe.calls(kE) < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.probe.calls(kE), 2) << "the recheck for token 5 is probing";
  ASSERT_TRUE(rig.rechecks.Push(Context::Background(), turnRecheckRequest{6}));
  std::this_thread::sleep_for(50ms);
  rig.probe.release(kE);

  auto answer = PopWithin(rig.commits);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Kind, selectionKind::selectionTURN);
  EXPECT_EQ(answer->TURNToken, 6u);
  EXPECT_EQ(answer->Selection.TURN, kE);
  EXPECT_EQ(rig.probe.calls(kE), 3) << "token 6 got a recheck of its own";
  EXPECT_FALSE(PopWithin(rig.commits, 300ms)) << "token 5's result was discarded";
}

// Startup ranks A (1 ms), C (2 ms), D (3 ms), so the pair is A and C; with no TURN server there is
// nothing the relay would need.
TEST(ServerSelectorTask, RerankRequestReplacesThePairOnlyWhenItChanges) {
  SelectorRig rig;
  rig.probe.answer(kA, kM1, 1ms);
  rig.probe.answer(kC, kM1, 2ms);
  rig.probe.answer(kD, kM1, 3ms);
  rig.Start({{kA, kC, kD}, {}});
  ASSERT_TRUE(PopWithin(rig.commits));
  ASSERT_TRUE(PopWithin(rig.observations));
  rig.probe.answer(kA, kM1, 9ms);  // A is now the slowest: the pair becomes C and D
  ASSERT_TRUE(rig.reranks.Push(Context::Background(), stunRerankRequest{1, MonoTime{}}));
  auto obs = PopWithin(rig.observations);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Batch.Reason, stunBatchReason::stunRerank);
  EXPECT_EQ(obs->Selection.Public().STUN, (std::array<std::optional<AddrPort>, 2>{kC, kD}));
  EXPECT_EQ(obs->Revision, 2u);
  EXPECT_FALSE(PopWithin(rig.commits, 200ms)) << "a STUN-only change does not reach the relay";
}

// Runs a startup check, a fallback, a rerank and a TURN recheck in turn, then looks for each one's
// diagnostic lines in the captured log.
TEST(ServerSelectorTask, EachBatchIsTracedUnderItsOwnNameAtTraceLevel) {
  testing::capturedDefaultLogger capture(Level::kTrace);  // before the owner takes its logger
  SelectorRig rig;
  rig.probe.answer(kA, kM1, 1ms);
  rig.probe.answer(kB, kM1, 2ms);
  rig.probe.answer(kC, kM1, 3ms);
  rig.probe.answer(kD, kM1, 1ms);
  rig.probe.answer(kE, kM1, 2ms);
  rig.Start({{kA, kB, kC}, {kD, kE}});
  ASSERT_TRUE(PopWithin(rig.commits));
  ASSERT_TRUE(PopWithin(rig.observations));
  ASSERT_TRUE(rig.accounting.Push(Context::Background(), Failures(kA, 3, 1)));  // a recheck
  ASSERT_TRUE(PopWithin(rig.observations));
  ASSERT_TRUE(rig.reranks.Push(Context::Background(), stunRerankRequest{1, MonoTime{}}));
  ASSERT_TRUE(PopWithin(rig.observations));
  ASSERT_TRUE(rig.rechecks.Push(Context::Background(), turnRecheckRequest{1}));
  ASSERT_TRUE(PopWithin(rig.commits));

  const std::vector<std::string> lines = capture.lines();
  // Matches substrings, because the captured lines hold more fields after the ones checked.
  auto has = [&](const std::string& fragment) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    });
  };
  struct Case {
    const char* operation;
    std::uint64_t generation;  // the batch's number; the TURN recheck's generation
    const char* kind;
    const char* server;  // one server the batch probes
  } cases[] = {
      {"startup-healthcheck", 1, "startup", "127.0.0.4:3478"},
      {"stun-fallback-healthcheck", 2, "degradation", "127.0.0.1:3479"},
      {"stun-full-rerank", 3, "rerank", "127.0.0.2:3478"},
      {"turn-fallback-healthcheck", 3, "turn", "127.0.0.4:3478"},
  };
  // Each batch must log a start line, a line per probed server with the 300 ms deadline, and a
  // stun-call line whose operation_id equals the batch's generation.
  for (const Case& c : cases) {
    EXPECT_TRUE(has(fmt::format("keeper diagnostics: operation={} generation={} phase=start "
                                "server_count=",
                                c.operation, c.generation)))
        << c.operation;
    EXPECT_TRUE(has(fmt::format("keeper diagnostics: operation={} generation={} server={} "
                                "deadline=300ms duration=",
                                c.operation, c.generation, c.server)))
        << c.operation;
    EXPECT_TRUE(has(fmt::format("keeper diagnostics: operation=stun-call owner=selector kind={} "
                                "operation_id={} phase=healthcheck server={} ",
                                c.kind, c.generation, c.server)))
        << c.operation;
  }
}

// The clock is passed into the context, so the reconciler's timers run on a FakeClock when one is
// given.
struct NATRig {
  explicit NATRig(Clock& clock = SystemClock()) : ctx(WithCancel(Context::Background(clock))) {}
  testing::scriptedProbe probe;
  Queue<selectorObservation> observations{1};
  Queue<stunBatch> accounting{1};
  Queue<stunRerankRequest> reranks{1};
  Latest<NATFact> facts;
  Recorder<NATFactEvent> events;
  std::pair<Context, CancelFunc> ctx;
  std::jthread task, drain;

  // Periodic attempts default to one hour, so only observations start probes unless a test asks
  // for a shorter interval.
  void Start(natSettings s, Duration interval = 1h) {
    s.ProbeDeadline = 300ms;
    s.ProbeInterval = interval;
    task = std::jthread([this, s] {
      runNATReconciler(ctx.first, s, probe, {&observations},
                       {&facts, events.sink(), &accounting, &reranks});
    });
    // The selector's side of accounting: take every batch.
    drain = std::jthread([this] {
      // The loop ends when the rig's context is cancelled; until then it keeps room in the
      // one-slot accounting queue for the reconciler's pushes.
      while (accounting.Pop(ctx.first)) {
      }
    });
  }
  // Sends a startup observation carrying only a STUN pair; the batch's Operation, the batch's
  // Revision and the observation's Revision all take `revision`.
  void Observe(std::array<std::optional<AddrPort>, 2> pair, std::uint64_t revision = 1) {
    selectorObservation o;
    o.Batch.Owner = "selector";
    o.Batch.Operation = revision;
    o.Batch.Reason = stunBatchReason::stunStartup;
    o.Batch.Revision = revision;
    o.Selection.STUN = pair;
    o.Revision = revision;
    ASSERT_TRUE(observations.Push(Context::Background(), o));
  }
  // Waits at most `limit` for a fact not taken before; nullopt means none was published in time.
  std::optional<NATFact> NextFact(Duration limit = 5s) {
    auto [c, cancel] = WithTimeout(Context::Background(), limit);
    auto f = facts.Take(c);
    cancel();
    if (!f) return std::nullopt;
    return *f;
  }
  // Cancels before joining, so both the reconciler and the drain loop return from their waits.
  ~NATRig() {
    ctx.second();
    if (task.joinable()) task.join();
    if (drain.joinable()) drain.join();
  }
};

// All three servers report kM1, and the extra port group on the primary's address adds kB to the
// probes.
TEST(NATReconcilerTask, OneMappingEverywhereIsNotSymmetric) {
  NATRig rig;
  rig.probe.answer(kA, kM1);
  rig.probe.answer(kC, kM1);
  rig.probe.answer(kB, kM1);
  rig.Start({{kA, kC}, {{kA.Addr(), {kB.Port()}}}});
  rig.Observe({kA, kC});
  auto fact = rig.NextFact();
  ASSERT_TRUE(fact);
  EXPECT_EQ(*fact, (NATFact{true, false, kM1}));
  EXPECT_EQ(rig.probe.calls(kB), 1) << "the group on the primary's address was probed";
  auto ev = rig.events.snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Fact, *fact);
}

TEST(NATReconcilerTask, AMappingPerDestinationIsSymmetricAfterAConfirmation) {
  NATRig rig;
  rig.probe.answer(kA, kM1);
  rig.probe.answer(kC, kM2);
  rig.Start({{kA, kC}, {}});
  rig.Observe({kA, kC});
  auto fact = rig.NextFact();
  ASSERT_TRUE(fact);
  EXPECT_EQ(*fact, (NATFact{true, true, kM1}));
  EXPECT_EQ(rig.probe.calls(kC), 2) << "the ordinary attempt, then the confirmation";
}

// kD has no scripted answer; the empty fact shows that the verdict for the old pair is withdrawn
// when revision 2 arrives.
TEST(NATReconcilerTask, ANewRevisionWithdrawsTheVerdict) {
  NATRig rig;
  rig.probe.answer(kA, kM1);
  rig.probe.answer(kC, kM1);
  rig.Start({{kA, kC, kD}, {}});
  rig.Observe({kA, kC});
  ASSERT_EQ(rig.NextFact(), (NATFact{true, false, kM1}));
  rig.Observe({kA, kD}, 2);
  EXPECT_EQ(rig.NextFact(), NATFact{});
}

// The rig lives in an inner block, so its task is joined before the FakeClock it reads is
// destroyed.
TEST(NATReconcilerTask, WithoutAPrimaryAnswerTheVerdictLapsesAfterFreshness) {
  FakeClock clock;
  {
    NATRig rig(clock);
    rig.probe.answer(kA, kM1);
    rig.probe.answer(kC, kM1);
    // Probe deadline 300 ms, attempts every 5 s, and a 15 s lapse after the primary's last answer;
    // the attempt interval is also passed separately as 5 s.
    rig.Start({{kA, kC}, {}, 300ms, 5s, 15s}, 5s);
    rig.Observe({kA, kC});
    ASSERT_EQ(rig.NextFact(), (NATFact{true, false, kM1}));
    rig.probe.silence(kA);
    // Ordinary attempts every 5 s now fail at the primary; 15 s after its last answer the anchor
    // lapses and the fact is withdrawn, on the fake clock.
    std::optional<NATFact> lapsed;
    Duration advanced{};
    // Each step advances the fake clock by 250 ms and then sleeps 20 ms of real time; the loop
    // gives up after 30 s of fake time.
    while (!lapsed && advanced < 30s) {
      clock.Advance(250ms);
      std::this_thread::sleep_for(20ms);  // real time for the owner and its attempt to react
      advanced += 250ms;
      // TryTake does not block, so each step checks once for a newly published fact.
      lapsed = rig.facts.TryTake();
    }
    ASSERT_TRUE(lapsed);
    EXPECT_EQ(*lapsed, NATFact{});
    EXPECT_GE(advanced, 15s);
    EXPECT_LT(advanced, 20s) << "the owner's timer, not a later input, ended the verdict";
    EXPECT_GE(rig.probe.calls(kA), 2) << "attempts kept probing the primary";
  }
}

}  // namespace
}  // namespace wd::keeper::internal
