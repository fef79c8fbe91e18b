// NAT detection's evidence rules and its probe attempt: verdicts, contradictions, witnesses and
// freshness on monotonic time, replayed as traces.
#include "keeper/internal/nat_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "keeper/internal/probe_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// Every fixture literal must parse, because the result is unwrapped with value() without a check.
AddrPort AP(const char* s) { return AddrPort::Parse(s).value(); }

const AddrPort kA = AP("198.51.100.1:3478");  // primary
const AddrPort kC = AP("198.51.100.2:3478");  // secondary
const AddrPort kG = AP("198.51.100.1:3479");  // verification group on the primary's address
const AddrPort kW = AP("198.51.100.3:3478");  // a reserve server, later a witness
// kM1 and kM2 share one public address and differ only in port, so every disagreement in these
// tests is a port change behind the same NAT address.
const AddrPort kM1 = AP("203.0.113.1:40000");
const AddrPort kM2 = AP("203.0.113.1:40001");

// Starts 1000 s past the zero of the monotonic clock, so tests can step back from it (kT0 - 1ms,
// kT0 - 1s) without going below zero.
const MonoTime kT0 = MonoTime{} + 1000s;

// OK follows the mapping: a missing mapping, or one validMappedEndpoint rejects, gives OK false
// with ErrTimeout, which is how these tests model a server that did not answer.
healthcheckResult R(AddrPort server, std::optional<AddrPort> mapped, MonoTime at) {
  healthcheckResult r;
  r.Server = server;
  r.Mapped = mapped;
  r.OK = validMappedEndpoint(mapped);
  if (!r.OK) r.Cause = ErrTimeout;
  r.ObservedMono = at;
  r.ObservedAt = WallTime{};  // the wall clock says nothing here
  return r;
}

// Completed is always one second after Started, and the default revision 1 matches the revision
// Anchored passes to selectPair.
stunBatch Batch(const char* owner, stunBatchReason reason, MonoTime started,
                std::vector<healthcheckResult> results, std::uint64_t revision = 1) {
  stunBatch b;
  b.Owner = owner;
  b.Reason = reason;
  b.Revision = revision;
  b.Started = started;
  b.Completed = started + 1s;
  b.Results = std::move(results);
  return b;
}

// kG's port on kA's address forms the only verification group, so the group for the primary kA is
// kG alone; kW is the reserve that later serves as a witness.
natSettings Settings() {
  natSettings s;
  s.STUNServers = {kA, kC, kW};
  s.Groups = {{kG.Addr(), {kG.Port()}}};
  return s;
}

// A state with the pair selected and the anchor at kM1.
natState Anchored(MonoTime at = kT0) {
  natState st(Settings());
  st.selectPair({kA, kC}, 1);
  // Admitted with now equal to its observation time; a setup the state rejects shows up here as a
  // failed expectation instead of as a confusing verdict later.
  EXPECT_TRUE(st.admitPrimary(R(kA, kM1, at), at).accepted);
  return st;
}

std::string Fact(const natState& st) {
  if (!st.fact.Defined) return "undefined";
  return fmt::format("{} {}", st.fact.IsSymmetric ? "symmetric" : "not-symmetric",
                     st.fact.Mapped ? st.fact.Mapped->String() : "-");
}

// Each witness is appended with a leading space, which is why the expected strings read
// "witnesses:[ a b]".
std::string Describe(const natState& st) {
  std::string w;
  for (const auto& ep : st.witnessList()) w += " " + ep.String();
  return fmt::format("{} due={} witnesses:[{}]", Fact(st), st.confirmationDue, w);
}

// Feeds a batch as the reconciler does with a finished attempt.
std::string Step(natState& st, const stunBatch& b, bool complete, MonoTime now,
                 std::optional<MonoTime> deadline = std::nullopt) {
  // samples must come first: classify judges only the samples it returns. With no deadline, no
  // result is dropped for being late.
  auto cur = st.samples(b, deadline, now);
  const bool contradiction = st.classify(b, cur, complete, now);
  return (contradiction ? "contradiction; " : "") + Describe(st);
}

