// The keeper's network side: time from starting the server selector and the NAT reconciler on a
// fresh engine to the first NAT verdict (what the first computable record with a
// server-reflexive address waits for) against coturn on loopback, the owners' idle cost once the
// verdict stands; time from starting the selector and the relay owner under a symmetric verdict
// to the first active relay (what a record with a relayed address waits for); the same start to
// the first computable record behind each NAT of the namespace lab (cone: the verdict with the
// NAT's mapping; symmetric: the active relay on a TURN server on the public segment); and the
// selector's pure decision.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/udp.h"
#include "keeper/internal/engine.h"
#include "keeper/internal/nat_reconciler.h"
#include "keeper/internal/network_side_testing.h"
#include "keeper/internal/relay_control_testing.h"
#include "keeper/internal/relay_runner.h"
#include "keeper/internal/server_selector.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"
#include "relay/manager_testing.h"
#include "stun/coturn_fixture.h"

// This file works with the keeper's internals.
namespace wd::keeper { using namespace internal; }

namespace {

using namespace wd;
using namespace wd::keeper;
using namespace std::chrono_literals;

struct Servers {
  std::unique_ptr<stun::testing::Coturn> a, b;
  bool ok = false;
  Servers() {
    stun::testing::CoturnOptions o;
    auto x = stun::testing::Coturn::Start(o);
    o.listeningIp = IPAddr::V4(127, 0, 0, 2);
    auto y = stun::testing::Coturn::Start(o);
    if (x && y) {
      a = std::move(*x);
      b = std::move(*y);
      ok = true;
    }
  }
};

Servers& TheServers() {
  static Servers s;
  return s;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// One run: selector and reconciler on a new engine until the first defined NAT fact.
void BM_StartToFirstNATVerdict(benchmark::State& state) {
  Servers& servers = TheServers();
  if (!servers.ok) {
    state.SkipWithError("coturn could not be started");
    return;
  }
  const std::vector<AddrPort> stunServers = {servers.a->Addr(), servers.b->Addr()};
  double idleCpu = 0, idleThreads = 0;
  for (auto _ : state) {
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)).value();
    auto eng = engine::newEngineOver({}, ice::NewUdpPacketConn(std::move(sock)));
    Queue<serverSelectionCommit> commits(1);
    Queue<selectorObservation> observations(1);
    Queue<stunBatch> accounting(1);
    Queue<stunRerankRequest> reranks(1);
    Queue<turnRecheckRequest> rechecks(1);
    Latest<NATFact> facts;
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto start = std::chrono::steady_clock::now();
    std::jthread selector([&] {
      runServerSelector(ctx, {stunServers, {}, 4s, 5s}, *eng, std::nullopt,
                        {&commits, [](const Context&, selectorEvent) { return Ok(); }},
                        {&observations, &accounting, &reranks, &rechecks, {}});
    });
    std::jthread nat([&] {
      runNATReconciler(ctx, {stunServers, {}, 4s, 5s, 15s}, *eng, {&observations},
                       {&facts, [](const Context&, NATFactEvent) { return Ok(); }, &accounting,
                        &reranks});
    });
    auto [waitCtx, stopWait] = WithTimeout(Context::Background(), 10s);
    Result<NATFact> fact = Fail(ErrCanceled);
    do {
      fact = facts.Take(waitCtx);
    } while (fact && !fact->Defined);
    stopWait();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (!fact) {
      state.SkipWithError("no NAT verdict within 10 s");
      cancel();
      break;
    }
    // Idle: the verdict stands; ordinary attempts probe the primary every 5 s.
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(1s);
    idleCpu += CpuSeconds() - cpu0;
    idleThreads += Threads();
    cancel();
  }
  state.counters["idle_cpu_ms_per_s"] =
      benchmark::Counter(idleCpu * 1000 / std::max<double>(1, state.iterations()));
  state.counters["threads_while_idle"] =
      benchmark::Counter(idleThreads / std::max<double>(1, state.iterations()));
}
BENCHMARK(BM_StartToFirstNATVerdict)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One run: selector and relay owner on a new engine, the NAT fact symmetric from the start (the
// NAT on loopback never is), until the first active relay fact. A fresh store each time: the
// relay is a new allocation, never an adopted one.
void BM_StartToFirstActiveRelay(benchmark::State& state) {
  Servers& servers = TheServers();
  if (!servers.ok) {
    state.SkipWithError("coturn could not be started");
    return;
  }
  const std::vector<AddrPort> stunServers = {servers.a->Addr(), servers.b->Addr()};
  const std::vector<AddrPort> turnServers = {servers.a->Addr()};
  for (auto _ : state) {
    engineSettings es;
    es.Relay.TURNUsername = servers.a->Options().user;
    es.Relay.TURNPassword = servers.a->Options().password;
    es.Relay.RelayLanePorts = keeper::testing::FreeLanePorts();
    es.Relay.ActiveKey.ID = 1;
    es.Relay.ActiveKey.Key.fill(0x5a);
    es.Relay.NodeLineage = {0x01};
    es.Relay.Store = std::make_shared<relay::testing::MemoryStore>();
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)).value();
    auto eng = engine::newEngineOver(std::move(es), ice::NewUdpPacketConn(std::move(sock)));
    Queue<serverSelectionCommit> commits(1);
    Queue<turnRecheckRequest> rechecks(1);
    Latest<NATFact> natFacts;
    Latest<relayFact> relayFacts;
    relayViewSnapshot view;
    (void)natFacts.Put(NATFact{true, true, std::nullopt});
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto start = std::chrono::steady_clock::now();
    std::jthread selector([&] {
      runServerSelector(ctx, {stunServers, turnServers, 4s, 5s}, *eng, std::nullopt,
                        {&commits, [](const Context&, selectorEvent) { return Ok(); }},
                        {nullptr, nullptr, nullptr, &rechecks, {}});
    });
    std::jthread relayOwner([&] {
      relayOutputs out;
      out.Facts = &relayFacts;
      out.View = &view;
      out.TURNRecheck = &rechecks;
      out.ManagerCommitted = [&](const relayControlPtr& c) { eng->relayManagers().commit(c); };
      runRelay(ctx, relaySettings{}, eng->relayFactoryFn(),
               {&natFacts, &commits, nullptr, nullptr}, out);
    });
    auto [waitCtx, stopWait] = WithTimeout(Context::Background(), 10s);
    Result<relayFact> fact = Fail(ErrCanceled);
    do {
      fact = relayFacts.Take(waitCtx);
    } while (fact && !fact->Active);
    stopWait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cancel();
    if (!fact) {
      state.SkipWithError("no active relay within 10 s");
      break;
    }
  }
}
BENCHMARK(BM_StartToFirstActiveRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- Behind the NATs of the namespace lab ----

// The lab with one NAT site, STUN responders on the public segment and coturn on the public
// bridge. Every namespace (with its NAT rules) goes with the lab, coturn is stopped by its pid.
struct NatLab {
  std::unique_ptr<netns::NetnsLab> lab;
  std::optional<netns::NatSite> site;
  std::optional<netns::PublicStun> stun;
  std::unique_ptr<netns::PublicTurn> turn;

  ~NatLab() {
    // The servers before the namespaces they live in.
    turn.reset();
    stun.reset();
    lab.reset();
  }

  static Result<std::unique_ptr<NatLab>> Make(netns::NatKind kind) {
    auto w = std::make_unique<NatLab>();
    auto made = netns::NetnsLab::Create();
    if (!made) return Fail(made.error());
    w->lab = std::move(*made);
    auto site = w->lab->AddNatSite(kind);
    if (!site) return Fail(site.error());
    w->site = *site;
    auto stun = netns::PublicStun::Start(*w->lab);
    if (!stun) return Fail(stun.error());
    w->stun = std::move(*stun);
    auto turn = netns::PublicTurn::Start(*w->lab);
    if (!turn) return Fail(turn.error());
    w->turn = std::move(*turn);
    return w;
  }

  // The product's probe settings.
  selectorSettings Selector() const { return {stun->Servers(), {turn->Addr()}, 4s, 5s}; }
  natSettings Nat() const {
    return {stun->Servers(), {{netns::NetnsLab::PublicAddr(), {stun->group->Addr().Port()}}}, 4s,
            5s, 15s};
  }
};

// One run: the network side (selector, NAT reconciler, relay owner) starts on a fresh engine in
// the host namespace behind the NAT, until the first computable record: behind a cone NAT the
// verdict with the NAT's mapping (host and server-reflexive address), behind a symmetric NAT the
// active relay. Counters: the time to the verdict and (symmetric) to the relay, each averaged
// over the runs.
void BM_NetnsStartToFirstComputableRecord(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? netns::NatKind::kCone : netns::NatKind::kSymmetric;
  state.SetLabel(kind == netns::NatKind::kCone ? "cone NAT: host + server-reflexive"
                                               : "symmetric NAT: relay active");
  auto made = NatLab::Make(kind);
  if (!made) {
    state.SkipWithError(("namespace lab unavailable: " + made.error().Message()).c_str());
    return;
  }
  NatLab& w = **made;
  double verdictSum = 0, relaySum = 0;
  int runs = 0;
  for (auto _ : state) {
    std::unique_ptr<keeper::testing::NetworkSide> rig;
    std::chrono::steady_clock::time_point start;
    // Made inside the namespace, so that the relay manager's sockets (opened by the owner's
    // tasks) are there too.
    Status in = w.lab->RunIn(w.site->host, [&] {
      auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), 0));
      if (!sock) return;
      start = std::chrono::steady_clock::now();
      rig = std::make_unique<keeper::testing::NetworkSide>(std::move(*sock), w.Selector(), w.Nat());
    });
    if (!in || !rig) {
      state.SkipWithError("the network side could not start in the host namespace");
      break;
    }
    std::optional<std::chrono::steady_clock::time_point> done;
    auto [waitCtx, stopWait] = WithTimeout(Context::Background(), 20s);
    if (kind == netns::NatKind::kCone) {
      while (auto f = rig->Facts().Take(waitCtx))
        if (f->Defined && f->Mapped) {
          if (f->Mapped->Addr() == w.site->natPublicAddr && !f->IsSymmetric)
            done = std::chrono::steady_clock::now();
          break;
        }
    } else {
      while (auto f = rig->RelayFacts().Take(waitCtx))
        if (f->Active) {
          done = std::chrono::steady_clock::now();
          break;
        }
    }
    stopWait();
    if (!done) {
      state.SkipWithError(kind == netns::NatKind::kCone
                              ? "no cone verdict with the NAT's mapping within 20 s"
                              : "no active relay within 20 s");
      break;
    }
    const double elapsed = std::chrono::duration<double>(*done - start).count();
    state.SetIterationTime(elapsed);
    for (const auto& p : rig->Published()) {
      if (p.Fact.Defined && p.Fact.Mapped) {
        verdictSum += std::chrono::duration<double>(p.At - start).count();
        break;
      }
    }
    if (kind == netns::NatKind::kSymmetric) relaySum += elapsed;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["verdict_ms"] = benchmark::Counter(verdictSum * 1000 / runs);
  if (kind == netns::NatKind::kSymmetric)
    state.counters["relay_active_ms"] = benchmark::Counter(relaySum * 1000 / runs);
}
BENCHMARK(BM_NetnsStartToFirstComputableRecord)
    ->ArgName("symmetric")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DecideServerSelectorFailure(benchmark::State& state) {
  selectorState s;
  s.Phase = selectorPhase::selectorPhaseReady;
  for (int i = 0; i < 8; ++i)
    s.ConfiguredSTUN.push_back(AddrPort(IPAddr::V4(198, 51, 100, std::uint8_t(i + 1)), 3478));
  s.Selection.STUN = {s.ConfiguredSTUN[0], s.ConfiguredSTUN[1]};
  s.Selection.STUNReserve.assign(s.ConfiguredSTUN.begin() + 2, s.ConfiguredSTUN.end());
  selectorInput in{selectorInputKind::selectorInputProbeFailed};
  in.Server = s.ConfiguredSTUN[0];
  in.Cause = ErrTimeout;
  for (auto _ : state) benchmark::DoNotOptimize(decideServerSelector(s, in));
}
BENCHMARK(BM_DecideServerSelectorFailure);

}  // namespace

BENCHMARK_MAIN();
