/*
 * Provides the test helpers for ICE agents. FromNiceLine lowercases the transport field of a
 * candidate line. StunResponder runs one serving task that answers Binding requests on the
 * caller's socket until its destructor cancels it. LocalAgent::Start puts a system-chosen UDP port
 * behind a universal mux and configures an agent from the options. Its handlers record candidates
 * and states under mu_ and wake changed_; Start then blocks until gathering ends, and WaitState
 * and States later read that same record.
 */
#include "ice_agent/agent_testing.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log_leveled.h"
#include "base/udp.h"
#include "ice/packet_conn.h"
#include "stun/message.h"

namespace wd::testing {

std::string FromNiceLine(const std::string& line) {
  // "<foundation> <component> <transport> ...": only the transport's case differs.
  std::string out = line;
  const auto a = out.find(' ');
  const auto b = a == std::string::npos ? a : out.find(' ', a + 1);
  const auto c = b == std::string::npos ? b : out.find(' ', b + 1);
  if (c != std::string::npos)
    std::transform(out.begin() + static_cast<std::ptrdiff_t>(b + 1),
                   out.begin() + static_cast<std::ptrdiff_t>(c), out.begin() + static_cast<std::ptrdiff_t>(b + 1),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

StunResponder::StunResponder(std::unique_ptr<UdpSocket> sock) : sock_(std::move(sock)) {
  // The task starts with the object and runs Serve until the destructor cancels its context.
  tasks_.Spawn([this](const Context& ctx) { Serve(ctx); });
}

StunResponder::~StunResponder() {
  // Cancelling first means the loop's IsDone check stops it once the read has ended; waiting last
  // keeps sock_ alive until Serve has returned.
  tasks_.Cancel();
  (void)sock_->Close();  // ends the serving task's read
  (void)tasks_.Wait();   // Serve returns nothing to report
}

AddrPort StunResponder::Addr() const { return sock_->LocalAddr(); }

void StunResponder::Serve(const Context& ctx) {
  // One buffer of 1500 bytes is reused for every datagram.
  std::vector<std::uint8_t> buf(1500);
  while (!ctx.IsDone()) {
    auto got = sock_->ReadFrom(buf);
    if (!got) {
      // Closed: the responder is being destroyed. Anything else (an error a datagram left
      // behind) costs only that datagram.
      if (Is(got.error(), ErrConnClosed)) return;
      continue;
    }
    auto req = stun::Message::Decode(std::span<const std::uint8_t>(buf.data(), got->n));
    // Datagrams that are not STUN, or not Binding requests, get no answer.
    if (!req || req->Type() != stun::MessageType{stun::Method::kBinding, stun::Class::kRequest})
      continue;
    // The success reuses the request's transaction ID so the sender can match it.
    stun::Message resp(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess}, req->Id());
    resp.AddXorAddress(stun::AttrType::kXorMappedAddress, got->from);
    resp.AddFingerprint();
    // Only replies whose write succeeded are counted.
    if (sock_->WriteTo(resp.Bytes(), got->from)) answered_.fetch_add(1);
  }
}

Result<std::unique_ptr<LocalAgent>> LocalAgent::Start(const LocalAgentOptions& opts) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<LocalAgent> la(new LocalAgent());
  auto sock = UdpSocket::Listen(AddrPort(opts.bind, 0));
  if (!sock) return Fail(sock.error());
  ice::UniversalUdpMuxParams mp;
  mp.mux.conn = ice::NewUdpPacketConn(std::move(*sock));
  mp.mux.logger = SilentLogger();
  la->mux_ = ice::UniversalUdpMux::New(std::move(mp));

  ice::AgentConfig cfg;
  cfg.NetworkTypes = {ice::NetworkType::kUdp4};
  cfg.CandidateTypes = {ice::CandidateType::kHost};
  // Only host candidates are gathered unless STUN URLs are given.
  if (!opts.stunUrls.empty()) {
    cfg.CandidateTypes.push_back(ice::CandidateType::kServerReflexive);
    cfg.Urls = opts.stunUrls;
  }
  if (opts.sharedRelay) {
    cfg.SharedRelayManager = opts.sharedRelay;
    cfg.RelayGatheringMode = ice::RelayGatheringMode::RelayGatheringShared;
    // relayOnly replaces the whole list, host and server-reflexive included; without sharedRelay
    // it has no effect.
    if (opts.relayOnly) {
      cfg.CandidateTypes = {ice::CandidateType::kRelay};
    } else {
      cfg.CandidateTypes.push_back(ice::CandidateType::kRelay);
    }
  }
  cfg.ReceiveBufferSize = opts.receiveBufferSize;
  cfg.UDPMux = la->mux_->Mux();
  // Host traffic and server-reflexive gathering share the mux, so both use the one socket and
  // port.
  cfg.UDPMuxSrflx = la->mux_;
  cfg.IncludeLoopback = true;
  cfg.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  cfg.DisconnectedTimeout = opts.disconnectedTimeout;
  cfg.FailedTimeout = opts.failedTimeout;
  cfg.KeepaliveInterval = opts.keepaliveInterval;
  cfg.CheckInterval = opts.checkInterval;
  cfg.MaxBindingRequests = opts.maxBindingRequests;
  cfg.LocalUfrag = opts.ufrag;
  cfg.LocalPwd = opts.pwd;
  auto agent = ice::NewAgentWithConfigAndOptions(std::move(cfg));
  if (!agent) return Fail(agent.error());
  la->agent_ = *agent;

  // The handlers hold a raw pointer; the destructor's graceful close keeps them from outliving the
  // object.
  LocalAgent* self = la.get();
  la->agent_->OnConnectionStateChange([self](ice::ConnectionState s) {
    {
      std::lock_guard lock(self->mu_);
      self->states_.push_back(s);
    }
    self->changed_.NotifyAll();
  });
  la->agent_->OnCandidate([self](const ice::CandidatePtr& c) {
    {
      std::lock_guard lock(self->mu_);
      // A null candidate marks the end of gathering and releases the wait in Start.
      if (c)
        self->candidates_.push_back(c);
      else
        self->gathered_ = true;
    }
    self->changed_.NotifyAll();
  });
  if (auto st = la->agent_->GatherCandidates(); !st) return Fail(st.error());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    std::unique_lock lock(la->mu_);
    Status st = la->changed_.Wait(lock, ctx, [&] { return la->gathered_; });
    cancel();
    if (!st) return Fail(Error::Wrap("gathering did not end", st.error()));
  }
  // The credentials are read back because empty ufrag and pwd in the options leave the agent to
  // make its own.
  auto creds = la->agent_->GetLocalUserCredentials();
  if (!creds) return Fail(creds.error());
  la->ufrag_ = creds->first;
  la->pwd_ = creds->second;
  return la;
}