TEST(NATState, Replays) {
  using enum stunBatchReason;
  struct Scenario {
    const char* name;
    std::vector<std::tuple<stunBatch, bool, MonoTime>> steps;
    std::vector<std::string> want;
  };
  const MonoTime t = kT0;
  // Each scenario's steps are (batch, complete, now) and each want entry is one Step line. In the
  // aged case, the suspect samples come from t + 1ms and the confirmation at t + 16s is past the
  // 15 s freshness, so a new contradiction is reported and no confirmation is due. The port 0 case
  // leaves the secondary without a sample, so even a complete attempt gives no verdict.
  Scenario scenarios[] = {
      {"pair and group agree: not symmetric",
       {{Batch("nat", stunOrdinary, t, {R(kA, kM1, t), R(kC, kM1, t), R(kG, kM1, t)}), true, t}},
       {"not-symmetric 203.0.113.1:40000 due=false witnesses:[]"}},
      {"an incomplete ordinary attempt gives no verdict",
       {{Batch("nat", stunOrdinary, t, {R(kA, kM1, t), R(kC, kM1, t), R(kG, kM1, t)}), false, t}},
       {"undefined due=false witnesses:[]"}},
      {"secondary disagrees, a confirmation sees it again: symmetric",
       {{Batch("nat", stunOrdinary, t, {R(kA, kM1, t), R(kC, kM2, t + 1ms)}), false, t + 1ms},
        {Batch("nat", stunConfirmation, t + 2ms, {R(kA, kM1, t + 3ms), R(kC, kM2, t + 3ms)}),
         false, t + 3ms}},
       {"contradiction; undefined due=true witnesses:[ 198.51.100.1:3478 198.51.100.2:3478]",
        "symmetric 203.0.113.1:40000 due=false witnesses:[ 198.51.100.1:3478 "
        "198.51.100.2:3478]"}},
      {"the confirmation sees one mapping; the next complete ordinary attempt decides",
       {{Batch("nat", stunOrdinary, t, {R(kA, kM1, t), R(kC, kM2, t + 1ms)}), false, t + 1ms},
        {Batch("nat", stunConfirmation, t + 2ms, {R(kA, kM1, t + 3ms), R(kC, kM1, t + 3ms)}),
         false, t + 3ms},
        {Batch("nat", stunOrdinary, t + 4ms,
               {R(kA, kM1, t + 5ms), R(kC, kM1, t + 5ms), R(kG, kM1, t + 5ms)}),
         true, t + 5ms}},
       {"contradiction; undefined due=true witnesses:[ 198.51.100.1:3478 198.51.100.2:3478]",
        "undefined due=false witnesses:[ 198.51.100.1:3478 198.51.100.2:3478]",
        "not-symmetric 203.0.113.1:40000 due=false witnesses:[]"}},
      {"a confirmation after the suspect samples aged: a new contradiction, none due",
       {{Batch("nat", stunOrdinary, t, {R(kA, kM1, t), R(kC, kM2, t + 1ms)}), false, t + 1ms},
        {Batch("nat", stunConfirmation, t + 14s,
               {R(kA, kM1, t + 16s), R(kC, kM2, t + 16s)}),
         false, t + 16s}},
       {"contradiction; undefined due=true witnesses:[ 198.51.100.1:3478 198.51.100.2:3478]",
        "contradiction; undefined due=false witnesses:[ 198.51.100.1:3478 "
        "198.51.100.2:3478]"}},
      {"the selector's batches contradict but never decide",
       {{Batch("selector", stunDegradation, t, {R(kA, kM1, t), R(kC, kM1, t), R(kG, kM1, t)}),
         false, t},
        {Batch("selector", stunDegradation, t, {R(kC, kM1, t + 1ms), R(kW, kM2, t + 1ms)}),
         false, t + 1ms}},
       {"undefined due=false witnesses:[]",
        "contradiction; undefined due=true witnesses:[ 198.51.100.2:3478 198.51.100.3:3478]"}},
      {"port 0 and results past the deadline are no samples",
       {{Batch("nat", stunOrdinary, t,
               {R(kA, kM1, t), R(kC, AP("203.0.113.1:0"), t), R(kG, kM1, t)}),
         true, t}},
       {"undefined due=false witnesses:[]"}},
  };
  for (auto& sc : scenarios) {
    // Anchored 1 ms before kT0, so the anchor predates every batch in the scenarios.
    natState st = Anchored(kT0 - 1ms);
    // Keep the anchor alive through the scenario.
    std::vector<std::string> got;
    for (auto& [b, complete, now] : sc.steps) {
      // With the 15 s default freshness, a refresh after 10 s of silence keeps the anchor live.
      // Admitting it 1 us before now keeps the answer from counting as observed after now.
      if (now - st.lastPrimaryAt >= 10s)
        (void)st.admitPrimary(R(kA, kM1, now - 1us), now);
      // Clearing confirmationDue and setting immediateUsed before the confirmation's batch is
      // classified mirrors the reconciler's bookkeeping; expectations such as due=false after an
      // aged confirmation depend on it.
      if (b.Reason == stunBatchReason::stunConfirmation) {  // as the reconciler starts one
        st.confirmationDue = false;
        st.immediateUsed = true;
      }
      got.push_back(Step(st, b, complete, now));
    }
    EXPECT_EQ(got, sc.want) << sc.name;
  }
}

