/*
 * Builds test fixtures for the check core: UDP candidates on component 1, parsed addresses, and
 * Binding requests and responses signed with a given password, plus decoders for what a checker
 * sends. Link holds two Endpoints, each owning a Checker that draws from the Link's one seeded
 * random source, and moves datagrams between them in memory. Time moves only through AdvanceTo,
 * which jumps to each side's next scheduled pass and runs it; Deliver then hands outbound messages
 * back and forth until both sides fall silent. Collect copies each checker's events into its
 * Endpoint and pulls the next pass forward when a remote candidate is learnt.
 */
#include "ice/checker_testing.h"

#include <algorithm>

namespace wd::ice::testing {

namespace {
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

CandidatePtr Host(const std::string& ip, int port) {
  CandidateHostConfig c;
  c.network = "udp";
  c.address = ip;
  c.port = port;
  c.component = 1;
  return NewCandidateHost(c).value();
}

CandidatePtr Srflx(const std::string& ip, int port, const std::string& relIp, int relPort) {
  CandidateReflexiveConfig c;
  c.network = "udp";
  c.address = ip;
  c.port = port;
  c.component = 1;
  c.relAddr = relIp;
  c.relPort = relPort;
  return NewCandidateServerReflexive(c).value();
}

CandidatePtr Relay(const std::string& ip, int port, const std::string& relIp, int relPort) {
  CandidateRelayConfig c;
  c.network = "udp";
  c.address = ip;
  c.port = port;
  c.component = 1;
  c.relAddr = relIp;
  c.relPort = relPort;
  c.relayProtocol = "udp";
  return NewCandidateRelay(std::move(c)).value();
}

AddrPort Addr(const std::string& ip, int port) {
  return AddrPort(IPAddr::Parse(ip).value(), static_cast<uint16_t>(port));
}

CheckerConfig KeeperConfig() {
  CheckerConfig c;
  c.keepaliveInterval = std::chrono::seconds(1);
  c.disconnectedTimeout = std::chrono::seconds(3);
  c.failedTimeout = std::chrono::seconds(25);
  return c;
}

// The transaction ID is drawn from rng, so the same seed gives the same IDs. Integrity is keyed by
// spec.password and added after every optional attribute, and the fingerprint comes last so it
// covers all of them.
stun::Message BindingRequest(const RequestSpec& spec, RandomSource& rng) {
  stun::TransactionId id;
  rng.Fill(id);
  stun::Message m({stun::Method::kBinding, stun::Class::kRequest}, id);
  m.AddText(stun::AttrType::kUsername, spec.username);
  if (spec.useCandidate) m.AddFlag(stun::AttrType::kUseCandidate);
  // controlling has three states: true adds ICE-CONTROLLING, false adds ICE-CONTROLLED, and an
  // empty optional leaves the role attribute out. Whichever role is added carries tieBreaker.
  if (spec.controlling)
    m.AddUint64(*spec.controlling ? stun::AttrType::kIceControlling
                                  : stun::AttrType::kIceControlled,
                spec.tieBreaker);
  if (spec.priority) m.AddUint32(stun::AttrType::kPriority, *spec.priority);
  if (spec.nominationValue) {
    const auto v = EncodeNominationValue(*spec.nominationValue);
    m.Add(static_cast<stun::AttrType>(0xC001), v);
  }
  m.AddIntegrity(Bytes(spec.password));
  m.AddFingerprint();
  return m;
}

stun::Message BindingSuccess(const stun::Message& request, const AddrPort& mapped,
                             const std::string& password) {
  // Reusing the request's transaction ID is what lets the checker match this response to its
  // pending check.
  stun::Message m({stun::Method::kBinding, stun::Class::kSuccess}, request.Id());
  m.AddXorAddress(stun::AttrType::kXorMappedAddress, mapped);
  m.AddIntegrity(Bytes(password));
  m.AddFingerprint();
  return m;
}

stun::Message RoleConflict(const stun::Message& request, const std::string& password) {
  stun::Message m({stun::Method::kBinding, stun::Class::kError}, request.Id());
  m.AddErrorCode(487, "Role Conflict");
  m.AddIntegrity(Bytes(password));
  m.AddFingerprint();
  return m;
}

// Undecodable bytes give an empty optional rather than an error, so callers can test the result
// and skip.
std::optional<stun::Message> Decode(const OutboundStun& o) {
  auto m = stun::Message::Decode(o.bytes);
  if (!m) return std::nullopt;
  return *m;
}

bool IsRequest(const OutboundStun& o) {
  auto m = Decode(o);
  return m && m->Type() == stun::MessageType{stun::Method::kBinding, stun::Class::kRequest};
}

std::vector<ConnectionState> Endpoint::States() const {
  std::vector<ConnectionState> out;
  for (const auto& e : events)
    if (auto* s = std::get_if<ConnectionStateChanged>(&e)) out.push_back(s->state);
  return out;
}

// Counts over sent, which Deliver fills before the drop filter runs, so dropped messages are
// counted too.
size_t Endpoint::Count(std::function<bool(const OutboundStun&)> pred) const {
  return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), pred));
}

