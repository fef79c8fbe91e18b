/*
 * Adapts the ICE agent to the keeper's sessionAgent interface and builds one agent per session
 * from the factory's settings and a per-session spec. NewAgent fills an agent config from the
 * settings (shared multiplexer, clock, loggers, optional shared relay manager) and from the spec
 * (local credentials, candidate types). It turns the spec's binding hooks into agent options
 * through bindingCheckOf and bindingRequestExtraOf, then wraps the agent in iceSessionAgent, which
 * forwards each call to the agent it holds. stunURLs yields server URLs only when a candidate type
 * needs a server.
 */
#include "keeper/internal/ice_session_agent.h"

#include <algorithm>
#include <mutex>

#include "keeper/internal/diagnostics.h"
#include "stun/message.h"

namespace wd::keeper::internal {

namespace {

class iceSessionAgent final : public sessionAgent {
 public:
  explicit iceSessionAgent(std::shared_ptr<ice::Agent> agent) : agent_(std::move(agent)) {}
  ~iceSessionAgent() override {
    (void)agent_->Close();  // always succeeds; an agent left open would keep its tasks
  }

  void OnConnectionStateChange(std::function<void(ConnectionState)> fn) override {
    agent_->OnConnectionStateChange(std::move(fn));
  }
  Result<ConnectionState> State() override { return agent_->GetConnectionState(); }
  void OnSelectedPairChange(
      std::function<void(const ice::CandidatePtr&, const ice::CandidatePtr&)> fn) override {
    agent_->OnSelectedCandidatePairChange(std::move(fn));
  }
  Status GatherCandidates() override { return agent_->GatherCandidates(); }
  Status AddRemoteCandidate(const ice::CandidatePtr& c) override {
    return agent_->AddRemoteCandidate(c);
  }
  // The agent's connection is handed back as a shared DatagramConn; an error from the agent is
  // passed on unchanged, and StartAccept below does the same.
  Result<std::shared_ptr<DatagramConn>> StartDial(const std::string& ufrag,
                                                  const std::string& password) override {
    auto conn = agent_->StartDial(ufrag, password);
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<DatagramConn>(*conn);
  }
  Result<std::shared_ptr<DatagramConn>> StartAccept(const std::string& ufrag,
                                                    const std::string& password) override {
    auto conn = agent_->StartAccept(ufrag, password);
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<DatagramConn>(*conn);
  }
  Status AwaitConnect(const Context& ctx) override { return agent_->AwaitConnect(ctx); }
  Status Restart(const std::string& ufrag, const std::string& password) override {
    return agent_->Restart(ufrag, password);
  }
  Status SetRelayAcceptanceMinWait(Duration d) override {
    return agent_->UpdateOptions({ice::WithRelayAcceptanceMinWait(d)});
  }
  // The URLs are recomputed from the same options, so switching to host-only candidates also
  // clears the URL list.
  Status SetCandidateOptions(const candidateOptions& o) override {
    return agent_->UpdateOptions(
        {ice::WithUrls(stunURLs(o)), ice::WithCandidateTypes(o.CandidateTypes)});
  }
  Status SetRemoteCredentials(const std::string& ufrag, const std::string& password) override {
    return agent_->SetRemoteCredentials(ufrag, password);
  }
  // The runner's close may overlap a recycle of the same agent; the lock keeps each caller's
  // handler reset after its own close has returned.
  // The handlers feed the runner's mailbox, which may still hold this agent's connection (a
  // connected event nobody took): dropping them once closed breaks that cycle.
  Status GracefulClose() override {
    std::lock_guard lock(closeMu_);
    Status s = agent_->GracefulClose();
    // The handlers are replaced with empty functions only after GracefulClose has returned, still
    // under the lock.
    agent_->OnConnectionStateChange({});
    agent_->OnSelectedCandidatePairChange({});
    return s;
  }

