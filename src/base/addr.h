// IP addresses and address-and-port pairs as plain values. There is no "zero" address: a value
// that may be absent is a std::optional<IPAddr>. IPv4 and IPv4-mapped IPv6 are different values;
// callers unmap (Unmap()) before comparing addresses that may come from either family.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace wd {

// Wrapped by every parse failure of this file.
inline const Error ErrInvalidAddress = Error::New("invalid address");

class IPAddr {
 public:
  IPAddr() = delete;

  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr V4(std::array<std::uint8_t, 4> bytes);
  static IPAddr V6(std::array<std::uint8_t, 16> bytes);
  // 4 bytes make an IPv4 address, 16 an IPv6 one; other lengths are refused.
  static std::optional<IPAddr> FromBytes(std::span<const std::uint8_t> bytes);

  // Dotted-quad IPv4 (exactly four decimal parts, no leading zeros, each at most 255) or IPv6
  // text, including the embedded dotted form ("::ffff:1.2.3.4"); no zones, no brackets.
  static Result<IPAddr> Parse(std::string_view text);

  static IPAddr V4Unspecified() { return V4(0, 0, 0, 0); }
  static IPAddr V6Unspecified() { return V6({}); }
  static IPAddr V4Loopback() { return V4(127, 0, 0, 1); }
  static IPAddr V6Loopback();

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
  IPAddr Unmap() const;
  // 32 or 128.
  int BitLen() const { return is4_ ? 32 : 128; }

  // Only for IPv4 addresses (including mapped ones after Unmap()).
  std::array<std::uint8_t, 4> As4() const;
  // IPv4 addresses are given in their mapped form.
  std::array<std::uint8_t, 16> As16() const { return b_; }
  // 4 or 16 bytes, as the family says.
  std::span<const std::uint8_t> Bytes() const;

  // Predicates look through IPv4 mapping, as the kernel routes mapped addresses as IPv4.
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0/24, ff02::/16
  bool IsMulticast() const;  // 224/4, ff00::/8
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  std::string String() const;

  // Family first (IPv4 before IPv6), then the bytes.
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  IPAddr(bool is4, std::array<std::uint8_t, 16> b) : is4_(is4), b_(b) {}
  bool is4_;
  std::array<std::uint8_t, 16> b_;  // IPv4 kept in mapped form, so families share one layout
};

class AddrPort {
 public:
  AddrPort() = delete;
  AddrPort(IPAddr addr, std::uint16_t port) : addr_(addr), port_(port) {}

  // "1.2.3.4:5" or "[::1]:80"; the port is decimal, 0 to 65535.
  static Result<AddrPort> Parse(std::string_view text);

  // The address from a sockaddr_in or sockaddr_in6; nothing for other families or short lengths.
  static std::optional<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Fills `out` with a sockaddr_in (IPv4) or sockaddr_in6 (IPv6) and returns its length.
  socklen_t ToSockaddr(sockaddr_storage& out) const;

  const IPAddr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  AddrPort Unmap() const { return AddrPort(addr_.Unmap(), port_); }

  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  IPAddr addr_;
  std::uint16_t port_;
};

// An address with a prefix length, as an interface carries it ("192.168.1.10/24").
struct IPPrefix {
  IPAddr addr;
  int bits;

  // The prefix's first address (host bits cleared).
  IPAddr Masked() const;
  // True when `a` (same family) shares the first `bits` bits with `addr`.
  bool Contains(const IPAddr& a) const;
  std::string String() const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

}  // namespace wd

template <>
struct std::hash<wd::IPAddr> {
  std::size_t operator()(const wd::IPAddr& a) const noexcept;
};
template <>
struct std::hash<wd::AddrPort> {
  std::size_t operator()(const wd::AddrPort& a) const noexcept;
};

template <>
struct fmt::formatter<wd::IPAddr> : fmt::formatter<std::string_view> {
  auto format(const wd::IPAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<wd::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const wd::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<wd::IPPrefix> : fmt::formatter<std::string_view> {
  auto format(const wd::IPPrefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
