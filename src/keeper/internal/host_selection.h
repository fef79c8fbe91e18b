// Host address selection: every interval, enumerate the machine's addresses, let the strategy
// pick the ones to advertise, check the pick and pass a changed list to the publication owner.
// One owner task (runHostSelection) with one worker per attempt; decideHostSelection is the pure
// step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/interfaces.h"
#include "base/latest.h"
#include "base/queue.h"
#include "base/timer.h"
#include "keeper/config.h"
#include "keeper/events.h"
#include "keeper/internal/projector.h"
#include "keeper/host_strategy.h"

namespace wd::keeper::internal {

struct hostSelectionState {
  bool Attempted = false;
  std::vector<IPAddr> Addrs;
  friend bool operator==(const hostSelectionState&, const hostSelectionState&) = default;
};

struct hostSelectionDecision {
  hostSelectionState State;
  bool Initial = false;  // this was the first attempt: the list goes on the initial-list queue
  bool Changed = false;  // the list changed: it goes on the host-facts queue
  std::optional<HostSelectionFailedEvent> Event;
};

// A failed attempt (err set) keeps the list and yields an event; a successful one replaces the
// list when its normalised form differs.
hostSelectionDecision decideHostSelection(const hostSelectionState& state,
                                          const std::vector<IPAddr>& selected,
                                          const std::optional<Error>& err);

// One attempt: (normalised selection) or the attempt's error.
using hostAddrSource = std::function<Result<std::vector<IPAddr>>()>;
using interfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The concrete addresses of every up, non-loopback interface, normalised.
Result<std::vector<IPAddr>> systemHostAddrs(const interfaceLister& list);
// The attempt over an enumeration, a strategy and the route targets.
hostAddrSource hostAddrSourceOf(std::function<Result<std::vector<IPAddr>>()> enumerate,
                                std::shared_ptr<HostSelectionStrategy> strategy,
                                std::vector<AddrPort> routeTargets);
// The attempt the keeper runs: the system's interfaces, cfg.HostStrategy (completed by
// withDefaults) and the route targets (the STUN servers; the static address in static mode).
hostAddrSource hostAddrSourceOf(const Config& cfg, interfaceLister list = Interfaces);
std::vector<AddrPort> hostRouteTargets(const Config& cfg);

struct hostSelectionOutputs {
  Queue<std::vector<IPAddr>>* Initial = nullptr;     // capacity 1; exactly one value ever
  Latest<std::vector<IPAddr>>* HostFacts = nullptr;  // newest list wins
  EventQueue* Events = nullptr;
};

// The owner task; runs until ctx ends. `ticks` is a ticker with period HostSelectionInterval
// (its starter stops it afterwards); `attemptTimeout` is HostSelectionInterval too. At most one
// attempt runs at a time; the owner joins that attempt's worker before returning, so the worker
// never outlives the queue it reports into.
void runHostSelection(const Context& ctx, hostAddrSource source, Ticker& ticks,
                      Duration attemptTimeout, const hostSelectionOutputs& out);

}  // namespace wd::keeper::internal
