// The manager's insides, shared by its source files: the per-target runtime, attempts, probes,
// lanes and the manager's own state. Lock order: a target's persist slot, then its mutex, then
// the manager's mutex; the routes lock is taken alone. No lock is held across a TURN operation or
// a store call.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/condition.h"
#include "base/log_leveled.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "relay/manager.h"
#include "relay/record.h"

namespace wd::relay {

using GenState = SharedRelayGenerationState;

// Size of the relay reader's receive buffer. A datagram longer than this reaches no lane and is
// counted in demuxDropsOversize; the lanes test injects 9000 bytes to hit that case.
inline constexpr std::size_t kRelayReadBuffer = 8192;

// The result of one establishment or recovery.
struct establishOutcome {
  std::shared_ptr<sharedRelayAllocator> allocator;
  std::shared_ptr<sharedRelayConn> relayConn;
  std::optional<AddrPort> relayedAddr;
  std::uint64_t generation = 0;
  std::uint8_t ordinal = 0;
  // The relayed address this attempt starts from, such as the one in a stored hint. The busy-bind
  // test expects revision 1 after a replacement because the baseline was the old relayed address.
  std::optional<AddrPort> baseline;
  bool hadPublished = false;
  // Set when the stored record could not be read, so an address may already have been published. A
  // failed load still leaves the snapshot at revision 1 for that reason.
  bool provenanceUnknown = false;
  // The state the target takes when the attempt ends without a generation. The tests see None
  // after a failed load, after a failed first hint write, and when every tried bind is busy.
  GenState terminalState = GenState::None;
  // The sealed hint the attempt wrote and its expiry. Adoptability turns false once a stored
  // hint's expiry passes without a successful re-emission.
  std::vector<std::uint8_t> hintBytes;
  WallTime hintExpiry{};
  // Set when the attempt failed; it is read together with terminalState.
  std::optional<Error> err;
};

// One running establishment or recovery, held in the runtime's inflight field. Callers that arrive
// while it runs wait on done instead of starting their own attempt, so a release during Prepare
// waits for the allocation and then fences it.
struct sharedRelayAttempt {
  // The epoch the attempt was started for, passed on to the establish and persist calls it makes.
  std::uint64_t epoch = 0;
  Signal done;
  establishOutcome outcome;  // read only after done
};

// A running health probe shared by concurrent ProbeTarget calls, which all wait on done and get
// the same err. Two callers cause one or two refreshes: two only when the first probe had ended
// before the second began.
struct sharedRelayProbe {
  Signal done;
  Status err;  // read only after done
};

// Describes how a replacement proceeds: which generation it writes over, the generation and bind
// ordinal it tries first, and whether a tombstone reaches the store before any allocation.
struct sharedRelayReplacementPlan {
  std::uint64_t previousGeneration = 0;
  // Defaults to 1, the generation a target gets when it has no readable record.
  std::uint64_t attemptGeneration = 1;
  // The bind ordinal tried first. A busy hinted bind ends with the new hint one bind higher (bind
  // 1 to bind 2), while an allocation mismatch keeps the same bind.
  int startOrdinal = 0;
  // When set, the tombstone from previousGeneration to attemptGeneration is written first, so in
  // the store history it sits just before the new hint.
  bool fenceFirst = false;
  bool hadPublished = false;
  bool firstActivation = false;
  std::optional<AddrPort> baseline;
  bool rotate = false;
  WallTime anchor{};
  std::shared_ptr<Signal> barrier;
};

struct sharedRelayTargetRuntime;

// One datagram copied out of the reader's buffer into a lane's queue, together with its sender.
struct sharedRelayPacket {
  std::vector<std::uint8_t> data;
  AddrPort from;
};

// One agent's datagram connection on a generation's relayed connection.
class sharedRelayLane final : public ice::PacketConn,
                              public std::enable_shared_from_this<sharedRelayLane> {
 public:
  // The lane holds its runtime through runtime_, so it can give back its lease and routes on
  // Close. queueCapacity bounds the unread datagrams: with a capacity of 2, a third unread
  // datagram is dropped as queue-full.
  sharedRelayLane(std::shared_ptr<sharedRelayTargetRuntime> rt, std::uint64_t leaseID,
                  std::shared_ptr<sharedRelayConn> conn, AddrPort relayedAddr,
                  std::size_t queueCapacity)
      : runtime_(std::move(rt)),
        leaseID_(leaseID),
        relayConn_(std::move(conn)),
        relayedAddr_(relayedAddr),
        queue_(queueCapacity) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    closedCtx_ = ctx;
    cancelRead_ = cancel;
  }

