// The session adapter: the only piece of the keeper that drives an ICE agent. A peer runner owns
// one; it holds at most one agent at a time. Establish builds an agent for a new session
// generation and starts its checks, ApplyRecoveryStep restarts it in place for a recovery
// attempt, Recycle discards it and Close ends it for good. The agent's callbacks become session
// events for the runner's mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "keeper/internal/selection_gate.h"
#include "keeper/services.h"
#include "keeper/internal/session_agent.h"
#include "keeper/internal/session_machine.h"

namespace wd::keeper::internal {

enum sessionEventKind : std::uint8_t {
  sessionEventEstablished = 0,
  sessionEventEstablishFailed = 1,
  sessionEventState = 2,
  sessionEventSelectedPair = 3,
  // A recovery step is done (or failed): State is the agent's state read then (Closed when
  // there is no agent to read).
  sessionEventRestarted = 4,
};

struct sessionEvent {
  sessionEventKind Kind = sessionEventEstablished;
  std::uint64_t Generation = 0;  // the session generation the emitting agent was built for
  std::shared_ptr<DatagramConn> Conn;
  std::optional<Error> Err;
  ConnectionState State = ConnectionState::kNew;
  ice::CandidatePtr LocalPair;
  ice::CandidatePtr RemotePair;
};

struct establishParams {
  std::uint64_t Generation = 0;
  Duration RelayAcceptanceMinWait{};  // 0 for an establishment
  bool Controlling = false;
  sessionProfile Profile = sessionProfileHostOnly;
  std::string LocalUfrag;
  std::string LocalPassword;
  std::string RemoteUfrag;
  std::string RemotePassword;
  std::vector<ice::CandidatePtr> Remote;
  STUNPair STUNServers;
};

struct recoveryStepParams {
  std::uint64_t Generation = 0;  // the session generation of the agent restarted
  Duration RelayAcceptanceMinWait{};
  sessionProfile Profile = sessionProfileHostOnly;
  std::string LocalUfrag;
  std::string LocalPassword;
  std::string RemoteUfrag;
  std::string RemotePassword;
  std::vector<ice::CandidatePtr> Remote;
  STUNPair STUNServers;
};

// Host only for profile 0 and unknown profiles; host and server-reflexive with the STUN servers
// for 1; host and relay with the STUN servers for 2 (relayed candidates come from the shared
// relay manager, never from a TURN server of the agent's own).
candidateOptions profileOptions(sessionProfile profile, const STUNPair& servers);

class sessionAdapter {
 public:
  using Emit = std::function<void(sessionEvent)>;
  // Runs a function as a task counted by the runner.
  using Track = std::function<void(std::function<void()>)>;
  // The attribute for this peer's outgoing binding requests (see agentSpec); unset in the product.
  using Announce = decltype(agentSpec::BindingAnnouncement);

  sessionAdapter(std::shared_ptr<sessionAgentFactory> agents, PeerRef peer, selectionGate& gate,
                 Emit emit, Clock& clock, Announce announce = {});
  ~sessionAdapter();
  sessionAdapter(const sessionAdapter&) = delete;
  sessionAdapter& operator=(const sessionAdapter&) = delete;

  // ErrClosed once closed. Failures after the agent exists are also emitted as
  // sessionEventEstablishFailed; a failure while waiting for the connection only is.
  Status Establish(const Track& track, const establishParams& params);
  // ErrPeerUnknown without a current agent; otherwise the first failing call's error. Either
  // way it then emits sessionEventRestarted with the agent's state.
  Status ApplyRecoveryStep(const recoveryStepParams& params);
  Status Recycle();
  // The agent stays referenced, so a second Close closes it again.
  Status Close();

 private:
  std::shared_ptr<sessionAgent> current() const;
  Status applyRecoveryStep(const recoveryStepParams& params);

  std::shared_ptr<sessionAgentFactory> agents_;
  PeerRef peer_;
  selectionGate& gate_;
  Emit emit_;
  Clock& clock_;
  Announce announce_;
  mutable std::mutex mu_;
  std::shared_ptr<sessionAgent> agent_;
  std::atomic<bool> closed_{false};
  // Emits the agents' states, shared with their handlers (which may outlive the adapter).
  struct stateReports;
  std::shared_ptr<stateReports> states_;
  // Written only by the runner's actuator task (one operation at a time).
  sessionProfile profile_ = sessionProfileHostOnly;
  STUNPair stun_;
};

}  // namespace wd::keeper::internal