TEST(NATState, AResultObservedAfterTheAttemptsDeadlineIsNoSample) {
  natState st = Anchored(kT0 - 1ms);
  auto b = Batch("nat", stunBatchReason::stunOrdinary, kT0,
                 {R(kA, kM1, kT0), R(kC, kM1, kT0), R(kG, kM1, kT0 + 5s)});
  // The deadline kT0 + 4s falls before kG's observation at kT0 + 5s, so only kA and kC remain as
  // samples.
  auto cur = st.samples(b, kT0 + 4s, kT0 + 5s);
  EXPECT_EQ(cur.count(kG), 0u);
  EXPECT_EQ(cur.size(), 2u);
}

// A witness that stops answering must not hold the verdict back for good.
TEST(NATState, ASilentWitnessIsDroppedAndTheVerdictComes) {
  using enum stunBatchReason;
  natState st = Anchored(kT0 - 1ms);
  const MonoTime t = kT0;
  // The selector saw W map differently: W and C become witnesses.
  Step(st, Batch("selector", stunDegradation, t, {R(kC, kM1, t), R(kW, kM2, t)}), false, t);
  ASSERT_EQ(st.witnessList(), (std::vector<AddrPort>{kC, kW}));
  // Done here as the reconciler does before it starts a confirmation.
  st.confirmationDue = false;
  // The confirmation finds one mapping; W is silent.
  Step(st,
       Batch("nat", stunConfirmation, t + 1ms,
             {R(kA, kM1, t + 2ms), R(kC, kM1, t + 2ms), R(kW, std::nullopt, t + 2ms)}),
       false, t + 2ms);
  // The confirmation finds only kM1, but kW gave no sample, so the witnesses are not resolved and
  // no verdict is given yet.
  EXPECT_EQ(Fact(st), "undefined");
  // A complete ordinary attempt in which W is still silent: the verdict comes.
  EXPECT_EQ(Step(st,
                 Batch("nat", stunOrdinary, t + 3ms,
                       {R(kA, kM1, t + 4ms), R(kC, kM1, t + 4ms), R(kG, kM1, t + 4ms),
                        R(kW, std::nullopt, t + 4ms)}),
                 true, t + 4ms),
            "not-symmetric 203.0.113.1:40000 due=false witnesses:[]");
}

TEST(NATState, AWitnessOlderThanFreshnessIsDropped) {
  using enum stunBatchReason;
  natState st = Anchored(kT0 - 1ms);
  // As in the silent-witness test, this makes kC and kW witnesses at kT0.
  Step(st, Batch("selector", stunDegradation, kT0, {R(kC, kM1, kT0), R(kW, kM2, kT0)}), false,
       kT0);
  // W is never heard again; 20 s later (the anchor kept alive) an ordinary attempt without W.
  const MonoTime t = kT0 + 20s;
  (void)st.admitPrimary(R(kA, kM1, t - 1ms), t);
  // kW's last sample is from kT0, 20 s before t and past the 15 s freshness, so it is pruned and
  // the complete attempt can give its verdict.
  EXPECT_EQ(Step(st,
                 Batch("nat", stunOrdinary, t,
                       {R(kA, kM1, t), R(kC, kM1, t), R(kG, kM1, t)}),
                 true, t),
            "not-symmetric 203.0.113.1:40000 due=false witnesses:[]");
}

