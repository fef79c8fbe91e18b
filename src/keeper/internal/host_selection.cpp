/*
 * Chooses the host addresses the keeper uses and keeps choosing them on every tick.
 * systemHostAddrs lists the concrete addresses of up, non-loopback interfaces. hostAddrSourceOf
 * turns such a listing into a snapshot, lets a strategy choose from it and rejects any choice
 * outside the snapshot. runHostSelection runs one attempt at a time on a worker task with a
 * timeout and folds ticks that arrive during an attempt into one. It passes each outcome to
 * decideHostSelection, whose decision goes to the events queue, the initial queue or the
 * host-facts queue.
 */
#include "keeper/internal/host_selection.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/select.h"
#include "base/task_group.h"

namespace wd::keeper::internal {

// On an error the previous addresses are kept and only an event is produced; Initial is true just
// for the first decision, so a first attempt that fails still reports Initial with an empty list.
hostSelectionDecision decideHostSelection(const hostSelectionState& state,
                                          const std::vector<IPAddr>& selected,
                                          const std::optional<Error>& err) {
  hostSelectionDecision d;
  d.State.Attempted = true;
  d.State.Addrs = state.Addrs;
  d.Initial = !state.Attempted;
  if (err) {
    d.Event = HostSelectionFailedEvent{*err};
    return d;
  }
  // The comparison uses the normalized form, so two selections that normalize to the same list
  // count as unchanged.
  std::vector<IPAddr> next = normalizeHostAddrs(selected);
  if (next != d.State.Addrs) {
    d.State.Addrs = std::move(next);
    d.Changed = true;
  }
  return d;
}

Result<std::vector<IPAddr>> systemHostAddrs(const interfaceLister& list) {
  Result<std::vector<NetInterface>> ifs = list();
  if (!ifs)
    return Fail(Error::Wrap(
        fmt::format("keeper: enumerate host interfaces: {}", ifs.error().Message()), ifs.error()));
  std::vector<IPAddr> addrs;
  for (const NetInterface& i : *ifs) {
    // Down and loopback interfaces are skipped, and each address is unmapped before the
    // concreteHostAddr check.
    if (!i.up || i.loopback) continue;
    for (const IPPrefix& p : i.addrs) {
      const IPAddr a = p.addr.Unmap();
      if (concreteHostAddr(a)) addrs.push_back(a);
    }
  }
  return normalizeHostAddrs(addrs);
}

hostAddrSource hostAddrSourceOf(std::function<Result<std::vector<IPAddr>>()> enumerate,
                                std::shared_ptr<HostSelectionStrategy> strategy,
                                std::vector<AddrPort> routeTargets) {
  return [enumerate = std::move(enumerate), strategy = std::move(strategy),
          targets = std::move(routeTargets)]() -> Result<std::vector<IPAddr>> {
    // An enumeration error is passed on as it is, without wrapping.
    Result<std::vector<IPAddr>> listed = enumerate();
    if (!listed) return Fail(listed.error());
    std::vector<IPAddr> snapshot;
    for (const IPAddr& a : *listed) {
      const IPAddr u = a.Unmap();
      // Duplicates after unmapping are dropped and the first-seen order is kept.
      if (concreteHostAddr(u) && std::find(snapshot.begin(), snapshot.end(), u) == snapshot.end())
        snapshot.push_back(u);
    }
    if (snapshot.empty()) return Fail("keeper: no active IPv4 host interface");
    // The strategy sees the route targets and a function that returns a copy of this snapshot.
    HostSelectionContext hctx{targets, [snapshot] { return snapshot; }};
    Result<std::vector<IPAddr>> selected = strategy->SelectHostAddrs(hctx);
    if (!selected) return Fail(selected.error());
    if (selected->empty()) return Fail("keeper: host selection returned no address");
    // Every selected address must be concrete and present in the snapshot after unmapping; the
    // first one that is not rejects the whole selection.
    for (const IPAddr& a : *selected) {
      if (!concreteHostAddr(a))
        return Fail(fmt::format("keeper: selected host address {} is not concrete IPv4", a));
      if (std::find(snapshot.begin(), snapshot.end(), a.Unmap()) == snapshot.end())
        return Fail(
            fmt::format("keeper: selected host address {} is absent from the interface snapshot", a));
    }
    return normalizeHostAddrs(*selected);
  };
}

// In static mode the only route target is the static external address, and otherwise it is the
// configured STUN servers.
std::vector<AddrPort> hostRouteTargets(const Config& cfg) {
  if (staticMode(cfg)) return {*cfg.StaticExternal};
  return cfg.STUNServers;
}

hostAddrSource hostAddrSourceOf(const Config& cfg, interfaceLister list) {
  std::shared_ptr<HostSelectionStrategy> strategy =
      cfg.HostStrategy ? cfg.HostStrategy : newPrimaryHostStrategy();
  return hostAddrSourceOf([list = std::move(list)] { return systemHostAddrs(list); },
                          std::move(strategy), hostRouteTargets(cfg));
}

namespace {

struct attemptResult {
  std::uint64_t generation = 0;
  std::vector<IPAddr> addrs;
  std::optional<Error> err;
};

}  // namespace

void runHostSelection(const Context& ctx, hostAddrSource source, Ticker& ticks,
                      Duration attemptTimeout, const hostSelectionOutputs& out) {
  // Capacity one is enough, because only one attempt is ever in flight.
  Queue<attemptResult> results(1);
  // Declared after the results queue, so that even an early return joins the worker first.
  TaskGroup workers;
  Timer timer(ctx.clock());
  hostSelectionState state;
  std::uint64_t generation = 0;
  bool inFlight = false;
  bool timedOut = false;
  bool pendingTick = false;
  bool stop = false;

  // Each start bumps the generation so that a result from an older attempt can be recognized and
  // ignored, and it rearms the timeout.
  auto start = [&] {
    ++generation;
    inFlight = true;
    timedOut = false;
    timer.Reset(attemptTimeout);
    // The worker holds references to results and source, which stay valid because workers is
    // joined before either goes out of scope.
    workers.Spawn([&results, &source, gen = generation] {
      attemptResult r{gen, {}, std::nullopt};
      Result<std::vector<IPAddr>> got = source();
      if (got)
        r.addrs = std::move(*got);
      else
        r.err = got.error();
      // One attempt at a time, and the owner takes each result before starting the next, so
      // the queue always has room.
      (void)results.TryPush(std::move(r));
    });
  };
  // False when the context ended during a wait.
  auto apply = [&](const std::vector<IPAddr>& addrs, const std::optional<Error>& err) {
    // The state is updated before any push, so even when a push fails the state reflects this
    // attempt.
    hostSelectionDecision d = decideHostSelection(state, addrs, err);
    state = d.State;
    if (d.Event && out.Events && !out.Events->Push(ctx, Event(*d.Event))) return false;
    // The first decision goes to Initial, even when it failed and the list is empty, and never to
    // HostFacts; only later changes reach HostFacts, whose Put does not block, unlike the other
    // two pushes.
    if (d.Initial) {
      if (out.Initial && !out.Initial->Push(ctx, state.Addrs)) return false;
    } else if (d.Changed && out.HostFacts) {
      (void)out.HostFacts->Put(state.Addrs);  // false only once closed: nobody reads any more
    }
    return true;
  };

  start();
  while (!stop) {
    Select sel;
    sel.OnDone(ctx, [&] { stop = true; });
    // A tick during an attempt is remembered as a single pending tick, so several ticks during one
    // slow attempt start only one new attempt.
    sel.OnTick(ticks, [&] {
      if (inFlight)
        pendingTick = true;
      else
        start();
    });
    // A timeout applies a deadline-exceeded failure once, but the attempt stays in flight, so no
    // new attempt starts until its worker reports.
    sel.OnTimer(timer, [&] {
      if (!inFlight || timedOut) return;
      timedOut = true;
      if (!apply({}, ErrDeadlineExceeded)) stop = true;
    });
    sel.OnRecv(results, [&](std::optional<attemptResult> r) {
      // A result from an earlier generation, or one that arrives with nothing in flight, is
      // ignored.
      if (!r || r->generation != generation || !inFlight) return;
      timer.Stop();
      inFlight = false;
      // A late result of a timed-out attempt is not applied, but it still ends the in-flight state
      // and lets a pending tick start the next attempt.
      if (!timedOut && !apply(r->addrs, r->err)) {
        stop = true;
        return;
      }
      if (pendingTick) {
        pendingTick = false;
        start();
      }
    });
    sel.Wait();
  }
  // After the loop ends, the worker may still be inside source, and returning waits for it.
  timer.Stop();
  // The worker's status is always success; waiting is what matters (see above).
  (void)workers.Wait();
}

}  // namespace wd::keeper::internal
