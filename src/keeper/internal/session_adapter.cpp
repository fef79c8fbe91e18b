#include "keeper/internal/session_adapter.h"

#include "base/text.h"
#include "keeper/internal/diagnostics.h"
#include "keeper/errors.h"

namespace wd::keeper::internal {

candidateOptions profileOptions(sessionProfile profile, const STUNPair& servers) {
  candidateOptions o;
  o.CandidateTypes.push_back(ice::CandidateType::kHost);
  if (profile != sessionProfileDirect && profile != sessionProfileRelay) return o;
  o.CandidateTypes.push_back(profile == sessionProfileDirect ? ice::CandidateType::kServerReflexive
                                                             : ice::CandidateType::kRelay);
  for (const auto& s : servers) {
    if (!s) continue;
    AddrPort a = s->Unmap();
    if (a.Port() == 0 || a.Addr().IsUnspecified()) continue;
    o.STUNServers.push_back(a);
  }
  return o;
}

// Emits a state event with an agent's state read at that moment (the state told when it cannot
// be read). Reading and emitting under one lock keeps the mailbox in the order of the reads, so
// that nothing read earlier lands after something read later.
//
// A state told that is not up, while the agent is up again by the time it is heard, goes first:
// the agent left its link meanwhile (a give-up of the peer's agent passes through checking on its
// way to a selection with the peer's new one), and what was built on the old link must go with
// it. An up told late is never repeated: the agent may have been restarted since.
struct sessionAdapter::stateReports {
  explicit stateReports(Emit e) : emit(std::move(e)) {}
  void report(sessionEventKind kind, std::uint64_t generation, sessionAgent* agent,
              ConnectionState told) {
    std::lock_guard lock(mu);
    ConnectionState s = told;
    if (agent) {
      if (auto now = agent->State()) s = *now;
    }
    if (kind == sessionEventState && isUp(s) && !isUp(told)) {
      emit(sessionEvent{.Kind = kind, .Generation = generation, .State = told});
    }
    emit(sessionEvent{.Kind = kind, .Generation = generation, .State = s});
  }
  static bool isUp(ConnectionState c) {
    return c == ConnectionState::kConnected || c == ConnectionState::kCompleted;
  }
  std::mutex mu;
  const Emit emit;
};

sessionAdapter::sessionAdapter(std::shared_ptr<sessionAgentFactory> agents, PeerRef peer,
                               selectionGate& gate, Emit emit, Clock& clock, Announce announce)
    : agents_(std::move(agents)),
      peer_(std::move(peer)),
      gate_(gate),
      emit_(std::move(emit)),
      clock_(clock),
      announce_(std::move(announce)),
      states_(std::make_shared<stateReports>(emit_)) {}

sessionAdapter::~sessionAdapter() = default;

std::shared_ptr<sessionAgent> sessionAdapter::current() const {
  std::lock_guard lock(mu_);
  return agent_;
}

Status sessionAdapter::Establish(const Track& track, const establishParams& p) {
  if (closed_.load()) return Fail(ErrClosed);
  const diagnosticLogger log = newDiagnosticLogger();
  const MonoTime started = clock_.Now();
  const void* owner = this;
  log.Printf("operation=ice.Establish owner={} phase=start generation={} controlling={} profile={}",
             owner, p.Generation, p.Controlling, static_cast<int>(p.Profile));
  auto failed = [&](const Error& err) -> Status {
    emit_(sessionEvent{.Kind = sessionEventEstablishFailed, .Generation = p.Generation, .Err = err});
    return Fail(err);
  };

  agentSpec spec;
  spec.LocalUfrag = p.LocalUfrag;
  spec.LocalPassword = p.LocalPassword;
  spec.Options = profileOptions(p.Profile, p.STUNServers);
  selectionGate* gate = &gate_;
  Clock* clock = &clock_;
  spec.BindingRequestHandler = [gate, clock](const bindingCheck& c) {
    return gate->onBindingRequest(clock->Now(), c);
  };
  spec.BindingAnnouncement = announce_;
  auto built = agents_->NewAgent(spec);
  if (!built) return failed(built.error());
  std::shared_ptr<sessionAgent> agent = *built;
  {
    std::lock_guard lock(mu_);
    agent_ = agent;
  }
  if (closed_.load()) {
    // Close ran while the agent was being built and did not see it.
    (void)agent->GracefulClose();  // the adapter is closed; nothing is left to report to
    return Fail(ErrClosed);
  }
  profile_ = p.Profile;
  stun_ = p.STUNServers;

  const std::uint64_t gen = p.Generation;
  Emit emit = emit_;
  std::weak_ptr<sessionAgent> self = agent;
  agent->OnConnectionStateChange([states = states_, gen, self](ConnectionState s) {
    // A change is heard after it happened, and the agent may have left that state since (a
    // restart in place among the changes): what is reported is the state it is in now.
    auto a = self.lock();
    states->report(sessionEventState, gen, a.get(), s);
  });
  agent->OnSelectedPairChange(
      [emit, gen](const ice::CandidatePtr& local, const ice::CandidatePtr& remote) {
        emit(sessionEvent{.Kind = sessionEventSelectedPair, .Generation = gen,
                          .LocalPair = local, .RemotePair = remote});
      });
  if (Status s = agent->GatherCandidates(); !s) return failed(s.error());
  for (const auto& c : p.Remote) {
    if (Status s = agent->AddRemoteCandidate(c); !s) return failed(s.error());
  }
  auto conn = p.Controlling ? agent->StartDial(p.RemoteUfrag, p.RemotePassword)
                            : agent->StartAccept(p.RemoteUfrag, p.RemotePassword);
  if (!conn) return failed(conn.error());

  std::shared_ptr<DatagramConn> c = *conn;
  track([agent, emit, gen, c, log, clock, started, owner] {
    // Returns when the agent connects or is closed; nothing else ends this wait.
    Status s = agent->AwaitConnect(Context::Background());
    if (log.on()) {
      std::optional<Error> err;
      if (!s) err = s.error();
      log.Printf(
          "operation=ice.Establish owner={} phase=result generation={} duration={} success={} "
          "error_type={}",
          owner, gen, FormatDuration(clock->Now() - started), s.has_value(), errorTypeName(err));
    }
    if (!s) {
      emit(sessionEvent{.Kind = sessionEventEstablishFailed, .Generation = gen, .Err = s.error()});
      return;
    }
    emit(sessionEvent{.Kind = sessionEventEstablished, .Generation = gen, .Conn = c});
  });
  return Ok();
}

Status sessionAdapter::ApplyRecoveryStep(const recoveryStepParams& p) {
  Status s = applyRecoveryStep(p);
  // The states the agent reported while the step ran may predate the restart; this one does
  // not, and every later one is read later still.
  std::shared_ptr<sessionAgent> agent = current();
  states_->report(sessionEventRestarted, p.Generation, agent.get(), ConnectionState::kClosed);
  return s;
}

Status sessionAdapter::applyRecoveryStep(const recoveryStepParams& p) {
  std::shared_ptr<sessionAgent> agent = current();
  if (!agent) return Fail(ErrPeerUnknown);
  const diagnosticLogger log = newDiagnosticLogger();
  auto traced = [&](std::string_view operation, const std::function<Status()>& call) {
    return traceOperation(log, clock_, operation, this, call);
  };
  if (Status s = traced("ice.Restart", [&] { return agent->Restart(p.LocalUfrag, p.LocalPassword); });
      !s) {
    return s;
  }
  if (p.RelayAcceptanceMinWait > Duration::zero()) {
    Status s = traced("ice.UpdateOptions",
                      [&] { return agent->SetRelayAcceptanceMinWait(p.RelayAcceptanceMinWait); });
    if (!s) return s;
  }
  if (p.Profile != profile_ || p.STUNServers != stun_) {
    Status s = traced("ice.UpdateOptions", [&] {
      return agent->SetCandidateOptions(profileOptions(p.Profile, p.STUNServers));
    });
    if (!s) return s;
    profile_ = p.Profile;
    stun_ = p.STUNServers;
  }
  if (Status s = traced("ice.SetRemoteCredentials",
                        [&] { return agent->SetRemoteCredentials(p.RemoteUfrag, p.RemotePassword); });
      !s) {
    return s;
  }
  if (Status s = traced("ice.GatherCandidates", [&] { return agent->GatherCandidates(); }); !s) {
    return s;
  }
  for (const auto& c : p.Remote) {
    if (Status s = traced("ice.AddRemoteCandidate", [&] { return agent->AddRemoteCandidate(c); });
        !s) {
      return s;
    }
  }
  return Ok();
}

Status sessionAdapter::Recycle() {
  std::shared_ptr<sessionAgent> agent;
  {
    std::lock_guard lock(mu_);
    agent = std::move(agent_);
    agent_.reset();
  }
  if (!agent) return Ok();
  return traceOperation(newDiagnosticLogger(), clock_, "ice.GracefulClose", this,
                        [&] { return agent->GracefulClose(); });
}

Status sessionAdapter::Close() {
  closed_.store(true);
  std::shared_ptr<sessionAgent> agent = current();
  if (!agent) return Ok();
  return traceOperation(newDiagnosticLogger(), clock_, "ice.GracefulClose", this,
                        [&] { return agent->GracefulClose(); });
}

}  // namespace wd::keeper::internal
