/*
 * Adapts a shared relay manager that holds exactly one target to the keeper's relay control. Each
 * control operation forwards to the manager with the target's key, wrapped in traceOperation.
 * Manager events and snapshots are translated into the keeper's own types, and states outside the
 * keeper's range become none. newRelay builds the manager's configuration from the keeper's
 * settings. It checks that exactly one target resulted and registers the event callback, and only
 * then hands out the adapter.
 */
#include "keeper/internal/relay_adapter.h"

#include <fmt/format.h>

#include "keeper/internal/diagnostics.h"
#include "relay/classify.h"

namespace wd::keeper::internal {

Status relayAdapter::Close() {
  return traceOperation("relay.Close", this, [&] { return manager_->Close(); });
}

Status relayAdapter::Prepare(const Context& ctx) {
  return traceOperation("relay.Prepare", this, [&] { return manager_->Prepare(ctx); });
}

Status relayAdapter::Probe(const Context& ctx) {
  return traceOperation("relay.ProbeTarget", this,
                        [&] { return manager_->ProbeTarget(ctx, key_); });
}

Status relayAdapter::Release() {
  return traceOperation("relay.ReleaseTarget", this,
                        [&] { return manager_->ReleaseTarget(key_); });
}

namespace {

// The cast keeps the manager's numeric value, so within active..closed the two sets of states must
// agree in value. Any value outside that range becomes relayTargetNone.
int keeperState(relay::SharedRelayGenerationState s) {
  const int v = static_cast<int>(s);
  return v >= relayTargetActive && v <= relayTargetClosed ? v : relayTargetNone;
}

}  // namespace

relayTargetEvent relayEventFrom(const relay::SharedRelayTargetEvent& e) {
  relayTargetEvent out;
  out.Initial = e.Initial;
  out.Seq = e.TransitionSeq;
  out.State = keeperState(e.State);
  out.Generation = e.Generation;
  out.RelayedAddr = e.RelayedAddr;
  out.Adoptable = e.Adoptable;
  out.Revision = e.Revision;
  return out;
}

relayTargetSnapshot relaySnapshotFrom(const relay::SharedRelayTargetSnapshot& s) {
  relayTargetSnapshot out;
  out.Event.Seq = s.TransitionSeq;
  out.Event.State = keeperState(s.State);
  out.Event.Generation = s.Generation;
  out.Event.RelayedAddr = s.RelayedAddr;
  out.Event.Adoptable = s.Adoptable;
  out.Event.Revision = s.Revision;
  // Only two errors affect the result. Recovery exhaustion sets RetryAfter to its NotBefore.
  // Suspect escalation marks the snapshot and takes the snapshot's RetryAfter only when it is not
  // the zero WallTime. Any other error leaves RetryAfter empty.
  if (s.LastError) {
    if (const auto* gaveUp = As<relay::SharedRelayRecoveryExhaustedError>(*s.LastError)) {
      out.RetryAfter = gaveUp->NotBefore;
    } else if (Is(*s.LastError, relay::ErrSharedRelaySuspectEscalated)) {
      if (s.RetryAfter != WallTime{}) out.RetryAfter = s.RetryAfter;
      out.SuspectEscalated = true;
    }
  }
  return out;
}

relayTargetSnapshot relayAdapter::Snapshot() {
  auto s = manager_->TargetSnapshot(key_);
  relayTargetSnapshot out;
  // When the manager gives no snapshot for the key, the target is reported as closed with every
  // other field at its default.
  if (!s) {
    out.Event.State = relayTargetClosed;
    return out;
  }
  out = relaySnapshotFrom(*s);
  // Logs only when the diagnostic logger is on. It reports the raw state name and generation,
  // whether the last error is a bind-unavailable or durable-ack failure, and the derived
  // RetryAfter.
  if (const diagnosticLogger log = newDiagnosticLogger(); log.on()) {
    const auto& err = s->LastError;
    logRelayOutcome(log, this, relay::SharedRelayGenerationStateString(s->State), s->Generation,
                    err, err && Is(*err, relay::ErrSharedRelayBindUnavailable),
                    err && Is(*err, relay::ErrSharedRelayDurableAckFailed), out.RetryAfter);
  }
  return out;
}

Result<relayControlPtr> newRelay(const relayManagerSettings& settings, AddrPort server,
                                 relayEmit emit) {
  relay::SharedRelayTarget target;
  target.URL.scheme = relay::SchemeType::kTurn;
  // The target is a TURN URL over UDP whose host is the server address unmapped from IPv4-mapped
  // form. It has one local bind on the unspecified IPv4 address for each lane port.
  target.URL.host = server.Unmap().Addr().String();
  target.URL.port = server.Port();
  target.URL.username = settings.TURNUsername;
  target.URL.password = settings.TURNPassword;
  target.URL.transport = relay::ProtoType::kUDP;
  for (std::uint16_t p : settings.RelayLanePorts)
    target.LocalBinds.push_back(AddrPort(IPAddr::V4Unspecified(), p));

  relay::SharedRelayManagerConfig cfg;
  cfg.Targets.push_back(std::move(target));
  relay::SharedRelayProfile& pr = cfg.Profile;
  // One recovery bind per lane port. Apart from the refresh interval, the profile values below are
  // fixed here rather than taken from settings.
  pr.RecoveryBinds = static_cast<int>(settings.RelayLanePorts.size());
  pr.InboundQueuePackets = 256;
  pr.PermissionIdleTimeout = std::chrono::seconds(300);
  pr.AllocationRefreshInterval = settings.AllocationRefreshInterval;
  pr.SuspectEscalationBudget = Duration(0);  // the manager's own default
  pr.RecoveryDeadline = std::chrono::seconds(10);
  pr.MaxRemoteCandidates = 64;
  pr.MaxRemotePeerReflexiveCandidates = 16;
  pr.RTO = std::chrono::milliseconds(200);
  pr.HintValidity = std::chrono::seconds(600);
  pr.DurableAckTimeout = std::chrono::seconds(2);
  cfg.Recovery.ActiveKey = settings.ActiveKey;
  cfg.Recovery.NodeLineage = settings.NodeLineage;
  cfg.Recovery.Store = settings.Store.get();
  cfg.LoggerFactory = transportLoggerFactory(newDiagnosticLogger());

  auto built = relay::NewSharedRelayManager(cfg, settings.Deps);
  if (!built) return Fail(built.error());
  std::shared_ptr<relay::SharedRelayManager> manager = std::move(*built);
  // The keys are taken from the manager rather than assumed from the single configured target. Any
  // count but one closes the manager and fails with errRelayTargetCount, with the count in the
  // message.
  const std::vector<std::string> keys = manager->TargetKeys();
  if (keys.size() != 1) {
    (void)manager->Close();  // the count is what gets reported
    return Fail(Error::Wrap(fmt::format("keeper: expected one relay target, got {}", keys.size()),
                            errRelayTargetCount));
  }
  Status registered = manager->OnTargetEvent(
      [emit = std::move(emit)](const relay::SharedRelayTargetEvent& e) {
        if (emit) emit(relayEventFrom(e));
      });
  if (!registered) {
    (void)manager->Close();  // the registration error is what gets reported
    return Fail(registered.error());
  }
  // The adapter is given the store as well, so the store stays alive as long as the manager does.
  return relayControlPtr(std::make_shared<relayAdapter>(manager, keys.front(), settings.Store));
}

}  // namespace wd::keeper::internal
