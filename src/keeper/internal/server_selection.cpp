/*
 * Ranks STUN and TURN servers by health-check results, picks a STUN pair on two IP addresses where
 * possible plus one TURN server, and picks replacements for failed ones. decideServerSelector
 * drives these helpers. Start asks for a health check, and its results build the selection. The
 * third probe failure of a selected STUN server in Ready asks for a recheck of the STUN reserve,
 * and a terminal TURN error asks for a TURN recheck. Each effect carries a generation so that late
 * answers are dropped.
 */
#include "keeper/internal/server_selection.h"

#include <algorithm>

namespace wd::keeper::internal {

namespace {

bool contains(const std::vector<AddrPort>& list, const AddrPort& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Compares addresses after unmapping IPv4-in-IPv6 and ignores ports, so A and B in the tests (same
// IP, ports 3478 and 3479) count as one address.
bool sameIP(const AddrPort& a, const AddrPort& b) { return a.Unmap().Addr() == b.Unmap().Addr(); }

bool inPair(const std::array<std::optional<AddrPort>, 2>& pair, const AddrPort& a) {
  return pair[0] == a || pair[1] == a;
}

std::vector<AddrPort> without(const std::vector<AddrPort>& list, const AddrPort& a) {
  std::vector<AddrPort> out;
  for (const auto& s : list)
    if (s != a) out.push_back(s);
  return out;
}

}  // namespace

std::vector<AddrPort> normalizedSTUNEndpoints(const std::vector<AddrPort>& servers) {
  std::vector<AddrPort> out;
  for (const auto& s : servers) {
    const AddrPort u = s.Unmap();
    if (!contains(out, u)) out.push_back(u);
  }
  return out;
}

std::vector<rankedServer> rankServers(const std::vector<AddrPort>& configured,
                                      const std::vector<healthcheckResult>& results) {
  std::map<AddrPort, Duration> rtt;  // the last OK result counts
  for (const auto& r : results)
    if (r.OK) rtt[r.Server] = r.RTT;
  std::map<AddrPort, std::size_t> position;
  for (std::size_t i = 0; i < configured.size(); ++i) position.emplace(configured[i], i);

  std::vector<AddrPort> responders, silent;
  // A server counts as a responder only if some result for it had OK set; results for servers not
  // in the configured list never reach the output.
  for (const auto& s : configured) (rtt.count(s) ? responders : silent).push_back(s);
  std::stable_sort(responders.begin(), responders.end(), [&](const AddrPort& a, const AddrPort& b) {
    if (rtt[a] != rtt[b]) return rtt[a] < rtt[b];
    return position[a] < position[b];
  });
  std::vector<rankedServer> out;
  for (const auto& s : responders) out.push_back({s, true});
  for (const auto& s : silent) out.push_back({s, false});
  return out;
}

serverSelection selectServers(const std::vector<AddrPort>& cfgSTUN,
                              const std::vector<AddrPort>& cfgTURN,
                              const std::vector<healthcheckResult>& stunResults,
                              const std::vector<healthcheckResult>& turnResults,
                              const std::optional<AddrPort>& turnHint) {
  serverSelection sel;
  const auto stun = rankServers(cfgSTUN, stunResults);
  if (!stun.empty()) {
    // The fastest responder, or the first configured server when none answered, is always the
    // primary; a silent one is recorded as a fallback.
    const rankedServer& primary = stun[0];
    sel.STUN[0] = primary.server;
    if (!primary.responded) sel.STUNFallbackServers.push_back(primary.server);
    std::optional<std::size_t> second;
    // The secondary is the best-ranked server on another IP: with A 1ms, B 2ms and C 3ms, where A
    // and B share an IP, B is skipped and the slower C becomes secondary.
    for (std::size_t i = 1; i < stun.size() && !second; ++i)
      if (!sameIP(stun[i].server, primary.server)) second = i;
    // When every other server shares the primary's IP, the next-ranked one is taken anyway so that
    // a pair still forms.
    if (!second && stun.size() > 1) second = 1;
    if (second) {
      sel.STUN[1] = stun[*second].server;
      if (!stun[*second].responded) sel.STUNFallbackServers.push_back(stun[*second].server);
    }
    // Every server left out of the pair stays in the reserve in rank order, and a later recheck
    // ranks the reserve again.
    for (std::size_t i = 1; i < stun.size(); ++i)
      if (!second || i != *second) sel.STUNReserve.push_back(stun[i].server);
  }
  const auto turn = rankServers(cfgTURN, turnResults);
  if (!turn.empty()) {
    std::size_t chosen = 0;
    // The hint wins only if it is configured and answered; otherwise index 0, which is the fastest
    // responder or the first configured server, stays chosen.
    if (turnHint) {
      const AddrPort hint = turnHint->Unmap();
      for (std::size_t i = 0; i < turn.size(); ++i)
        if (turn[i].server == hint && turn[i].responded) {
          chosen = i;
          break;
        }
    }
    sel.TURN = turn[chosen].server;
    sel.TURNFallback = !turn[chosen].responded;
    for (std::size_t i = 0; i < turn.size(); ++i)
      if (i != chosen) sel.TURNReserve.push_back(turn[i].server);
  }
  return sel;
}

std::optional<AddrPort> chooseSTUNReplacement(const std::array<std::optional<AddrPort>, 2>& pair,
                                              const AddrPort& failed,
                                              const std::vector<rankedServer>& ranked) {
  if (!inPair(pair, failed)) return std::nullopt;
  // The surviving slot may be empty when only one STUN server was selected; in that case the
  // address rule below is skipped.
  const std::optional<AddrPort> surviving = pair[0] == failed ? pair[1] : pair[0];
  for (const auto& r : ranked) {
    // Candidates must have answered this recheck and must not already sit in the pair; because
    // rankServers puts responders first, the first candidate that passes is the best ranked.
    if (!r.responded || inPair(pair, r.server)) continue;
    // Keeping the replacement off the survivor's IP preserves a pair on two addresses.
    if (surviving && sameIP(r.server, *surviving)) continue;
    return r.server;
  }
  return std::nullopt;
}

std::optional<AddrPort> chooseTURNReplacement(const std::optional<AddrPort>& current,
                                              const std::vector<rankedServer>& ranked) {
  for (const auto& r : ranked)
    if (r.responded && r.server != current) return r.server;
  return std::nullopt;
}

selectorDecision decideServerSelector(const selectorState& state, const selectorInput& in) {
  selectorDecision d;
  d.State = state;  // a full copy: lists and the failure map are the decision's own
  selectorState& s = d.State;
  using K = selectorInputKind;
  using P = selectorPhase;
  switch (in.Kind) {
    case K::selectorInputStart:
      // Start acts only once, from New; repeats are no-ops and leave the effect at None.
      if (s.Phase != P::selectorPhaseNew) break;
      s.Phase = P::selectorPhaseChecking;
      ++s.Generation;
      d.Effect = {selectorEffectKind::selectorEffectHealthcheck, s.Generation, s.ConfiguredSTUN,
                  s.ConfiguredTURN};
      break;

    case K::selectorInputHealthcheckDone:
      // Results from another generation are dropped, for example generation 7 while generation 1
      // is being checked.
      if (s.Phase != P::selectorPhaseChecking || in.Generation != s.Generation) break;
      s.Phase = P::selectorPhaseReady;
      s.Selection = selectServers(s.ConfiguredSTUN, s.ConfiguredTURN, in.STUNResults,
                                  in.TURNResults, s.TURNHint);
      d.Commit = serverSelectionCommit{s.Selection};
      d.Events.push_back(ServerSelectionEvent{s.Selection.Public()});
      for (const auto& f : s.Selection.STUNFallbackServers)
        d.Events.push_back(ServerFallbackEvent{false, f, std::nullopt, std::nullopt});
      if (s.Selection.TURNFallback)
        d.Events.push_back(ServerFallbackEvent{true, s.Selection.TURN, std::nullopt, std::nullopt});
      break;

    case K::selectorInputProbeSucceeded:
      if (in.Server) s.Failures.erase(*in.Server);
      break;

    case K::selectorInputProbeFailed: {
      if (s.Phase != P::selectorPhaseReady && s.Phase != P::selectorPhaseRechecking) break;
      // Failures are counted only for the two selected STUN servers, and only once a selection
      // exists.
      if (!in.Server || !inPair(s.Selection.STUN, *in.Server)) break;
      std::uint8_t& count = s.Failures[*in.Server];
      if (count < 255) ++count;
      // Only the third failure in Ready starts a recheck; further failures while Rechecking keep
      // counting but ask for nothing.
      if (count >= 3 && s.Phase == P::selectorPhaseReady) {
        s.Phase = P::selectorPhaseRechecking;
        ++s.Generation;
        s.STUNRecheckGeneration = s.Generation;
        s.RecheckingServer = in.Server;
        s.RecheckCause = in.Cause;
        d.Effect = {selectorEffectKind::selectorEffectRecheck, s.Generation,
                    s.Selection.STUNReserve, {}};
      }
      break;
    }

    case K::selectorInputRecheckDone: {
      // The answer is matched against STUNRecheckGeneration rather than Generation, because a TURN
      // recheck started in the meantime may have advanced Generation.
      if (s.Phase != P::selectorPhaseRechecking || in.Generation != s.STUNRecheckGeneration) break;
      // Relies on the Rechecking phase carrying RecheckingServer, which the ProbeFailed branch
      // sets on entry.
      const AddrPort failed = *s.RecheckingServer;
      const std::optional<Error> cause = s.RecheckCause;
      s.Phase = P::selectorPhaseReady;
      s.STUNRecheckGeneration = 0;
      s.RecheckingServer.reset();
      s.RecheckCause.reset();
      const auto ranked = rankServers(s.Selection.STUNReserve, in.STUNResults);
      const auto repl = chooseSTUNReplacement(s.Selection.STUN, failed, ranked);
      if (!repl) {
        // With no replacement the count is cleared, so three more failures are needed before the
        // next recheck.
        s.Failures.erase(failed);
        break;
      }
      // The failed server's slot is reused: if secondary C is replaced by D, A stays primary.
      const std::size_t slot = s.Selection.STUN[1] == failed ? 1 : 0;
      s.Selection.STUN[slot] = *repl;
      s.Selection.STUNReserve = without(s.Selection.STUNReserve, *repl);
      // The failed server goes to the back of the reserve, where a later recheck can rank it
      // again.
      s.Selection.STUNReserve.push_back(failed);
      s.Failures.erase(failed);
      s.Failures.erase(*repl);
      d.Commit = serverSelectionCommit{s.Selection};
      d.Events.push_back(ServerSelectionEvent{s.Selection.Public()});
      d.Events.push_back(ServerFallbackEvent{false, failed, *repl, cause});
      break;
    }

    case K::selectorInputTURNTerminal:
      if (s.Phase != P::selectorPhaseReady && s.Phase != P::selectorPhaseRechecking) break;
      // A nonzero TURNRecheckGeneration marks one recheck as outstanding; further terminal errors
      // are ignored until it is answered.
      if (s.TURNRecheckGeneration != 0) break;
      ++s.Generation;
      s.TURNRecheckGeneration = s.Generation;
      d.Effect = {selectorEffectKind::selectorEffectTURNRecheck, s.Generation, {},
                  s.Selection.TURNReserve};
      break;

    case K::selectorInputTURNRecheckDone: {
      if (s.TURNRecheckGeneration == 0 || in.Generation != s.TURNRecheckGeneration) break;
      s.TURNRecheckGeneration = 0;
      const auto ranked = rankServers(s.Selection.TURNReserve, in.TURNResults);
      if (const auto repl = chooseTURNReplacement(s.Selection.TURN, ranked)) {
        const std::optional<AddrPort> old = s.Selection.TURN;
        s.Selection.TURN = *repl;
        s.Selection.TURNReserve = without(s.Selection.TURNReserve, *repl);
        if (old) s.Selection.TURNReserve.push_back(*old);
        s.Selection.TURNFallback = false;
        d.Events.push_back(ServerSelectionEvent{s.Selection.Public()});
        d.Events.push_back(ServerFallbackEvent{true, old, *repl, std::nullopt});
      }
      // The commit is emitted even when no replacement answered, and the selection is then left
      // unchanged.
      d.Commit = serverSelectionCommit{s.Selection};
      break;
    }
  }
  return d;
}

}  // namespace wd::keeper::internal
