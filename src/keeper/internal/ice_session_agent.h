// The keeper's sessions over the real ICE agent: every agent shares the engine's multiplexer
// (the one direct UDP socket), gathers UDP over IPv4 only, and takes its relayed candidates from
// the shared relay manager the engine holds at the moment the agent is built.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/log_leveled.h"
#include "ice/agent.h"
#include "ice/shared_relay.h"
#include "ice/universal_mux.h"
#include "keeper/internal/session_agent.h"

namespace wd::keeper::internal {

// What a new agent takes from the keeper's configuration and engine.
struct iceAgentSettings {
  std::int64_t ReceiveBufferSize = 0;  // 0 keeps the agent's default
  Duration KeepaliveInterval = std::chrono::seconds(1);
  Duration DisconnectedTimeout = std::chrono::seconds(3);
  // The engine's universal multiplexer: the host and the server-reflexive multiplexer at once.
  std::shared_ptr<ice::UniversalUdpMux> Mux;
  // The shared relay manager the engine holds now, or none; asked once per agent.
  std::function<std::shared_ptr<ice::SharedRelayManager>()> RelayManager;
  // None: the keeper's diagnostic loggers while diagnostics are on, silent ones otherwise
  // (decided when each agent is built).
  std::shared_ptr<LoggerFactory> Loggers;
  Clock* clock = &SystemClock();
};

inline constexpr int kMaxRemoteCandidates = 64;
inline constexpr int kMaxRemotePeerReflexiveCandidates = 16;

// The STUN URLs of the candidate options, in order.
std::vector<ice::URL> stunURLs(const candidateOptions& options);

// The extra attribute of each outgoing binding request, from a setter-returning hook: the first
// attribute the setter adds to an empty message, or none.
std::function<std::optional<std::pair<stun::AttrType, std::vector<std::uint8_t>>>(
    std::string_view username)>
bindingRequestExtraOf(decltype(agentSpec::BindingAnnouncement) announce);

// What the selection gate is told of an inbound binding request on `pair`.
bindingCheck bindingCheckOf(const stun::Message& m, const ice::CandidatePairPtr& pair);

class iceAgentFactory final : public sessionAgentFactory {
 public:
  explicit iceAgentFactory(iceAgentSettings settings) : settings_(std::move(settings)) {}
  Result<std::shared_ptr<sessionAgent>> NewAgent(const agentSpec& spec) override;

 private:
  iceAgentSettings settings_;
};

}  // namespace wd::keeper::internal
