// Test support: one of our ICE agents on a shared UDP socket of its own (as the keeper builds
// them), with its gathered candidates and a record of its connection states, for tests and
// benchmarks that connect it to another agent or to an independent peer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/condition.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/udp.h"
#include "ice/agent.h"
#include "ice/candidate.h"
#include "ice/connection_state.h"
#include "ice/shared_relay.h"
#include "ice/universal_mux.h"
#include "ice/url.h"

namespace wd::testing {

struct LocalAgentOptions {
  // The shared socket's address (port chosen by the system).
  IPAddr bind = IPAddr::V4Loopback();
  // STUN servers: server-reflexive candidates are gathered when given.
  std::vector<ice::URL> stunUrls;
  std::optional<Duration> disconnectedTimeout;
  std::optional<Duration> failedTimeout;
  std::optional<Duration> keepaliveInterval;
  std::optional<Duration> checkInterval;
  std::optional<uint16_t> maxBindingRequests;
  std::string ufrag;  // empty: the agent makes them
  std::string pwd;
  std::int64_t receiveBufferSize = 0;  // the connection's receive buffer; 0: the agent's default
  // Relay candidates leased from this shared relay manager (shared relay gathering mode).
  std::shared_ptr<ice::SharedRelayManager> sharedRelay;
  // Gather only relay candidates (with sharedRelay): every pair is relayed.
  bool relayOnly = false;
};

class LocalAgent {
 public:
  // Builds the socket, the multiplexers and the agent, gathers, and waits (at most 10 s) for the
  // end of gathering.
  static Result<std::unique_ptr<LocalAgent>> Start(const LocalAgentOptions& opts = {});
  // Closes the agent gracefully (its handlers are done afterwards), then the multiplexer.
  ~LocalAgent();

  ice::Agent& agent() { return *agent_; }
  const std::shared_ptr<ice::Agent>& shared() { return agent_; }
  const std::string& Ufrag() const { return ufrag_; }
  const std::string& Pwd() const { return pwd_; }
  const std::vector<ice::CandidatePtr>& Candidates() const { return candidates_; }
  std::vector<std::string> CandidateLines() const;
  AddrPort SocketAddr() const { return mux_->LocalAddr(); }

  // Adds candidate lines (ours or libnice's "1 1 UDP 2015364095 127.0.0.1 59299 typ host").
  Status AddRemoteLines(const std::vector<std::string>& lines);
  Status AddRemote(const std::vector<ice::CandidatePtr>& candidates);

  // Waits until the agent has reported `state` (now or before), at most `timeout`.
  Status WaitState(ice::ConnectionState state, std::chrono::milliseconds timeout);
  std::vector<ice::ConnectionState> States() const;
  std::string StatesText() const;

 private:
  LocalAgent() = default;
  std::shared_ptr<ice::UniversalUdpMux> mux_;
  std::shared_ptr<ice::Agent> agent_;
  std::string ufrag_;
  std::string pwd_;
  std::vector<ice::CandidatePtr> candidates_;

  mutable std::mutex mu_;
  Condition changed_;
  std::vector<ice::ConnectionState> states_;
  bool gathered_ = false;
};

// A minimal STUN server: answers every Binding request with the sender's address
// (XOR-MAPPED-ADDRESS, FINGERPRINT) on a socket the caller opened, until destroyed.
class StunResponder {
 public:
  explicit StunResponder(std::unique_ptr<UdpSocket> sock);
  ~StunResponder();
  AddrPort Addr() const;
  std::size_t Answered() const { return answered_.load(); }

 private:
  void Serve(const Context& ctx);
  std::unique_ptr<UdpSocket> sock_;
  std::atomic<std::size_t> answered_{0};
  TaskGroup tasks_;
};

// A line as libnice writes it, in the form our parser reads (the transport in lower case).
std::string FromNiceLine(const std::string& line);

}  // namespace wd::testing
