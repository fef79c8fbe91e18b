// STUN probes as the keeper's owners see them: one probe through a narrow port, and a batch of
// probes run in parallel with one result per server, in the order given.
#pragma once

#include <functional>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "keeper/internal/diagnostics.h"
#include "keeper/internal/net_types.h"

namespace wd::keeper::internal {

struct probeAnswer {
  AddrPort Mapped;
  Duration RTT{};
};

// One STUN Binding exchange with a server. The NAT detector and the server selector take this
// view of the engine; tests give them a scripted one.
class probePort {
 public:
  virtual ~probePort() = default;
  virtual Result<probeAnswer> Probe(const Context& ctx, AddrPort server) = 0;
};

// An IPv4 address other than 0.0.0.0 (after unmapping) with a non-zero port.
bool validMappedEndpoint(const std::optional<AddrPort>& mapped);

// "keeper: mapped endpoint %s outside the UDP/IPv4 envelope"
Error mappedEnvelopeError(const AddrPort& mapped);

// Probes every server at once, each under its own `deadline`, and returns one result per server
// in the order of `servers`. `observer`, when given, sees each result as it completes, from the
// probing tasks (concurrently, in completion order). Results carry the clock's times. When the
// diagnostics' logger is on, the batch's start line and each probe's health-check and STUN-call
// lines are written under its labels.
std::vector<healthcheckResult> probeServersParallelObserved(
    const Context& ctx, probePort& probe, Duration deadline, const std::vector<AddrPort>& servers,
    const healthcheckDiagnostic& diagnostics = {},
    const std::function<void(const healthcheckResult&)>& observer = {});

}  // namespace wd::keeper::internal