 private:
  std::shared_ptr<ice::Agent> agent_;
  std::mutex closeMu_;
};

}  // namespace

std::vector<ice::URL> stunURLs(const candidateOptions& options) {
  // Host candidates alone need no server; the agent refuses URLs it would not use.
  const auto& types = options.CandidateTypes;
  // The scan looks for any server-reflexive or relay type; order and duplicates in the list do not
  // matter.
  if (std::find_if(types.begin(), types.end(), [](ice::CandidateType t) {
        return t == ice::CandidateType::kServerReflexive || t == ice::CandidateType::kRelay;
      }) == types.end()) {
    return {};
  }
  std::vector<ice::URL> urls;
  for (const AddrPort& s : options.STUNServers) {
    ice::URL u;
    u.scheme = ice::SchemeType::kStun;
    u.host = s.Addr().Unmap().String();
    u.port = s.Port();
    u.proto = ice::ProtoType::kUDP;
    urls.push_back(std::move(u));
  }
  return urls;
}

std::function<std::optional<std::pair<stun::AttrType, std::vector<std::uint8_t>>>(
    std::string_view username)>
bindingRequestExtraOf(decltype(agentSpec::BindingAnnouncement) announce) {
  return [announce = std::move(announce)](std::string_view username)
             -> std::optional<std::pair<stun::AttrType, std::vector<std::uint8_t>>> {
    // The announcement is asked afresh for each request with that request's username; a null
    // setter means no extra attribute.
    auto setter = announce(username);
    if (!setter) return std::nullopt;
    // The setter writes into a throwaway binding request; only the first attribute type it added
    // is read back, and its value is copied out as bytes. Any later attributes are ignored, and a
    // setter that adds nothing yields no extra.
    stun::Message scratch(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
    setter(scratch);
    const std::vector<stun::AttrType> types = scratch.AttrTypes();
    if (types.empty()) return std::nullopt;
    auto value = scratch.Get(types.front());
    if (!value) return std::nullopt;
    return std::pair{types.front(), std::vector<std::uint8_t>(value->begin(), value->end())};
  };
}

bindingCheck bindingCheckOf(const stun::Message& m, const ice::CandidatePairPtr& pair) {
  // UseCandidate and SenderControlling record whether those attributes are present. PairValidated
  // holds only when a pair exists and has had at least one response, so a null pair counts as not
  // validated.
  return bindingCheck{.UseCandidate = m.Has(stun::AttrType::kUseCandidate),
                      .SenderControlling = m.Has(stun::AttrType::kIceControlling),
                      .PairValidated = pair && pair->ResponsesReceived() > 0};
}

Result<std::shared_ptr<sessionAgent>> iceAgentFactory::NewAgent(const agentSpec& spec) {
  ice::AgentConfig cfg;
  cfg.ReceiveBufferSize = settings_.ReceiveBufferSize;
  // Without loggers in the settings, each agent gets a diagnostic logger factory made at build
  // time.
  cfg.LoggerFactory =
      settings_.Loggers ? settings_.Loggers : transportLoggerFactory(newDiagnosticLogger());
  cfg.Urls = stunURLs(spec.Options);
  cfg.CandidateTypes = spec.Options.CandidateTypes;
  cfg.NetworkTypes = {ice::NetworkType::kUdp4};
  cfg.LocalUfrag = spec.LocalUfrag;
  cfg.LocalPwd = spec.LocalPassword;
  // The one universal multiplexer serves as both the host multiplexer (through Mux()) and the
  // server-reflexive one, so every agent from this factory shares its socket.
  cfg.UDPMux = settings_.Mux->Mux();
  cfg.UDPMuxSrflx = settings_.Mux;
  cfg.KeepaliveInterval = settings_.KeepaliveInterval;
  cfg.DisconnectedTimeout = settings_.DisconnectedTimeout;
  cfg.Clock = settings_.clock;
  // The relay hook is called once per agent. If there is no hook, or it returns null, the config
  // keeps the agent's own relay defaults.
  if (settings_.RelayManager) {
    if (auto manager = settings_.RelayManager()) {
      cfg.SharedRelayManager = std::move(manager);
      cfg.RelayGatheringMode = ice::RelayGatheringMode::RelayGatheringShared;
    }
  }
  // These caps limit how many remote candidates a peer can make the agent hold: 64 in all and 16
  // peer-reflexive.
  std::vector<ice::AgentOption> options{
      ice::WithMaxRemoteCandidates(kMaxRemoteCandidates),
      ice::WithMaxRemotePeerReflexiveCandidates(kMaxRemotePeerReflexiveCandidates)};
  if (spec.BindingRequestHandler) {
    // The ICE callback's two candidates are ignored. The spec's handler sees only the bindingCheck
    // made from the message and pair, and its return value goes back to the agent.
    options.push_back(ice::WithBindingRequestHandler(
        [handler = spec.BindingRequestHandler](const stun::Message& m, const ice::CandidatePtr&,
                                               const ice::CandidatePtr&,
                                               const ice::CandidatePairPtr& pair) {
          return handler(bindingCheckOf(m, pair));
        }));
  }
  if (spec.BindingAnnouncement) {
    options.push_back(ice::WithBindingRequestExtra(bindingRequestExtraOf(spec.BindingAnnouncement)));
  }
  auto agent = ice::NewAgentWithConfigAndOptions(std::move(cfg), std::move(options));
  if (!agent) return Fail(agent.error());
  // Gathering needs a candidate handler; the local candidates travel in the record instead.
  (*agent)->OnCandidate([](const ice::CandidatePtr&) {});
  return std::shared_ptr<sessionAgent>(std::make_shared<iceSessionAgent>(*agent));
}

}  // namespace wd::keeper::internal
