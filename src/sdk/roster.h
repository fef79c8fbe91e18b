// Node rosters: the interface every node operation pulls its addresses from, the rules a node
// list must meet, the per-node time budget, and the client's own roster voted from the nodes'
// roster documents.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/round_trip.h"

namespace wd::sdk {

inline const Error ErrNoEligibleNode = Error::New("sdk: no eligible node");

class Roster {
 public:
  virtual ~Roster() = default;
  // Asks for a fresh list at the next Pull.
  virtual void Invalidate() = 0;
  // The current node addresses.
  virtual Result<std::vector<AddrPort>> Pull(const Context& ctx) = 0;
};

inline constexpr Duration kDefaultRosterTTL = std::chrono::seconds(30);
inline constexpr Duration kMaxNodeAttempt = std::chrono::seconds(12);

// A voted roster over the bootstrap addresses. At most one time-to-live may be given (30 s when
// none); it must be positive. The addresses must meet the node list rules. It asks nodes with
// RoundTrip and measures the time-to-live on the system clock.
Result<std::shared_ptr<Roster>> NewRoster(std::vector<AddrPort> bootstrap,
                                          std::span<const Duration> ttl = {});
// The same over a given exchange and clock.
Result<std::shared_ptr<Roster>> NewRosterWith(std::vector<AddrPort> bootstrap,
                                              std::span<const Duration> ttl, NodeExchange exchange,
                                              Clock& clock);

// The node list rules: not empty, no port 0, no entry twice (an IPv4 address and its mapped
// IPv6 form are different entries). Returns a copy.
Result<std::vector<AddrPort>> SnapshotAddresses(std::span<const AddrPort> addresses);

// The context for one node attempt with `nodesLeft` nodes still to try (this one included): the
// caller's remaining time shared evenly, at least 1 ns and at most 12 s (12 s without a
// deadline). A limit of its own ends it with the cause "i/o timeout"; when the caller's deadline
// comes first anyway, it only inherits that deadline.
std::pair<Context, CancelFunc> NodeAttemptContext(const Context& ctx, std::size_t nodesLeft);

// Asks each target in order for its roster document and elects one list: most votes, then the
// longer list, then the smaller one. Exposed for tests and tools.
Result<std::vector<AddrPort>> CollectRosterWith(const Context& ctx,
                                                std::span<const AddrPort> targets,
                                                const NodeExchange& exchange);

// A roster over a fixed list: Pull returns a copy and ignores the context; Invalidate does
// nothing.
class FixedRoster final : public Roster {
 public:
  explicit FixedRoster(std::vector<AddrPort> addresses) : addresses_(std::move(addresses)) {}
  void Invalidate() override {}
  Result<std::vector<AddrPort>> Pull(const Context&) override { return addresses_; }

 private:
  std::vector<AddrPort> addresses_;
};

}  // namespace wd::sdk