  // Queued datagrams stay readable after Close; the call fails with ErrConnClosed only once the
  // queue is empty. A datagram longer than buf is cut to buf's size, so 200 bytes read into 100
  // gives n of 100.
  Result<UdpPacket> ReadFrom(std::span<uint8_t> buf) override;
  // Claims the peer's route first. If another live lane owns that peer, given in either IPv4 or
  // IPv4-mapped IPv6 form, the write fails with ice::ErrRouteOwnedByLiveConn. After Close it fails
  // with ErrConnClosed.
  Status WriteTo(std::span<const uint8_t> data, AddrPort to) override;
  // One route claim and one batch through the relayed connection.
  Status WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                      size_t& written) override;
  // Deadlines are ignored; closing the lane is what wakes a blocked ReadFrom.
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}
  // Does its work once, through closeOnce_, so a second Close also succeeds. It frees the lane's
  // routes and lease: another lane can then write to the same peer, and the lease count drops.
  Status Close() override;
  // The generation's relayed address, the same for every lane of that generation.
  AddrPort LocalAddr() const override { return relayedAddr_; }
  // The relay reader hands the lane's datagrams to the sink itself, on its own task.
  bool SetSink(std::shared_ptr<ice::PacketSink> sink) override;

  bool closed() const { return closed_.IsClosed(); }
  // The relay reader's hand-off of consecutive datagrams for this lane: never waits; how many
  // were dropped (the lane closed or its queue full).
  std::size_t offer(std::span<const ice::InboundPacket> batch);
  std::uint64_t leaseID() const { return leaseID_; }

 private:
  std::shared_ptr<sharedRelayTargetRuntime> runtime_;
  const std::uint64_t leaseID_;
  // The generation's connection, shared with the reader; writes go out through it.
  std::shared_ptr<sharedRelayConn> relayConn_;
  const AddrPort relayedAddr_;
  Queue<sharedRelayPacket> queue_;
  std::mutex sinkMu_;  // held while the sink is called or changed
  std::shared_ptr<ice::PacketSink> sink_;
  Signal closed_;
  Context closedCtx_ = Context::Background();  // ends when the lane closes, waking a read
  CancelFunc cancelRead_;
  std::once_flag closeOnce_;
};

// Everything the manager keeps for one target. Most fields are read and written under mu;
// persistSlot, routes and the demux counters follow their own rules, noted below.
struct sharedRelayTargetRuntime {
  explicit sharedRelayTargetRuntime(const sharedRelayTargetState* c) : config(c) {}

  // Borrowed: the Impl's configs vector owns what this points to, so the runtime must not be used
  // after those configs are gone.
  const sharedRelayTargetState* config;
  std::mutex mu;
  Condition changed;  // attempts and lane teardowns ending, for waiters under mu

  // The attempt in progress, or null. Joiners wait on its done signal, and changed wakes those
  // waiting under mu when it ends.
  std::shared_ptr<sharedRelayAttempt> inflight;
  std::shared_ptr<sharedRelayProbe> probe;
  GenState state = GenState::None;
  // The current generation number. A fence or recovery moves it on by one (1 to 2 in the loss
  // tests), and the tombstone records that step.
  std::uint64_t generation = 0;
  std::uint8_t bindOrdinal = 0;
  std::shared_ptr<sharedRelayAllocator> allocator;
  std::shared_ptr<sharedRelayConn> relayConn;
  std::optional<AddrPort> relayedAddr;
  // IDs of the leases handed out for the current generation. A confirmed loss drops them, so the
  // snapshot reports 0 leases after recovery.
  std::set<std::uint64_t> leases;
  bool publicationApplied = false;
  bool conservativePublished = false;
  // Lanes by lease ID. They are closed when their generation is fenced, which is why an old
  // lease's ReadFrom fails after recovery.
  std::map<std::uint64_t, std::shared_ptr<sharedRelayLane>> lanes;
  // Never reset per generation, so lease IDs keep counting across generations: 1 and 2 before a
  // loss, 3 after it.
  std::uint64_t nextLease = 0;
  std::uint64_t revision = 0;
  std::optional<Error> lastErr;
  std::vector<std::uint8_t> lastHint;
  WallTime hintExpiry{};
  std::int64_t permissions = 0;
  // Counts recovery cycles, reported as RecoveryCycles: 1 after one confirmed loss.
  std::uint64_t recovery = 0;
  // The earliest time a lease may start a recovery after an escalated loss; before it,
  // AcquireLease fails at once with ErrSharedRelayLeaseUnavailable. It stays zero when a first
  // activation fails on busy binds, so Prepare may retry at once.
  WallTime retryAfter{};
  // Start of the undecided stretch that the escalation budget is measured from.
  WallTime undecidedSince{};
  WallTime reestablishGateUntil{};
  // The highest generation known to be durable in the store. After a failed release, Close writes
  // its fence from here, for example 1 to 2 when only the first hint landed.
  std::uint64_t durableFrontier = 0;
  std::uint64_t fenceEpoch = 0;
  std::uint64_t causeEpoch = 0;
  std::uint64_t fencePendingEpoch = 0;
  // A signal and a count for lane teardowns still running. settleLaneTeardown lowers the count,
  // and changed wakes waiters under mu.
  std::shared_ptr<Signal> laneTeardown;
  int laneTeardowns = 0;
  std::uint64_t unfencedLoss = 0;
  std::optional<Error> lastRefreshErr;
  bool permRefreshFailing = false;
  std::optional<Error> lastPermRefreshErr;
  WallTime recoveryStartedAt{};
  WallTime recoveryDeadline{};
  WallTime pendingRecoveryAnchor{};
  bool reEmitWarn = false;
  std::optional<Clock::TimerId> reEmit;
  std::uint64_t reEmitArming = 0;  // tells a stale timer call from the current one
  Duration reEmitDelay{};
  // Signaled when the relay reader task ends; it is handed to the lane teardown along with the
  // connection.
  std::shared_ptr<Signal> readerDone;
  bool closed = false;

