/*
 * Builds an ICE agent from its configuration and options and keeps all of its mutable state on one
 * loop. Construction validates the configuration and fills defaults, applies the options, and may
 * open a multicast DNS querier. It then creates the checker, the worker group and the loop, and
 * calls Restart for the first credentials. Public calls reach the loop with Run, which waits, or
 * Post, which does not; every change to the checker is followed by Drain, which sends the STUN
 * messages it queued and handles its events. Check passes reschedule themselves at the interval
 * the checker returns. The selected route is published through an atomic holder, so Conn reads and
 * writes without entering the loop, and Close ends the loop, aborts candidate I/O and closes the
 * three notifiers once, whatever thread calls it.
 */
#include "ice/agent.h"

#include <algorithm>
#include <cassert>

#include "base/select.h"
#include "base/text.h"
#include "crypto/random.h"
#include "ice/agent_internal.h"
#include "ice/mdns.h"

namespace wd::ice {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each character is drawn from the 52 letters with `Below(52)`; Restart uses 16 of them for a
// ufrag and 32 for a password.
std::string RandomLetters(size_t n) {
  RandomSource& rng = crypto::SystemRandom();
  std::string s(n, 'a');
  for (char& ch : s) ch = kLetters[rng.Below(kLetters.size())];
  return s;
}

// Sixteen random bytes; byte 6's high nibble is forced to 4 (the version) and byte 8's top two
// bits to 10 (the variant). They are printed as lowercase hex with a dash before bytes 4, 6, 8 and
// 10: the 8-4-4-4-12 form, 36 characters.
std::string RandomUUIDv4() {
  std::array<uint8_t, 16> b{};
  crypto::SystemRandom().Fill(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

bool ContainsType(const std::vector<CandidateType>& types, CandidateType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// Exactly one entry, and it is host; an empty list is not "only host".
bool OnlyHost(const std::vector<CandidateType>& types) {
  return types.size() == 1 && types[0] == CandidateType::kHost;
}

// Fails with ErrProtoType on the first value outside 1..4 and otherwise drops repeats, keeping
// first-seen order: {a, b, a} becomes {a, b}. An empty list stays empty.
Result<std::vector<NetworkType>> NormalizeNetworkTypes(const std::vector<NetworkType>& in) {
  std::vector<NetworkType> out;
  for (NetworkType t : in) {
    int v = static_cast<int>(t);
    if (v < 1 || v > 4) return Fail(ErrProtoType);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// The candidate types check shared by construction and WithCandidateTypes.
Status CheckCandidateTypes(bool lite, const std::vector<CandidateType>& types,
                           const std::vector<URL>& urls) {
  // A lite agent may list nothing but host candidates.
  if (lite && !OnlyHost(types)) return Fail(ErrLiteUsingNonHostCandidates);
  // STUN/TURN URLs are refused as useless unless server-reflexive or relay candidates are wanted.
  if (!urls.empty() && !ContainsType(types, CandidateType::kServerReflexive) &&
      !ContainsType(types, CandidateType::kRelay))
    return Fail(ErrUselessUrlsProvided);
  return Ok();
}

// The package's multicast DNS client behind the agent's querier interface.
struct MdnsQuerierAdapter final : MulticastDNSQuerier {
  explicit MdnsQuerierAdapter(std::shared_ptr<MdnsQuerier> q) : querier(std::move(q)) {}
  Result<IPAddr> Query(const Context& ctx, const std::string& name) override {
    return querier->Query(ctx, name);
  }
  Status Close() override { return querier->Close(); }
  std::shared_ptr<MdnsQuerier> querier;
};

}  // namespace

// Values outside the three known states print "Unknown".
std::string_view GatheringStateString(GatheringState s) {
  switch (s) {
    case GatheringState::kNew: return "new";
    case GatheringState::kGathering: return "gathering";
    case GatheringState::kComplete: return "complete";
    default: return "Unknown";
  }
}

// Fails with the lookup's own error when the message has no USERNAME attribute. On a mismatch both
// names are printed as hex, so bytes that do not print still show ("ab" becomes "6162"), and the
// error wraps errMismatchUsername so `Is` still matches it.
Status AssertUsername(const stun::Message& m, std::string_view expected) {
  Result<std::span<const uint8_t>> v = m.Get(stun::AttrType::kUsername);
  if (!v) return Fail(v.error());
  std::string_view actual(reinterpret_cast<const char*>(v->data()), v->size());
  if (actual != expected) {
    std::string e, a;
    for (unsigned char ch : expected) e += fmt::format("{:02x}", ch);
    for (unsigned char ch : actual) a += fmt::format("{:02x}", ch);
    return Fail(Error::Wrap(fmt::format("{} expected({}) actual({})", errMismatchUsername.Message(), e, a),
                            errMismatchUsername));
  }
  return Ok();
}

// ---------------------------------------------------------------- options

struct AgentOptionAccess {
  // The only way the option closures below reach the agent's private state.
  static AgentImpl& Impl(Agent& a) { return *a.impl_; }
};

// Stores the URLs without checking them. During construction they are checked together with the
// candidate types once all options have run.
AgentOption WithUrls(std::vector<URL> urls) {
  return [urls = std::move(urls)](Agent& a) -> Status {
    AgentOptionAccess::Impl(a).urls = urls;
    return Ok();
  };
}

// Before construction ends the check is skipped, because lite mode and the URLs are not final yet;
// construction checks the final lists itself. Afterwards the new types are checked against the
// current lite flag and URLs.
AgentOption WithCandidateTypes(std::vector<CandidateType> types) {
  return [types = std::move(types)](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    if (im.constructed) {
      if (Status s = CheckCandidateTypes(im.lite, types, im.urls); !s) return s;
    }
    im.candidateTypes = types;
    return Ok();
  };
}

// Updatable: the stored config is changed, and once the checker exists it gets the new waits as
// well.
AgentOption WithRelayAcceptanceMinWait(Duration d) {
  return [d](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    im.checkerConfig.acceptanceWaits.relay = d;
    // After construction the option runs on the loop (UpdateOptions), the checker's thread.
    if (im.checker) im.checker->SetAcceptanceWaits(im.checkerConfig.acceptanceWaits);
    return Ok();
  };
}

// Construction-only, like the options below: `constructed` is set only at the very end of
// construction, so these fail with ErrAgentOptionNotUpdatable in UpdateOptions.
AgentOption WithBindingRequestHandler(BindingRequestHandler h) {
  return [h = std::move(h)](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    if (im.constructed) return Fail(ErrAgentOptionNotUpdatable);
    im.checkerConfig.bindingRequestHandler = h;
    return Ok();
  };
}

AgentOption WithBindingRequestExtra(
    std::function<std::optional<std::pair<stun::AttrType, std::vector<uint8_t>>>(std::string_view)>
        extra) {
  return [extra = std::move(extra)](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    if (im.constructed) return Fail(ErrAgentOptionNotUpdatable);
    im.checkerConfig.bindingRequestExtra = extra;
    return Ok();
  };
}

AgentOption WithMaxRemoteCandidates(int n) {
  return [n](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    if (im.constructed) return Fail(ErrAgentOptionNotUpdatable);
    // Negative values are refused. Zero is kept, and AddRemoteCandidate applies its admission cap
    // only when the limit is above zero.
    if (n < 0) return Fail(ErrInvalidMaxRemoteCandidates);
    im.checkerConfig.maxRemoteCandidates = n;
    return Ok();
  };
}

AgentOption WithMaxRemotePeerReflexiveCandidates(int n) {
  return [n](Agent& a) -> Status {
    AgentImpl& im = AgentOptionAccess::Impl(a);
    if (im.constructed) return Fail(ErrAgentOptionNotUpdatable);
    // A negative value gets the same error as the remote-candidate limit.
    if (n < 0) return Fail(ErrInvalidMaxRemoteCandidates);
    im.checkerConfig.maxRemotePeerReflexiveCandidates = n;
    return Ok();
  };
}

// ---------------------------------------------------------------- construction

Agent::Agent() : impl_(std::make_unique<AgentImpl>(this)) {}

// Close returns Ok when the loop was never created, so an agent whose construction failed early
// also destroys quietly.
Agent::~Agent() {
  (void)Close();  // never fails
}

// Validation runs in a fixed order and stops at the first refusal, before anything is allocated.
Result<std::shared_ptr<Agent>> NewAgentWithConfigAndOptions(AgentConfig config,
                                                            std::vector<AgentOption> options) {
  // Relay gathering mode against the manager.
  if (config.RelayGatheringMode == RelayGatheringMode::RelayGatheringDefault) {
    if (config.SharedRelayManager) return Fail(ErrRelayGatheringModeConflict);
  } else if (config.RelayGatheringMode == RelayGatheringMode::RelayGatheringShared) {
    if (!config.SharedRelayManager) return Fail(ErrSharedRelayManagerMissing);
  } else {
    return Fail(ErrRelayGatheringModeConflict);
  }
  // An equal minimum and maximum port is accepted.
  if (config.PortMax < config.PortMin) return Fail(ErrPort);
  Result<std::vector<NetworkType>> networkTypes = NormalizeNetworkTypes(config.NetworkTypes);
  if (!networkTypes) return Fail(networkTypes.error());
  Result<std::vector<NetworkType>> turnTypes = NormalizeNetworkTypes(config.TurnTransportProtocols);
  if (!turnTypes) return Fail(turnTypes.error());

  // What this agent does not have.
  for (NetworkType t : *networkTypes)
    if (IsTcp(t)) return Fail(ErrICETCPUnsupported);
  // Features this agent lacks are refused rather than ignored.
  if (config.TCPMux) return Fail(ErrICETCPUnsupported);
  if (!config.NAT1To1IPs.empty()) return Fail(ErrAddressRewriteUnsupported);
  if (config.SimulatedNet) return Fail(ErrVirtualNetworkUnsupported);
  if (config.MulticastDNSMode == MulticastDNSMode::kQueryAndGather)
    return Fail(ErrMulticastDNSGatherUnsupported);

  std::string mdnsName = config.MulticastDNSHostName;
  // Without a configured name a random one is generated, such as "<uuid>.local".
  if (mdnsName.empty()) mdnsName = RandomUUIDv4() + ".local";
  {
    // The name must have something before ".local" and contain exactly one dot. So "host.local"
    // passes, while ".local" and "a.b.local" fail.
    bool endsLocal = mdnsName.size() > 6 && mdnsName.ends_with(".local");
    if (!endsLocal || std::count(mdnsName.begin(), mdnsName.end(), '.') != 1)
      return Fail(ErrInvalidMulticastDNSHostName);
  }

  // Held by shared_ptr from the start, since StartDial and StartAccept use shared_from_this.
  std::shared_ptr<Agent> agent(new Agent());
  AgentImpl& im = *agent->impl_;
  im.clk = config.Clock ? config.Clock : &SystemClock();
  im.loggerFactory = config.LoggerFactory ? config.LoggerFactory : SilentLoggerFactory();
  im.logger = im.loggerFactory->NewLogger("ice");
  im.lite = config.Lite;
  // Unset means query only.
  im.mDNSMode = config.MulticastDNSMode == MulticastDNSMode::kUnset ? MulticastDNSMode::kQueryOnly
                                                                    : config.MulticastDNSMode;
  im.mDNSName = mdnsName;
  im.urls = config.Urls;
  im.networkTypes = *networkTypes;
  im.portMin = config.PortMin;
  im.portMax = config.PortMax;
  im.interfaceFilter = config.InterfaceFilter;
  im.ipFilter = config.IPFilter;
  im.remoteIPFilter = config.RemoteIPFilter;
  im.includeLoopback = config.IncludeLoopback;
  im.udpMux = config.UDPMux;
  im.udpMuxSrflx = config.UDPMuxSrflx;
  // Without a configured function the package's own interface listing is used.
  im.interfaces = config.Interfaces ? config.Interfaces
                                    : std::function<Result<std::vector<NetInterface>>()>(Interfaces);
  im.buf = std::make_unique<PacketBuffer>(*im.clk);

  // Defaults.
  CheckerConfig& cc = im.checkerConfig;
  cc.maxBindingRequests = config.MaxBindingRequests.value_or(7);
  cc.checkInterval = config.CheckInterval.value_or(std::chrono::milliseconds(200));
  cc.keepaliveInterval = config.KeepaliveInterval.value_or(std::chrono::seconds(2));
  cc.disconnectedTimeout = config.DisconnectedTimeout.value_or(std::chrono::seconds(5));
  cc.failedTimeout = config.FailedTimeout.value_or(std::chrono::seconds(25));
  im.candidateTypes = config.CandidateTypes.empty()
                          ? std::vector<CandidateType>{CandidateType::kHost,
                                                       CandidateType::kServerReflexive,
                                                       CandidateType::kRelay}
                          : config.CandidateTypes;
  cc.acceptanceWaits.host = config.HostAcceptanceMinWait.value_or(Duration::zero());
  cc.acceptanceWaits.serverReflexive =
      config.SrflxAcceptanceMinWait.value_or(std::chrono::milliseconds(500));
  cc.acceptanceWaits.peerReflexive = config.PrflxAcceptanceMinWait.value_or(std::chrono::seconds(1));
  // When relay is the only candidate type, relay pairs are accepted without waiting; otherwise the
  // default wait is 2 s.
  bool relayAlone = im.candidateTypes.size() == 1 && im.candidateTypes[0] == CandidateType::kRelay;
  cc.acceptanceWaits.relay = config.RelayAcceptanceMinWait.value_or(
      relayAlone ? Duration::zero() : Duration(std::chrono::seconds(2)));
  im.stunGatherTimeout = config.STUNGatherTimeout.value_or(std::chrono::seconds(5));
  cc.lite = config.Lite;
  cc.enableUseCandidateCheckPriority = config.EnableUseCandidateCheckPriority;
  cc.bindingRequestHandler = config.BindingRequestHandler;
  cc.logger = im.logger;

  im.relayGatheringMode = config.RelayGatheringMode;
  im.sharedRelayManager = config.SharedRelayManager;
  // Shared mode takes the remote candidate limits from the manager. The options below run later
  // and can still override them.
  if (im.relayGatheringMode == RelayGatheringMode::RelayGatheringShared) {
    SharedRelayRemoteLimits limits = im.sharedRelayManager->RemoteLimits();
    cc.maxRemoteCandidates = limits.MaxRemoteCandidates;
    cc.maxRemotePeerReflexiveCandidates = limits.MaxRemotePeerReflexiveCandidates;
  } else if (ContainsType(im.candidateTypes, CandidateType::kRelay)) {
    // Relay candidates would come from the agent's own TURN allocations, which it does not
    // make: only a configuration that could use them (TURN URLs) is refused.
    for (const URL& u : im.urls)
      if (u.scheme == SchemeType::kTurn || u.scheme == SchemeType::kTurns)
        return Fail(ErrClassicRelayUnsupported);
  }

  // Options run after the defaults, so they override them. The first failing option aborts
  // construction; the loop does not exist yet, so nothing needs closing.
  for (const AgentOption& opt : options)
    if (Status s = opt(*agent); !s) return Fail(s.error());

  if (config.ReceiveBufferSize < 0) return Fail(ErrInvalidReceiveBufferSize);
  // Zero means 1,000,000 bytes; it is read after the options.
  im.receiveBufferSize = config.ReceiveBufferSize == 0 ? 1000000 : config.ReceiveBufferSize;
  im.buf->SetLimitSize(static_cast<size_t>(im.receiveBufferSize));

  // Shared relay mode needs udp4 among the network types whenever any are listed; an empty list
  // passes.
  if (im.relayGatheringMode == RelayGatheringMode::RelayGatheringShared &&
      !im.networkTypes.empty() &&
      std::find(im.networkTypes.begin(), im.networkTypes.end(), NetworkType::kUdp4) ==
          im.networkTypes.end())
    return Fail(ErrSharedRelayNetworkTypesUnsupported);

  // The notifier callbacks look the handler up at delivery time, so a handler installed after a
  // note was queued still receives it.
  Agent* raw = agent.get();
  im.notifyEx.emplace(*im.clk);
  im.stateNotifier = std::make_unique<HandlerNotifier<ConnectionState>>(
      *im.notifyEx, [raw](const ConnectionState& s) {
        if (auto h = raw->impl_->onStateHdlr.Load()) (*h)(s);
      });
  im.candidateNotifier = std::make_unique<HandlerNotifier<CandidateNote>>(
      *im.notifyEx,
      [raw](const CandidateNote& n) {
        if (auto h = raw->impl_->onCandidateHdlr.Load()) (*h)(n.candidate);
      },
      [raw](const CandidateNote& n) { return raw->gatherAttemptCurrent(n.attemptID); });
  im.pairNotifier = std::make_unique<HandlerNotifier<CandidatePairPtr>>(
      *im.notifyEx, [raw](const CandidatePairPtr& p) {
        if (auto h = raw->impl_->onPairHdlr.Load()) (*h)(p->Local(), p->Remote());
      });

  // The interface list is read now, so that a broken network access refuses construction.
  Result<std::vector<NetInterface>> ifaces = im.interfaces();
  // The error is wrapped, so `Is` still matches the interface error.
  if (!ifaces) return Fail(Error::Wrap("failed to create network: " + ifaces.error().Message(), ifaces.error()));

  // Multicast DNS, query only: a one-shot querier on an ephemeral port (never the group's own
  // address and port) answers remote ".local" names. When it cannot open, the agent goes on
  // without it and such candidates are dropped with a warning.
  if (im.mDNSMode != MulticastDNSMode::kDisabled) {
    // A querier given in the configuration is used as it is; only without one is the package's own
    // opened.
    im.mDNSConn = config.MulticastDNSQuerier;
    if (!im.mDNSConn) {
      MdnsQuerierOptions mo;
      mo.clock = im.clk;
      mo.logger = im.logger;
      if (std::shared_ptr<MdnsQuerier> q = OpenMdnsQuerierOrLog(mo, *im.logger))
        im.mDNSConn = std::make_shared<MdnsQuerierAdapter>(std::move(q));
    }
  }

  // This failure is handled before the loop exists, and Close returns early without a loop, so the
  // querier has to be closed here.
  if (Status s = CheckCandidateTypes(im.lite, im.candidateTypes, im.urls); !s) {
    if (im.mDNSConn && !im.mDNSConn->Close()) im.logger->Warn("Failed to close mDNS Conn");
    return Fail(s.error());
  }

  im.checker = std::make_unique<Checker>(im.checkerConfig, crypto::SystemRandom());
  im.workers = std::make_unique<TaskGroup>(Context::Background(*im.clk));
  // The loop runs OnLoopClose on its own thread when it closes.
  im.loop = std::make_unique<Loop>(*im.clk, [raw] { raw->impl_->OnLoopClose(); });

  // Restart installs the first credentials, random when the configuration has none, and the first
  // gather attempt ID. If it fails, the half-built agent is closed.
  if (Status s = agent->Restart(config.LocalUfrag, config.LocalPwd); !s) {
    (void)agent->Close();  // never fails
    return Fail(s.error());
  }
  // From here on, construction-only options fail.
  im.constructed = true;
  return agent;
}

// ---------------------------------------------------------------- the loop's work

bool AgentImpl::PostToLoop(std::function<void()> task) {
  // False when the loop does not take the task.
  return loop->Post([task = std::move(task)](const Context&) { task(); });
}

void AgentImpl::SpawnReader(std::function<void()> fn) { workers->Spawn(std::move(fn)); }

// Null when the candidate has no I/O, either because it was closed or because it was never added.
std::shared_ptr<LocalCandidate> AgentImpl::IoFor(const CandidatePtr& c) const {
  auto it = localIo.find(c.get());
  return it == localIo.end() ? nullptr : it->second;
}

// Repeats until both queues are empty, because handling an event can make the checker queue more.
// A message whose local candidate has no I/O, or that has no remote address, is dropped; send
// failures are only traced.
void AgentImpl::Drain() {
  for (;;) {
    std::vector<OutboundStun> out = checker->TakeOutbound();
    std::vector<CheckerEvent> events = checker->TakeEvents();
    if (out.empty() && events.empty()) return;
    for (const OutboundStun& o : out) {
      std::shared_ptr<LocalCandidate> io = IoFor(o.local);
      if (!io || !o.remote) continue;
      Result<size_t> n = io->WriteTo(o.bytes, *o.remote);
      if (!n && logger->Enabled(Level::kTrace))
        logger->Tracef("Failed to send STUN message: {}", n.error());
    }
    for (const CheckerEvent& e : events) HandleEvent(e);
  }
}

// Each selection publishes a new route object, so a reader holding the previous one keeps a
// matching pair and socket. `local` is null when the pair's local candidate has no I/O left, and
// RouteForWrite treats that as having no pair.
void AgentImpl::SetSelectedRoute(const CandidatePairPtr& pair) {
  if (!pair) {
    selected.Store(nullptr);
    return;
  }
  auto route = std::make_shared<SelectedRoute>();
  route->pair = pair;
  route->local = IoFor(pair->Local());
  selected.Store(route);
}

void AgentImpl::HandleEvent(const CheckerEvent& e) {
  if (auto* s = std::get_if<ConnectionStateChanged>(&e)) {
    logger->Infof("Setting new connection state: {}", ConnectionStateString(s->state));
    // On failure the muxes forget the ufrag, the route is cleared and the local candidates the
    // checker dropped are closed, all before the state is queued for handlers.
    if (s->state == ConnectionState::kFailed) {
      RemoveUfragFromMuxes();
      SetSelectedRoute(nullptr);
      CloseLocalCandidates(s->droppedLocal);
    }
    stateNotifier->Enqueue(s->state);
  } else if (auto* p = std::get_if<SelectedPairChanged>(&e)) {
    // The checker reports a selection ahead of the Connected it causes, so the pair is readable
    // (GetSelectedCandidatePair, Conn) before that state reaches a handler.
    SetSelectedRoute(p->pair);
    if (p->pair) {
      pairNotifier->Enqueue(p->pair);
      // Releases AwaitConnect; only a non-null selection does this.
      onConnected.Close();
    }
  } else if (auto* r = std::get_if<RemoteCandidateReplaced>(&e)) {
    // Every local candidate's cache learns the replacement.
    for (auto& [c, io] : localIo) io->ReplaceRemoteCandidateCacheValues(r->oldRemote, r->newRemote);
  }
}

// Candidates without I/O are skipped. Entries leave the map before any close runs, and close
// failures are logged, not returned.
void AgentImpl::CloseLocalCandidates(const std::vector<CandidatePtr>& cands) {
  std::vector<std::shared_ptr<LocalCandidate>> ios;
  for (const CandidatePtr& c : cands) {
    auto it = localIo.find(c.get());
    if (it == localIo.end()) continue;
    ios.push_back(it->second);
    localIo.erase(it);
  }
  for (auto& io : ios)
    if (Status s = io->Close(); !s)
      logger->Warnf("Failed to close candidate {}: {}", io->candidate()->String(), s.error());
}

// Nothing to remove before any ufrag is set. With a server-reflexive mux, its inner mux is cleared
// through it, and the plain mux is cleared separately only when it is a different one.
void AgentImpl::RemoveUfragFromMuxes() {
  if (localUfrag.empty()) return;
  if (udpMuxSrflx) {
    udpMuxSrflx->RemoveConnByUfrag(localUfrag);
    if (udpMux && udpMux != udpMuxSrflx->Mux()) udpMux->RemoveConnByUfrag(localUfrag);
  } else if (udpMux) {
    udpMux->RemoveConnByUfrag(localUfrag);
  }
}

void AgentImpl::HandleInboundStun(const stun::Message& m, const std::shared_ptr<LocalCandidate>& local,
                                  AddrPort from) {
  checker->HandleInbound(m, local->candidate(), from, clk->Now());
  Drain();
}

CandidatePtr AgentImpl::ValidateNonStunTraffic(const std::shared_ptr<LocalCandidate>& local,
                                               AddrPort from) {
  CandidatePtr r = checker->ValidateNonStunTraffic(local->candidate(), from, clk->Now());
  Drain();
  return r;
}

// Writes in chunks of at most kMaxBatch views; with a batch of 32, for example, 70 datagrams go as
// 32, 32 and 6. Only datagrams the buffer stored are counted on the selected pair, and each
// refusal is logged.
void AgentImpl::DeliverData(std::span<const InboundPacket> datagrams) {
  std::array<std::span<const uint8_t>, UdpSocket::kMaxBatch> views;
  for (size_t at = 0; at < datagrams.size(); at += views.size()) {
    const size_t n = std::min(views.size(), datagrams.size() - at);
    for (size_t i = 0; i < n; ++i) views[i] = datagrams[at + i].data;
    auto [stored, bytes] = buf->WriteBatch(std::span(views).first(n), [&](size_t, const Error& e) {
      logger->Warnf("Failed to write packet: {}", e);
    });
    if (stored == 0) continue;
    if (auto route = selected.Load())
      route->pair->UpdatePacketsReceived(uint32_t(stored), int64_t(bytes), clk->Now());
  }
}

// Under the mutex, because Close reads the same map from any thread.
void AgentImpl::Unregister(LocalCandidate* c) {
  std::lock_guard lock(startedCandidatesMu);
  startedCandidates.erase(c);
}

// Applies the remote IP filter only when one is set. It prefers the candidate's resolved address
// and falls back to parsing its text; an unparsable address is ignored. When the checker returns
// true, a check pass is queued now instead of at the next interval.
bool AgentImpl::AddRemoteOnLoop(const CandidatePtr& c) {
  if (remoteIPFilter) {
    std::optional<IPAddr> ip;
    if (c->Resolved()) {
      ip = c->Resolved()->Addr();
    } else if (Result<IPAddr> p = IPAddr::Parse(c->Address()); p) {
      ip = *p;
    } else {
      logger->Warnf("Ignoring remote candidate with unparsable address \"{}\": {}", c->Address(),
                    p.error());
      return false;
    }
    if (!remoteIPFilter(*ip)) {
      logger->Warnf("Ignoring remote candidate filtered by remote IP policy: {}", c->String());
      return false;
    }
  }
  bool known = checker->AddRemoteCandidate(c, clk->Now());
  Drain();
  if (known) ForceContact();
  return known;
}

// Gathering is cancelled and joined before the candidates are closed. Then the muxes, route,
// buffer and querier are released, and the final Closed state is drained so it reaches the state
// notifier.
void AgentImpl::OnLoopClose() {
  // On the loop's thread, after its last task.
  gatherCancel();
  if (gatherDone) gatherDone->Wait();
  RemoveUfragFromMuxes();
  std::vector<CandidatePtr> all;
  for (auto& [c, io] : localIo) all.push_back(io->candidate());
  CloseLocalCandidates(all);
  localIo.clear();
  SetSelectedRoute(nullptr);
  started.Close();
  if (Status s = buf->Close(); !s) logger->Warnf("Failed to close buffer: {}", s.error());
  if (mDNSConn)
    if (Status s = mDNSConn->Close(); !s) logger->Warnf("Failed to close mDNS Conn: {}", s.error());
  checker->SetConnectionState(ConnectionState::kClosed);
  Drain();
}

// ForceContact does nothing until this flag is set.
void AgentImpl::StartPasses() {
  passesStarted = true;
  RunCheckPass();
}

// Collapses bursts into at most one queued pass; if the loop refuses the task, the flag is cleared
// so a later call can try again.
void AgentImpl::ForceContact() {
  if (!passesStarted || passQueued) return;
  passQueued = true;
  if (!loop->Post([this](const Context&) { RunCheckPass(); })) passQueued = false;
}

// Cancels the pending timer first, so a forced pass restarts the schedule rather than adding a
// second chain of passes.
void AgentImpl::RunCheckPass() {
  passQueued = false;
  passTimer.Cancel();
  const Duration interval = checker->RunPass(clk->Now());
  Drain();
  passTimer = loop->PostAfter(interval, [this](const Context&) { RunCheckPass(); });
}

// ---------------------------------------------------------------- public operations

LeveledLogger& Agent::log() const { return *impl_->logger; }

std::optional<Error> Agent::LoopErr() const { return impl_->loop->Err(); }

// Stored atomically, so it can be replaced from any thread; an empty function clears the handler.
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> f) {
  impl_->onStateHdlr.Store(f ? std::make_shared<std::function<void(ConnectionState)>>(std::move(f)) : nullptr);
}

void Agent::OnSelectedCandidatePairChange(
    std::function<void(const CandidatePtr&, const CandidatePtr&)> f) {
  impl_->onPairHdlr.Store(
      f ? std::make_shared<std::function<void(const CandidatePtr&, const CandidatePtr&)>>(std::move(f))
        : nullptr);
}

void Agent::OnCandidate(std::function<void(const CandidatePtr&)> f) {
  impl_->onCandidateHdlr.Store(
      f ? std::make_shared<std::function<void(const CandidatePtr&)>>(std::move(f)) : nullptr);
}

// True when no attempt has been recorded yet or the IDs match.
bool Agent::gatherAttemptCurrent(uint64_t attemptID) const {
  auto r = impl_->currentGatherResults.Load();
  return !r || r->attemptID() == attemptID;
}

std::shared_ptr<GatherAttemptResults> Agent::CurrentGatherResults() const {
  return impl_->currentGatherResults.Load();
}

CandidatePairPtr Agent::GetSelectedCandidatePair() const {
  auto r = impl_->selected.Load();
  return r ? r->pair : nullptr;
}

// Empty values are refused before entering the loop.
Status Agent::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (ufrag.empty()) return Fail(ErrRemoteUfragEmpty);
  if (pwd.empty()) return Fail(ErrRemotePwdEmpty);
  AgentImpl& im = *impl_;
  return im.loop->Run(Context::Background(*im.clk), [&](const Context&) {
    im.remoteUfrag = ufrag;
    im.remotePwd = pwd;
    im.checker->SetRemoteCredentials(ufrag, pwd);
  });
}

// Runs the options in order on the loop and stops at the first failure; options already run stay
// applied. A loop failure is returned in place of any option result.
Status Agent::UpdateOptions(const std::vector<AgentOption>& options) {
  AgentImpl& im = *impl_;
  Status result = Ok();
  Status ran = im.loop->Run(Context::Background(*im.clk), [&](const Context&) {
    for (const AgentOption& opt : options) {
      result = opt(*this);
      if (!result) return;
    }
  });
  if (!ran) return ran;
  return result;
}

// A null candidate is a no-op. Active TCP candidates, and ".local" names while multicast DNS is
// disabled, are ignored with Ok.
Status Agent::AddRemoteCandidate(const CandidatePtr& c) {
  if (!c) return Ok();
  AgentImpl& im = *impl_;
  if (c->GetTcpType() == TcpType::kActive) {
    im.logger->Infof("Ignoring remote candidate with tcpType active: {}", c->String());
    return Ok();
  }
  bool mdns = c->Type() == CandidateType::kHost && c->Address().ends_with(".local");
  if (mdns && im.mDNSMode == MulticastDNSMode::kDisabled) {
    im.logger->Warnf("Remote mDNS candidate added, but mDNS is disabled: ({})", c->Address());
    return Ok();
  }
  // Admission slot.
  int64_t limit = im.checkerConfig.maxRemoteCandidates;
  // The counter caps the additions not yet finished. With a limit of 2 and two pending, a third
  // gets 3 from the increment, undoes it and is refused.
  if (limit > 0) {
    int64_t now = im.pendingRemoteCandidateAdmissions.fetch_add(1) + 1;
    if (now > limit) {
      im.pendingRemoteCandidateAdmissions.fetch_sub(1);
      return Fail(ErrRemoteCandidateQueueFull);
    }
  }
  // The slot is given back when the addition's task is done with it, run or refused.
  struct Slot {
    Slot(std::atomic<int64_t>& p, int64_t l) : pending(p), limit(l) {}
    Slot(const Slot&) = delete;
    ~Slot() {
      if (limit > 0) pending.fetch_sub(1);
    }
    std::atomic<int64_t>& pending;
    int64_t limit;
  };
  auto slot = std::make_shared<Slot>(im.pendingRemoteCandidateAdmissions, limit);
  if (!mdns) {
    // Added by a task of the loop; this call does not wait for it.
    bool posted = im.loop->Post([&im, c, slot](const Context&) { (void)im.AddRemoteOnLoop(c); });
    if (!posted) im.logger->Warnf("Failed to add remote candidate {}: {}", c->Address(), ErrClosed);
    return Ok();
  }
  // A ".local" name is looked up first, on a task of its own.
  im.workers->Spawn([&im, c, slot] {
    if (!im.mDNSConn) {
      im.logger->Warnf("Failed to discover mDNS candidate {}: {}", c->Address(),
                       "no multicast DNS querier");
      return;
    }
    Duration limit = im.stunGatherTimeout > Duration::zero() ? im.stunGatherTimeout
                                                             : Duration(std::chrono::seconds(5));
    auto [qctx, cancel] = WithTimeout(im.loop->context(), limit);
    Result<IPAddr> ip = im.mDNSConn->Query(qctx, c->Address());
    cancel();
    Status set = ip ? c->SetIPAddr(*ip) : Status(Fail(ip.error()));
    if (!set) {
      im.logger->Warnf("Failed to discover mDNS candidate {}: {}", c->Address(), set.error());
      return;
    }
    Status s = im.loop->Run(Context::Background(*im.clk),
                            [&](const Context&) { (void)im.AddRemoteOnLoop(c); });
    if (!s) im.logger->Warnf("Failed to add mDNS candidate {}: {}", c->Address(), s.error());
  });
  return Ok();
}

// The context is checked both before and inside the loop task, since it may expire while waiting.
Status Agent::addCandidate(const Context& ctx, const CandidatePtr& c,
                           std::shared_ptr<PacketConn> conn) {
  if (auto e = ctx.Err()) return Fail(*e);
  AgentImpl& im = *impl_;
  Status result = Ok();
  Status ran = im.loop->Run(ctx, [&](const Context&) {
    if (auto e = ctx.Err()) {
      result = Fail(*e);
      return;
    }
    for (const CandidatePtr& l : im.checker->LocalCandidates()) {
      // A candidate equal to a known local one on the same network type is dropped, and both it
      // and its connection are closed.
      if (l->GetNetworkType() == c->GetNetworkType() && l->Equal(*c)) {
        im.logger->Debugf("Ignore duplicate candidate: {}", c->String());
        LocalCandidate dup(c, nullptr);
        if (Status s = dup.Close(); !s) im.logger->Warnf("Failed to close duplicate candidate: {}", s.error());
        if (conn)
          if (Status s = conn->Close(); !s)
            im.logger->Warnf("Failed to close duplicate candidate connection: {}", s.error());
        return;
      }
    }
    if (Status s = c->AddExtension("ufrag", im.localUfrag); !s)
      im.logger->Errorf("Failed to add ufrag extension to candidate: {}", s.error());
    auto io = std::make_shared<LocalCandidate>(c, std::move(conn));
    {
      // Registered before Start, so Close can abort this candidate's I/O from another thread.
      std::lock_guard lock(im.startedCandidatesMu);
      im.startedCandidates[io.get()] = io;
    }
    io->Start(&im);
    im.localIo[c.get()] = io;
    // Receiving starts now only if the checks have already started; otherwise StartConnect starts
    // it for every candidate.
    if (im.started.IsClosed()) io->BeginReceive();
    (void)im.checker->AddLocalCandidate(c);  // false only for a duplicate, ruled out above
    im.Drain();
    im.ForceContact();
    // Candidates with location tracking are not announced.
    if (!c->IsLocationTracked()) im.candidateNotifier->Enqueue(CandidateNote{c, im.gatherAttemptID});
  });
  if (!ran) return ran;
  return result;
}

Status Agent::Restart(std::string ufrag, std::string pwd) {
  AgentImpl& im = *impl_;
  if (ufrag.empty()) ufrag = RandomLetters(16);
  if (pwd.empty()) pwd = RandomLetters(32);
  // Also applies to given values: a ufrag shorter than 4 or a password shorter than 22 is refused.
  if (ufrag.size() < 4) return Fail(ErrLocalUfragInsufficientBits);
  if (pwd.size() < 22) return Fail(ErrLocalPwdInsufficientBits);
  Context bg = Context::Background(*im.clk);
  // Each step's line carries its duration on the agent's clock; with tracing off nothing is
  // timed or formatted.
  const bool traced = im.logger->Enabled(Level::kTrace);
  MonoTime mark{};
  auto traceStart = [&](std::string_view phase) {
    if (!traced) return;
    im.logger->Tracef("operation=ice-restart owner={} phase={}", fmt::ptr(this), phase);
    mark = im.clk->Now();
  };
  // A step ended; the next one is timed from here.
  auto traceEnd = [&](std::string_view phase) {
    if (!traced) return;
    const MonoTime now = im.clk->Now();
    im.logger->Tracef("operation=ice-restart owner={} phase={} duration={}", fmt::ptr(this), phase,
                      FormatDuration(now - mark));
    mark = now;
  };
  // The gather is cancelled and joined off the loop, then the state is reset on the loop. If a new
  // gather started in between, its cancel and done replace the old ones and the cycle repeats.
  for (;;) {
    traceStart("read-gather-state-start");
    CancelFunc cancel;
    std::shared_ptr<Signal> done;
    if (Status s = im.loop->Run(bg, [&](const Context&) {
          cancel = im.gatherCancel;
          done = im.gatherDone;
        });
        !s)
      return s;
    traceEnd("read-gather-state");
    cancel();
    if (done) done->Wait();
    traceEnd("join-gather");
    traceStart("reset-start");
    bool restarted = false;
    if (Status s = im.loop->Run(bg, [&](const Context&) {
          if (im.gatherDone != done) return;  // a gather started meanwhile: join it too
          im.RemoveUfragFromMuxes();
          im.localUfrag = ufrag;
          im.localPwd = pwd;
          im.remoteUfrag.clear();
          im.remotePwd.clear();
          im.checker->SetLocalCredentials(ufrag, pwd);
          im.checker->SetRemoteCredentials("", "");
          im.gatheringState = GatheringState::kNew;
          im.SetSelectedRoute(nullptr);
          Checker::Dropped dropped = im.checker->Reset(im.clk->Now());
          std::vector<CandidatePtr> all;
          for (auto& [c, io] : im.localIo) all.push_back(io->candidate());
          im.CloseLocalCandidates(all);
          (void)dropped;  // the local ones are closed above, remote ones hold no I/O
          // A new attempt ID, so the candidate notifier drops notes from the gather that was just
          // joined.
          ++im.gatherAttemptID;
          im.currentGatherResults.Store(std::make_shared<GatherAttemptResults>(im.gatherAttemptID));
          im.Drain();
          restarted = true;
        });
        !s)
      return s;
    traceEnd("reset");
    if (restarted) return Ok();
  }
}

namespace {

// muHaveStarted serialises starts, and `started` lets only the first succeed. Remote credentials
// are set before the checker starts. Only after a successful Start do receiving, draining and
// check passes begin.
Result<std::shared_ptr<Conn>> StartConnect(const std::shared_ptr<Agent>& agent, AgentImpl& im,
                                           bool controlling, const std::string& ufrag,
                                           const std::string& pwd) {
  if (im.loop->IsClosed()) return Fail(ErrClosed);
  std::lock_guard lock(im.muHaveStarted);
  if (im.started.IsClosed()) return Fail(ErrMultipleStart);
  if (Status s = agent->SetRemoteCredentials(ufrag, pwd); !s) return Fail(s.error());
  im.logger->Debugf("Started agent: isControlling? {}, remoteUfrag: \"{}\"", controlling, ufrag);
  Status startErr = Ok();
  Status ran = im.loop->Run(Context::Background(*im.clk), [&](const Context&) {
    startErr = im.checker->Start(controlling, im.clk->Now());
    if (!startErr) return;
    im.started.Close();
    // Nothing is received before the checks start.
    for (auto& [c, io] : im.localIo) io->BeginReceive();
    im.Drain();
    im.StartPasses();
  });
  if (!ran) return Fail(ran.error());
  if (!startErr) return Fail(startErr.error());
  return std::make_shared<Conn>(agent);
}

}  // namespace

Result<std::shared_ptr<Conn>> Agent::StartDial(const std::string& remoteUfrag,
                                               const std::string& remotePwd) {
  return StartConnect(shared_from_this(), *impl_, true, remoteUfrag, remotePwd);
}

Result<std::shared_ptr<Conn>> Agent::StartAccept(const std::string& remoteUfrag,
                                                 const std::string& remotePwd) {
  return StartConnect(shared_from_this(), *impl_, false, remoteUfrag, remotePwd);
}

// Returns on the first of: a pair selected, the caller's context done, or the loop ended.
Status Agent::AwaitConnect(const Context& ctx) {
  AgentImpl& im = *impl_;
  Select sel;
  Status result = Ok();
  sel.OnSignal(im.onConnected, [&] { result = Ok(); });
  sel.OnDone(ctx, [&] { result = Fail(ErrCanceledByCaller); });
  sel.OnDone(im.loop->context(), [&] { result = Fail(ErrClosed); });
  sel.Wait();
  return result;
}

Status Agent::Close() {
  AgentImpl& im = *impl_;
  if (!im.loop) return Ok();  // construction failed before the loop existed
  // The pre-stop hook aborts the I/O of every candidate still alive; expired entries are skipped.
  im.loop->CloseWithPreStop([&im] {
    std::vector<std::shared_ptr<LocalCandidate>> list;
    {
      std::lock_guard lock(im.startedCandidatesMu);
      for (auto& [p, w] : im.startedCandidates)
        if (auto s = w.lock()) list.push_back(s);
    }
    for (auto& c : list) (void)c->AbortIo();  // the close function reports close failures
  });
  // Closes may come from any threads at once (the agent's, its connection's, the destructor's):
  // only one closes the notifiers; the others return once it has. The one that takes the work
  // is off the loop after its end, or a task of the loop itself, which every other close is
  // waiting for above, so none of them waits for a close that waits for it.
  if (im.closeTaken.exchange(true)) {
    im.closeDone.Wait();
    return Ok();
  }
  im.stateNotifier->Close(false);
  im.candidateNotifier->Close(false);
  im.pairNotifier->Close(false);
  im.closeDone.Close();
  return Ok();
}

Status Agent::GracefulClose() {
  AgentImpl& im = *impl_;
  // From one of this agent's own handlers a graceful close would wait for itself.
  bool fromHandler = im.stateNotifier && (im.stateNotifier->OnDeliveryTask() ||
                                          im.candidateNotifier->OnDeliveryTask() ||
                                          im.pairNotifier->OnDeliveryTask());
  (void)Close();  // never fails
  // Without notifiers, construction failed before they existed. From a handler, only the
  // non-waiting close above runs.
  if (fromHandler || !im.stateNotifier) return Ok();
  im.stateNotifier->Close(true);
  im.candidateNotifier->Close(true);
  im.pairNotifier->Close(true);
  return Ok();
}

// Like the other getters, this reads on the loop and fails once the loop has closed.
Result<ConnectionState> Agent::GetConnectionState() {
  ConnectionState s{};
  Status ran = impl_->loop->Run(Context::Background(*impl_->clk),
                                [&](const Context&) { s = impl_->checker->State(); });
  if (!ran) return Fail(ran.error());
  return s;
}

Result<GatheringState> Agent::GetGatheringState() {
  GatheringState s{};
  Status ran = impl_->loop->Run(Context::Background(*impl_->clk),
                                [&](const Context&) { s = impl_->gatheringState; });
  if (!ran) return Fail(ran.error());
  return s;
}

Result<std::vector<CandidatePtr>> Agent::GetLocalCandidates() {
  std::vector<CandidatePtr> v;
  Status ran = impl_->loop->Run(Context::Background(*impl_->clk),
                                [&](const Context&) { v = impl_->checker->LocalCandidates(); });
  if (!ran) return Fail(ran.error());
  return v;
}

Result<std::vector<CandidatePtr>> Agent::GetRemoteCandidates() {
  std::vector<CandidatePtr> v;
  Status ran = impl_->loop->Run(Context::Background(*impl_->clk),
                                [&](const Context&) { v = impl_->checker->RemoteCandidates(); });
  if (!ran) return Fail(ran.error());
  return v;
}

Result<std::pair<std::string, std::string>> Agent::GetLocalUserCredentials() {
  std::pair<std::string, std::string> v;
  Status ran = impl_->loop->Run(Context::Background(*impl_->clk), [&](const Context&) {
    v = {impl_->localUfrag, impl_->localPwd};
  });
  if (!ran) return Fail(ran.error());
  return v;
}

// ---------------------------------------------------------------- Conn

Result<size_t> Conn::Read(std::span<uint8_t> b) {
  if (agent_->impl_->loop->IsClosed()) return Fail(ErrClosed);
  return agent_->impl_->buf->Read(b);
}

Result<size_t> Conn::Write(std::span<const uint8_t> d) {
  AgentImpl& im = *agent_->impl_;
  if (im.loop->IsClosed()) return Fail(ErrClosed);
  // A datagram that looks like STUN is refused.
  if (IsStunDatagram(d)) return Fail(errWriteSTUNMessageToIceConn);
  Result<std::shared_ptr<const SelectedRoute>> route = RouteForWrite();
  if (!route) return Fail(route.error());
  Result<size_t> n = (*route)->local->WriteTo(d, *(*route)->pair->Remote());
  if (!n) return n;
  // Statistics are updated only when bytes were written.
  if (*n > 0) (*route)->pair->UpdatePacketSent(int64_t(*n), im.clk->Now());
  return n;
}

// The published route comes first. Without one, the checker's best valid pair is looked up on the
// loop and used for this write only, without publishing it. Either way, a route without local I/O
// yields ErrNoCandidatePairs.
Result<std::shared_ptr<const SelectedRoute>> Conn::RouteForWrite() {
  AgentImpl& im = *agent_->impl_;
  std::shared_ptr<const SelectedRoute> route = im.selected.Load();
  if (!route) {
    std::shared_ptr<SelectedRoute> best;
    Status ran = im.loop->Run(Context::Background(*im.clk), [&](const Context&) {
      CandidatePairPtr p = im.checker->GetBestValidCandidatePair();
      if (!p) return;
      best = std::make_shared<SelectedRoute>();
      best->pair = p;
      best->local = im.IoFor(p->Local());
    });
    if (!ran) return Fail(ran.error());
    if (!best || !best->local) return Fail(ErrNoCandidatePairs);
    route = best;
  }
  if (!route->local) return Fail(ErrNoCandidatePairs);
  return route;
}

Status Conn::WritePacket(std::span<const uint8_t> p) {
  Result<size_t> n = Write(p);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<size_t> Conn::ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> lengths) {
  if (agent_->impl_->loop->IsClosed()) return Fail(ErrClosed);
  return agent_->impl_->buf->ReadBatch(bufs, lengths);
}

Status Conn::WritePackets(std::span<const std::span<const uint8_t>> packets, size_t& written) {
  written = 0;
  AgentImpl& im = *agent_->impl_;
  if (im.loop->IsClosed()) return Fail(ErrClosed);
  // Everything before a STUN-looking datagram goes; that one is refused, as Write refuses it.
  size_t sendable = 0;
  while (sendable < packets.size() && !IsStunDatagram(packets[sendable])) ++sendable;
  // For example, with [data, data, STUN, data], the two leading datagrams are sent and the STUN
  // error follows. `written` can be below `sendable` when the batch is cut short, and bytes are
  // counted only over what was written.
  if (sendable > 0) {
    Result<std::shared_ptr<const SelectedRoute>> route = RouteForWrite();
    if (!route) return Fail(route.error());
    Result<size_t> n = (*route)->local->WriteBatchTo(packets.first(sendable), *(*route)->pair->Remote());
    if (!n) return Fail(n.error());
    written = *n;
    int64_t bytes = 0;
    for (size_t i = 0; i < written; ++i) bytes += int64_t(packets[i].size());
    if (written > 0) (*route)->pair->UpdatePacketsSent(uint32_t(written), bytes, im.clk->Now());
  }
  if (sendable < packets.size()) return Fail(errWriteSTUNMessageToIceConn);
  return Ok();
}

// Empty before any selection; Resolved may itself be empty.
std::optional<AddrPort> Conn::LocalAddr() const {
  auto r = agent_->impl_->selected.Load();
  if (!r) return std::nullopt;
  return r->pair->Local()->Resolved();
}

std::optional<AddrPort> Conn::RemoteAddr() const {
  auto r = agent_->impl_->selected.Load();
  if (!r) return std::nullopt;
  return r->pair->Remote()->Resolved();
}

void Conn::SetReadDeadline(std::optional<MonoTime> t) { agent_->impl_->buf->SetReadDeadline(t); }

// Applied only to the socket of the route selected at call time; without one, nothing is set.
void Conn::SetWriteDeadline(std::optional<MonoTime> t) {
  auto r = agent_->impl_->selected.Load();
  if (r && r->local && r->local->conn()) r->local->conn()->SetWriteDeadline(t);
}

void Conn::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

// Closing the connection closes the whole agent.
Status Conn::Close() { return agent_->Close(); }

}  // namespace wd::ice
