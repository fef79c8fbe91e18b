// The manager on the fake clock with scripted allocators: establishment, adoption, replacement,
// fences, health escalation, loss recovery, re-emission, release and close.
#include <gtest/gtest.h>

#include "base/text.h"
#include "ice/udp_mux.h"
#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "relay/manager_world_testing.h"

namespace wd::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeeperProfile;
using testing::MemoryStore;
using testing::ScriptedAllocator;
using testing::ScriptedTurn;
using testing::World;
using testing::Ring;
using S = SharedRelayGenerationState;

// Builds a tombstone moving key from generation oldG to newG, sealed with the ring's active key,
// as the store would hold it.
std::vector<std::uint8_t> Tombstone(const std::string& key, std::vector<std::uint8_t> lineage,
                                    std::uint64_t oldG, std::uint64_t newG) {
  return *emitSharedRelayTombstone({key, std::move(lineage), oldG, newG}, Ring().active);
}

// Parses rec as a tombstone under the test ring. It returns nullopt for a hint or for anything
// unreadable, so history entries can be told apart.
std::optional<sharedRelayTombstoneRecord> AsTombstone(const std::vector<std::uint8_t>& rec) {
  auto t = parseSharedRelayTombstone(rec, Ring());
  if (!t) return std::nullopt;
  return *t;
}

// store is declared before w because w is built on its address. Members are destroyed in reverse
// order, so the world goes before the store it writes to.
class ManagerTest : public ::testing::Test {
 protected:
  MemoryStore store;
  World w{&store};
};

// ---- establishment and adoption ----

TEST_F(ManagerTest, StoredTombstoneDecidesTheNextGeneration) {
  // Only a tombstone for this target's key and this node's lineage decides the next generation
  // (its newG of 8); any other record falls back to generation 1.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> lineage;
    bool otherKey;
    std::uint64_t want;
  };
  for (const Case& c : {Case{"this node", {1, 2, 3}, false, 8},
                        Case{"another lineage", {9}, false, 1},
                        Case{"another target", {1, 2, 3}, true, 1}}) {
    SCOPED_TRACE(c.name);
    MemoryStore st;
    World world(&st);
    auto m = world.Make();
    // Thirty-two 'a' characters make a key that differs from the world's target key.
    const std::string tkey = c.otherKey ? std::string(32, 'a') : world.key;
    st.Put(world.key, Tombstone(tkey, c.lineage, 7, 8));
    ASSERT_TRUE(m->Prepare(Context::Background(world.clock)));
    EXPECT_EQ(world.Snap(*m).Generation, c.want);
    EXPECT_EQ(st.History().size(), 1u);  // only the new hint: no further tombstone
    ASSERT_TRUE(m->Close());
  }
}

TEST_F(ManagerTest, UnreadableRecordsAllocateGenerationOne) {
  // A hint of this target sealed under another key ID.
  SharedRelayKey otherKey = Ring().active;
  otherKey.ID = 2;
  sharedRelayHintRecord h;
  h.targetKey = w.Make()->TargetKeys()[0];
  h.lineage = {1, 2, 3};
  h.generation = 5;
  h.issuedAt = std::chrono::floor<std::chrono::seconds>(w.clock.WallNow());
  h.validity = 600s;
  // A record too short to parse, sixty bytes of filler, and a hint sealed under key ID 2. Each is
  // treated as unreadable rather than as an error, since Prepare still succeeds.
  for (const auto& rec : {std::vector<std::uint8_t>{1, 1, 0}, std::vector<std::uint8_t>(60, 9),
                          *emitSharedRelayHint(h, otherKey)}) {
    MemoryStore st;
    World world(&st);
    auto m = world.Make();
    st.Put(world.key, rec);
    ASSERT_TRUE(m->Prepare(Context::Background(world.clock)));
    auto s = world.Snap(*m);
    EXPECT_EQ(s.State, S::Active);
    EXPECT_EQ(s.Generation, 1u);
    EXPECT_EQ(s.Revision, 1u);
    ASSERT_TRUE(m->Close());
  }
}