TEST(NATState, FreshnessFollowsTheMonotonicClockNotTheWallClock) {
  natState st(Settings());
  healthcheckResult r = R(kA, kM1, kT0);
  // About 40 years ahead on the wall clock; freshness must ignore it.
  r.ObservedAt = WallTime{} + 24h * 365 * 40;  // a wall clock far ahead
  EXPECT_TRUE(st.fresh(r, kT0 + 1s));
  r.ObservedAt = WallTime{};  // a wall clock stepped back
  EXPECT_TRUE(st.fresh(r, kT0 + 1s));
  // At exactly 15 s of age the result is already stale, so the freshness bound excludes equality.
  EXPECT_FALSE(st.fresh(r, kT0 + 15s)) << "aged on the monotonic clock";
  EXPECT_FALSE(st.fresh(R(kA, kM1, kT0 + 2s), kT0 + 1s)) << "observed after now";
}

TEST(NATState, AnchorBaselinesAndExpiry) {
  natState st = Anchored(kT0);
  // 14 s after the anchor, still inside the 15 s freshness.
  EXPECT_TRUE(st.live(kT0 + 14s));
  // An older answer with another mapping is ignored.
  EXPECT_FALSE(st.admitPrimary(R(kA, kM2, kT0 - 1s), kT0 + 1s).accepted);
  // A newer one moves the anchor and starts a new epoch.
  const auto epoch = st.epoch;
  // Newer than the anchor and with a different mapping, so it is both accepted and a change.
  auto a = st.admitPrimary(R(kA, kM2, kT0 + 2s), kT0 + 2s);
  EXPECT_TRUE(a.accepted && a.changed);
  EXPECT_EQ(st.epoch, epoch + 1);
  // Baselines: the first is no change, a moved mapping is.
  EXPECT_FALSE(st.recordBaselines({R(kA, kM1, kT0)}, kT0 + 1s));
  EXPECT_TRUE(st.recordBaselines({R(kA, kM2, kT0 + 2s)}, kT0 + 3s));
  // Timestamp order, not arrival order, decides: kT0 + 1s is older than the stored kT0 + 2s
  // baseline.
  EXPECT_FALSE(st.recordBaselines({R(kA, kM1, kT0 + 1s)}, kT0 + 3s)) << "older: skipped";
  // No accepted answer for the freshness period: the anchor lapses.
  EXPECT_FALSE(st.expire(kT0 + 16s));
  EXPECT_TRUE(st.expire(kT0 + 17s));
  EXPECT_FALSE(st.anchorValid);
}

// Fixes the pair to kA and kC and the group to kG. The batch's Operation and Revision stay at 0,
// which the summary line check below expects.
natAttemptPlan Plan(stunBatchReason reason, std::vector<AddrPort> witnesses = {}) {
  natAttemptPlan p;
  p.batch.Owner = "nat";
  p.batch.Reason = reason;
  p.pair = {kA, kC};
  p.group = {kG};
  p.witnesses = std::move(witnesses);
  return p;
}

// Failed results carry "(x)", so a silent server stays visible in the expected string.
std::string Servers(const natAttemptCompletion& c) {
  std::string s = c.complete ? "complete:" : "stopped:";
  for (const auto& r : c.batch.Results) s += " " + r.Server.String() + (r.OK ? "" : "(x)");
  return s;
}

// The stage names the attempt's probe lines carry, in the order the stages ran.
std::string TracedStages(const std::vector<std::string>& lines) {
  const std::string key = "operation=nat-probe probe_kind=";
  std::string out, last;
  for (const auto& l : lines) {
    const auto at = l.find(key);
    if (at == std::string::npos) continue;
    const auto from = at + key.size();
    const std::string stage = l.substr(from, l.find(' ', from) - from);
    if (stage == last) continue;
    out += (out.empty() ? "" : " ") + stage;
    last = stage;
  }
  return out;
}

