/*
 * Implements value types for IP addresses, address–port pairs and prefixes. IPAddr always stores
 * 16 bytes: an IPv4 address sits in IPv4-mapped form with `is4_` set, so the byte-level predicates
 * and comparisons work on one layout, and `Bytes` exposes 4 or 16 bytes by family. A mapped
 * address parsed or built as IPv6 keeps `is4_` false and stays IPv6. The classification predicates
 * `Unmap` it first, so it is classified as its IPv4 address. AddrPort adds a port and converts to
 * and from socket address structures. IPPrefix masks an address to its prefix length. Hashes for
 * both types mix in the family so equal bytes of different families hash apart.
 */
#include "base/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace wd {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseError(std::string_view what, std::string_view text) {
  // The message quotes the offending text and wraps ErrInvalidAddress, so callers can test for
  // that error whatever the wording.
  return Error::Wrap(fmt::format("{} {:?}: {}", what, text, ErrInvalidAddress.Message()),
                     ErrInvalidAddress);
}

// inet_pton needs a terminated string; addresses are short, so a stack buffer does.
bool PtonInto(int family, std::string_view text, void* out) {
  char buf[INET6_ADDRSTRLEN + 1];
  // Text too long for the buffer, or holding a NUL that would hide the rest of the text from
  // inet_pton, is rejected before copying.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(family, buf, out) == 1;
}

}  // namespace

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return V4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> bytes) {
  // The mapped prefix is copied into the first 12 bytes, and the four address bytes go in the last
  // 4.
  std::array<std::uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
  return IPAddr(true, b);
}

IPAddr IPAddr::V6(std::array<std::uint8_t, 16> bytes) { return IPAddr(false, bytes); }

IPAddr IPAddr::V6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return V6(b);
}

// Only spans of exactly 4 or 16 bytes are accepted; any other length gives no address.
std::optional<IPAddr> IPAddr::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6(b);
  }
  return std::nullopt;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  // The family is decided by the text, so "1.2.3" never falls through to an IPv6 reading.
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b{};
    if (!PtonInto(AF_INET, text, b.data())) return Fail(ParseError("parse IP address", text));
    return V4(b);
  }
  std::array<std::uint8_t, 16> b{};
  if (!PtonInto(AF_INET6, text, b.data())) return Fail(ParseError("parse IP address", text));
  return V6(b);
}

bool IPAddr::Is4In6() const {
  // Only an address stored as IPv6 counts here: one built by V4 has the same bytes but is not
  // 4-in-6.
  return !is4_ && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

// The bytes already hold the mapped layout, so unmapping only sets the IPv4 flag.
IPAddr IPAddr::Unmap() const { return Is4In6() ? IPAddr(true, b_) : *this; }

std::array<std::uint8_t, 4> IPAddr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::span<const std::uint8_t> IPAddr::Bytes() const {
  if (is4_) return std::span<const std::uint8_t>(b_).subspan(12);
  return b_;
}

bool IPAddr::IsUnspecified() const {
  if (is4_) return As4() == std::array<std::uint8_t, 4>{};
  // "::" only: the mapped 0.0.0.0 is not the IPv6 unspecified address.
  return b_ == std::array<std::uint8_t, 16>{};
}

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  if (u.is4_) return u.b_[12] == 127;
  return u == V6Loopback();
}