TEST_F(ManagerTest, LoadFailureLeavesStateNoneAndTheNextPrepareRetries) {
  auto m = w.Make();
  // Every load fails until reset below. Prepare still returns success and records the error on the
  // target.
  store.loadErr = Error::New("disk gone");
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::None);
  ASSERT_TRUE(s.LastError);
  EXPECT_TRUE(Is(*s.LastError, ErrSharedRelayDurableAckFailed));
  EXPECT_EQ(s.Revision, 1u);  // provenance unknown: an address may have been published
  store.loadErr.reset();
  // With the store readable again, the same manager retries from state None.
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  EXPECT_EQ(w.Snap(*m).State, S::Active);
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, HintBindBusyFencesThenAllocatesOnTheNextBind) {
  auto m = w.Make();
  // Store a hint for generation 4 on bind 1 while bind 1 is busy.
  sharedRelayHintRecord h;
  h.targetKey = w.key;
  h.lineage = {1, 2, 3};
  h.generation = 4;
  h.bindOrdinal = 1;
  h.localBind = AddrPort(IPAddr::V4Loopback(), 41001);
  auto cfg = w.Config();
  // The tag matches the configured URL and active key, so the busy bind is the only thing that
  // stops adoption.
  h.credentialTag = sharedRelayCredentialTag(cfg.Targets[0].URL, "", cfg.Recovery.ActiveKey.Key);
  h.relayedAddr = AddrPort(IPAddr::V4Loopback(), 40999);
  h.issuedAt = std::chrono::floor<std::chrono::seconds>(w.clock.WallNow());
  h.validity = 600s;
  store.Put(w.key, *emitSharedRelayHint(h, Ring().active));
  w.turn.busyOrdinals = {1};
  // Counted after the Put, so the two records checked below are Prepare's own: the tombstone from
  // 4 to 5, then the hint for bind 2.
  const std::size_t before = store.History().size();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Active);
  EXPECT_EQ(s.Generation, 5u);
  auto history = store.History();
  ASSERT_EQ(history.size(), before + 2);
  auto t = AsTombstone(history[before]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 4u);
  EXPECT_EQ(t->newGeneration, 5u);
  auto hint = parseSharedRelayHint(history[before + 1], w.clock.WallNow(), Ring());
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->bindOrdinal, 2);
  EXPECT_EQ(s.Revision, 1u);  // the baseline was the old relayed address
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, AdoptionMismatchFencesAndAllocatesOnTheSameBind) {
  {
    // This manager writes the generation 1 hint and goes out of scope; the second manager finds
    // that hint.
    auto m = w.Make();
    ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  }
  w.turn.DropAll();  // the server forgot the allocation: adoption answers 437
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Active);
  EXPECT_EQ(s.Generation, 2u);
  auto history = store.History();
  // The fence precedes the new hint, so it is the second-to-last record.
  auto t = AsTombstone(history.at(history.size() - 2));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);
  EXPECT_EQ(t->newGeneration, 2u);
  auto hint = parseSharedRelayHint(history.back(), w.clock.WallNow(), Ring());
  EXPECT_EQ(hint->bindOrdinal, 0);
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, FirstActivationOnABusyBindLeavesNoneWithoutRetryTime) {
  // With ordinals 0 through 3 all busy, the first activation fails with
  // ErrSharedRelayBindUnavailable and no recovery-exhausted error.
  w.turn.busyOrdinals = {0, 1, 2, 3};
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::None);
  ASSERT_TRUE(s.LastError);
  EXPECT_TRUE(Is(*s.LastError, ErrSharedRelayBindUnavailable));
  EXPECT_EQ(As<SharedRelayRecoveryExhaustedError>(*s.LastError), nullptr);
  EXPECT_EQ(s.RetryAfter, WallTime{});
  w.turn.busyOrdinals.clear();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));  // tries again at once
  EXPECT_EQ(w.Snap(*m).State, S::Active);
  ASSERT_TRUE(m->Close());
}

// ---- store failures and the fence order ----

