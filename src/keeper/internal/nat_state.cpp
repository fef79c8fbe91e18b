/*
 * Keeps the NAT evidence and decides the NAT fact from it. STUN results are admitted only while
 * fresh, and the selected primary's answer sets the anchor mapping. A changed anchor, a new
 * selection or a lapsed anchor starts a new epoch that drops the fact and the samples. A
 * disagreeing batch records a contradiction and asks for a confirmation; a confirmation that sees
 * the disagreement again commits a symmetric NAT. A complete ordinary attempt that agrees across
 * the pair, the primary's group and every witness commits a not-symmetric one, and runNATAttempt
 * performs those probe stages and gathers their results into one batch.
 */
#include "keeper/internal/nat_state.h"

#include <algorithm>

namespace wd::keeper::internal {

namespace {

// True when at least two samples carry different mappings; an empty or one-entry map is never
// unequal.
bool unequal(const natSampleMap& m) {
  std::optional<AddrPort> first;
  for (const auto& [ep, r] : m) {
    if (!first) {
      first = r.Mapped;
    } else if (r.Mapped != first) {
      return true;
    }
  }
  return false;
}

}  // namespace

natState::natState(const natSettings& settings) : freshness(settings.NATFactFreshness) {
  for (const auto& s : settings.STUNServers) {
    // Addresses are stored unmapped, so every comparison below uses one form.
    primaries.insert(s.Unmap());
    universe.insert(s.Unmap());
  }
  for (const auto& g : settings.Groups) {
    const IPAddr ip = g.IP.Unmap();
    for (auto port : g.Ports) {
      const AddrPort ep(ip, port);
      // Group endpoints are keyed by IP, so groupFor finds a primary's group by its address alone.
      groups[ip].push_back(ep);
      universe.insert(ep);
    }
  }
}

bool natState::fresh(const healthcheckResult& r, MonoTime now) const {
  // A result is fresh when it comes from a known server and is a successful answer with a valid
  // mapping. It must also be observed no later than now and be younger than the freshness, so with
  // a freshness of 3 s an answer observed exactly 3 s ago is already stale.
  return universe.count(r.Server.Unmap()) && r.OK && !r.Cause && validMappedEndpoint(r.Mapped) &&
         r.ObservedMono != MonoTime{} && r.ObservedMono <= now &&
         now - r.ObservedMono < freshness;
}

bool natState::recordBaselines(const std::vector<healthcheckResult>& results, MonoTime now) {
  bool changed = false;
  // Only primaries get baselines. A first baseline is never a change, and an older or same-time
  // answer never replaces a newer one.
  for (auto r : results) {
    r.Server = r.Server.Unmap();
    if (!primaries.count(r.Server) || !fresh(r, now)) continue;
    r.Mapped = r.Mapped->Unmap();
    auto it = baselines.find(r.Server);
    if (it != baselines.end()) {
      if (r.ObservedMono <= it->second.ObservedMono) continue;
      // A change is reported when a primary's newer answer carries a mapping other than its
      // previous baseline.
      if (it->second.Mapped != r.Mapped) changed = true;
      it->second = r;
    } else {
      baselines.emplace(r.Server, r);
    }
  }
  return changed;
}

bool natState::live(MonoTime now) const {
  // Live while the newest primary answer is younger than the freshness.
  return anchorValid && now < lastPrimaryAt + freshness;
}

bool natState::expire(MonoTime now) {
  if (anchorValid && !live(now)) {
    invalidateEpoch();
    return true;
  }
  return false;
}

void natState::invalidateEpoch() {
  // Bumping the epoch makes any attempt started before it unusable, while witnesses, the
  // contradiction time and baselines survive.
  ++epoch;
  anchorValid = false;
  fact = NATFact{};
  latest.clear();
  suspect.reset();
  confirmationDue = false;
}

bool natState::selectPair(const std::array<std::optional<AddrPort>, 2>& pair,
                          std::uint64_t rev) {
  std::array<std::optional<AddrPort>, 2> p = pair;
  for (auto& a : p)
    if (a) a = a->Unmap();
  // A new revision alone also starts a new epoch, even with the same pair.
  if (p == selected && rev == revision) return false;
  selected = p;
  revision = rev;
  invalidateEpoch();
  return true;
}

natState::admission natState::admitPrimary(const healthcheckResult& in, MonoTime now) {
  healthcheckResult r = in;
  r.Server = r.Server.Unmap();
  // Only fresh answers from the selected primary can move the anchor.
  if (!selected[0] || r.Server != *selected[0] || !fresh(r, now)) return {};
  r.Mapped = r.Mapped->Unmap();
  auto held = latest.find(r.Server);
  if (anchorValid) {
    // With an anchor, answers older than it are refused. So is one that a held answer of the same
    // time or newer contradicts, so a late answer cannot flip the mapping back.
    if (r.ObservedMono < anchorAt) return {};
    if (held != latest.end() && held->second.ObservedMono >= r.ObservedMono &&
        held->second.Mapped != r.Mapped)
      return {};
  }
  // With no anchor yet, or a different mapping, a new epoch starts, anchored on this answer.
  const bool changed = !anchorValid || anchorMapped != r.Mapped;
  if (changed) {
    invalidateEpoch();
    anchorValid = true;
    anchorMapped = r.Mapped;
    anchorAt = r.ObservedMono;
  }
  // Kept as a maximum, so an out-of-order answer cannot shorten liveness.
  lastPrimaryAt = std::max(lastPrimaryAt, r.ObservedMono);
  // Looked up again because invalidateEpoch may have cleared latest.
  held = latest.find(r.Server);
  if (held == latest.end() || held->second.ObservedMono < r.ObservedMono) latest[r.Server] = r;
  return {true, changed};
}

natSampleMap natState::samples(const stunBatch& batch, std::optional<MonoTime> deadline,
                               MonoTime now) {
  natSampleMap taken;
  for (auto r : batch.Results) {
    r.Server = r.Server.Unmap();
    // A sample must be fresh and observed after both the batch start and the anchor, and by the
    // deadline when one is given.
    if (!fresh(r, now) || r.ObservedMono < batch.Started || r.ObservedMono < anchorAt) continue;
    if (deadline && r.ObservedMono > *deadline) continue;
    r.Mapped = r.Mapped->Unmap();
    auto held = latest.find(r.Server);
    // A held answer at least as new decides. With another mapping the sample is dropped; with the
    // same one it is taken without replacing the held answer.
    if (held != latest.end() && held->second.ObservedMono >= r.ObservedMono) {
      if (held->second.Mapped != r.Mapped) continue;
    } else {
      latest[r.Server] = r;
    }
    // A later result from the same server in the batch overwrites an earlier one.
    taken[r.Server] = r;
  }
  return taken;
}

bool natState::repeatedInequality(const natSampleMap& current, MonoTime now) const {
  if (!suspect) return false;
  natSampleMap before, after;
  // Compares only endpoints present in both the suspect and the current samples whose suspect
  // sample is still fresh, and both sides must disagree. For example, if the suspect maps A to p1
  // and B to p2 and the current samples map A to p3 and B to p4, both sides are unequal and the
  // result is true.
  for (const auto& [ep, r] : *suspect) {
    auto it = current.find(ep);
    if (it == current.end() || !fresh(r, now)) continue;
    before.emplace(ep, r);
    after.emplace(ep, it->second);
  }
  return unequal(before) && unequal(after);
}

void natState::pruneWitnesses(const stunBatch& batch, MonoTime now) {
  // A failing server stops being a witness, as does one not seen within the freshness.
  for (const auto& r : batch.Results)
    if (!r.OK) witnesses.erase(r.Server.Unmap());
  std::erase_if(witnesses, [&](const auto& w) { return now - w.second >= freshness; });
}

bool natState::classify(const stunBatch& batch, const natSampleMap& current, bool complete,
                        MonoTime now) {
  // Returns true only when a new contradiction was recorded.
  if (!live(now) || batch.Revision != revision) return false;
  const bool own = batch.Owner == "nat";
  const bool afterContradiction = !contradictionAt || batch.Started > *contradictionAt;
  if (unequal(current)) {
    for (const auto& [ep, r] : current) {
      // Every endpoint in a disagreeing batch becomes a witness, stamped with the newest time it
      // was seen.
      auto& seen = witnesses[ep];
      seen = std::max(seen, r.ObservedMono);
    }
    if (fact.Defined && fact.IsSymmetric) return false;
    // A symmetric verdict needs the reconciler's own confirmation, started after the
    // contradiction, to show the disagreement again.
    if (own && batch.Reason == stunBatchReason::stunConfirmation && afterContradiction &&
        repeatedInequality(current, now)) {
      commit(true, batch);
      return false;
    }
    MonoTime newest{};
    for (const auto& [ep, r] : current) newest = std::max(newest, r.ObservedMono);
    // A disagreement no newer than the recorded contradiction is the same evidence again.
    if (contradictionAt && newest <= *contradictionAt) return false;
    fact = NATFact{};
    contradictionAt = newest;
    suspect = current;
    // A disagreeing confirmation becomes the new contradiction without asking at once for another
    // confirmation.
    if (batch.Reason != stunBatchReason::stunConfirmation) confirmationDue = true;
    return true;
  }
  pruneWitnesses(batch, now);
  // A not-symmetric verdict needs a complete ordinary attempt of the reconciler's own, begun after
  // any contradiction, whose samples cover the pair, the primary's group and every witness.
  if (!complete || !own || batch.Reason != stunBatchReason::stunOrdinary || !afterContradiction)
    return false;
  auto covers = [&](const AddrPort& ep) { return current.count(ep) > 0; };
  for (const auto& s : selected)
    if (s && !covers(*s)) return false;
  for (const auto& ep : groupFor(selected[0]))
    if (!covers(ep)) return false;
  for (const auto& [ep, seen] : witnesses)
    if (!covers(ep)) return false;
  commit(false, batch);
  // The commit clears the contradiction history, so earlier witnesses no longer have to be
  // covered.
  witnesses.clear();
  contradictionAt.reset();
  return false;
}

void natState::commit(bool symmetric, const stunBatch& batch) {
  fact = NATFact{true, symmetric, anchorMapped};
  // Uses the batch's monotonic completion time. Resetting immediateUsed lets the next
  // contradiction start a confirmation at once.
  lastDecisiveAt = batch.Completed;
  suspect.reset();
  immediateUsed = false;
  confirmationDue = false;
}

std::vector<AddrPort> natState::groupFor(const std::optional<AddrPort>& server) const {
  if (!server) return {};
  auto it = groups.find(server->Unmap().Addr());
  return it == groups.end() ? std::vector<AddrPort>{} : it->second;
}

std::vector<AddrPort> natState::witnessList() const {
  std::vector<AddrPort> out;
  for (const auto& [ep, seen] : witnesses) out.push_back(ep);
  return out;
}

bool agreeingNATResults(const std::vector<healthcheckResult>& results, const AddrPort& mapped) {
  return std::all_of(results.begin(), results.end(), [&](const healthcheckResult& r) {
    // Holds for an empty list, so a stage with no usable answers does not stop an attempt.
    return r.OK && !r.Cause && validMappedEndpoint(r.Mapped) && r.Mapped->Unmap() == mapped;
  });
}

natAttemptCompletion runNATAttempt(const Context& ctx, const natSettings& settings,
                                   probePort& probe, const natAttemptPlan& plan,
                                   const std::function<bool(const healthcheckResult&)>& primary,
                                   const diagnosticLogger& log) {
  // complete stays false unless every ordinary stage agreed.
  natAttemptCompletion done{plan.batch, false};
  Clock& clock = ctx.clock();
  const std::string_view reason = stunReasonName(plan.batch.Reason);
  auto stage = [&](std::string_view name, const std::vector<AddrPort>& servers,
                   const std::function<void(const healthcheckResult&)>& observer = {}) {
    const healthcheckDiagnostic diagnostics{.log = log,
                                            .operation = "nat-probe",
                                            .generation = plan.batch.Operation,
                                            .probeKind = name,
                                            .owner = "nat",
                                            .kind = reason,
                                            .phase = name};
    auto results = probeServersParallelObserved(ctx, probe, settings.ProbeDeadline, servers,
                                                diagnostics, observer);
    // Every stage's results go into the one batch, in stage order.
    done.batch.Results.insert(done.batch.Results.end(), results.begin(), results.end());
    return results;
  };
  auto finish = [&] {
    done.batch.Completed = clock.Now();
    done.batch.CompletedAt = clock.WallNow();
    if (!done.batch.Results.empty()) {
      const stunBatch& b = done.batch;
      logNATAttempt(log, b.Operation, reason, b.Revision, b.StartedAt,
                    b.StartedAt + (plan.deadline - b.Started), b.CompletedAt, b.Results.size());
    }
    return done;
  };
  // Without a primary the attempt returns an empty batch at once.
  if (!plan.pair[0]) return finish();

  if (plan.batch.Reason == stunBatchReason::stunConfirmation) {
    std::vector<AddrPort> all;
    for (const auto& s : plan.pair)
      if (s) all.push_back(*s);
    all.insert(all.end(), plan.witnesses.begin(), plan.witnesses.end());
    // Deduplicates after unmapping and keeps first-seen order.
    all = [&] {
      std::vector<AddrPort> n;
      for (const auto& a : all)
        if (std::find(n.begin(), n.end(), a.Unmap()) == n.end()) n.push_back(a.Unmap());
      return n;
    }();
    const AddrPort p = plan.pair[0]->Unmap();
    stage("confirmation", all, [&](const healthcheckResult& r) {
      if (r.Server.Unmap() == p) (void)primary(r);  // a confirmation ignores the answer
    });
    // A confirmation never sets complete, so classify judges it only by repeated inequality.
    return finish();
  }

  // Ordinary attempt: primary, secondary, group, witnesses; any stage that fails ends it.
  const auto first = stage("primary", {*plan.pair[0]});
  // The callback decides. In the reconciler it is false when the answer was refused, the fact is
  // already defined, or the attempt was cancelled.
  if (!primary(first[0]) || ctx.IsDone()) return finish();
  // Also guards the Mapped dereference below.
  if (!first[0].OK) return finish();
  const AddrPort mapped = first[0].Mapped->Unmap();
  // Endpoints already probed, so witnesses are not asked twice.
  std::vector<AddrPort> covered = {plan.pair[0]->Unmap()};
  if (plan.pair[1]) {
    // The secondary must report the same mapping as the primary.
    if (!agreeingNATResults(stage("secondary", {*plan.pair[1]}), mapped) || ctx.IsDone())
      return finish();
    covered.push_back(plan.pair[1]->Unmap());
  }
  if (!plan.group.empty()) {
    // Every group endpoint must agree with the primary's mapping.
    if (!agreeingNATResults(stage("group", plan.group), mapped)) return finish();
    for (const auto& g : plan.group) covered.push_back(g.Unmap());
  }
  std::vector<AddrPort> rest;
  for (const auto& w : plan.witnesses) {
    const AddrPort u = w.Unmap();
    if (std::find(covered.begin(), covered.end(), u) == covered.end() &&
        std::find(rest.begin(), rest.end(), u) == rest.end())
      rest.push_back(u);
  }
  if (!rest.empty()) {
    if (ctx.IsDone()) return finish();
    // A witness that does not answer is no disagreement: it gives no sample and is dropped from
    // the witnesses; only an answer with another mapping stops the attempt.
    std::vector<healthcheckResult> answered;
    for (const auto& r : stage("witness", rest))
      if (r.OK) answered.push_back(r);
    if (!agreeingNATResults(answered, mapped)) return finish();
  }
  done.complete = true;
  return finish();
}

}  // namespace wd::keeper::internal