LocalAgent::~LocalAgent() {
  // The graceful close waits for the handlers' pending calls, which reach into this object; a
  // plain Close may still deliver the Closed state afterwards. Both return nil.
  if (agent_) (void)agent_->GracefulClose();
  if (mux_) mux_->Close();
}

std::vector<std::string> LocalAgent::CandidateLines() const {
  std::vector<std::string> out;
  // Reads candidates_ without the lock, relying on gathering having ended inside Start.
  for (const auto& c : candidates_) out.push_back(c->Marshal());
  return out;
}

Status LocalAgent::AddRemoteLines(const std::vector<std::string>& lines) {
  std::vector<ice::CandidatePtr> cs;
  for (const std::string& l : lines) {
    auto c = ice::UnmarshalCandidate(FromNiceLine(l));
    if (!c) return Fail(Error::Wrap(fmt::format("candidate {:?}: {}", l, c.error()), c.error()));
    cs.push_back(*c);
  }
  return AddRemote(cs);
}

Status LocalAgent::AddRemote(const std::vector<ice::CandidatePtr>& candidates) {
  for (const auto& c : candidates)
    if (auto st = agent_->AddRemoteCandidate(c); !st) return st;
  return Ok();
}

Status LocalAgent::WaitState(ice::ConnectionState state, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  std::unique_lock lock(mu_);
  // The predicate searches the whole history, so a state reported before the call satisfies it at
  // once.
  Status st = changed_.Wait(lock, ctx, [&] {
    return std::find(states_.begin(), states_.end(), state) != states_.end();
  });
  cancel();
  if (!st) {
    std::string seen;
    // On timeout the error lists every state seen, in the order they were reported.
    for (auto s : states_) seen += std::string(ice::ConnectionStateString(s)) + " ";
    return Fail(fmt::format("state {} not reached (seen: {})", ice::ConnectionStateString(state),
                            seen));
  }
  return Ok();
}

std::vector<ice::ConnectionState> LocalAgent::States() const {
  std::lock_guard lock(mu_);
  return states_;
}

std::string LocalAgent::StatesText() const {
  std::string out;
  for (auto s : States()) out += std::string(ice::ConnectionStateString(s)) + " ";
  return out;
}

}  // namespace wd::testing