TEST_F(ManagerTest, NewAllocationWithoutDurableHintIsDeallocated) {
  auto m = w.Make();
  // Fails the first write, which is Prepare's hint.
  store.FailWrites(1);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::None);
  ASSERT_TRUE(s.LastError);
  EXPECT_TRUE(Is(*s.LastError, ErrSharedRelayDurableAckFailed));
  // The socket closes last, after the deallocating close of the relayed connection checked below.
  EXPECT_TRUE(Eventually([&] { return w.turn.Calls().back() == "socket-close"; }));
  auto calls = w.turn.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "conn-close dealloc"), calls.end());
  EXPECT_TRUE(store.Get(w.key).empty());  // nothing that could be adopted
  ASSERT_TRUE(m->Close());
}

// A hint write that stalls past the acknowledgement deadline is not durable: the allocation is
// deallocated, and a release that starts meanwhile writes its tombstone after it.
TEST_F(ManagerTest, StalledHintWriteIsRefusedAndTheFenceLandsLast) {
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  store.Stall();
  w.clock.Advance(594s);  // the re-emission fires and stalls in the store
  ASSERT_TRUE(Eventually([&] { return store.StalledWriters() == 1; }));
  std::thread release([&] { EXPECT_TRUE(m->ReleaseTarget(w.key)); });
  // The release fences at once and queues its tombstone behind the stalled write.
  ASSERT_TRUE(Eventually([&] { return w.Snap(*m).State == S::Lost; }));
  w.clock.Advance(2s);  // the stalled write's acknowledgement deadline passes
  // The stalled hint write (the second attempt after Prepare's) gives up, and the tombstone
  // write that waited behind it is now the one stalled in the store.
  ASSERT_TRUE(Eventually([&] { return store.Attempts() == 3 && store.StalledWriters() == 1; }));
  // Releasing the store lets the tombstone land. The three attempts just counted are Prepare's
  // hint, the stalled re-emission and that tombstone.
  store.Release();
  release.join();
  auto history = store.History();
  ASSERT_EQ(history.size(), 2u);  // the first hint and the fence; the stalled hint never landed
  auto t = AsTombstone(history[1]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);
  EXPECT_EQ(t->newGeneration, 2u);
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, ReleaseWaitsForTheAttemptThenFences) {
  auto m = w.Make();
  // Allocate blocks until ReleaseAllocate, which keeps the attempt in flight.
  w.turn.holdAllocate = true;
  std::thread prep([&] { EXPECT_TRUE(m->Prepare(Context::Background(w.clock))); });
  ASSERT_TRUE(Eventually([&] { return !w.turn.Calls().empty(); }));
  // While Allocate runs the target is still none: release has nothing to fence and waits for
  // the attempt.
  std::thread rel([&] { EXPECT_TRUE(m->ReleaseTarget(w.key)); });
  w.turn.ReleaseAllocate();
  prep.join();
  rel.join();
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Lost);
  auto t = AsTombstone(store.Get(w.key));
  ASSERT_TRUE(t);
  // The release fences the generation the attempt just produced, moving from 1 to 2.
  EXPECT_EQ(t->newGeneration, 2u);
  ASSERT_TRUE(m->Close());
}

// ---- late results of a TURN operation ----

// An Allocate that outlives the attempt's deadline and then succeeds is disposed of so that its
// deallocation still reaches the server: client first, then the late relayed connection, then
// the socket.
TEST_F(ManagerTest, LateAllocationIsDeallocatedBeforeItsSocketCloses) {
  // A 5s budget, so a single Advance fires the attempt's deadline.
  w.profile.RecoveryDeadline = 5s;
  auto m = w.Make();
  w.turn.holdAllocate = true;
  auto [ctx, cancel] = WithCancel(Context::Background(w.clock));
  std::thread prep([&] { EXPECT_TRUE(m->Prepare(Context::Background(w.clock))); });
  ASSERT_TRUE(Eventually([&] { return !w.turn.Calls().empty(); }));
  ASSERT_TRUE(w.clock.WaitForTimers(2));  // the monitor's ticker and the attempt's deadline
  w.clock.Advance(5s);  // the attempt's deadline
  ASSERT_TRUE(Eventually([&] {
    auto c = w.turn.Calls();
    return std::find(c.begin(), c.end(), "client-close") != c.end();
  }));
  // The server answers after all.
  w.turn.ReleaseAllocate();
  prep.join();
  ASSERT_TRUE(Eventually([&] { return w.turn.Calls().back() == "socket-close"; }));
  auto calls = w.turn.Calls();
  // The last three TURN calls must be the late allocation's teardown, in this order.
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"client-close", "conn-close dealloc", "socket-close"}));
  // No allocation remains on the scripted server.
  EXPECT_TRUE(w.turn.live.empty());
  EXPECT_NE(w.Snap(*m).State, S::Active);
  ASSERT_TRUE(m->Close());
}

