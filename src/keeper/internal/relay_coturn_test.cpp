// The relay owner on the engine's relay factory against coturn on loopback, wired to the server
// selector as the keeper wires them: a symmetric verdict prepares a shared relay on the selected
// TURN server and publishes its relayed address; a non-symmetric one releases it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/udp.h"
#include "keeper/internal/engine.h"
#include "keeper/internal/relay_control_testing.h"
#include "keeper/internal/relay_runner.h"
#include "keeper/internal/server_selector.h"
#include "relay/manager_testing.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using stun::testing::Coturn;

// Settings for a manager on real sockets against the coturn fixture: its credentials, and lane
// ports that were free when probed.
relayManagerSettings RelaySettings(const Coturn& server, std::shared_ptr<relay::SharedRelayStore> store) {
  relayManagerSettings s;
  s.TURNUsername = server.Options().user;
  s.TURNPassword = server.Options().password;
  s.RelayLanePorts = testing::FreeLanePorts();
  s.ActiveKey.ID = 1;
  s.ActiveKey.Key.fill(0x5a);
  s.NodeLineage = {0x01, 0x02};
  s.Store = std::move(store);
  return s;
}

// Takes facts until one has the wanted Active value, skipping the rest. It returns nullopt once
// `limit` passes, because Take then fails on the timed-out context.
std::optional<relayFact> FactWhere(Latest<relayFact>& facts, bool active, Duration limit = 20s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  while (true) {
    auto f = facts.Take(ctx);
    if (!f) return std::nullopt;
    if (f->Active == active) return *f;
  }
}

// A symmetric verdict must yield an active fact on the selected server with coturn's relayed
// address. A non-symmetric verdict must then yield the all-zero fact. Each fact change emits
// exactly one relay event.
TEST(RelayCoturn, ASymmetricVerdictPreparesTheRelayOnTheSelectedTURNServer) {
  auto server = Coturn::Start();
  ASSERT_TRUE(server) << server.error().Message();
  const AddrPort turn = (*server)->Addr();

  engineSettings es;
  es.Relay = RelaySettings(**server, std::make_shared<relay::testing::MemoryStore>());
  // The engine sends and receives over one UDP socket on loopback.
  auto eng = engine::newEngineOver(
      std::move(es),
      ice::NewUdpPacketConn(UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)).value()));

  // Capacity-one channels between the two tasks. The selector sends its server commits to the
  // relay owner, and the relay owner sends recheck requests back.
  Queue<serverSelectionCommit> commits{1};
  Queue<turnRecheckRequest> rechecks{1};
  Latest<NATFact> natFacts;
  Latest<relayFact> relayFacts;
  relayViewSnapshot view;
  std::mutex mu;
  std::vector<Event> events;
  auto ready = std::make_shared<Signal>();
  auto [ctx, cancel] = WithCancel(Context::Background());

  // The selector gets the one coturn server as its only candidate and discards its own events.
  std::jthread selector([&, ctx = ctx] {
    runServerSelector(ctx, {{turn}, {turn}, 1s, 500ms}, *eng, std::nullopt,
                      {&commits, [](const Context&, selectorEvent) { return Ok(); }},
                      {nullptr, nullptr, nullptr, &rechecks, {}});
  });
  // The relay owner publishes facts and the view, collects events, and hands each adopted control
  // to the engine's holder. `ready` closes once the holder has a manager.
  std::jthread relayTask([&, ctx = ctx] {
    relayOutputs out;
    out.Facts = &relayFacts;
    out.View = &view;
    out.Events = [&](const Context&, Event e) -> Status {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      return Ok();
    };
    out.TURNRecheck = &rechecks;
    out.ManagerCommitted = [&](const relayControlPtr& c) {
      eng->relayManagers().commit(c);
      if (eng->relayManagers().load()) ready->Close();
    };
    // Only the NAT facts and the selector's commits feed the relay owner.
    runRelay(ctx, relaySettings{}, eng->relayFactoryFn(), {&natFacts, &commits, nullptr, nullptr},
             out);
  });

  (void)natFacts.Put(NATFact{true, true, std::nullopt});
  // An active fact needs both the selector's commit and a successful allocation on coturn. The
  // coturn log is printed if the fact never comes.
  auto active = FactWhere(relayFacts, true);
  ASSERT_TRUE(active) << "no active relay\n" << (*server)->Log();
  EXPECT_EQ(active->Server, turn);
  ASSERT_TRUE(active->RelayedAddr);
  // coturn relays on loopback, on a port other than the one it listens on.
  EXPECT_EQ(active->RelayedAddr->Addr(), IPAddr::V4Loopback()) << "coturn's relay address";
  EXPECT_NE(active->RelayedAddr->Port(), turn.Port());
  // The adopted control's manager was committed by the time the fact became active.
  EXPECT_TRUE(ready->IsClosed());
  auto manager = eng->relayManagers().load();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->TargetKeys().size(), 1u);
  // The view follows the fact.
  EXPECT_TRUE(relay::testing::Eventually([&] {
    return view.load() == relayView{true, false, active->Generation, false, 0};
  }));

  (void)natFacts.Put(NATFact{true, false, std::nullopt});
  // A non-symmetric verdict releases the relay and resets the fact to all zero, so Exhausted is
  // false as well.
  auto released = FactWhere(relayFacts, false);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, relayFact{});
  EXPECT_TRUE(relay::testing::Eventually([&] { return !view.load().Mode; }));

  // Both tasks use the engine, so they are stopped and joined before it is closed.
  cancel();
  relayTask.join();
  selector.join();
  EXPECT_TRUE(eng->close());
  std::lock_guard lock(mu);
  // The relay owner adds a relay event only when the fact changes. That gives one event for active
  // and one for inactive.
  int relayEvents = 0;
  for (const auto& e : events) relayEvents += std::holds_alternative<RelayTargetEvent>(e.variant());
  EXPECT_EQ(relayEvents, 2) << "active, then inactive";
}

}  // namespace
}  // namespace wd::keeper::internal
