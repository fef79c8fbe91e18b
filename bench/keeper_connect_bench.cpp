// Two keepers in one process on loopback, with in-memory signalling: the time from both records
// being published to a connected ICE session between them, with its phases as each side's
// events show them:
//   fetch       peers added -> the peer's record returned by its receiver
//   gather      record fetched -> the session reports Checking (agent built, candidates
//               gathered and added, checks started)
//   checks      Checking -> a pair selected (the nominated pair)
//   nomination  pair selected -> Connected and the connection handed out
// Each phase is the mean of the two sides; "connected" is the time until both sides are
// connected. Keeper start-up and publication are not timed. Two set-ups: static mode (the one
// candidate is 127.0.0.1 at the direct port; no servers) and dynamic mode with coturn on two
// loopback addresses as STUN and TURN servers (the candidate is the mapped address; the agents
// also gather server-reflexive candidates through the servers).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "keeper/keeper_testing.h"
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
  return phases{Ms(fetched - t0), Ms(*checking - fetched), Ms(*selected - *checking),
                Ms(done - *selected)};
}

void Measure(benchmark::State& state, const std::function<void(Config&)>& tune) {
  phases sum;
  double connectedSum = 0;
  for (auto _ : state) {
    LoopbackNode a{.lineage = 1, .tune = tune};
    LoopbackNode b{.lineage = 2, .tune = tune};
    if (!a.Start() || !b.Start()) {
      state.SkipWithError("keepers could not start");
      return;
    }
    // Both records published before the clock starts.
    const auto until = Clock::now() + 20s;
    while (!(a.board.Current() && b.board.Current()) && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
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
    if (!a.events->WaitUntil(up(refB)) || !b.events->WaitUntil(up(refA))) {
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
    (void)a.Close();  // not measured; a close failure says nothing about connecting
    (void)b.Close();
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["fetch_ms"] = benchmark::Counter(sum.fetch, avg);
  state.counters["gather_ms"] = benchmark::Counter(sum.gather, avg);
  state.counters["checks_ms"] = benchmark::Counter(sum.checks, avg);
  state.counters["nomination_ms"] = benchmark::Counter(sum.nomination, avg);
  state.counters["connected_ms"] = benchmark::Counter(connectedSum, avg);
}
void BM_KeepersLoopbackStatic(benchmark::State& state) { Measure(state, nullptr); }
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
  Measure(state, testing::DynamicMode({(*s1)->Addr(), (*s2)->Addr()}, {(*s1)->Addr()},
                                      (*s1)->Options().user, (*s1)->Options().password));
}
BENCHMARK(BM_KeepersLoopbackWithSTUN)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace wd::keeper

BENCHMARK_MAIN();