// ---- health, escalation and loss recovery ----

TEST_F(ManagerTest, RefreshFailingWithinTheBudgetRecovers) {
  auto m = w.Make();
  w.Watch(*m);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  turn::AllocationHealth failing;
  // A failing refresh leaves the target Suspect, not Lost, for as long as it stays within the
  // budget.
  failing.refreshFailing = true;
  failing.lastRefreshErr = Error::New("refresh timed out");
  w.turn.SetHealth(failing);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  EXPECT_EQ(w.Snap(*m).State, S::Suspect);
  // 25s on, still within the budget, so the target is still Suspect.
  w.clock.Advance(25s);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  EXPECT_EQ(w.Snap(*m).State, S::Suspect);
  w.turn.SetHealth(turn::AllocationHealth{});
  // A healthy snapshot returns the target to Active at the same generation, with no replacement.
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Active);
  EXPECT_EQ(s.Generation, 1u);
  ASSERT_TRUE(w.WaitEvents(4));
  EXPECT_EQ(w.States(), (std::vector<S>{S::None, S::Active, S::Suspect, S::Active}));
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, UndecidedPastTheBudgetIsLostAndWaitsForTheGate) {
  auto m = w.Make();
  w.Watch(*m);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  // With no health snapshot, the first probe makes the target Suspect.
  w.turn.SetHealth(std::nullopt);  // no snapshot at all
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  // 26s later the undecided stretch is past the budget, and the target is Lost.
  w.clock.Advance(26s);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Lost);
  ASSERT_TRUE(s.LastError);
  EXPECT_TRUE(Is(*s.LastError, ErrSharedRelaySuspectEscalated));
  EXPECT_TRUE(Is(*s.LastError, errSharedRelayHealthUnavailable));
  // The gate: no recovery for 120s from the loss.
  EXPECT_EQ(s.RetryAfter, w.clock.WallNow() + 120s);
  // Before the gate a lease fails at once; after it, the lease recovers generation 2.
  auto early = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrSharedRelayLeaseUnavailable));
  w.turn.SetHealth(turn::AllocationHealth{});
  w.clock.Advance(120s);
  // After the gate, the lease itself starts the recovery and waits for it.
  auto l = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->generation, 2u);
  ASSERT_TRUE(w.WaitEvents(6));
  EXPECT_EQ(w.States(), (std::vector<S>{S::None, S::Active, S::Suspect, S::Lost, S::Replacing,
                                        S::Active}));
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, ConfirmedLossWithLeasesRecoversOnTheSameBind) {
  auto m = w.Make();
  w.Watch(*m);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto a = m->AcquireLease(Context::Background(w.clock), w.key);
  auto b = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  // The server forgets the allocation, and health reports it lost for certain.
  w.turn.DropAll();
  turn::AllocationHealth lost;
  lost.confirmedLost = true;
  w.turn.SetHealth(lost);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  w.turn.SetHealth(turn::AllocationHealth{});
  // Recovery runs in the background because the target had leases; no lease call is needed to
  // start it.
  ASSERT_TRUE(Eventually([&] { return w.Snap(*m).State == S::Active; }));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_EQ(s.Leases, 0);
  EXPECT_EQ(s.RecoveryCycles, 1u);
  std::vector<std::uint8_t> buf(10);
  EXPECT_FALSE(a->lane->ReadFrom(buf));  // the old lanes were closed
  auto history = store.History();
  auto t = AsTombstone(history.at(history.size() - 2));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);
  EXPECT_EQ(t->newGeneration, 2u);
  auto hint = parseSharedRelayHint(history.back(), w.clock.WallNow(), Ring());
  EXPECT_EQ(hint->bindOrdinal, 0);
  auto c = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3u);  // lease IDs never repeat across generations
  ASSERT_TRUE(w.WaitEvents(5));
  EXPECT_EQ(w.States(), (std::vector<S>{S::None, S::Active, S::Lost, S::Replacing, S::Active}));
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, ConcurrentProbesShareOneRefresh) {
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  std::thread t1([&] { EXPECT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key)); });
  std::thread t2([&] { EXPECT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key)); });
  t1.join();
  t2.join();
  EXPECT_GE(w.turn.probes, 1);
  EXPECT_LE(w.turn.probes, 2);  // two only when the first had ended before the second began
  // A released target has no generation left to probe.
  ASSERT_TRUE(m->ReleaseTarget(w.key));
  auto err = m->ProbeTarget(Context::Background(w.clock), w.key);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrSharedRelayProbeUnavailable));
  ASSERT_TRUE(m->Close());
}