// Both checkers draw from the one rng, so a single seed fixes the randomness of the whole link.
Link::Link(CheckerConfig ca, CheckerConfig cb, uint64_t seed) : rng(seed) {
  a.name = "a";
  b.name = "b";
  a.core = std::make_unique<Checker>(std::move(ca), rng);
  b.core = std::make_unique<Checker>(std::move(cb), rng);
  a.core->SetLocalCredentials("ufragA", "passwordA-passwordA-pass");
  b.core->SetLocalCredentials("ufragB", "passwordB-passwordB-pass");
}

void Link::AddLocal(Endpoint& e, const CandidatePtr& c) {
  e.locals.push_back(c);
  (void)e.core->AddLocalCandidate(c);  // the tests add no duplicates
  // Before StartSide, nextPass is empty and stays so. Once a side has started, a new local
  // candidate pulls its next pass to now, so the next AdvanceTo runs it at once.
  if (e.nextPass) e.nextPass = now;
}

void Link::AddRemote(Endpoint& e, const CandidatePtr& c) {
  (void)e.core->AddRemoteCandidate(c, now);  // refusals are read from the core's lists
  Collect(e);
  if (e.nextPass) e.nextPass = now;
}

void Link::Start(bool aControlling, bool bControlling) {
  StartSide(a, aControlling);
  StartSide(b, bControlling);
}

void Link::StartSide(Endpoint& e, bool controlling) {
  // Credentials are set crosswise: each side's remote credentials are the other side's local ones
  // from the constructor.
  if (&e == &a)
    e.core->SetRemoteCredentials("ufragB", "passwordB-passwordB-pass");
  else
    e.core->SetRemoteCredentials("ufragA", "passwordA-passwordA-pass");
  (void)e.core->Start(controlling, now);  // a fresh checker always starts
  // Scheduling a pass at now makes the next AdvanceTo run it before any later pass.
  e.nextPass = now;
  Collect(e);
}

AddrPort Link::Public(const AddrPort& local) const {
  auto it = publicAddr.find(local);
  // Without a NAT mapping, the peer sees the local address itself.
  return it == publicAddr.end() ? local : it->second;
}

void Link::Collect(Endpoint& e) {
  for (auto& ev : e.core->TakeEvents()) {
    // Learning a remote candidate asks for a pass, as adding any remote candidate does.
    if (std::holds_alternative<PeerReflexiveLearnt>(ev) && e.nextPass) e.nextPass = now;
    e.events.push_back(std::move(ev));
  }
}

void Link::Deliver() {
  // Repeats whole rounds over both sides until one round finds nothing to send, because each
  // delivery may make the receiver answer.
  for (;;) {
    bool any = false;
    for (Endpoint* from : {&a, &b}) {
      Endpoint* to = from == &a ? &b : &a;
      auto outs = from->core->TakeOutbound();
      Collect(*from);
      for (auto& o : outs) {
        any = true;
        // Recorded before the drop filter runs, so sent also holds dropped messages.
        from->sent.push_back(o);
        if (drop && drop(o, from == &a)) continue;
        const AddrPort source = Public(*o.local->Resolved());
        for (const auto& l : to->locals) {
          // A receiver's local candidate matches if either its public or its own address equals
          // the destination. The first match receives the message; with no match it is lost.
          if (Public(*l->Resolved()) == o.destination || *l->Resolved() == o.destination) {
            (void)to->core->HandleInboundDatagram(o.bytes, l, source, now);  // all are STUN
            break;
          }
        }
        Collect(*to);
      }
    }
    if (!any) return;
  }
}

// Steps from pass to pass: it picks the earlier nextPass of the two sides, stops if that lies
// after t, and otherwise sets now to it. For example, with a due at +50 ms, b at +20 ms and t at
// +30 ms, b runs at +20 ms. If b's next pass then falls after +30 ms, now ends at +30 ms.
void Link::AdvanceTo(MonoTime t) {
  for (;;) {
    std::optional<MonoTime> next;
    for (Endpoint* e : {&a, &b})
      if (e->nextPass && (!next || *e->nextPass < *next)) next = e->nextPass;
    if (!next || *next > t) break;
    now = *next;
    for (Endpoint* e : {&a, &b}) {
      // Both sides run in one round only when they are due at exactly the same time, a before b.
      if (e->nextPass != now) continue;
      // RunPass returns the delay until the side wants its next pass.
      e->nextPass = now + e->core->RunPass(now);
      Collect(*e);
      Deliver();
    }
  }
  // now ends at t even when no pass was due.
  now = t;
}

std::optional<Duration> Link::RunUntilConnected(Duration limit) {
  const MonoTime start = now;
  // Flushes messages queued by Start or by earlier steps before the first check.
  Deliver();
  // The check comes before each 10 ms step, so the result is a multiple of 10 ms, and zero if both
  // sides are already connected. With a limit of 100 ms, the last check is at 100 ms.
  while (now - start <= limit) {
    if (a.core->State() == ConnectionState::kConnected &&
        b.core->State() == ConnectionState::kConnected)
      return now - start;
    Advance(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace wd::ice::testing
