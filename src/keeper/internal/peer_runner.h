// The peer runner: the owner task of one remote peer for one incarnation. It fetches the peer's
// record through the peer's receiver, feeds the session machine with the own credentials, the
// peer's record, the relay view, timer ticks and the agent's events, watches liveness, and
// carries out the machine's decisions one at a time through an actuator that calls the session
// adapter. Everything it learns leaves it as keeper events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/shared_slot.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "keeper/events.h"
#include "keeper/peer_handle.h"
#include "keeper/internal/facts.h"
#include "keeper/internal/peer_machines.h"
#include "keeper/internal/projector.h"
#include "keeper/internal/selection_gate.h"
#include "keeper/services.h"
#include "keeper/internal/session_adapter.h"
#include "keeper/internal/session_machine.h"

namespace wd::keeper::internal {

// An establishment of a relayed session waits this long at most for the first shared relay
// manager; then it fails like any establishment and is tried again later.
inline constexpr Duration kRelayManagerWait = std::chrono::seconds(10);

inline const Error errRelayManagerNotReady =
    Error::New("keeper: shared relay manager not ready");

// What every runner of a keeper shares, read-only.
struct peerRuntime {
  Clock* clock = &SystemClock();
  Duration FetchInterval = std::chrono::seconds(5);
  Duration RecoveryFetchBoostInterval = std::chrono::seconds(2);
  Duration AttemptBudget = std::chrono::seconds(3);
  Duration NominationWait = std::chrono::seconds(2);
  Duration RecoveryRelayAcceptanceMinWait = std::chrono::milliseconds(500);
  Duration RelayManagerWait = kRelayManagerWait;
  std::shared_ptr<sessionAgentFactory> agents;  // the engine's agents in the product
  EventQueue* events = nullptr;
  std::function<std::optional<ownIdentity>()> loadIdentity;
  std::function<WakeQueue()> subscribeIdentity;
  std::function<void(const WakeQueue&)> unsubscribeIdentity;
  std::function<STUNPair()> loadServers;
  // Unset without a relay view.
  std::function<relayView()> loadRelayView;
  std::function<WakeQueue()> subscribeRelayView;
  std::function<void(const WakeQueue&)> unsubscribeRelayView;
  // Dynamic mode only.
  std::function<void(const PeerRef&, bool holding)> relayLeaseReport;
  std::shared_ptr<Signal> relayManagerReady;
  std::function<void()> probeTrigger;
  sessionProfile profile = sessionProfileDirect;  // the base profile
  // Unset in this system: the attribute for outgoing binding requests toward a peer.
  std::function<std::function<void(stun::Message&)>(const PeerRef&, std::string_view username)>
      bindingAnnouncement;
  // Reports a new valid record to membership.
  std::function<void(const PeerRef&, const Record&)> cacheRecord;
};

// The runner's mailbox for the agent's events. Never blocks; when full it evicts the oldest
// state or pair event, and it never loses a connected, establishment-failed or restarted event
// (those are few: at most two per establishment, one per restart), so the queue may exceed its
// capacity by them.
class sessionMailbox {
 public:
  explicit sessionMailbox(std::size_t capacity = 64) : capacity_(capacity) {}
  void Put(sessionEvent ev);
  std::deque<sessionEvent> TakeAll();
  Token& wake() { return wake_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<sessionEvent> events_;
  Token wake_;
};

// What a runner's handle reads: the connection its session last reported connected (never
// cleared) with that session generation, and the remote address of the pair the session
// generation last selected. The runner replaces it whole; handles read it from any task.
struct peerConnView {
  std::shared_ptr<DatagramConn> Conn;
  std::uint64_t ConnGeneration = 0;
  std::uint64_t PairGeneration = 0;
  std::optional<AddrPort> PairRemote;
};
using peerConnSlot = SharedSlot<const peerConnView>;

struct actuatorResult {
  std::uint64_t AttemptGeneration = 0;
  std::uint64_t EstablishmentGeneration = 0;
  std::optional<Error> Err;
};

class peerRunner {
 public:
  // `predecessor` is the teardown signal of the previous runner of the same peer.
  static std::shared_ptr<peerRunner> New(PeerRef receiver, std::uint64_t incarnation,
                                         std::optional<Record> cached,
                                         std::shared_ptr<Signal> predecessor,
                                         std::shared_ptr<const peerRuntime> runtime);
  ~peerRunner();

  // The runner task: returns when ctx has ended and the runner has cleaned up.
  void run(const Context& ctx);

  std::shared_ptr<PeerHandle> handle() const { return handle_; }
  // Unknown-ufrag signal from membership; a pending one is not repeated.
  void signal() { signalWake_.Notify(); }
  // The mailbox, for the adapter; callable from any task, never blocks.
  void emitSessionEvent(sessionEvent ev) { mailbox_->Put(std::move(ev)); }

 private:
  peerRunner() = default;

  MonoTime now() const { return rt_->clock->Now(); }
  void emit(Event ev);
  void emitPeerFailure(const Error& err);
  void applyFetch(fetchInput in);
  void spawnFetch(std::uint64_t generation, std::uint64_t incarnation);
  void cacheIfValid(const Record& r, bool onRunTask);
  void applyOwnIdentity();
  void applyRelayView();
  void applySession(sessionInput in);
  void applySessionEvent(const sessionEvent& ev);
  void applyLiveness(const livenessInput& in);
  void startPendingLifecycle();
  void startRecoveryStep(const sessionRestartStep& step);
  void startPendingStep();
  void runOperation(std::uint64_t attempt, std::uint64_t establishment,
                    std::function<Status(const Context&)> op);
  void applyActuatorResult(const actuatorResult& r);
  void applyPendingRecords();
  MonoTime wakeAt() const;
  void exitCleanup();

  std::shared_ptr<const peerRuntime> rt_;
  PeerRef receiver_;
  std::uint64_t incarnation_ = 0;
  std::shared_ptr<Signal> predecessor_;
  Context ctx_ = Context::Background();

  std::optional<Record> startRecord_;  // membership's cached record
  fetchState fetch_;
  sessionState session_;
  livenessState liveness_;
  selectionGate gate_;
  std::shared_ptr<sessionMailbox> mailbox_;
  std::unique_ptr<sessionAdapter> adapter_;
  peerConnView conn_;  // the runner task's copy of what its handle reads
  std::shared_ptr<peerConnSlot> connSlot_;
  std::shared_ptr<PeerHandle> handle_;
  bool connReady_ = false;
  bool sawSessionState_ = false;
  std::string lastPair_;

  Queue<fetchCompletion> fetchDone_{1};
  Queue<actuatorResult> actuatorDone_{1};
  Token signalWake_;
  WakeQueue identityWake_;
  std::optional<ownIdentity> appliedIdentity_;
  WakeQueue relayWake_;
  relayView appliedRelay_;

  bool actuatorBusy_ = false;
  std::optional<sessionRestartStep> pendingStep_;
  std::optional<establishParams> pendingEstablish_;
  bool pendingRecycle_ = false;
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace wd::keeper::internal