// ---- hint re-emission ----

TEST_F(ManagerTest, HintIsReEmittedBeforeItExpires) {
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  ASSERT_EQ(store.History().size(), 1u);
  // One second short of the re-emission, so nothing new is written.
  w.clock.Advance(593s);
  EXPECT_EQ(store.History().size(), 1u);
  w.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return store.History().size() == 2; }));
  auto hint = parseSharedRelayHint(store.History().back(), w.clock.WallNow(), Ring());
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->generation, 1u);
  ASSERT_TRUE(m->Close());
}

// A re-emission that succeeds only after the stored hint expired makes the target adoptable
// again, and that change is reported: the event is emitted at the end of the locked section.
TEST_F(ManagerTest, LateReEmissionReportsAdoptableAgain) {
  auto m = w.Make();
  w.Watch(*m);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  ASSERT_TRUE(w.WaitEvents(2));
  EXPECT_TRUE(w.Events().back().Adoptable);
  // Advances a second at a time whenever the re-emission timer is armed, until pred holds.
  auto advanceUntil = [&](auto pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      // Two pending timers means the monitor's ticker plus an armed re-emission timer, so time
      // moves only while a retry is waiting.
      if (w.clock.PendingTimers() >= 2) w.clock.Advance(1s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  // Every hint write fails from here, so the stored hint expires and the target stops being
  // adoptable while staying Active.
  store.FailWrites(1000);
  w.clock.Advance(594s);
  ASSERT_TRUE(advanceUntil([&] { return !w.Events().back().Adoptable; }));
  EXPECT_EQ(w.Events().back().State, S::Active);
  auto s = w.Snap(*m);
  ASSERT_TRUE(s.LastError);
  EXPECT_TRUE(Is(*s.LastError, ErrSharedRelayDurableAckFailed));
  // Writes succeed again, so the next retry lands a hint.
  store.FailWrites(0);
  const std::size_t written = store.History().size();
  ASSERT_TRUE(advanceUntil([&] { return store.History().size() > written; }));
  // Reported by the re-emission itself, not by some later change.
  ASSERT_TRUE(Eventually([&] { return w.Events().back().Adoptable; }, 1000ms));
  auto evs = w.Events();
  EXPECT_EQ(evs.back().State, S::Active);
  // Previous equals State: the event reports only the change in adoptability.
  EXPECT_EQ(evs.back().Previous, S::Active);
  EXPECT_FALSE(w.Snap(*m).LastError);
  ASSERT_TRUE(m->Close());
}

// ---- release and close ----

TEST_F(ManagerTest, ReleaseFencesAndALeaseRecoversAtOnce) {
  auto m = w.Make();
  EXPECT_TRUE(m->ReleaseTarget(w.key));  // state none: nothing to release
  // Nothing reached the store.
  EXPECT_EQ(store.Attempts(), 0);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  ASSERT_TRUE(m->ReleaseTarget(w.key));
  EXPECT_EQ(w.Snap(*m).State, S::Lost);
  auto t = AsTombstone(store.Get(w.key));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);
  EXPECT_EQ(t->newGeneration, 2u);
  // There is no gate after a release, so the lease recovers generation 2 at once.
  auto l = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->generation, 2u);
  ASSERT_TRUE(m->Close());
  // After Close, snapshots are refused with ErrSharedRelayManagerClosed.
  EXPECT_TRUE(Is(m->TargetSnapshot(w.key).error(), ErrSharedRelayManagerClosed));
}

