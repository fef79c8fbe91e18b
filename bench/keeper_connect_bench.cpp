// Two keepers in one process with in-memory signalling: the time from both records being
// available to a connected ICE session between them, with its phases as each side's events show
// them:
//   fetch       peers added -> the peer's record returned by its receiver
//   gather      record fetched -> the session reports Checking (agent built, candidates
//               gathered and added, checks started)
//   checks      Checking -> a pair selected (the nominated pair)
//   nomination  pair selected -> Connected and the connection handed out
// Each phase is the mean of the two sides; "connected" is the time until both sides are
// connected. Keeper start-up and publication are not timed (records_ms says how long the records
// took). Set-ups:
//   - loopback, static mode: the one candidate is 127.0.0.1 at the direct port; no servers;
//   - loopback, dynamic mode with coturn on two loopback addresses as STUN and TURN servers (the
//     candidate is the mapped address; the agents also gather server-reflexive candidates);
//   - two host namespaces behind cone NATs (dynamic mode, STUN on two public addresses): the
//     records hold the host address and the NAT's mapping, the peers connect through the
//     mappings;
//   - two host namespaces behind symmetric NATs with coturn on the public segment: the records
//     hold the host address and the relayed address, the peers connect through the relay.
// The namespace set-ups need root; without it they skip with the reason. Each iteration of those
// builds a fresh lab (namespaces, NATs, servers).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keeper/keeper_netns_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventLog;
using testing::LoopbackNode;

// The session's receiver, noting when it first returned a record.
class timedReceiver final : public RemotePeerReceiver {
 public:
  explicit timedReceiver(std::shared_ptr<RemotePeerReceiver> inner) : inner_(std::move(inner)) {}
  Result<Record> ReceiveIfUpdated() override {
    auto r = inner_->ReceiveIfUpdated();
    if (r && !r->IsZero() && !fetched_.load()) {
      at_ = Clock::now();
      fetched_.store(true);
    }
    return r;
  }
  std::optional<Clock::time_point> FetchedAt() const {
    if (!fetched_.load()) return std::nullopt;
    return at_;
  }

 private:
  std::shared_ptr<RemotePeerReceiver> inner_;
  Clock::time_point at_{};
  std::atomic<bool> fetched_{false};
};

struct phases {
  double fetch = 0, gather = 0, checks = 0, nomination = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One side's phases from its event log; nothing when an event is missing.
std::optional<phases> PhasesOf(const EventLog& log, const PeerRef& peer, Clock::time_point t0,
                               Clock::time_point fetched) {
  std::optional<Clock::time_point> checking, selected, ready, connected;
  const auto all = log.All();
  const auto at = log.Stamps();
  for (std::size_t i = 0; i < all.size() && i < at.size(); ++i) {
    if (auto* s = std::get_if<PeerSessionStateEvent>(&all[i]); s && s->Peer == peer) {
      if (s->State == ConnectionState::kChecking && !checking) checking = at[i];
      if (s->State == ConnectionState::kConnected && !connected) connected = at[i];
    } else if (auto* p = std::get_if<PeerSelectedPairEvent>(&all[i]); p && p->Peer == peer) {
      if (!selected) selected = at[i];
    } else if (auto* r = std::get_if<PeerConnReadyEvent>(&all[i]); r && r->Peer == peer) {
      if (!ready) ready = at[i];
    }
  }
  if (!checking || !selected || !ready || !connected) return std::nullopt;
  const Clock::time_point done = std::max(*ready, *connected);
  // The selected pair is reported on its own path and may come after the connection is handed
  // out; the checks then end with the connection.
  const Clock::time_point chosen = std::min(*selected, done);
  return phases{Ms(fetched - t0), Ms(*checking - fetched), Ms(chosen - *checking),
                Ms(done - chosen)};
}

// Where the two keepers of one iteration run, and when their records are complete.
class setUp {
 public:
  virtual ~setUp() = default;
  virtual std::function<void(Config&)> Tune() const = 0;
  // Starts keeper `which` (0 or 1) of the iteration.
  virtual Status Start(LoopbackNode& node, int which) = 0;
  // The record holds what the peers need to connect in this set-up.
  virtual bool Complete(const Record&) const { return true; }
  virtual Duration Limit() const { return 30s; }
};

// Both keepers on this machine's loopback, with `tune` applied.
class loopbackSetUp final : public setUp {
 public:
  explicit loopbackSetUp(std::function<void(Config&)> tune) : tune_(std::move(tune)) {}
  std::function<void(Config&)> Tune() const override { return tune_; }
  Status Start(LoopbackNode& node, int) override { return node.Start(); }

