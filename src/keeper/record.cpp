/*
 * Builds, serialises and checks records: the ufrag part and password drawn from a random source,
 * the ICE candidates a node publishes, and the rules a peer's record must meet.
 * desiredRecordContent chooses candidates from host addresses, a static external address, or the
 * NAT and relay facts, and yields no content while the needed facts are missing. marshalCandidates
 * and parseCandidateLines convert between candidates and text lines. sameRecordSet compares
 * records while ignoring candidate order and duplicates. validatePeerRecord rejects unusable
 * records with errors wrapping ErrPeerRecordInvalid.
 */
#include "keeper/record.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "keeper/host_strategy.h"

namespace wd::keeper {

namespace {

std::string unpaddedBase64(std::span<const std::uint8_t> bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Error invalid(std::string_view what) {
  // The message is prefixed with ErrPeerRecordInvalid's own message and wraps it, so Is(err,
  // ErrPeerRecordInvalid) matches every rejection.
  return Error::Wrap(fmt::format("{}: {}", ErrPeerRecordInvalid.Message(), what),
                     ErrPeerRecordInvalid);
}

}  // namespace

bool Record::IsZero() const {
  // A record is zero only when every ufrag byte is 0, the password is empty and there are no
  // candidates.
  return std::all_of(UfragPart.begin(), UfragPart.end(), [](std::uint8_t b) { return b == 0; }) &&
         Password.empty() && Candidates.empty();
}

UfragBytes generateUfragPart(RandomSource& random) {
  UfragBytes part{};
  random.Fill(part);
  return part;
}

std::string generatePassword(RandomSource& random) {
  // 18 bytes are a multiple of 3, so they encode to exactly 24 Base64 characters with no padding
  // to strip.
  std::array<std::uint8_t, 18> raw{};
  random.Fill(raw);
  return unpaddedBase64(raw);
}

std::string encodeUfragPart(const UfragBytes& part) { return unpaddedBase64(part); }

std::pair<std::string, std::string> sessionUfrags(const UfragBytes& own, const UfragBytes& peer) {
  std::string o = encodeUfragPart(own);
  std::string p = encodeUfragPart(peer);
  // Each side's ufrag is its own part followed by the peer's, and the remote one is the reverse.
  // With own part "A" and peer part "B" this returns {"AB", "BA"}, and the peer derives the same
  // pair swapped.
  return {o + p, p + o};
}

Result<ice::CandidatePtr> newSrflxCandidate(AddrPort mapped) {
  // Unmap gives an IPv4-mapped address in its plain IPv4 form, so the candidate carries a dotted
  // IPv4 address.
  AddrPort m = mapped.Unmap();
  return ice::NewCandidateServerReflexive(
      {.network = "udp", .address = m.Addr().String(), .port = m.Port(), .component = 1});
}

Result<ice::CandidatePtr> newRelayCandidate(AddrPort relayed) {
  AddrPort r = relayed.Unmap();
  return ice::NewCandidateRelay({.network = "udp",
                                 .address = r.Addr().String(),
                                 .port = r.Port(),
                                 .component = 1,
                                 .relayProtocol = "udp"});
}

Result<std::optional<RecordContent>> desiredRecordContent(const RecordContentInput& in) {
  RecordContent content;
  // Every normalized host address becomes a host candidate on the direct port.
  std::vector<IPAddr> hosts = normalizeHostAddrs(in.HostAddrs);
  for (const IPAddr& h : hosts) {
    auto c = ice::NewCandidateHost(
        {.network = "udp", .address = h.String(), .port = in.DirectPort, .component = 1});
    if (!c) return Fail(c.error());
    content.Candidates.push_back(std::move(*c));
  }

  if (in.StaticExternal) {
    AddrPort ext = in.StaticExternal->Unmap();
    bool isHost = ext.Port() == in.DirectPort &&
                  std::find(hosts.begin(), hosts.end(), ext.Addr()) != hosts.end();
    if (!isHost) {
      auto c = ice::NewCandidateHost({.network = "udp",
                                      .address = ext.Addr().String(),
                                      .port = ext.Port(),
                                      .component = 1});
      if (!c) return Fail(c.error());
      content.Candidates.push_back(std::move(*c));
    }
    // With a static external address, the NAT and relay facts are never consulted.
    return std::optional<RecordContent>(std::move(content));
  }

  // An empty optional means the content cannot be decided yet; an optional holding content, even
  // with only hosts, is meant to be published.
  if (!in.NATDefined) return std::optional<RecordContent>();
  if (!in.IsSymmetric) {
    // Behind a non-symmetric NAT, the content waits until a mapped address is known, then adds one
    // server-reflexive candidate.
    if (!in.Mapped) return std::optional<RecordContent>();
    auto c = newSrflxCandidate(*in.Mapped);
    if (!c) return Fail(c.error());
    content.Candidates.push_back(std::move(*c));
    return std::optional<RecordContent>(std::move(content));
  }
  // Behind a symmetric NAT, a relay candidate is added only when the relay is active and its
  // relayed address is known.
  if (in.RelayActive && in.RelayedAddr) {
    auto c = newRelayCandidate(*in.RelayedAddr);
    if (!c) return Fail(c.error());
    content.Candidates.push_back(std::move(*c));
    return std::optional<RecordContent>(std::move(content));
  }
  // Once the relay is exhausted, the host candidates alone are published rather than waiting.
  if (in.RelayExhausted) return std::optional<RecordContent>(std::move(content));
  return std::optional<RecordContent>();
}

std::vector<std::string> marshalCandidates(const std::vector<ice::CandidatePtr>& candidates) {
  std::vector<std::string> lines;
  lines.reserve(candidates.size());
  // A null candidate becomes an empty line, so marshalling never fails.
  for (const auto& c : candidates) lines.push_back(c ? c->Marshal() : std::string());
  return lines;
}

Result<std::vector<ice::CandidatePtr>> parseCandidateLines(const std::vector<std::string>& lines) {
  std::vector<ice::CandidatePtr> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) {
    auto c = ice::UnmarshalCandidate(l);
    // The first unparseable line fails the whole list.
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

bool recordLinesSetEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The views point into a and b, which outlive the sets. Order and duplicates are ignored, so
  // {"x", "x", "y"} equals {"y", "x"}.
  std::set<std::string_view> sa(a.begin(), a.end());
  std::set<std::string_view> sb(b.begin(), b.end());
  return sa == sb;
}

bool sameRecordSet(const Record& a, const Record& b) {
  return a.UfragPart == b.UfragPart && a.Password == b.Password &&
         recordLinesSetEqual(marshalCandidates(a.Candidates), marshalCandidates(b.Candidates));
}

Status validatePeerRecord(const Record& record) {
  if (record.Candidates.empty()) return Fail(invalid("no candidates"));
  int natClass = 0;
  for (const auto& c : record.Candidates) {
    if (!c) return Fail(invalid("nil candidate"));
    // Each candidate must survive a round trip through its own line, since the line is what a peer
    // parses.
    auto back = ice::UnmarshalCandidate(c->Marshal());
    if (!back) {
      return Fail(Error::Wrap(fmt::format("{}: unparseable candidate line: {}",
                                          ErrPeerRecordInvalid.Message(), back.error().Message()),
                              ErrPeerRecordInvalid, back.error()));
    }
    if (c->GetNetworkType() != ice::NetworkType::kUdp4) return Fail(invalid("non-UDP4 candidate"));
    auto ip = IPAddr::Parse(c->Address());
    // Only routable IPv4 endpoints pass, including mapped forms: an unparseable, IPv6 or
    // unspecified address fails, as does a port outside 1 to 65535.
    if (!ip || !ip->Unmap().Is4() || ip->Unmap().IsUnspecified() || c->Port() <= 0 ||
        c->Port() > 65535) {
      return Fail(invalid("unroutable candidate endpoint"));
    }
    switch (c->Type()) {
      case ice::CandidateType::kPeerReflexive:
        // A peer-reflexive candidate rejects the record at once, before later candidates are
        // looked at.
        return Fail(invalid("peer-reflexive candidate"));
      case ice::CandidateType::kServerReflexive:
      case ice::CandidateType::kRelay:
        ++natClass;
        break;
      default:
        break;
    }
  }
  // At most one server-reflexive or relay candidate is allowed, while host candidates are
  // unlimited. One server-reflexive plus one relay candidate gives natClass 2 and is rejected.
  if (natClass >= 2) return Fail(invalid("multiple NAT-class candidates"));
  return Ok();
}

}  // namespace wd::keeper
