// What a peer session needs of an ICE agent, and how it gets one. The session adapter talks to
// the agent only through these, so it can be driven by a scripted agent in tests; the product's
// factory builds ICE agents on the keeper's engine.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "ice/candidate.h"
#include "keeper/events.h"
#include "keeper/internal/facts.h"

namespace wd::stun {
class Message;
}

namespace wd::keeper::internal {


// What an inbound binding request on a candidate pair tells the selection gate.
struct bindingCheck {
  bool UseCandidate = false;       // carries USE-CANDIDATE
  bool SenderControlling = false;  // carries ICE-CONTROLLING: this agent is controlled
  bool PairValidated = false;      // the pair has had a success response to its own checks
};

// The candidate options of a session profile: which local candidate kinds to gather and which
// STUN servers to ask for server-reflexive addresses.
struct candidateOptions {
  std::vector<ice::CandidateType> CandidateTypes;
  std::vector<AddrPort> STUNServers;  // valid entries of the pair, in order, IPv4 unmapped
  friend bool operator==(const candidateOptions&, const candidateOptions&) = default;
};

struct agentSpec {
  std::string LocalUfrag;
  std::string LocalPassword;
  candidateOptions Options;
  // Asked for each inbound binding request the agent has matched to a pair; true selects the
  // pair at once.
  std::function<bool(const bindingCheck&)> BindingRequestHandler;
  // When set, asked with the request's USERNAME for the attribute each outgoing binding request
  // carries (a null setter adds none). Unset in the product.
  std::function<std::function<void(stun::Message&)>(std::string_view username)>
      BindingAnnouncement;
};

class sessionAgent {
 public:
  virtual ~sessionAgent() = default;
  virtual void OnConnectionStateChange(std::function<void(ConnectionState)> fn) = 0;
  // The connection state now. The handler above hears of each change later, on a task of its
  // own, when the agent may have moved on.
  virtual Result<ConnectionState> State() = 0;
  // Either candidate may be missing.
  virtual void OnSelectedPairChange(
      std::function<void(const ice::CandidatePtr& local, const ice::CandidatePtr& remote)> fn) = 0;
  virtual Status GatherCandidates() = 0;
  virtual Status AddRemoteCandidate(const ice::CandidatePtr& c) = 0;
  // Start the checks without waiting; the connection is returned at once.
  virtual Result<std::shared_ptr<DatagramConn>> StartDial(const std::string& remoteUfrag,
                                                          const std::string& remotePassword) = 0;
  virtual Result<std::shared_ptr<DatagramConn>> StartAccept(const std::string& remoteUfrag,
                                                            const std::string& remotePassword) = 0;
  // Returns once a pair is selected, or with an error when ctx ends or the agent closes.
  virtual Status AwaitConnect(const Context& ctx) = 0;
  // In-place restart with new local credentials; the connection object stays.
  virtual Status Restart(const std::string& localUfrag, const std::string& localPassword) = 0;
  virtual Status SetRelayAcceptanceMinWait(Duration d) = 0;
  virtual Status SetCandidateOptions(const candidateOptions& options) = 0;
  virtual Status SetRemoteCredentials(const std::string& ufrag, const std::string& password) = 0;
  virtual Status GracefulClose() = 0;
};

class sessionAgentFactory {
 public:
  virtual ~sessionAgentFactory() = default;
  virtual Result<std::shared_ptr<sessionAgent>> NewAgent(const agentSpec& spec) = 0;
};

}  // namespace wd::keeper::internal