  // The last reported event tuple and its sequence. An event is emitted only when the tuple
  // changes, so a poll that changes nothing emits nothing, and TransitionSeq runs 1, 2, 3 over the
  // events emitted.
  bool eventSeeded = false;
  sharedRelayEventTuple lastEvent;
  std::uint64_t transitionSeq = 0;

  // A one-slot queue used as this target's store-write permit, first in the lock order. A
  // release's tombstone waits here behind a stalled hint write, so the fence lands last.
  Queue<int> persistSlot{1};  // not guarded by mu

  std::shared_mutex routesMu;
  // Maps each peer to the lane that owns it. A peer in IPv4-mapped form conflicts with its IPv4
  // form.
  std::map<AddrPort, std::shared_ptr<sharedRelayLane>> routes;

  // Updated by the reader without mu and reported in the snapshot: the three counters are for
  // datagrams from an unowned peer, for a full lane queue, and for datagrams longer than
  // kRelayReadBuffer.
  std::atomic<std::uint64_t> demuxDropsUnroutable{0};
  std::atomic<std::uint64_t> demuxDropsQueueFull{0};
  std::atomic<std::uint64_t> demuxDropsOversize{0};

  // Routes (under routesMu only).
  Status claimRoute(AddrPort peer, const std::shared_ptr<sharedRelayLane>& lane);
  // Drops every route owned by that lane, matched by pointer, so a closed lane's peers can be
  // claimed again.
  void releaseRoutes(const sharedRelayLane* lane);
  // Returns the lane that owns peer, or null. A datagram from an unowned peer is counted as
  // unroutable.
  std::shared_ptr<sharedRelayLane> routeFor(AddrPort peer);
  // Gives a lease back (under mu).
  void releaseLease(std::uint64_t id);
};

// Shared state behind SharedRelayManager. It derives from enable_shared_from_this so tasks it
// starts can hold it alive.
struct SharedRelayManager::Impl : std::enable_shared_from_this<SharedRelayManager::Impl> {
  Impl(Clock& c, SharedRelayProfile p) : clock(c), profile(p) {}
  ~Impl();

  // The source of now() and of the contexts background() makes; the tests drive it by hand.
  Clock& clock;
  SharedRelayProfile profile;
  sharedRelayKeyring keys;
  std::vector<std::uint8_t> lineage;
  SharedRelayStore* store = nullptr;
  std::shared_ptr<LeveledLogger> log;
  sharedRelayAllocatorFactory allocatorFactory;
  Duration healthPollInterval{};
  // configs owns the per-target settings each runtime points to. targets and byKey hold the same
  // runtimes; byKey uses a transparent comparator, so find can look up by string_view.
  std::vector<std::unique_ptr<sharedRelayTargetState>> configs;
  std::vector<std::shared_ptr<sharedRelayTargetRuntime>> targets;
  std::map<std::string, std::shared_ptr<sharedRelayTargetRuntime>, std::less<>> byKey;

