/*
 * Chooses the local IPv4 address to advertise as a host candidate. dialRouteLookup asks the system
 * for its source address toward one target. primaryHostStrategy tries the route targets in order
 * and stops at the first concrete answer. The helpers filter addresses and put them in order.
 */
#include "keeper/host_strategy.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/udp.h"

namespace wd::keeper {

Result<IPAddr> dialRouteLookup(const AddrPort& target) {
  // An IPv4 socket whatever form the target is written in: the keeper's traffic is IPv4 only.
  const AddrPort v4 = target.Unmap();
  // After Unmap, only a plain IPv4 target gets through; anything else fails before a socket is
  // opened.
  if (!v4.Addr().Is4())
    return Fail(fmt::format("keeper: route lookup returned an invalid address {}", v4.Addr()));
  return RouteLookup(v4);
}

Result<std::vector<IPAddr>> primaryHostStrategy::SelectHostAddrs(const HostSelectionContext& ctx) {
  std::optional<Error> first;
  for (const AddrPort& target : ctx.RouteTargets) {
    Result<IPAddr> local = lookup_(target);
    if (local && concreteHostAddr(*local)) return std::vector<IPAddr>{local->Unmap()};
    // Only the first failure is kept. Example: target A fails with error E and target B returns
    // loopback, so the result is E; a later concrete answer still wins.
    if (first) continue;
    if (local)
      first = Error::New(fmt::format(
          "keeper: preferred outbound address {} is not a concrete IPv4 address", *local));
    else
      first = local.error();
  }
  if (first) return Fail(*first);
  // Reached only when RouteTargets is empty.
  return Fail("keeper: no route target configured");
}

std::shared_ptr<HostSelectionStrategy> newPrimaryHostStrategy() {
  return std::make_shared<primaryHostStrategy>(dialRouteLookup);
}

bool concreteHostAddr(const IPAddr& addr) {
  const IPAddr ip = addr.Unmap();
  if (!ip.Is4()) return false;
  return ip.IsGlobalUnicast() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast();
}

std::vector<IPAddr> normalizeHostAddrs(const std::vector<IPAddr>& addrs) {
  std::vector<IPAddr> out;
  for (const IPAddr& a : addrs) {
    const IPAddr ip = a.Unmap();
    if (ip.Is4()) out.push_back(ip);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace wd::keeper
