/*
 * Tests publication in two layers. First, the pure decision function is replayed step by step
 * through Replay. Replay stamps each input with a controllable time, passes the returned state
 * into the next step and records one formatted line per step, and the recorded trace is compared
 * with an expected trace. Second, the owner runPublication is run through OwnerFixture on a fake
 * clock, with an in-memory store, a fake publisher and an event queue. These tests check that an
 * advertisement is stored before it is published, that it is retried with the same credentials,
 * and that credentials are committed only after publication. They also check that the stored
 * advertisement is replayed after a restart and put back on shutdown.
 */
#include "keeper/internal/publication.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/task_group.h"
#include "keeper/errors.h"
#include "keeper/services_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

const std::string kHost1 = "2090009598 1 udp 2130706431 10.0.0.1 50000 typ host";
const std::string kHost2 = "1 1 udp 2130706431 10.0.0.2 50000 typ host";
const std::string kSrflx = "3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx";

// ---- the decision, replayed ----

publicationSnapshotPtr Snap(std::vector<std::string> lines, bool repair = false,
                            bool replay = false) {
  // Mints a snapshot from the lines with a fixed seed, then copies it so that Repair and Replay
  // can be set without touching the minted one. The tests compare these shared pointers, so each
  // call gives a distinct snapshot even for equal lines.
  SeededRandom random(1);
  auto s = mintPublicationSnapshot(lines, false, std::nullopt, random);
  EXPECT_TRUE(s);
  auto copy = std::make_shared<publicationSnapshot>(**s);
  copy->Repair = repair;
  copy->Replay = replay;
  return copy;
}

// Holds the reconciler state between steps, with retries based at 1 s and capped at 30 s. Time
// moves only when a test adds to now.
struct Replay {
  publicationReconcilerState state{.RetryBase = 1s, .RetryCap = 30s};
  MonoTime now{};
  std::vector<std::string> trace;
  publicationDecision last;

  // Stamps the input with the current time, decides, appends the formatted step to trace and
  // adopts the decision's state. Every later step therefore sees the effect of this one.
  publicationDecision Step(publicationInput in) {
    in.Now = now;
    last = decidePublication(state, in);
    trace.push_back(formatPublicationStep(in, last));
    state = last.State;
    return last;
  }
  void Content(std::vector<std::string> lines, bool computable = true) {
    Step({.Kind = publicationInputDesired, .Lines = std::move(lines), .Computable = computable});
  }
  // Completes the pending effect's worker with the snapshot it would have built.
  void PersistDone(publicationSnapshotPtr snap, std::optional<Error> cause = std::nullopt) {
    // The completion carries the current generation, so it counts as the answer to the pending
    // effect. A stale completion has to be built with Step directly, as in the first replay.
    Step({.Kind = publicationInputPersistDone,
          .Generation = state.Generation,
          .Snapshot = std::move(snap),
          .Cause = std::move(cause)});
  }
  void PublishDone(publicationSnapshotPtr snap, std::optional<Error> cause = std::nullopt) {
    Step({.Kind = publicationInputPublishDone,
          .Generation = state.Generation,
          .Snapshot = std::move(snap),
          .Cause = std::move(cause)});
  }
  void Retry() { Step({.Kind = publicationInputRetryTick}); }
};