TEST_F(ManagerTest, ReleaseWhoseTombstoneFailsLeavesTheFenceToClose) {
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  // Fails only the release's tombstone write.
  store.FailWrites(1);
  auto r = m->ReleaseTarget(w.key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSharedRelayDurableAckFailed));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Lost);
  ASSERT_TRUE(s.LastError);
  // A failed fence is reported on the target as a recovery-exhausted error.
  EXPECT_NE(As<SharedRelayRecoveryExhaustedError>(*s.LastError), nullptr);
  // Close writes the fence that the release could not.
  ASSERT_TRUE(m->Close());
  auto t = AsTombstone(store.Get(w.key));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);  // the frontier was 1 (the hint)
  EXPECT_EQ(t->newGeneration, 2u);
}

TEST_F(ManagerTest, CloseDetachesAnAdoptableGenerationAndFencesASuspectOne) {
  {
    auto m = w.Make();
    ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
    const std::size_t writes = store.History().size();
    ASSERT_TRUE(m->Close());
    // Detaching writes nothing; the stored hint stays for the next run to adopt.
    EXPECT_EQ(store.History().size(), writes);
    auto calls = w.turn.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "detach"), calls.end());
    EXPECT_EQ(w.turn.live.size(), 1u);
  }
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  // Only one allocation in total, because the second manager adopted the first one's.
  EXPECT_EQ(w.turn.allocations, 1);  // adopted
  w.turn.SetHealth(std::nullopt);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  ASSERT_EQ(w.Snap(*m).State, S::Suspect);
  // A Suspect generation is not handed on: Close deallocates it and writes the tombstone.
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(w.turn.live.empty());  // deallocated
  auto t = AsTombstone(store.Get(w.key));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->oldGeneration, 1u);
  EXPECT_EQ(t->newGeneration, 2u);
}

TEST_F(ManagerTest, ConcurrentClosesReturnTheSameResult) {
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  w.turn.SetHealth(std::nullopt);
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  // Only the first write fails, and both Close calls report that one failure.
  store.FailWrites(1);  // the closing tombstone fails
  Status r1, r2;
  std::thread t([&] { r1 = m->Close(); });
  r2 = m->Close();
  t.join();
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r1.error().SameAs(r2.error()));
  EXPECT_EQ(r1.error().Message().rfind(fmt::format("target {}: ", w.key), 0), 0u);
}

// ---- events ----

TEST_F(ManagerTest, EventRegistrationRules) {
  auto m = w.Make();
  // A null consumer is refused.
  EXPECT_TRUE(Is(m->OnTargetEvent(nullptr).error(), ErrSharedRelayEventConsumerRequired));
  w.Watch(*m);
  EXPECT_TRUE(Is(m->OnTargetEvent([](const SharedRelayTargetEvent&) {}).error(),
                 ErrSharedRelayEventConsumerRegistered));
  ASSERT_TRUE(w.WaitEvents(1));
  auto e = w.Events()[0];
  // Registering a consumer delivers an initial event, with sequence 1, for the current state.
  EXPECT_TRUE(e.Initial);
  EXPECT_EQ(e.TransitionSeq, 1u);
  EXPECT_EQ(e.State, S::None);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  EXPECT_TRUE(Is(m->OnTargetEvent([](const SharedRelayTargetEvent&) {}).error(),
                 ErrSharedRelayEventRegistrationAfterPrepare));
  // A poll that changes nothing emits nothing.
  ASSERT_TRUE(m->ProbeTarget(Context::Background(w.clock), w.key));
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(Is(m->OnTargetEvent([](const SharedRelayTargetEvent&) {}).error(),
                 ErrSharedRelayManagerClosed));
  // Three events: the initial None, Active from Prepare, and Closed from Close.
  ASSERT_TRUE(w.WaitEvents(3));
  auto evs = w.Events();
  ASSERT_EQ(evs.size(), 3u);
  for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].TransitionSeq, i + 1);
  EXPECT_EQ(evs[2].State, S::Closed);
  // A value outside the enum prints as unknown(n).
  EXPECT_EQ(SharedRelayGenerationStateString(static_cast<S>(6)), "unknown(6)");
}