  mutable std::mutex mu;
  bool closed = false;
  // Set by Prepare; after that, OnTargetEvent refuses a new consumer.
  bool prepared = false;
  // A second Close waits on closeDone and returns the same closeErr, so concurrent closes report
  // one result.
  bool closing = false;  // a Close is running or has finished
  Signal closeDone;
  Status closeErr;
  bool monitorStarted = false;

  // Guards events apart from mu.
  mutable std::mutex eventsMu;
  std::shared_ptr<sharedRelayEventNotifier> events;

  // Tracked tasks (attempts, teardowns, probes, late results, bounded releases), which Close
  // waits for; the monitor and the re-emission tasks have groups of their own.
  TaskGroup recoveryWG;
  TaskGroup monitor;
  TaskGroup reEmitTasks;

  WallTime now() const { return clock.WallNow(); }
  bool isClosed() const;
  Context background() const { return Context::Background(clock); }
  // A context of `parent` that ends at wall time `t`.
  std::pair<Context, CancelFunc> untilWall(const Context& parent, WallTime t) const;
  void track(std::function<void()> fn);
  std::shared_ptr<sharedRelayTargetRuntime> find(std::string_view key) const;
  std::string serverAddr(const sharedRelayTargetRuntime& rt) const;

  // Events.
  void emitTargetEventLocked(sharedRelayTargetRuntime& rt);
  // Whether a later run could adopt the current generation. It turns false once the stored hint
  // expires without a successful re-emission, and it is part of each event.
  bool adoptableLocked(const sharedRelayTargetRuntime& rt) const;
  Status onTargetEvent(std::function<void(const SharedRelayTargetEvent&)> consumer);