TEST(PublicationDecision, ReplayOfAFirstStartWithFailuresAndChanges) {
  Replay r;
  r.Content({}, false);                // NAT not known yet
  r.Content({kHost1, kSrflx});         // the first defined fact
  auto a = Snap({kHost1, kSrflx});
  r.PersistDone(a);
  r.Content({kHost2, kSrflx});         // host list changes while publishing
  r.PublishDone(a);                    // a is out; b is wanted now
  auto b = Snap({kHost2, kSrflx});
  r.PersistDone(b);
  r.PublishDone(b, Error::New("ledger down"));
  r.now += 500ms;
  r.Retry();                           // early: ignored
  r.now += 500ms;
  r.Retry();                           // the same advertisement again
  EXPECT_EQ(r.last.Effect.Snapshot, b);
  r.PublishDone(b, Error::New("ledger down"));
  // This publish completion for generation 1 arrives after the generation has reached 3; the trace
  // shows it changes neither state nor effect.
  r.Step({.Kind = publicationInputPublishDone, .Generation = 1, .Snapshot = a});  // stale
  // The second failure doubled the delay to 2 s, so this retry is on time and publishes b again
  // under generation 4.
  r.now += 2s;
  r.Retry();
  r.PublishDone(b);
  r.Step({.Kind = publicationInputClose});
  r.Content({kHost1});

  // Each trace line reads: input, then state, generation, effect and any events. The generation
  // grows with each new persist and each retried publish. a's successful publish is reported with
  // a PublicationEvent in the same step that starts persisting b.
  EXPECT_EQ(r.trace, (std::vector<std::string>{
                         "content(0 lines,uncomputable) -> idle g0 none",
                         "content(2 lines) -> persisting g1 persist-new",
                         "persist-done(g1) -> publishing g1 publish",
                         "content(2 lines) -> publishing g1 none",
                         "publish-done(g1) -> persisting g2 persist-new PublicationEvent",
                         "persist-done(g2) -> publishing g2 publish",
                         "publish-done(g2,failed) -> backoff g2 schedule-retry(+1s) "
                         "PublishFailedEvent",
                         "retry -> backoff g2 none",
                         "retry -> publishing g3 publish",
                         "publish-done(g3,failed) -> backoff g3 schedule-retry(+2s) "
                         "PublishFailedEvent",
                         "publish-done(g1) -> backoff g3 none",
                         "retry -> publishing g4 publish",
                         "publish-done(g4) -> idle g4 none PublicationEvent",
                         "close -> closed g4 none",
                         "content(1 lines) -> closed g4 none",
                     }));
  // b ends up published, the success reset the attempt counter to zero, and Uncertain is cleared.
  EXPECT_EQ(r.state.PublishedSnapshot, b);
  EXPECT_EQ(r.state.Attempt, 0u);
  EXPECT_FALSE(r.state.Uncertain);
}

TEST(PublicationDecision, PersistFailureMintsAgainAndContentMovesDuringPersist) {
  Replay r;
  r.Content({kHost1});
  // The persist fails before any snapshot exists, yet it is reported as a PublishFailedEvent and a
  // retry is scheduled after 1 s.
  r.PersistDone(nullptr, Error::New("disk full"));
  EXPECT_FALSE(r.state.RetrySnapshot);
  r.now += 1s;
  r.Retry();                          // no retry snapshot: a new persist (new credentials)
  auto a = Snap({kHost1});
  r.PersistDone(a);
  r.PublishDone(a);
  r.Content({kHost2});                // persist b ...
  r.Content({kHost1});                // ... but the content went back to what is published
  r.PersistDone(Snap({kHost2}));      // the store now holds b: put a back
  // The repair effect carries a's credentials with Repair set, so the store goes back to holding
  // the advertisement that is published.
  EXPECT_EQ(r.last.Effect.Snapshot->State.Password, a->State.Password);
  EXPECT_TRUE(r.last.Effect.Snapshot->Repair);
  r.PersistDone(r.last.Effect.Snapshot);
  r.Content({kHost2});
  r.Content({}, false);               // while persisting c the content becomes unknown
  // c's persist completes after the content became uncomputable. Since c was never published, the
  // store is repaired again, here with a kHost1 snapshot marked as a repair.
  r.PersistDone(Snap({kHost2}));
  r.PersistDone(Snap({kHost1}, true));

  EXPECT_EQ(r.trace, (std::vector<std::string>{
                         "content(1 lines) -> persisting g1 persist-new",
                         "persist-done(g1,failed) -> backoff g1 schedule-retry(+1s) "
                         "PublishFailedEvent",
                         "retry -> persisting g2 persist-new",
                         "persist-done(g2) -> publishing g2 publish",
                         "publish-done(g2) -> idle g2 none PublicationEvent",
                         "content(1 lines) -> persisting g3 persist-new",
                         "content(1 lines) -> persisting g3 none",
                         "persist-done(g3) -> persisting g4 persist-repair",
                         "persist-done(g4) -> idle g4 none",
                         "content(1 lines) -> persisting g5 persist-new",
                         "content(0 lines,uncomputable) -> persisting g5 none",
                         "persist-done(g5) -> persisting g6 persist-repair",
                         "persist-done(g6) -> idle g6 none",
                     }));
  // LastPersistedLines follows the last successful write, which was the kHost1 repair and not c's
  // lines.
  EXPECT_EQ(r.state.LastPersistedLines, (std::vector<std::string>{kHost1}));
}