// ---- lanes ----

TEST_F(ManagerTest, LanesOwnThePeersTheyWroteTo) {
  // Two queued datagrams per lane, so a third unread one is dropped.
  w.profile.InboundQueuePackets = 2;
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto a = m->AcquireLease(Context::Background(w.clock), w.key);
  auto b = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_TRUE(a && b);
  auto conn = w.LastAllocator()->conn();
  const AddrPort p(IPAddr::V4(127, 0, 0, 9), 5000);
  const AddrPort pMapped(*IPAddr::Parse("::ffff:127.0.0.9"), 5000);
  const AddrPort q(IPAddr::V4(127, 0, 0, 10), 5000);
  const std::vector<std::uint8_t> msg{1, 2, 3};

  conn->Inject(msg, p);  // nobody has written to p yet
  ASSERT_TRUE(Eventually([&] { return w.Snap(*m).DemuxDropsUnroutable == 1; }));
  ASSERT_TRUE(a->lane->WriteTo(msg, p));
  auto owned = b->lane->WriteTo(msg, pMapped);  // the same peer in mapped form
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), ice::ErrRouteOwnedByLiveConn));
  ASSERT_TRUE(b->lane->WriteTo(msg, q));
  // A batch claims its peer as a single write does, and goes whole or not at all.
  const std::vector<std::span<const std::uint8_t>> batch = {msg, msg, msg};
  // Starts nonzero so the check below shows a refused batch resetting it to 0.
  std::size_t written = 9;
  auto batchOwned = b->lane->WriteBatchTo(batch, p, written);
  ASSERT_FALSE(batchOwned);
  EXPECT_TRUE(Is(batchOwned.error(), ice::ErrRouteOwnedByLiveConn));
  EXPECT_EQ(written, 0u);
  // Lane a owns p, so the mapped form of p is the same route and the whole batch goes through.
  ASSERT_TRUE(a->lane->WriteBatchTo(batch, pMapped, written));
  EXPECT_EQ(written, batch.size());

  conn->Inject(std::vector<std::uint8_t>(200, 7), p);
  conn->Inject(std::vector<std::uint8_t>(9000, 7), q);  // too big for the reader's buffer
  conn->Inject(msg, q);
  std::vector<std::uint8_t> buf(100);
  auto got = a->lane->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, 100u);  // a 200-byte datagram read into 100 bytes
  EXPECT_EQ(got->from, p);
  got = b->lane->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, q);
  EXPECT_EQ(w.Snap(*m).DemuxDropsOversize, 1u);

  for (int i = 0; i < 3; ++i) conn->Inject(msg, q);  // b does not read: the third overflows
  ASSERT_TRUE(Eventually([&] { return w.Snap(*m).DemuxDropsQueueFull == 1; }));

  ASSERT_TRUE(a->lane->Close());
  // A second Close on the same lane also succeeds.
  ASSERT_TRUE(a->lane->Close());
  EXPECT_TRUE(Is(a->lane->WriteTo(msg, p).error(), ErrConnClosed));
  EXPECT_TRUE(Is(a->lane->WriteBatchTo(batch, p, written).error(), ErrConnClosed));
  ASSERT_TRUE(b->lane->WriteTo(msg, p));  // p's route is free again
  // Only b's lease remains once a is closed.
  EXPECT_EQ(w.Snap(*m).Leases, 1);
  ASSERT_TRUE(b->lane->Close());
  EXPECT_TRUE(b->lane->ReadFrom(buf));  // still queued
  EXPECT_TRUE(b->lane->ReadFrom(buf));
  EXPECT_TRUE(Is(b->lane->ReadFrom(buf).error(), ErrConnClosed));
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, LeaseErrors) {
  auto m = w.Make();
  auto [ended, cancel] = WithCancel(Context::Background(w.clock));
  cancel();
  // A context that has already ended fails with ErrCanceled, even for a known target.
  EXPECT_TRUE(Is(m->AcquireLease(ended, w.key).error(), ErrCanceled));
  EXPECT_TRUE(Is(m->AcquireLease(Context::Background(w.clock), "nope").error(),
                 ErrSharedRelayTargetUnknown));
  auto none = m->AcquireLease(Context::Background(w.clock), w.key);
  ASSERT_FALSE(none);
  // Before Prepare the state is None, and the lease error names that state.
  EXPECT_EQ(none.error().Message(),
            "shared relay target has no active generation to lease: generation state none");
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(Is(m->AcquireLease(Context::Background(w.clock), w.key).error(),
                 ErrSharedRelayManagerClosed));
}

