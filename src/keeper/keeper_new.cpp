// The keeper's construction from its configuration: everything the owners share is built here,
// held by one wiring object that every owner task and the engine's close keep alive, and the
// owners are started in their fixed order through newKeeper.
#include <variant>

#include "base/latest.h"
#include "base/timer.h"
#include "crypto/random.h"
#include "ice/packet_conn.h"
#include "keeper/config.h"
#include "keeper/internal/engine.h"
#include "keeper/internal/facts.h"
#include "keeper/internal/host_selection.h"
#include "keeper/internal/ice_session_agent.h"
#include "keeper/internal/handle.h"
#include "keeper/keeper.h"
#include "keeper/internal/nat_reconciler.h"
#include "keeper/internal/ports.h"
#include "keeper/internal/publication.h"
#include "keeper/internal/publication_state.h"
#include "keeper/internal/relay_runner.h"
#include "keeper/internal/server_selector.h"
#include "keeper/internal/stun_tracer.h"

// This file works with the keeper's internals.
namespace wd::keeper { using namespace internal; }

namespace wd::keeper {

namespace {

// What the owners share. Built before any task starts; freed when the last owner and the
// handle's engine close have let go of it.
struct keeperWiring {
  // Holds the resolved configuration, including the bound direct port.
  Config cfg;
  std::unique_ptr<engine> eng;
  // Loaded once before any owner starts; publication takes it as its starting state and the server
  // selector takes its relay server as a hint.
  std::optional<publicationState> restored;

  ownIdentitySnapshot identity;
  serverSnapshot servers;
  relayViewSnapshot relayViews;

  // Written by the NAT reconciler; teeNATFacts copies each fact into the publication and relay
  // copies, so each of those owners reads its own holder.
  Latest<NATFact> natFacts;
  Latest<NATFact> publicationNATFacts;
  Latest<NATFact> relayNATFacts;
  Latest<relayFact> relayFacts;
  Latest<std::vector<IPAddr>> hostFacts;
  // Capacity one: host selection hands its first result to the publication owner, which waits on
  // it before publishing.
  Queue<std::vector<IPAddr>> initialHosts{1};