  // Establishment attempts.
  Status prepare(const Context& ctx);
  Status prepareTarget(const Context& ctx, const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  // Waits for the attempt's done signal or for ctx to end. A Prepare whose context ends returns
  // ErrDeadlineExceeded while the attempt carries on to Active.
  Status joinAttempt(const Context& ctx, const std::shared_ptr<sharedRelayAttempt>& a);
  Error giveUpTerminalError(const sharedRelayTargetRuntime& rt, const Error& cause,
                            bool firstActivation);
  void commitEstablishment(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                           const std::shared_ptr<sharedRelayAttempt>& a, establishOutcome o,
                           bool recovery);
  void applyEstablishmentLocked(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                establishOutcome& o, bool resetLeases);
  void applyTerminalEstablishmentLocked(sharedRelayTargetRuntime& rt, const establishOutcome& o);
  void startRelayReaderLocked(const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  void runRelayReader(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                      std::shared_ptr<sharedRelayConn> conn, std::shared_ptr<Signal> done);

  // Adoption and replacement.
  establishOutcome establishGeneration(const Context& ctx, std::uint64_t epoch,
                                       const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  establishOutcome establishFromTombstone(const Context& ctx, std::uint64_t epoch,
                                          const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                          std::span<const std::uint8_t> record);
  establishOutcome establishFromHint(const Context& ctx, std::uint64_t epoch,
                                     const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                     std::span<const std::uint8_t> record);
  establishOutcome replacementLoop(const Context& ctx, std::uint64_t epoch,
                                   const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                   const sharedRelayReplacementPlan& plan);
  establishOutcome allocateOnBind(const Context& ctx, std::uint64_t epoch,
                                  const std::shared_ptr<sharedRelayTargetRuntime>& rt, int ordinal,
                                  std::uint64_t generation, bool& bindUnavailable);
  // When ctx ends before op returns, a result that arrives later is still disposed of: the
  // late-allocation test sees client-close, then conn-close dealloc, then socket-close, in that
  // order.
  Result<std::shared_ptr<sharedRelayConn>> runLaneOp(
      const Context& ctx, const std::shared_ptr<sharedRelayAllocator>& allocator,
      std::function<Result<std::shared_ptr<sharedRelayConn>>()> op, bool& lateOwned);
  void boundedLaneRelease(const Context& ctx, std::function<void()> action);

  // Persistence.
  Status acquirePersistSlot(const Context& ctx, sharedRelayTargetRuntime& rt);
  void releasePersistSlot(sharedRelayTargetRuntime& rt);
  Result<std::optional<std::vector<std::uint8_t>>> loadTargetState(const Context& ctx,
                                                                   sharedRelayTargetRuntime& rt);
  Status persistDurable(const Context& ctx, sharedRelayTargetRuntime& rt,
                        std::span<const std::uint8_t> bytes);
  Status persistGenerationRecord(const Context& ctx, sharedRelayTargetRuntime& rt,
                                 std::uint64_t epoch, std::uint64_t generation,
                                 std::span<const std::uint8_t> bytes,
                                 const std::function<bool()>& gate);
  struct persistedHint {
    std::vector<std::uint8_t> bytes;
    WallTime expiry{};
  };
  // A hint write that fails or stalls past its acknowledgement deadline is not durable. The new
  // allocation is then deallocated, and nothing adoptable is left in the store.
  Result<persistedHint> persistHint(const Context& ctx, std::uint64_t epoch,
                                    sharedRelayTargetRuntime& rt, std::uint64_t generation,
                                    std::uint8_t ordinal, const std::function<bool()>& gate,
                                    AddrPort localBind, AddrPort relayedAddr);
  Status persistTombstoneRecord(const Context& ctx, std::uint64_t epoch,
                                sharedRelayTargetRuntime& rt, std::uint64_t oldGeneration,
                                std::uint64_t newGeneration);
  Status persistInvalidationFence(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                  std::uint64_t epoch, std::uint64_t generation,
                                  WallTime deadline);
  // Writes the tombstone Close still owes, from durableFrontier to the next generation, for
  // example after a release whose fence failed.
  Status persistClosingFence(sharedRelayTargetRuntime& rt);

  // Health, loss recovery and probes.
  void startMonitor();
  void pollTargetHealth(const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  void evaluateTargetHealth(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                            const std::shared_ptr<sharedRelayAllocator>& allocator,
                            std::uint64_t generation);
  struct fenceResult {
    bool hadLeases = false;
    std::uint64_t epoch = 0;
  };
  // Reports whether the fenced generation had leases, and the new epoch. In the tests, a target
  // with leases recovers on its own after a confirmed loss, while one without leases waits for a
  // lease after the gate.
  fenceResult fenceLostGenerationWithCauseLocked(
      std::unique_lock<std::mutex>& lock, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
      std::optional<Error> cause);
  void spawnLaneTeardown(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                         std::shared_ptr<sharedRelayConn> conn,
                         std::shared_ptr<sharedRelayAllocator> allocator,
                         std::vector<std::shared_ptr<sharedRelayLane>> lanes,
                         std::shared_ptr<Signal> readerDone);
  void settleLaneTeardown(sharedRelayTargetRuntime& rt);
  Status recoverEstablishedTarget(const Context& ctx,
                                  const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                  std::optional<std::uint64_t> stamp);
  void spawnLossRecoveryForEpoch(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                 std::uint64_t epoch);
  void runRecovery(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                   const std::shared_ptr<sharedRelayAttempt>& a, sharedRelayReplacementPlan plan);
  // Fails with ErrSharedRelayProbeUnavailable once the target has been released.
  Status probeTarget(const Context& ctx, std::string_view key);

  // Hint re-emission.
  void scheduleReEmitLocked(const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  void scheduleReEmitAfterLocked(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                 Duration delay);
  void stopReEmitLocked(sharedRelayTargetRuntime& rt);
  // Rewrites the current generation's hint before it expires: 594s after Prepare in the tests,
  // with no write at 593s. It emits an event when a late success makes the target adoptable again.
  void reEmitTarget(const std::shared_ptr<sharedRelayTargetRuntime>& rt);

  // Leases.
  Result<SharedRelayLease> acquireLease(const Context& ctx, std::string_view key);

  // Release, snapshot, close.
  Status releaseTarget(std::string_view key);
  Result<SharedRelayTargetSnapshot> targetSnapshot(std::string_view key) const;
  // Detaches an adoptable generation, leaving its allocation live with no store write. Any other
  // generation is deallocated and fenced. A target's error comes back prefixed with "target <key>:
  // ".
  Status close();
  Status closeTarget(const std::shared_ptr<sharedRelayTargetRuntime>& rt);
  void abandon();
};

// Releases a generation's allocation: closes the relayed connection (deallocating unless it was
// detached), then the allocator.
void teardownSharedRelayLane(const std::shared_ptr<sharedRelayAllocator>& allocator,
                             const std::shared_ptr<sharedRelayConn>& conn);
// Leaves the allocation alive on the server for a later run; tears it down when that fails.
void detachSharedRelayLane(const std::shared_ptr<sharedRelayAllocator>& allocator,
                           const std::shared_ptr<sharedRelayConn>& conn);
// True for the error adoption gets when the server no longer holds the allocation. That case
// fences and allocates on the same bind, not the next.
bool isSharedRelayAllocationMismatch(const Error& err);

}  // namespace wd::relay