TEST_F(ManagerTest, AgentsSeeTheManagerThroughTheirOwnInterface) {
  auto m = w.Make();
  ice::SharedRelayManager& agentSide = *m;
  EXPECT_EQ(agentSide.TargetKeys(), std::vector<std::string>{w.key});
  EXPECT_EQ(agentSide.TargetURL(w.key), "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(agentSide.TargetURL("unknown"), "");
  EXPECT_EQ(agentSide.RemoteLimits().MaxRemoteCandidates, 64);
  EXPECT_EQ(agentSide.RemoteLimits().MaxRemotePeerReflexiveCandidates, 16);
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto lane = agentSide.LeaseLane(Context::Background(w.clock), w.key);
  ASSERT_TRUE(lane);
  // A leased lane's local address is the generation's relayed address.
  EXPECT_EQ((*lane)->LocalAddr(), *w.Snap(*m).RelayedAddr);
  EXPECT_EQ(w.Snap(*m).Leases, 1);
  ASSERT_TRUE((*lane)->Close());
  EXPECT_EQ(w.Snap(*m).Leases, 0);
  ASSERT_TRUE(m->Close());
  auto refused = agentSide.LeaseLane(Context::Background(w.clock), w.key);
  ASSERT_FALSE(refused);
  // Lease refusals after Close are classified as closed.
  EXPECT_EQ(agentSide.ClassifyLeaseError(Context::Background(), refused.error(), false),
            ice::TargetResultKind::TargetResultClosed);
  EXPECT_EQ(agentSide.ClassifyPublicationError(Context::Background(), Error::New("no room"), false,
                                               Error::New("the agent is closed")),
            ice::TargetResultKind::TargetResultResourceLimit);
}

TEST_F(ManagerTest, PrepareReturnsWhenItsContextEnds) {
  auto m = w.Make();
  w.turn.holdAllocate = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(w.clock), 10ms);
  std::thread adv([&] {
    ASSERT_TRUE(Eventually([&] { return !w.turn.Calls().empty(); }));
    w.clock.Advance(10ms);
  });
  auto r = m->Prepare(ctx);
  adv.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  w.turn.ReleaseAllocate();
  ASSERT_TRUE(Eventually([&] { return w.Snap(*m).State == S::Active; }));
  ASSERT_TRUE(m->Close());
}

TEST_F(ManagerTest, CloseDuringAnEstablishmentDiscardsIt) {
  auto m = w.Make();
  w.turn.holdAllocate = true;
  Status prep;
  std::thread t([&] { prep = m->Prepare(Context::Background(w.clock)); });
  ASSERT_TRUE(Eventually([&] { return !w.turn.Calls().empty(); }));
  std::thread closer([&] { EXPECT_TRUE(m->Close()); });
  // Close has begun once the manager answers as closed; it then waits for the attempt.
  ASSERT_TRUE(Eventually([&] {
    auto s = m->TargetSnapshot(w.key);
    return !s && Is(s.error(), ErrSharedRelayManagerClosed);
  }));
  w.turn.ReleaseAllocate();
  t.join();
  closer.join();
  ASSERT_FALSE(prep);
  EXPECT_TRUE(Is(prep.error(), ErrSharedRelayManagerClosed));
  EXPECT_TRUE(w.turn.live.empty());  // the discarded allocation was deallocated
}

}  // namespace
}  // namespace wd::relay