TEST(NATAttempt, StagesAndWhereTheyStop) {
  using enum stunBatchReason;
  natSettings settings = Settings();
  // Short enough that the cases with unanswered servers finish quickly.
  settings.ProbeDeadline = 50ms;
  // In "all agree", the witness kC was already probed as the secondary, and the results hold it
  // only once. The confirmation case probes the pair and its witnesses under the one stage name
  // "confirmation".
  struct Case {
    const char* name;
    std::map<AddrPort, AddrPort> answers;
    natAttemptPlan plan;
    bool primaryAnswer;
    std::string want;
    std::string stages;  // as the probe lines name them
  } cases[] = {
      {"all agree", {{kA, kM1}, {kC, kM1}, {kG, kM1}, {kW, kM1}}, Plan(stunOrdinary, {kW, kC}),
       true,
       "complete: 198.51.100.1:3478 198.51.100.2:3478 198.51.100.1:3479 198.51.100.3:3478",
       "primary secondary group witness"},
      {"the owner says stop after the primary", {{kA, kM1}}, Plan(stunOrdinary), false,
       "stopped: 198.51.100.1:3478", "primary"},
      {"the secondary disagrees", {{kA, kM1}, {kC, kM2}}, Plan(stunOrdinary), true,
       "stopped: 198.51.100.1:3478 198.51.100.2:3478", "primary secondary"},
      {"a silent witness does not stop the attempt", {{kA, kM1}, {kC, kM1}, {kG, kM1}},
       Plan(stunOrdinary, {kW}), true,
       "complete: 198.51.100.1:3478 198.51.100.2:3478 198.51.100.1:3479 "
       "198.51.100.3:3478(x)",
       "primary secondary group witness"},
      {"a witness with another mapping stops it", {{kA, kM1}, {kC, kM1}, {kG, kM1}, {kW, kM2}},
       Plan(stunOrdinary, {kW}), true,
       "stopped: 198.51.100.1:3478 198.51.100.2:3478 198.51.100.1:3479 198.51.100.3:3478",
       "primary secondary group witness"},
      {"a confirmation probes pair and witnesses together", {{kA, kM1}, {kC, kM2}, {kW, kM2}},
       Plan(stunConfirmation, {kC, kW}), true,
       "stopped: 198.51.100.1:3478 198.51.100.2:3478 198.51.100.3:3478", "confirmation"},
  };
  for (auto& c : cases) {
    testing::scriptedProbe probe;
    // Servers left out of answers are unanswered and come back failed.
    for (const auto& [s, m] : c.answers) probe.answer(s, m);
    int primaryCalls = 0;
    // The logger is called from the stages' parallel probes, so the lines vector is guarded.
    std::mutex mu;  // stages probe in parallel
    std::vector<std::string> lines;
    const diagnosticLogger log([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    auto done = runNATAttempt(
        Context::Background(), settings, probe, c.plan,
        [&](const healthcheckResult& r) {
          EXPECT_EQ(r.Server, kA);
          ++primaryCalls;
          return c.primaryAnswer;
        },
        log);
    EXPECT_EQ(Servers(done), c.want) << c.name;
    // The primary callback runs exactly once, including when its false answer stops the attempt
    // right after the primary.
    EXPECT_EQ(primaryCalls, 1) << c.name;
    EXPECT_EQ(TracedStages(lines), c.stages) << c.name;
    // One summary line closes the attempt, after every probe line.
    ASSERT_FALSE(lines.empty()) << c.name;
    // The operation_id and revision fields are 0 because Plan leaves the batch's Operation and
    // Revision at their defaults.
    const std::string summary = fmt::format(
        "keeper diagnostics: operation=nat-attempt operation_id=0 kind={} revision=0 ",
        stunReasonName(c.plan.batch.Reason));
    EXPECT_TRUE(lines.back().starts_with(summary)) << c.name << ": " << lines.back();
    // The summary's result count must equal the results the attempt returned.
    EXPECT_TRUE(lines.back().ends_with(fmt::format(" results={}", done.batch.Results.size())))
        << c.name << ": " << lines.back();
  }
}

}  // namespace
}  // namespace wd::keeper::internal
