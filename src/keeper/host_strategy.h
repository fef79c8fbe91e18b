// Which local addresses the keeper advertises as host candidates: the strategy interface, the
// default strategy (the address the system routes from toward the first reachable route target)
// and the address tests shared with the direct port's choice.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace wd::keeper {

struct HostSelectionContext {
  // The keeper's route targets: the STUN servers in configured order (the static external
  // address alone in static mode).
  std::vector<AddrPort> RouteTargets;
  // A fresh copy of this attempt's snapshot of concrete interface addresses; never fails.
  std::function<std::vector<IPAddr>()> Interfaces;
};

class HostSelectionStrategy {
 public:
  virtual ~HostSelectionStrategy() = default;
  virtual Result<std::vector<IPAddr>> SelectHostAddrs(const HostSelectionContext& ctx) = 0;
};

// The local address the system would send from toward a target.
using RouteLookupFunc = std::function<Result<IPAddr>(const AddrPort& target)>;

// The route lookup by connecting an IPv4 UDP socket to the target (nothing is sent); the local
// address comes back unmapped.
Result<IPAddr> dialRouteLookup(const AddrPort& target);

// Picks the one local address the route lookup gives toward the first route target for which it
// is concrete. Does not use Interfaces: the attempt itself refuses an address no interface
// carries.
class primaryHostStrategy final : public HostSelectionStrategy {
 public:
  explicit primaryHostStrategy(RouteLookupFunc lookup) : lookup_(std::move(lookup)) {}
  Result<std::vector<IPAddr>> SelectHostAddrs(const HostSelectionContext& ctx) override;

 private:
  RouteLookupFunc lookup_;
};

// The default strategy: primary, over dialRouteLookup.
std::shared_ptr<HostSelectionStrategy> newPrimaryHostStrategy();

// IPv4 after unmapping, global unicast (not 0.0.0.0, 255.255.255.255 or multicast), not
// loopback and not link-local. Private ranges are concrete.
bool concreteHostAddr(const IPAddr& addr);
// IPv4 addresses only (mapped ones unmapped), without repeats, in ascending order.
std::vector<IPAddr> normalizeHostAddrs(const std::vector<IPAddr>& addrs);

}  // namespace wd::keeper