 private:
  std::function<void(Config&)> tune_;
};

// Each keeper in a host namespace of its own behind a NAT of `kind`, in a fresh lab.
class natSetUp final : public setUp {
 public:
  static Result<std::unique_ptr<natSetUp>> Make(netns::NatKind kind) {
    auto lab = netns::NetnsLab::Create();
    if (!lab) return Fail(lab.error());
    auto sites = testing::KeeperSites::Make(**lab, kind);
    if (!sites) return Fail(sites.error());
    return std::unique_ptr<natSetUp>(new natSetUp(kind, std::move(*lab), std::move(*sites)));
  }
  ~natSetUp() override {
    sites_.reset();  // the servers before the namespaces they live in
    lab_.reset();
  }
  std::function<void(Config&)> Tune() const override { return sites_->Dynamic(); }
  Status Start(LoopbackNode& node, int which) override {
    return testing::StartIn(*lab_, which == 0 ? sites_->a.host : sites_->b.host, node);
  }
  // Behind a cone NAT the mapping, behind a symmetric NAT the relayed address.
  bool Complete(const Record& rec) const override {
    const auto want = kind_ == netns::NatKind::kCone ? ice::CandidateType::kServerReflexive
                                                     : ice::CandidateType::kRelay;
    for (const auto& c : rec.Candidates)
      if (c->Type() == want) return true;
    return false;
  }
  Duration Limit() const override { return 60s; }

