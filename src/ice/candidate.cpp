/*
 * Builds ICE candidates of four kinds (host, server reflexive, peer reflexive and relay) from
 * config structs and derives their wire values. Each New* factory fills a Candidate's fields
 * directly and parses the address into a resolved transport address, except that host names ending
 * in ".local" or ".invalid" skip parsing. Foundation, Priority and Marshal then compute values
 * from the stored type, address, network type, component and extensions, and a set override takes
 * precedence. Send and receive times are kept as atomic nanosecond counts, so they can be read and
 * written without a lock.
 */
#include "ice/candidate.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crc32.h"
#include "crypto/hash.h"

namespace wd::ice {
namespace {

// Candidate IDs only tell candidates apart inside the process; they need no secrecy.
std::string NewCandidateId() {
  // There are 64 symbols, and 2^64 is a multiple of 64, so gen() % 64 picks every symbol equally
  // often.
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  // One generator is shared by all callers. The mutex serialises access to it because mt19937_64
  // has no internal locking.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::string id = "candidate:";
  std::lock_guard lock(mu);
  // Appends 32 symbols after the 10-character "candidate:" prefix, so every generated ID is 42
  // characters long.
  for (int i = 0; i < 32; ++i) id.push_back(kAlphabet[gen() % kAlphabet.size()]);
  return id;
}

// Strips an IPv6 zone suffix, so "fe80::1%eth0" becomes "fe80::1". Input without '%' comes back
// unchanged.
std::string_view RemoveZone(std::string_view address) {
  const size_t pct = address.find('%');
  return pct == std::string_view::npos ? address : address.substr(0, pct);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<IPAddr> ParseIP(std::string_view address) { return IPAddr::Parse(RemoveZone(address)); }

Result<NetworkType> DetermineNetworkType(std::string_view network, const IPAddr& ip) {
  const bool v4 = ip.Unmap().Is4();
  const std::string lower = ToLowerASCII(network);
  if (lower.starts_with("udp")) return v4 ? NetworkType::kUdp4 : NetworkType::kUdp6;
  if (lower.starts_with("tcp")) return v4 ? NetworkType::kTcp4 : NetworkType::kTcp6;
  return Fail(Error::Wrap(fmt::format("{} from {} {}", ErrDetermineNetworkType.Message(), network,
                                      ip.String()),
                          ErrDetermineNetworkType));
}

// The transport address of an IP: IPv4 in its 4-byte form.
AddrPort TransportAddr(const IPAddr& ip, int port) {
  // The port is narrowed to 16 bits, so out-of-range values wrap; for example, 65536 becomes 0.
  return AddrPort(ip.Unmap(), static_cast<uint16_t>(port));
}

// Used as the whole local preference of a relay candidate. A TLS relay ranks lowest, and any
// protocol not listed ranks highest.
uint16_t RelayLocalPreference(std::string_view protocol) {
  if (protocol == "tls") return 0;
  if (protocol == "tcp") return 1;
  if (protocol == "dtls") return 2;
  return 3;
}

// Time since the clock's epoch in nanoseconds, so it fits the int64 atomics. LastSent and
// LastReceived rebuild the MonoTime from this count.
int64_t ToNanos(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view CandidateTypeString(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kServerReflexive: return "srflx";
    case CandidateType::kPeerReflexive: return "prflx";
    case CandidateType::kRelay: return "relay";
    // Reached for any value outside the four named types.
    default: return "Unknown candidate type";
  }
}

std::string_view NetworkTypeString(NetworkType t) {
  switch (t) {
    case NetworkType::kUdp4: return "udp4";
    case NetworkType::kUdp6: return "udp6";
    case NetworkType::kTcp4: return "tcp4";
    case NetworkType::kTcp6: return "tcp6";
  }
  return "Unknown";
}

bool IsUdp(NetworkType t) { return t == NetworkType::kUdp4 || t == NetworkType::kUdp6; }
bool IsTcp(NetworkType t) { return t == NetworkType::kTcp4 || t == NetworkType::kTcp6; }

// Case-insensitive exact match, so "UDP4" gives kUdp4, while "udp" or "udp4 " give nullopt.
std::optional<NetworkType> NetworkTypeFromString(std::string_view s) {
  const std::string lower = ToLowerASCII(s);
  for (NetworkType t :
       {NetworkType::kUdp4, NetworkType::kUdp6, NetworkType::kTcp4, NetworkType::kTcp6})
    if (lower == NetworkTypeString(t)) return t;
  return std::nullopt;
}

std::string_view TcpTypeString(TcpType t) {
  switch (t) {
    // An unspecified TCP type prints as empty. Extensions skips kUnspecified, so this never
    // reaches Marshal.
    case TcpType::kUnspecified: return "";
    case TcpType::kActive: return "active";
    case TcpType::kPassive: return "passive";
    case TcpType::kSimultaneousOpen: return "so";
  }
  return "Unknown";
}

std::string CandidateRelatedAddress::String() const {
  // The leading space lets String() append this directly after the port.
  return fmt::format(" related {}:{}", address, port);
}

// ---- Construction ----

Result<CandidatePtr> NewCandidateHost(const CandidateHostConfig& config) {
  CandidatePtr c(new Candidate());
  // An empty candidateId gets a fresh random ID; any other value is kept as given.
  c->id_ = config.candidateId.empty() ? NewCandidateId() : config.candidateId;
  c->type_ = CandidateType::kHost;
  c->address_ = config.address;
  c->component_ = config.component;
  c->port_ = config.port;
  c->tcpType_ = config.tcpType;
  c->foundationOverride_ = config.foundation;
  c->priorityOverride_ = config.priority;
  c->isLocationTracked_ = config.isLocationTracked;
  c->network_ = config.network;
  // For multicast DNS or invalid names, the network type is forced to kUdp4 whatever
  // config.network says, and resolved_ is not assigned.
  if (EndsWith(config.address, ".local") || EndsWith(config.address, ".invalid")) {
    // Resolved later through multicast DNS, or never.
    c->networkType_ = NetworkType::kUdp4;
    return c;
  }
  auto ip = ParseIP(config.address);
  if (!ip) return Fail(ip.error());
  // SetIPAddr reads network_ and port_, so both must be assigned before this call, as they are
  // above.
  if (auto st = c->SetIPAddr(*ip); !st) return Fail(st.error());
  return c;
}

// Sets networkType_ and resolved_ from the IP, using the stored network_ and port_. If the network
// type cannot be determined, neither field changes.
Status Candidate::SetIPAddr(const IPAddr& ip) {
  auto nt = DetermineNetworkType(network_, ip);
  if (!nt) return Fail(nt.error());
  networkType_ = *nt;
  resolved_ = TransportAddr(ip, port_);
  return Ok();
}

// Parsing and the network check run before the Candidate is allocated, so a bad address returns an
// error without creating one.
Result<CandidatePtr> NewCandidateServerReflexive(const CandidateReflexiveConfig& config) {
  auto ip = ParseIP(config.address);
  if (!ip) return Fail(ip.error());
  auto nt = DetermineNetworkType(config.network, *ip);
  if (!nt) return Fail(nt.error());
  CandidatePtr c(new Candidate());
  c->id_ = config.candidateId.empty() ? NewCandidateId() : config.candidateId;
  c->type_ = CandidateType::kServerReflexive;
  c->networkType_ = *nt;
  c->address_ = config.address;
  c->port_ = config.port;
  c->component_ = config.component;
  c->foundationOverride_ = config.foundation;
  c->priorityOverride_ = config.priority;
  // related_ is always set, even with an empty relAddr. Marshal then omits raddr/rport when the
  // address is empty or the port is 0.
  c->related_ = CandidateRelatedAddress{config.relAddr, config.relPort};
  c->resolved_ = TransportAddr(*ip, config.port);
  return c;
}

Result<CandidatePtr> NewCandidatePeerReflexive(const CandidateReflexiveConfig& config) {
  // Reuses the server-reflexive construction and only relabels the type. Errors pass through
  // unchanged.
  auto c = NewCandidateServerReflexive(config);
  if (c) (*c)->type_ = CandidateType::kPeerReflexive;
  return c;
}

// The config is taken by value so its onClose hook can be moved into the candidate.
Result<CandidatePtr> NewCandidateRelay(CandidateRelayConfig config) {
  CandidatePtr c(new Candidate());
  c->id_ = config.candidateId.empty() ? NewCandidateId() : config.candidateId;
  auto ip = ParseIP(config.address);
  if (!ip) return Fail(ip.error());
  auto nt = DetermineNetworkType(config.network, *ip);
  if (!nt) return Fail(nt.error());
  c->type_ = CandidateType::kRelay;
  c->networkType_ = *nt;
  c->address_ = config.address;
  c->port_ = config.port;
  c->component_ = config.component;
  c->foundationOverride_ = config.foundation;
  c->priorityOverride_ = config.priority;
  c->related_ = CandidateRelatedAddress{config.relAddr, config.relPort};
  c->relayLocalPreference_ = RelayLocalPreference(config.relayProtocol);
  c->relayProtocol_ = config.relayProtocol;
  c->onClose_ = std::move(config.onClose);
  c->resolved_ = TransportAddr(*ip, config.port);
  return c;
}

// ---- Value ----

std::string Candidate::Foundation() const {
  if (!foundationOverride_.empty()) return foundationOverride_;
  std::string buf;
  buf += CandidateTypeString(type_);
  buf += address_;
  buf += NetworkTypeString(networkType_);
  return fmt::format("{}", crypto::Crc32(crypto::AsBytes(buf)));
}

uint16_t Candidate::LocalPreference() const {
  if (type_ == CandidateType::kRelay) return relayLocalPreference_;
  // Non-relay UDP candidates get the maximum local preference, 65535.
  if (!IsTcp(networkType_)) return 65535;
  uint16_t direction = 0;
  if (type_ == CandidateType::kHost) {
    switch (tcpType_) {
      case TcpType::kActive: direction = 6; break;
      case TcpType::kPassive: direction = 4; break;
      case TcpType::kSimultaneousOpen: direction = 2; break;
      default: break;
    }
  } else if (type_ == CandidateType::kServerReflexive || type_ == CandidateType::kPeerReflexive) {
    switch (tcpType_) {
      case TcpType::kSimultaneousOpen: direction = 6; break;
      case TcpType::kActive: direction = 4; break;
      case TcpType::kPassive: direction = 2; break;
      default: break;
    }
  }
  // Direction occupies the top three bits and 8191 fills the low 13. A host with an active TCP
  // type gives 6<<13 + 8191 = 57343, and an unspecified TCP type gives 8191.
  return static_cast<uint16_t>((direction << 13) + 8191);
}

uint32_t Candidate::Priority() const {
  // Zero means no override, so the priority is computed.
  if (priorityOverride_ != 0) return priorityOverride_;
  uint32_t typePref = 0;
  switch (type_) {
    case CandidateType::kHost: typePref = 126; break;
    case CandidateType::kPeerReflexive: typePref = 110; break;
    case CandidateType::kServerReflexive: typePref = 100; break;
    default: break;
  }
  // A relay's type preference stays 0 and is not reduced. TCP candidates of other types are
  // lowered by tcpPriorityOffset_.
  if (IsTcp(networkType_) && typePref != 0) typePref -= tcpPriorityOffset_;
  // A component of 1 gives 255 in the low byte.
  const uint32_t last = static_cast<uint16_t>(256 - static_cast<int>(component_));
  // For a host UDP candidate on component 1: 126<<24 + 65535<<8 + 255 = 2113929216 + 16776960 +
  // 255 = 2130706431.
  return (typePref << 24) + (uint32_t{LocalPreference()} << 8) + last;
}

Status Candidate::AddExtension(std::string_view key, std::string_view value) {
  // tcptype is matched case-insensitively and stored in tcpType_, never in extensions_. Extensions
  // re-emits it first.
  if (key == "tcptype") {
    const std::string lower = ToLowerASCII(value);
    if (lower == "active") tcpType_ = TcpType::kActive;
    else if (lower == "passive") tcpType_ = TcpType::kPassive;
    else if (lower == "so") tcpType_ = TcpType::kSimultaneousOpen;
    else
      return Fail(Error::Wrap(
          fmt::format("{}: invalid or unsupported TCPtype {}", ErrParseTCPType.Message(), value),
          ErrParseTCPType));
    return Ok();
  }
  // The empty-key check comes after the tcptype branch, since that key is never empty.
  if (key.empty())
    return Fail(Error::Wrap(fmt::format("{}: key is empty", ErrParseExtension.Message()),
                            ErrParseExtension));
  // A repeated key overwrites its value in place, keeping the position where it was first added.
  for (auto& e : extensions_) {
    if (e.key == key) {
      e.value = std::string(value);
      return Ok();
    }
  }
  extensions_.push_back(CandidateExtension{std::string(key), std::string(value)});
  return Ok();
}

std::vector<CandidateExtension> Candidate::Extensions() const {
  std::vector<CandidateExtension> out;
  if (tcpType_ != TcpType::kUnspecified)
    out.push_back(CandidateExtension{"tcptype", std::string(TcpTypeString(tcpType_))});
  out.insert(out.end(), extensions_.begin(), extensions_.end());
  return out;
}

std::string Candidate::Marshal() const {
  std::string foundation = Foundation();
  // A foundation of a single space is printed as empty.
  if (foundation == " ") foundation.clear();
  std::string_view transport = "Unknown";
  if (IsUdp(networkType_)) transport = "udp";
  else if (IsTcp(networkType_)) transport = "tcp";
  std::string out = fmt::format("{} {} {} {} {} {} typ {}", foundation, component_, transport,
                                Priority(), RemoveZone(address_), port_,
                                CandidateTypeString(type_));
  if (related_ && !related_->address.empty() && related_->port != 0)
    out += fmt::format(" raddr {} rport {}", related_->address, related_->port);
  const auto exts = Extensions();
  if (!exts.empty()) {
    out += ' ';
    // Each extension is written as "key value", and pairs are separated by single spaces.
    for (size_t i = 0; i < exts.size(); ++i) {
      if (i > 0) out += ' ';
      out += fmt::format("{} {}", exts[i].key, exts[i].value);
    }
  }
  return out;
}

std::string Candidate::String() const {
  // Any ':' in the address is taken as IPv6 and bracketed, so the port separator stays readable.
  const std::string host =
      address_.find(':') != std::string::npos ? fmt::format("[{}]", address_) : address_;
  return fmt::format("{} {} {}:{}{} (resolved: {})", NetworkTypeString(networkType_),
                     CandidateTypeString(type_), host, port_,
                     related_ ? related_->String() : std::string(),
                     resolved_ ? resolved_->String() : std::string("<nil>"));
}

bool Candidate::TransportAddressEqual(const Candidate& other) const {
  // Resolved addresses are compared first. Candidate type and related address play no part here;
  // Equal adds them.
  if (resolved_ != other.resolved_) return false;
  return networkType_ == other.networkType_ && address_ == other.address_ &&
         port_ == other.port_ && tcpType_ == other.tcpType_;
}

bool Candidate::Equal(const Candidate& other) const {
  return TransportAddressEqual(other) && type_ == other.type_ && related_ == other.related_;
}

MonoTime Candidate::LastSent() const {
  // Relaxed loads make only the timestamp itself atomic. They give no ordering with the
  // candidate's other fields.
  return MonoTime(std::chrono::nanoseconds(lastSent_.load(std::memory_order_relaxed)));
}
MonoTime Candidate::LastReceived() const {
  return MonoTime(std::chrono::nanoseconds(lastReceived_.load(std::memory_order_relaxed)));
}
void Candidate::SetLastSent(MonoTime t) { lastSent_.store(ToNanos(t), std::memory_order_relaxed); }
void Candidate::SetLastReceived(MonoTime t) {
  lastReceived_.store(ToNanos(t), std::memory_order_relaxed);
}

std::function<Status()> Candidate::TakeOnClose() {
  // onClose_ is reset explicitly after the move, so every later call returns an empty function,
  // and the hook is handed out at most once.
  auto hook = std::move(onClose_);
  onClose_ = nullptr;
  return hook;
}

}  // namespace wd::ice
