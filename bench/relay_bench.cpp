// Time from Prepare to a relay candidate's lane against coturn on loopback: a fresh allocation
// (empty store) beside the adoption of the allocation a previous run left alive (its hint in the
// store). A small driver that prints its figures:
//   relay_bench [rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/udp.h"
#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "turn/coturn_testing.h"

namespace {

using namespace wd;
using namespace wd::relay;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::vector<std::uint16_t> FreePorts(int n) {
  std::vector<std::unique_ptr<UdpSocket>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    if (!s) std::exit(1);
    ports.push_back((*s)->LocalAddr().Port());
    held.push_back(std::move(*s));
  }
  return ports;
}

SharedRelayManagerConfig Config(const turn::testing::Coturn& server, relay::SharedRelayStore* store) {
  SharedRelayManagerConfig cfg;
  SharedRelayTarget t;
  t.URL.host = server.Addr().Addr().String();
  t.URL.port = server.Addr().Port();
  t.URL.username = server.Options().username;
  t.URL.password = server.Options().password;
  for (auto p : FreePorts(4)) t.LocalBinds.push_back(AddrPort(IPAddr::V4Loopback(), p));
  cfg.Targets = {t};
  SharedRelayProfile& p = cfg.Profile;
  p.RecoveryBinds = 4;
  p.InboundQueuePackets = 256;
  p.PermissionIdleTimeout = 300s;
  p.AllocationRefreshInterval = 15s;
  p.RecoveryDeadline = 10s;
  p.MaxRemoteCandidates = 64;
  p.MaxRemotePeerReflexiveCandidates = 16;
  p.RTO = 200ms;
  p.HintValidity = 600s;
  p.DurableAckTimeout = 2s;
  cfg.Recovery.ActiveKey.ID = 1;
  cfg.Recovery.ActiveKey.Key.fill(0x5a);
  cfg.Recovery.NodeLineage = {1};
  cfg.Recovery.Store = store;
  return cfg;
}

// Prepare, then lease the lane an agent's relay candidate is made on; the elapsed time.
double PrepareToLane(SharedRelayManager& m, const std::string& key, bool& adopted) {
  const auto start = Steady::now();
  if (!m.Prepare(Context::Background())) std::exit(1);
  auto lane = m.LeaseLane(Context::Background(), key);
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (!lane) {
    std::fprintf(stderr, "lease: %s\n", lane.error().Message().c_str());
    std::exit(1);
  }
  auto snap = m.TargetSnapshot(key);
  adopted = snap && snap->Revision == 0;
  (void)(*lane)->Close();  // a lane's Close never fails
  return ms;
}

void Print(const char* name, std::vector<double> v, int adopted) {
  std::sort(v.begin(), v.end());
  std::printf("%-10s rounds=%zu adopted=%d median=%.2f ms p90=%.2f ms min=%.2f ms\n", name,
              v.size(), adopted, v[v.size() / 2], v[v.size() * 9 / 10], v.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  turn::testing::CoturnOptions opts;
  opts.relayPorts = 4 * rounds + 16;
  auto server = turn::testing::Coturn::Start(opts);
  if (!server) {
    std::fprintf(stderr, "coturn: %s\n", server.error().Message().c_str());
    return 1;
  }

  // Fresh: an empty store each round, on binds of its own; the allocation is released afterwards.
  std::vector<double> fresh;
  int freshAdopted = 0;
  for (int i = 0; i < rounds; ++i) {
    relay::testing::MemoryStore store;
    auto m = NewSharedRelayManager(Config(**server, &store));
    if (!m) return 1;
    const std::string key = (*m)->TargetKeys()[0];
    bool adopted = false;
    fresh.push_back(PrepareToLane(**m, key, adopted));
    freshAdopted += adopted;
    (void)(*m)->ReleaseTarget(key);  // deallocates; the figures do not depend on it
    (void)(*m)->Close();             // as above
  }

  // Adoption: one run allocates and ends abruptly; every later run adopts from the fresh hint.
  std::vector<double> adopt;
  int adoptAdopted = 0;
  {
    relay::testing::MemoryStore store;
    const SharedRelayManagerConfig cfg = Config(**server, &store);
    {
      auto m = NewSharedRelayManager(cfg);
      if (!m || !(*m)->Prepare(Context::Background())) return 1;
    }  // dropped without Close: the allocation stays alive
    for (int i = 0; i < rounds; ++i) {
      auto m = NewSharedRelayManager(cfg);
      if (!m) return 1;
      bool adopted = false;
      adopt.push_back(PrepareToLane(**m, (*m)->TargetKeys()[0], adopted));
      adoptAdopted += adopted;
    }
  }
  Print("fresh", fresh, freshAdopted);
  Print("adoption", adopt, adoptAdopted);
  return 0;
}