TEST(PublicationDecision, RestoredAdvertisementIsPublishedAgainWithoutAnEvent) {
  Replay r;
  auto restored = Snap({kHost1, kSrflx}, false, true);
  // A restored snapshot is published at once under generation 1, with no persist before it.
  r.Step({.Kind = publicationInputRestored, .Snapshot = restored});
  r.Content({kSrflx, kHost1});  // the same set: nothing new to mint
  // The completion emits no PublicationEvent because the snapshot was marked as a replay.
  r.PublishDone(restored);
  r.Content({kHost1});
  EXPECT_EQ(r.trace, (std::vector<std::string>{
                         "restored -> publishing g1 publish",
                         "content(2 lines) -> publishing g1 none",
                         "publish-done(g1) -> idle g1 none",
                         "content(1 lines) -> persisting g2 persist-new",
                     }));
}

TEST(PublicationDecision, AFailedPublishMakesEveryContentNeedPublication) {
  Replay r;
  r.Content({kHost1});
  auto a = Snap({kHost1});
  r.PersistDone(a);
  r.PublishDone(a);
  r.Content({kHost2});
  auto b = Snap({kHost2});
  r.PersistDone(b);
  r.PublishDone(b, Error::New("x"));
  r.Content({kHost1});  // back to a's lines, but the ledger may hold b now
  r.now += 1s;
  r.Retry();            // b is not wanted any more: drop it and mint again
  EXPECT_EQ(r.trace.back(), "retry -> persisting g3 persist-new");
}

// Delay n is the base doubled n-1 times, then capped: 1, 2, 4, 8 and 16 s, after which 32 s is
// capped to 30 s. With an unbounded cap, the result for n=1000 is Duration::max. The first delay
// is the base itself even when it lies between half the cap and the cap.
TEST(PublicationDecision, RetryDelaysDoubleUpToTheCap) {
  std::vector<std::int64_t> got;
  for (std::uint64_t n = 1; n <= 7; ++n) {
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(publishRetryDelay(1s, 30s, n)).count());
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(publishRetryDelay(1s, Duration::max(), 1000), Duration::max());
  EXPECT_EQ(publishRetryDelay(3s, 5s, 1), 3s);
}

// A srflx line gives a defined cone verdict mapped to that line's address and port. Host lines
// alone give no defined fact. A symmetric verdict gives a defined fact with no mapping.
TEST(PublicationDecision, NATProjectionOfAnAdvertisement) {
  auto cone = Snap({kHost1, kSrflx});
  NATFact f = publicationNATProjection(*cone);
  EXPECT_TRUE(f.Defined);
  EXPECT_FALSE(f.IsSymmetric);
  EXPECT_EQ(f.Mapped, AddrPort::Parse("198.51.100.7:61000").value());
  EXPECT_FALSE(publicationNATProjection(*Snap({kHost1})).Defined);
  auto sym = std::make_shared<publicationSnapshot>(*Snap({kHost1}));
  sym->State.IsSymmetric = true;
  EXPECT_EQ(publicationNATProjection(*sym), (NATFact{.Defined = true, .IsSymmetric = true}));
}

// ---- the owner, on the fake clock ----

struct OwnerFixture {
  FakeClock clock;
  SeededRandom random{42};
  testing::MemoryStore store;
  testing::FakePublisher publisher;
  EventQueue events{kEventQueueCapacity};
  Latest<NATFact> nat;
  Latest<relayFact> relay;
  Latest<std::vector<IPAddr>> hosts;
  std::mutex mu;
  std::vector<ownIdentity> committed;
  // The cancellable context the owner runs under; Stop cancels it and then waits for the task.
  std::optional<std::pair<Context, CancelFunc>> run;
  std::unique_ptr<TaskGroup> task;

  void Start(std::optional<publicationState> restored = std::nullopt) {
    run = WithCancel(Context::Background(clock));
    task = std::make_unique<TaskGroup>(Context::Background(clock));
    publicationSettings settings{.RetryBase = 1s, .RetryCap = 30s, .DirectPort = 50000,
                                 .Random = &random};
    task->Spawn([this, settings, restored] {
      runPublication(run->first, settings, restored, {*IPAddr::Parse("10.0.0.1")}, nat, relay,
                     hosts, {&store, &publisher},
                     {&events, [this](const UfragBytes& part, const std::string& pw) {
                        std::lock_guard lock(mu);
                        committed.push_back({part, pw});
                      }});
    });
  }
  void Stop() {
    run->second();
    (void)task->Wait();
  }
  Event Next() {
    // Waits up to 10 s for the next event. On timeout the expectation fails and KeeperClosedEvent
    // is returned, so callers still get an Event.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto e = events.Pop(ctx);
    cancel();
    EXPECT_TRUE(e) << "no event";
    return e ? *e : Event(KeeperClosedEvent{});
  }
  std::vector<ownIdentity> Committed() {
    std::lock_guard lock(mu);
    return committed;
  }
  void Cone() {
    sendLatestFact(nat, NATFact{.Defined = true, .Mapped = *AddrPort::Parse("203.0.113.5:40000")});
  }
};