 private:
  natSetUp(netns::NatKind kind, std::unique_ptr<netns::NetnsLab> lab,
           std::unique_ptr<testing::KeeperSites> sites)
      : kind_(kind), lab_(std::move(lab)), sites_(std::move(sites)) {}
  netns::NatKind kind_;
  std::unique_ptr<netns::NetnsLab> lab_;
  std::unique_ptr<testing::KeeperSites> sites_;
};

// Runs the iterations; `make` gives each iteration its set-up (an error skips the benchmark with
// its message).
void Measure(benchmark::State& state,
             const std::function<Result<std::unique_ptr<setUp>>()>& make) {
  phases sum;
  double connectedSum = 0, recordsSum = 0;
  double lo = 0, hi = 0;
  int done = 0;
  for (auto _ : state) {
    auto where = make();
    if (!where) {
      state.SkipWithError(where.error().Message().c_str());
      return;
    }
    setUp& at = **where;
    LoopbackNode a{.lineage = 1, .tune = at.Tune()};
    LoopbackNode b{.lineage = 2, .tune = at.Tune()};
    const auto started = Clock::now();
    if (Status sa = at.Start(a, 0), sb = at.Start(b, 1); !sa || !sb) {
      state.SkipWithError(
          ("keepers could not start: " + (!sa ? sa.error() : sb.error()).Message()).c_str());
      return;
    }
    // Both records complete before the clock starts.
    const auto until = Clock::now() + at.Limit();
    auto complete = [&](const LoopbackNode& n) {
      auto rec = n.board.Current();
      return rec && at.Complete(*rec);
    };
    while (!(complete(a) && complete(b)) && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!(complete(a) && complete(b))) {
      state.SkipWithError("the records were not complete in time");
      return;
    }
    recordsSum += Ms(Clock::now() - started);
    auto bAtA = std::make_shared<timedReceiver>(b.board.NewReceiver());
    auto aAtB = std::make_shared<timedReceiver>(a.board.NewReceiver());
    const PeerRef refB = bAtA, refA = aAtB;

    const auto t0 = Clock::now();
    if (!a.keeper->AddPeers({refB}) || !b.keeper->AddPeers({refA})) {
      state.SkipWithError("peers not added");
      return;
    }
    auto up = [](const PeerRef& peer) {
      return [peer](const std::vector<Event>& all) {
        bool connected = false, selected = false;
        for (const Event& e : all) {
          if (auto* s = std::get_if<PeerSessionStateEvent>(&e); s && s->Peer == peer)
            connected = connected || s->State == ConnectionState::kConnected;
          if (auto* p = std::get_if<PeerSelectedPairEvent>(&e); p && p->Peer == peer)
            selected = true;
        }
        return connected && selected && EventLog::CountConnReady(all, peer) > 0;
      };
    };
    if (!a.events->WaitUntil(up(refB), at.Limit()) ||
        !b.events->WaitUntil(up(refA), at.Limit())) {
      state.SkipWithError("keepers did not connect");
      return;
    }
    auto pa = PhasesOf(*a.events, refB, t0, bAtA->FetchedAt().value_or(t0));
    auto pb = PhasesOf(*b.events, refA, t0, aAtB->FetchedAt().value_or(t0));
    if (!pa || !pb) {
      state.SkipWithError("an event is missing");
      return;
    }
    const double total = std::max(pa->fetch + pa->gather + pa->checks + pa->nomination,
                                  pb->fetch + pb->gather + pb->checks + pb->nomination);
    state.SetIterationTime(total / 1000.0);
    sum.fetch += (pa->fetch + pb->fetch) / 2;
    sum.gather += (pa->gather + pb->gather) / 2;
    sum.checks += (pa->checks + pb->checks) / 2;
    sum.nomination += (pa->nomination + pb->nomination) / 2;
    connectedSum += total;
    lo = done++ == 0 ? total : std::min(lo, total);
    hi = std::max(hi, total);
    (void)a.Close();  // not measured; a close failure says nothing about connecting
    (void)b.Close();
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["fetch_ms"] = benchmark::Counter(sum.fetch, avg);
  state.counters["gather_ms"] = benchmark::Counter(sum.gather, avg);
  state.counters["checks_ms"] = benchmark::Counter(sum.checks, avg);
  state.counters["nomination_ms"] = benchmark::Counter(sum.nomination, avg);
  state.counters["connected_ms"] = benchmark::Counter(connectedSum, avg);
  state.counters["connected_min_ms"] = benchmark::Counter(lo);
  state.counters["connected_max_ms"] = benchmark::Counter(hi);
  state.counters["records_ms"] = benchmark::Counter(recordsSum, avg);
}

// The same set-up for every iteration.
std::function<Result<std::unique_ptr<setUp>>()> Loopback(std::function<void(Config&)> tune) {
  return [tune]() -> Result<std::unique_ptr<setUp>> {
    return std::make_unique<loopbackSetUp>(tune);
  };
}

void BM_KeepersLoopbackStatic(benchmark::State& state) { Measure(state, Loopback(nullptr)); }
BENCHMARK(BM_KeepersLoopbackStatic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_KeepersLoopbackWithSTUN(benchmark::State& state) {
  auto s1 = stun::testing::Coturn::Start();
  stun::testing::CoturnOptions second;
  second.listeningIp = *IPAddr::Parse("127.0.0.2");
  auto s2 = stun::testing::Coturn::Start(second);
  if (!s1 || !s2) {
    state.SkipWithError("coturn did not start");
    return;
  }
  Measure(state, Loopback(testing::DynamicMode({(*s1)->Addr(), (*s2)->Addr()}, {(*s1)->Addr()},
                                               (*s1)->Options().user,
                                               (*s1)->Options().password)));
}
BENCHMARK(BM_KeepersLoopbackWithSTUN)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A fresh lab per iteration; not being root (or having no `ip netns`, or no coturn behind
// symmetric NATs) skips with the reason.
void MeasureBehindNATs(benchmark::State& state, netns::NatKind kind) {
  Measure(state, [kind]() -> Result<std::unique_ptr<setUp>> {
    auto made = natSetUp::Make(kind);
    if (!made) {
      if (Is(made.error(), netns::ErrNetnsUnavailable))
        return Fail(Error::Wrap("needs root and `ip netns`: " + made.error().Message(),
                                made.error()));
      return Fail(made.error());
    }
    return std::unique_ptr<setUp>(std::move(*made));
  });
}

void BM_KeepersBehindConeNATs(benchmark::State& state) {
  MeasureBehindNATs(state, netns::NatKind::kCone);
}
BENCHMARK(BM_KeepersBehindConeNATs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KeepersBehindSymmetricNATsRelayed(benchmark::State& state) {
  MeasureBehindNATs(state, netns::NatKind::kSymmetric);
}
BENCHMARK(BM_KeepersBehindSymmetricNATsRelayed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace wd::keeper

BENCHMARK_MAIN();
