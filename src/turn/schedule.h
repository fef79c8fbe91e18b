// The timing rules of the TURN client, as pure functions: how a request's retransmission wait
// grows, and how often an allocation and its permissions are refreshed.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace wd::turn {

using namespace std::chrono_literals;

// A request is sent once and retransmitted after each time-out until the seventh time-out,
// which fails it. The wait starts at the client's RTO and doubles after each time-out, limited
// to kMaxRtxInterval from the first doubling on (the first wait is the RTO even when larger).
inline constexpr int kMaxRtxTimeouts = 7;
inline constexpr Duration kMaxRtxInterval = 1600ms;

// The wait after a time-out, given the wait that just ran out.
constexpr Duration NextRtxInterval(Duration current) {
  Duration doubled = current * 2;
  return doubled < kMaxRtxInterval ? doubled : kMaxRtxInterval;
}

inline constexpr Duration kDefaultAllocationRefreshInterval = 15s;
inline constexpr Duration kDefaultPermissionRefreshInterval = 120s;
// The shortest refresh period, however short the granted lifetime: keeps a server that grants
// a lifetime of a second from driving the client into a busy loop.
inline constexpr Duration kMinRefreshInterval = 100ms;

// The wait before the next allocation refresh. A configured period of zero or less takes the
// default; the period never exceeds half of the lifetime the server granted last, so one lost
// or late refresh still leaves time for another before the allocation expires.
Duration AllocationRefreshPeriod(Duration configured, Duration grantedLifetime);

// The period of the permission refresh cycle: the configured one, or the default for zero or
// less.
Duration PermissionRefreshPeriod(Duration configured);

}  // namespace wd::turn
