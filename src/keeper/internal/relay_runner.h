// The relay owner: one task that keeps the process's shared TURN relay in the state the relay
// decisions ask for. It builds the manager for the first TURN server the server selector
// commits, prepares, probes and releases it, replaces it by a manager for another server when
// the selection changes, turns the manager's target events into decision inputs, and publishes
// the relay fact, the relay view and the keeper's relay events. It asks the selector for a TURN
// recheck when a server has failed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/latest.h"
#include "base/queue.h"
#include "base/signal.h"
#include "keeper/events.h"
#include "keeper/internal/facts.h"
#include "keeper/internal/relay_control.h"
#include "keeper/internal/relay_decide.h"
#include "keeper/internal/server_selector.h"

namespace wd::keeper::internal {

// Which peers hold a lease on the relay, as the peer runners report it: the latest report of
// each peer, never a backlog, so no report is lost however many peers report at once.
class relayLeaseReports {
 public:
  // Never blocks; replaces the peer's report not yet taken.
  void Report(const PeerRef& peer, bool holding);
  // The reports since the last call, one per peer.
  std::map<PeerRef, bool> TakeAll();
  // Set by every report.
  Token& wake() { return wake_; }
  // True when every report has been taken.
  bool Empty();

 private:
  std::mutex mu_;
  std::map<PeerRef, bool> pending_;
  Token wake_;
};

struct relaySettings {
  Duration ProbeMinInterval = std::chrono::seconds(5);  // Config.RelayProbeMinInterval
};

struct relayInputs {
  Latest<NATFact>* Facts = nullptr;                       // from the NAT-fact tee
  Queue<serverSelectionCommit>* Selections = nullptr;     // from the server selector
  Token* ProbeTriggers = nullptr;                         // peer runners: Notify
  relayLeaseReports* Leases = nullptr;                    // peer runners: Report
};

struct relayOutputs {
  Latest<relayFact>* Facts = nullptr;  // to publication
  relayViewSnapshot* View = nullptr;   // to membership and the peer runners
  eventSink<Event> Events;             // RelayTargetEvent, SessionsRecreatedEvent
  Queue<turnRecheckRequest>* TURNRecheck = nullptr;  // to the server selector
  Token* Recheck = nullptr;  // signalled instead when TURNRecheck is not connected
  // Called with every control the owner adopts (the first manager, then each switch). The
  // keeper commits it to the engine's relayManagerHolder and opens the manager-ready signal.
  std::function<void(const relayControlPtr&)> ManagerCommitted;
};

// Runs until ctx ends (the relay is then closed) or the selection queue is closed. Closes the
// current control before it returns.
void runRelay(const Context& ctx, const relaySettings& settings, relayFactory factory,
              relayInputs in, relayOutputs out);

}  // namespace wd::keeper::internal