TEST(Publication, FirstStartPersistsThenPublishesOnceTheNATIsKnown) {
  OwnerFixture f;
  // Every publish finds its advertisement already in the store.
  f.publisher.SetHook([&](const Record& r) {
    auto stored = f.store.Get(kPublicationStateKey);
    ASSERT_TRUE(stored);
    auto state = decodePublicationState(*stored);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Password, r.Password);
    EXPECT_EQ(state->UfragPart, r.UfragPart);
  });
  f.Start();
  sendLatestFact(f.nat, NATFact{});  // undefined: nothing to publish
  f.Cone();
  Event e = f.Next();
  ASSERT_TRUE(std::holds_alternative<PublicationEvent>(e)) << EventName(e);
  // The host line comes from the fixture's host address and direct port, and the srflx line comes
  // from the cone mapping.
  EXPECT_EQ(std::get<PublicationEvent>(e).CandidateLines,
            (std::vector<std::string>{"2090009598 1 udp 2130706431 10.0.0.1 50000 typ host",
                                      "2637446644 1 udp 1694498815 203.0.113.5 40000 typ srflx"}));
  auto published = f.publisher.Published();
  ASSERT_TRUE(published);
  EXPECT_EQ(f.publisher.Calls().size(), 1u);
  // One write and one publish: the earlier undefined fact caused neither.
  EXPECT_EQ(f.store.Writes(), 1);
  // Committed once, and only what was published.
  ASSERT_EQ(f.Committed().size(), 1u);
  EXPECT_EQ(f.Committed()[0], (ownIdentity{published->UfragPart, published->Password}));
  f.Stop();
  EXPECT_EQ(f.store.Writes(), 1);  // nothing to repair
}

TEST(Publication, PublishFailuresRetryTheSameAdvertisementWithGrowingDelays) {
  OwnerFixture f;
  f.publisher.FailNext(Error::New("ledger unreachable"));
  f.publisher.FailNext(Error::New("ledger unreachable"));
  f.Start();
  f.Cone();
  EXPECT_TRUE(std::holds_alternative<PublishFailedEvent>(f.Next()));
  // The retry timer waits 1 s on the fake clock, then 2 s.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  // At 999 ms the 1 s retry timer has not fired. The last millisecond triggers the second publish,
  // which fails again.
  f.clock.Advance(999ms);
  EXPECT_EQ(f.publisher.Calls().size(), 1u);
  f.clock.Advance(1ms);
  EXPECT_TRUE(std::holds_alternative<PublishFailedEvent>(f.Next()));
  ASSERT_EQ(f.publisher.Calls().size(), 2u);
  // The second failure doubled the delay to 2 s, so 1 s later there is still no third call.
  f.clock.Advance(1s);
  EXPECT_EQ(f.publisher.Calls().size(), 2u);
  EXPECT_TRUE(f.Committed().empty());  // nothing committed before it is published
  f.clock.Advance(1s);
  EXPECT_TRUE(std::holds_alternative<PublicationEvent>(f.Next()));
  auto calls = f.publisher.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(sameRecordSet(calls[0], calls[2]));  // the same credentials every time
  EXPECT_EQ(f.store.Writes(), 1);
  ASSERT_EQ(f.Committed().size(), 1u);
  EXPECT_EQ(f.Committed()[0].Password, calls[2].Password);
  f.Stop();
}

TEST(Publication, AFailedPersistRetriesWithNewCredentials) {
  OwnerFixture f;
  f.store.FailNextWrite(Error::New("disk full"));
  f.Start();
  f.Cone();
  EXPECT_TRUE(std::holds_alternative<PublishFailedEvent>(f.Next()));
  EXPECT_TRUE(f.publisher.Calls().empty());  // never published what is not stored
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  // The retry after a failed persist mints new credentials, so the store is written twice but the
  // record is published only once.
  f.clock.Advance(1s);
  EXPECT_TRUE(std::holds_alternative<PublicationEvent>(f.Next()));
  EXPECT_EQ(f.store.Writes(), 2);
  EXPECT_EQ(f.publisher.Calls().size(), 1u);
  f.Stop();
}