bool IPAddr::IsPrivate() const {
  IPAddr u = Unmap();
  if (u.is4_) {
    const auto v = u.As4();
    // The IPv4 ranges are 10/8, 172.16/12 (the second byte's top nibble must be 1, covering 16 to
    // 31) and 192.168/16. The IPv6 range is fc00::/7.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return (u.b_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr u = Unmap();
  if (u.is4_) return u.b_[12] == 169 && u.b_[13] == 254;
  return u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr u = Unmap();
  if (u.is4_) return u.b_[12] == 224 && u.b_[13] == 0 && u.b_[14] == 0;
  // An IPv6 multicast address counts as link-local when the low nibble of its second byte is 2, as
  // in ff02::1.
  return u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x02;
}

bool IPAddr::IsMulticast() const {
  IPAddr u = Unmap();
  if (u.is4_) return (u.b_[12] & 0xf0) == 0xe0;
  return u.b_[0] == 0xff;
}

bool IPAddr::IsGlobalUnicast() const {
  IPAddr u = Unmap();
  // The IPv4 broadcast address is excluded here. Private addresses still count as global unicast.
  if (u.is4_ && u.As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return !u.IsUnspecified() && !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (is4_) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  if (Is4In6()) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  // RFC 5952: lower-case hex without leading zeros; the longest run of two or more zero groups
  // (the first of equal runs) becomes "::".
  std::array<unsigned, 8> g{};
  // The 16 bytes are combined big-endian into eight 16-bit groups.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b_[2 * i]) << 8) | b_[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict `>` keeps the first of equal runs, and a lone zero group is never compressed. In
    // 2001:db8:0:0:1:0:0:1 both runs are two long, so the result is "2001:db8::1:0:0:1".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The skip jumps past the rest of the run. The next group then sees a trailing ':' and adds
      // no separator, and "::" alone is the all-zero address.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  // Every IPv4 address orders before every IPv6 one, and within a family the bytes compare
  // lexicographically.
  if (a.is4_ != b.is4_) return a.is4_ ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.b_ <=> b.b_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Fail(ParseError("parse address", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return Fail(ParseError("parse address", text));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(ParseError("parse address", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed IPv6 address would make the port ambiguous.
    if (host.find(':') != std::string_view::npos) return Fail(ParseError("parse address", text));
  }
  // At most five digits are allowed, so the number fits an unsigned before the range check.
  // "65535" passes and "65536" fails.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return Fail(ParseError("parse address", text));
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return Fail(ParseError("parse address", text));
  auto ip = IPAddr::Parse(host);
  if (!ip) return Fail(ParseError("parse address", text));
  return AddrPort(*ip, static_cast<std::uint16_t>(value));
}

std::optional<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  // A null pointer or a length too short to hold the family gives no address. So does a length
  // shorter than the family's structure, or a family other than IPv4 or IPv6.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // The structure is copied out before its fields are read, so the caller's pointer need not be
    // aligned for it.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort(IPAddr::V4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return AddrPort(IPAddr::V6(b), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out) const {
  // The whole storage is zeroed first, so bytes past the returned length are not left over from
  // earlier use.
  std::memset(&out, 0, sizeof out);
  if (addr_.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    const auto b = addr_.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  const auto b = addr_.As16();
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  return fmt::format("[{}]:{}", addr_.String(), port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

IPAddr IPPrefix::Masked() const {
  auto b = addr.As16();
  const int skip = addr.Is4() ? 96 : 0;
  const int keep = std::clamp(bits, 0, addr.BitLen()) + skip;
  for (int i = 0; i < 16; ++i) {
    const int bitStart = i * 8;
    if (bitStart >= keep) {
      b[i] = 0;
    } else if (bitStart + 8 > keep) {
      b[i] &= static_cast<std::uint8_t>(0xff << (8 - (keep - bitStart)));
    }
  }
  return addr.Is4() ? IPAddr::V4({b[12], b[13], b[14], b[15]}) : IPAddr::V6(b);
}

bool IPPrefix::Contains(const IPAddr& a) const {
  // Addresses of different families are never contained, even when the bytes would match.
  if (a.Is4() != addr.Is4()) return false;
  return IPPrefix{a, bits}.Masked() == Masked();
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

}  // namespace wd

std::size_t std::hash<wd::IPAddr>::operator()(const wd::IPAddr& a) const noexcept {
  // FNV-1a over the family and the bytes.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  // The family is mixed in before the bytes, so an IPv4 address and an IPv6 address hash apart.
  mix(a.Is4() ? 4 : 6);
  for (std::uint8_t v : a.Bytes()) mix(v);
  return static_cast<std::size_t>(h);
}

std::size_t std::hash<wd::AddrPort>::operator()(const wd::AddrPort& a) const noexcept {
  std::size_t h = std::hash<wd::IPAddr>{}(a.Addr());
  // The port is mixed into the address hash with shifts of the hash, so the same address on
  // different ports hashes differently.
  return h ^ (std::size_t{a.Port()} + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