  // Dynamic mode: between the server selector, the NAT owner and the relay owner.
  Queue<selectorObservation> observations{1};
  Queue<stunBatch> accounting{1};
  Queue<stunRerankRequest> reranks{1};
  Queue<turnRecheckRequest> rechecks{1};
  Queue<serverSelectionCommit> selections{1};
  // Closed by the relay owner's first commit that leaves a manager in the engine; peers in dynamic
  // mode get it as relayManagerReady.
  std::shared_ptr<Signal> managerReady = std::make_shared<Signal>();
  // Notified by the peers' probeTrigger and read by the relay owner.
  Token probeTriggers;
  // Peers report whether they hold a relay lease; the relay owner reads the reports.
  relayLeaseReports leases;
};

// The sink captures the queue by reference, so the queue must outlive every owner holding the
// sink; the projector's queue lives as long as the keeper state.
template <class E>
eventSink<E> sinkInto(EventQueue& events) {
  return [&events](const Context& ctx, E e) -> Status {
    return events.Push(ctx, Event(std::move(e)));
  };
}

// A selectorEvent is a variant; each alternative is turned into an Event on its own before the
// push.
template <>
eventSink<selectorEvent> sinkInto<selectorEvent>(EventQueue& events) {
  return [&events](const Context& ctx, selectorEvent e) -> Status {
    Event ev = std::visit([](auto&& v) { return Event(std::move(v)); }, std::move(e));
    return events.Push(ctx, std::move(ev));
  };
}

std::vector<natVerificationGroup> natGroups(const Config& cfg) {
  std::vector<natVerificationGroup> groups;
  for (const auto& g : cfg.STUNVerificationGroups) {
    // A group with no IP gets the IPv4 unspecified address; a given IP is unmapped first, so an
    // IPv4-mapped address compares as plain IPv4.
    groups.push_back(natVerificationGroup{g.IP ? g.IP->Unmap() : IPAddr::V4Unspecified(), g.Ports});
  }
  return groups;
}

}  // namespace

// Validates twice: once before defaults, then again after resolving ports, since port resolution
// rewrites the config and opens the socket that is closed if that second check fails.
Result<std::shared_ptr<Keeper>> NewKeeper(Config given) {
  if (Status s = validate(given); !s) return Fail(s.error());
  Config completed = withOwnedVerificationGroups(withDefaults(std::move(given)));
  auto ports = resolveEffectivePorts(completed);
  if (!ports) return Fail(ports.error());
  if (Status s = validate(ports->config); !s) {
    (void)ports->socket->Close();  // the configuration error is the one to report
    return Fail(s.error());
  }

  Clock& clock = SystemClock();
  auto w = std::make_shared<keeperWiring>();
  w->cfg = std::move(ports->config);
  const Config& cfg = w->cfg;
  const bool dynamic = !staticMode(cfg);
  w->restored = loadPublicationState(*cfg.Store, clock);

  engineSettings es;
  es.ProbeDeadline = cfg.ProbeDeadline;
  es.TracedServers = tracedServers(cfg);
  es.Relay = relayManagerSettings{.TURNUsername = cfg.TURNUsername,
                                  .TURNPassword = cfg.TURNPassword,
                                  .RelayLanePorts = cfg.RelayLanePorts,
                                  .AllocationRefreshInterval = cfg.AllocationRefreshInterval,
                                  .ActiveKey = cfg.ActiveKey,
                                  .NodeLineage = cfg.NodeLineage,
                                  .Store = cfg.Store};
  // Wrapped only when set, so the engine sees an empty function when no acceptor is configured.
  if (cfg.AnnounceAccept) {
    es.AnnounceAccept = [accept = cfg.AnnounceAccept](const std::string& username,
                                                       std::span<const std::uint8_t> value) {
      return accept(username, value);
    };
  }
  w->eng = engine::newEngineOver(std::move(es), ice::NewUdpPacketConn(std::move(ports->socket)),
                                 clock);
  engine* eng = w->eng.get();

  keeperParts parts;
  parts.clock = &clock;
  parts.OnEvent = cfg.OnEvent;
  // Captures w, so the wiring lives until the engine has closed; Close calls this only after every
  // owner has returned.
  parts.EngineClose = [w] { return w->eng->close(); };

  // Host selection, then publication once the first selection is in.
  parts.Owners.push_back([w](const Context& owners, EventQueue& events) {
    Ticker ticks(owners.clock(), w->cfg.HostSelectionInterval);
    runHostSelection(owners, hostAddrSourceOf(w->cfg), ticks, w->cfg.HostSelectionInterval,
                     hostSelectionOutputs{&w->initialHosts, &w->hostFacts, &events});
    // Stopped once host selection returns on cancellation.
    ticks.Stop();
  });
  parts.Owners.push_back([w, eng](const Context& owners, EventQueue& events) {
    auto initial = w->initialHosts.Pop(owners);
    // Pop yields nothing once the owners' context ends, so the owner returns without publishing.
    if (!initial) return;  // closed before the first host selection
    publicationSettings ps{.RetryBase = w->cfg.PublishRetryBase,
                           .RetryCap = w->cfg.PublishRetryCap,
                           .StaticExternal = w->cfg.StaticExternal,
                           .DirectPort = w->cfg.DirectPort,
                           .Random = &crypto::SystemRandom()};
    publicationOutputs out{&events, [w, eng](const UfragBytes& part, const std::string& pw) {
                             // The engine answers early checks before any runner is woken.
                             eng->commitCreds(part, pw);
                             // Committing to the identity snapshot wakes the peers' subscribers,
                             // so the engine has to hold the credentials first.
                             w->identity.commit(part, pw);
                           }};
    runPublication(owners, ps, w->restored, std::move(*initial), w->publicationNATFacts,
                   w->relayFacts, w->hostFacts,
                   publicationPorts{w->cfg.Store.get(), w->cfg.Publisher.get()}, out);
  });

  // Only dynamic mode adds the server selector, NAT reconciler, NAT fact tee and relay owner;
  // static mode runs host selection and publication alone.
  if (dynamic) {
    parts.Owners.push_back([w, eng](const Context& owners, EventQueue& events) {
      selectorSettings ss{w->cfg.STUNServers, w->cfg.TURNServers, w->cfg.HealthcheckDeadline,
                          w->cfg.ProbeInterval};
      std::optional<AddrPort> hint;
      if (w->restored) hint = w->restored->RelayServer;
      runServerSelector(owners, ss, *eng, hint,
                        selectorOutputs{&w->selections, sinkInto<selectorEvent>(events)},
                        selectorLinks{&w->observations, &w->accounting, &w->reranks,
                                      &w->rechecks, [w](const STUNPair& p) {
                                        // The peers read this snapshot through rt.loadServers.
                                        w->servers.commit(p);
                                      }});
    });
    parts.Owners.push_back([w, eng](const Context& owners, EventQueue& events) {
      natSettings ns{w->cfg.STUNServers, natGroups(w->cfg), w->cfg.ProbeDeadline,
                     w->cfg.ProbeInterval, w->cfg.NATFactFreshness};
      runNATReconciler(owners, ns, *eng, natReconcilerInputs{&w->observations},
                       natOutputs{&w->natFacts, sinkInto<NATFactEvent>(events), &w->accounting,
                                  &w->reranks});
    });
    parts.Owners.push_back([w](const Context& owners, EventQueue&) {
      teeNATFacts(owners, w->natFacts, w->publicationNATFacts, w->relayNATFacts);
    });
    parts.Owners.push_back([w, eng](const Context& owners, EventQueue& events) {
      relayOutputs out;
      out.Facts = &w->relayFacts;
      out.View = &w->relayViews;
      out.Events = sinkInto<Event>(events);
      out.TURNRecheck = &w->rechecks;
      // The first commit that leaves a manager in the holder opens every relayed
      // establishment; a later commit that empties the holder does not close them again.
      out.ManagerCommitted = [eng, ready = w->managerReady](const relayControlPtr& c) {
        eng->relayManagers().commit(c);
        // The check comes after the commit, so only a commit that leaves a manager opens the
        // signal; closing it again later has no further effect.
        if (eng->relayManagers().load()) ready->Close();
      };
      runRelay(owners, relaySettings{.ProbeMinInterval = w->cfg.RelayProbeMinInterval},
               eng->relayFactoryFn(),
               relayInputs{&w->relayNATFacts, &w->selections, &w->probeTriggers, &w->leases}, out);
    });
  }

  peerRuntime& rt = parts.Runtime;
  rt.FetchInterval = cfg.FetchInterval;
  rt.RecoveryFetchBoostInterval = cfg.RecoveryFetchBoostInterval;
  rt.AttemptBudget = cfg.AttemptBudget;
  rt.NominationWait = cfg.NominationWait;
  rt.RecoveryRelayAcceptanceMinWait = cfg.RecoveryRelayAcceptanceMinWait;
  rt.bindingAnnouncement = cfg.BindingAnnouncement;
  rt.agents = std::make_shared<iceAgentFactory>(
      iceAgentSettings{.ReceiveBufferSize = cfg.ICEReceiveBufferSize,
                       .KeepaliveInterval = cfg.KeepaliveInterval,
                       .DisconnectedTimeout = cfg.DisconnectedTimeout,
                       .Mux = eng->mux(),
                       .RelayManager = [eng] { return eng->relayManagers().load(); },
                       .clock = &clock});
  rt.loadIdentity = [w] { return w->identity.load(); };
  rt.subscribeIdentity = [w] { return w->identity.subscribe(); };
  rt.unsubscribeIdentity = [w](const WakeQueue& q) { w->identity.unsubscribe(q); };
  rt.loadServers = [w] { return w->servers.load(); };
  rt.loadRelayView = [w] { return w->relayViews.load(); };
  rt.subscribeRelayView = [w] { return w->relayViews.subscribe(); };
  rt.unsubscribeRelayView = [w](const WakeQueue& q) { w->relayViews.unsubscribe(q); };
  // In static mode these stay empty, and the peers run with sessionProfileHostOnly.
  if (dynamic) {
    rt.relayManagerReady = w->managerReady;
    rt.probeTrigger = [w] { w->probeTriggers.Notify(); };
    rt.relayLeaseReport = [w](const PeerRef& peer, bool holding) {
      w->leases.Report(peer, holding);
    };
  }
  rt.profile = dynamic ? sessionProfileDirect : sessionProfileHostOnly;

  parts.UnknownUfrag = std::make_shared<Token>();
  // Installs the taps after the owners are spawned and before membership starts. The signal tap
  // notifies the token that membership receives as UnknownUfrag. The announce tap turns each
  // announced hash into an InboundPeerEvent, pushed without waiting.
  parts.BeforeMembership = [eng, signal = parts.UnknownUfrag](EventQueue& events) {
    eng->installSignalTap([signal] { signal->Notify(); });
    eng->installAnnounceTap([&events](const std::string& hash) {
      (void)events.TryPush(Event(InboundPeerEvent{hash}));  // dropped when the queue is full
    });
  };
  // Every owner captures the wiring by shared pointer, so it stays alive while any of them runs.
  return newKeeper(std::move(parts));
}

}  // namespace wd::keeper