TEST(Publication, SecretsAreScrubbedFromReportedErrors) {
  OwnerFixture f;
  // Runs during the first publish: it clears itself so it acts only once, then makes that publish
  // fail with an error quoting the call's password and encoded ufrag part.
  f.publisher.SetHook([&](const Record& r) {
    f.publisher.SetHook(nullptr);
    f.publisher.FailNext(Error::New(fmt::format("rejected {} / {}", r.Password,
                                                encodeUfragPart(r.UfragPart))));
  });
  f.Start();
  f.Cone();
  Event e = f.Next();
  ASSERT_TRUE(std::holds_alternative<PublishFailedEvent>(e));
  auto calls = f.publisher.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The reported error must contain neither secret, and each must be replaced by [redacted].
  const std::string text = std::get<PublishFailedEvent>(e).Err.Message();
  EXPECT_EQ(text.find(calls[0].Password), std::string::npos) << text;
  EXPECT_EQ(text.find(encodeUfragPart(calls[0].UfragPart)), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted] / [redacted]"), std::string::npos) << text;
  f.Stop();
}

TEST(Publication, ARestartPublishesTheStoredAdvertisementAgainFirst) {
  OwnerFixture first;
  first.Start();
  first.Cone();
  ASSERT_TRUE(std::holds_alternative<PublicationEvent>(first.Next()));
  first.Stop();
  auto published = first.publisher.Published();
  ASSERT_TRUE(published);
  auto stored = first.store.Get(kPublicationStateKey);
  ASSERT_TRUE(stored);

  OwnerFixture second;
  second.store.Set(kPublicationStateKey, *stored);
  // The second keeper loads the state the first one stored and starts from it.
  auto restored = loadPublicationState(second.store, second.clock);
  ASSERT_TRUE(restored);
  second.Start(restored);
  // No NAT fact yet: the stored advertisement's own verdict stands in for it, so nothing new
  // is minted, the same record goes out again and its credentials are committed at once.
  for (int i = 0; i < 1000 && second.publisher.Calls().empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  second.Stop();
  auto calls = second.publisher.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(sameRecordSet(calls[0], *published));
  // No write: the restored advertisement is already what the store holds.
  EXPECT_EQ(second.store.Writes(), 0);
  ASSERT_EQ(second.Committed().size(), 1u);
  EXPECT_EQ(second.Committed()[0].Password, published->Password);
  EXPECT_FALSE(second.events.TryPop());  // a replay is not a new publication
}

TEST(Publication, ShutDownPutsThePublishedAdvertisementBackInTheStore) {
  OwnerFixture f;
  f.Start();
  f.Cone();
  ASSERT_TRUE(std::holds_alternative<PublicationEvent>(f.Next()));
  auto published = f.publisher.Published();
  ASSERT_TRUE(published);
  // The next persist succeeds only after the keeper has begun to close; its advertisement is
  // never published, so the store must end up holding the published one again.
  Signal writing, release;
  // Signals when the next persist begins, then blocks until release, so the close can begin while
  // that write is in flight.
  f.store.SetWriteHook([&] {
    (void)writing.Close();
    (void)release.Wait(Context::Background());
  });
  // A new host list changes the content, which starts the persist of a new advertisement.
  sendLatestFact(f.hosts, std::vector<IPAddr>{*IPAddr::Parse("10.0.0.2")});
  ASSERT_TRUE(writing.Wait(Context::Background()));
  // Cancels the owner's run context while the write is still blocked.
  f.run->second();
  f.store.SetWriteHook(nullptr);
  (void)release.Close();
  (void)f.task->Wait();
  // Whether the owner saw the persist finish before or after the close began, the store ends
  // up holding what is published: the new advertisement if it still went out, otherwise the
  // earlier one written back.
  auto state = decodePublicationState(*f.store.Get(kPublicationStateKey));
  ASSERT_TRUE(state);
  auto last = f.publisher.Published();
  ASSERT_TRUE(last);
  EXPECT_EQ(state->Password, last->Password);
  // A single publish call means the new advertisement never went out. The store then had to be
  // written back to the first advertisement, making three writes in all.
  if (f.publisher.Calls().size() == 1) {
    EXPECT_EQ(last->Password, published->Password);
    EXPECT_EQ(f.store.Writes(), 3);  // the first, the unpublished one, the repair
  }
}

}  // namespace
}  // namespace wd::keeper::internal
