/*
 * Lists the machine's network interfaces from getifaddrs, folding the several entries that can
 * share one interface name into a single record. Each IPv4 or IPv6 entry adds an address, with a
 * prefix length counted from its netmask. The result is sorted by interface index.
 */
#include "base/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/net_error.h"

namespace wd {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  std::span<const std::uint8_t> bytes;
  sockaddr_in in;
  sockaddr_in6 in6;
  if (mask->sa_family == AF_INET) {
    // Copies into a local struct of the right type, so the address bytes are read from a properly
    // typed object.
    std::memcpy(&in, mask, sizeof in);
    bytes = {reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4};
  } else if (mask->sa_family == AF_INET6) {
    std::memcpy(&in6, mask, sizeof in6);
    bytes = {reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16};
  } else {
    return -1;
  }
  int bits = 0;
  for (std::uint8_t b : bytes) bits += std::popcount(b);
  return bits;
}

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysError("", "getifaddrs", errno));
  std::vector<NetInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // The first entry seen for a name creates the record; its index and flags are the ones kept.
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetInterface& n) { return n.name == it->ifa_name; });
    if (found == out.end()) {
      NetInterface n;
      n.name = it->ifa_name;
      n.index = static_cast<int>(if_nametoindex(it->ifa_name));
      n.up = (it->ifa_flags & IFF_UP) != 0;
      n.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      n.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      n.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(n));
      // push_back may have moved the elements, so found is pointed at the new last one.
      found = out.end() - 1;
    }
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto ap = AddrPort::FromSockaddr(it->ifa_addr, len);
    if (!ap) continue;
    int bits = PrefixLength(it->ifa_netmask);
    // Without a usable mask, the address gets a full-length prefix (its own bit length).
    if (bits < 0) bits = ap->Addr().BitLen();
    found->addrs.push_back(IPPrefix{ap->Addr(), bits});
  }
  freeifaddrs(list);
  // A stable sort keeps the system's listing order among interfaces with equal indices.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace wd
