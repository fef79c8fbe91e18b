/*
 * Checks mapped STUN endpoints against the UDP/IPv4 envelope and probes a list of servers
 * concurrently through a probePort. Each task writes only its own slot of a result vector sized up
 * front. The tasks borrow the clock, the server list and the observer by reference, which holds
 * only because the group is joined before the function returns. Start times and log lines are
 * produced only when the diagnostics' logger is on.
 */
#include "keeper/internal/probe.h"

#include "base/task_group.h"

namespace wd::keeper::internal {

bool validMappedEndpoint(const std::optional<AddrPort>& mapped) {
  if (!mapped) return false;
  const AddrPort m = mapped->Unmap();
  return m.Addr().Is4() && m.Addr() != IPAddr::V4Unspecified() && m.Port() != 0;
}

Error mappedEnvelopeError(const AddrPort& mapped) {
  return Error::New("keeper: mapped endpoint " + mapped.String() +
                    " outside the UDP/IPv4 envelope");
}

namespace {

// Called only when tracing is on, so `started` and `startedAt` hold real readings; the elapsed
// time is measured up to this call.
void logProbe(const healthcheckDiagnostic& d, Duration deadline, MonoTime started,
              WallTime startedAt, const healthcheckResult& r, Clock& clock) {
  const probeLineResult line{r.Server, r.Mapped, r.RTT, r.OK, r.Cause, r.ObservedAt};
  logHealthcheckResult(d, deadline, clock.Now() - started, line);
  logSTUNCall(d, startedAt, line);
}

}  // namespace

std::vector<healthcheckResult> probeServersParallelObserved(
    const Context& ctx, probePort& probe, Duration deadline, const std::vector<AddrPort>& servers,
    const healthcheckDiagnostic& diagnostics,
    const std::function<void(const healthcheckResult&)>& observer) {
  const bool traced = diagnostics.log.on();
  logParallelProbeStart(diagnostics.log, diagnostics.operation, diagnostics.generation,
                        servers.size(), deadline);
  // With no servers, the start line is still logged and an empty vector is returned.
  std::vector<healthcheckResult> results(servers.size());
  if (servers.empty()) return results;
  Clock& clock = ctx.clock();
  {
    // A group of its own, not a child of ctx's tasks: every probe ends within its deadline or
    // with ctx, and the group is joined before the results are read.
    TaskGroup tasks(ctx);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      tasks.Spawn([&, i] {
        MonoTime started{};
        WallTime startedAt{};
        if (traced) {
          started = clock.Now();
          startedAt = clock.WallNow();
        }
        auto [probeCtx, cancel] = WithTimeout(ctx, deadline);
        healthcheckResult r;
        r.Server = servers[i];
        auto answer = probe.Probe(probeCtx, servers[i]);
        // Cancelling right after the probe releases the per-probe timeout before the logging and
        // observer work.
        cancel();
        if (answer) {
          r.Mapped = answer->Mapped.Unmap();
          r.RTT = answer->RTT;
          if (!validMappedEndpoint(r.Mapped)) r.Cause = mappedEnvelopeError(*r.Mapped);
        } else {
          r.Cause = answer.error();
        }
        r.OK = !r.Cause.has_value();
        r.ObservedMono = clock.Now();
        r.ObservedAt = clock.WallNow();
        results[i] = r;
        if (traced) logProbe(diagnostics, deadline, started, startedAt, r, clock);
        // The observer is called from this task, so calls for different servers may overlap.
        if (observer) observer(results[i]);
      });
    }
    // The tasks return nothing, so the group cannot fail.
    (void)tasks.Wait();
  }
  return results;
}

}  // namespace wd::keeper::internal
