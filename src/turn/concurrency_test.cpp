// The client under concurrent use: writers racing on first permissions, refreshes and probes
// running beside them, health polls, and closing while all of it goes on. Run under
// ThreadSanitizer too, which checks the lock order and the data the tasks share.
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "turn/client.h"
#include "turn/fake_server_testing.h"
#include "turn/udp_conn.h"

namespace wd::turn {
namespace {

using std::chrono::milliseconds;
using testing::FakeTurnServer;

void Serve(FakeTurnServer& s, const stun::Message& m, AddrPort from) {
  if (m.Type().cls != stun::Class::kRequest) return;
  if (!m.Has(stun::AttrType::kMessageIntegrity)) {
    s.Reply(s.Error(m, 401, "Unauthorized", s.Realm(), "nonce"), from);
  } else if (m.Type().method == stun::Method::kAllocate) {
    s.Reply(s.Success(m, 600, AddrPort(IPAddr::V4Loopback(), 50000)), from);
  } else if (m.Type().method == stun::Method::kRefresh) {
    s.Reply(s.Success(m, 600), from);
  } else {
    s.Reply(s.Success(m, -1), from);
  }
}

struct Rig {
  std::unique_ptr<FakeTurnServer> server = FakeTurnServer::Start(Serve);
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<Client> client;
  std::shared_ptr<UDPConn> conn;

  explicit Rig(Duration refresh) {
    sock = std::move(*UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)));
    client = *NewClient({.turnServerAddr = server->Addr().String(),
                         .username = server->Username(),
                         .password = server->Password(),
                         .rto = milliseconds(50),
                         .conn = sock,
                         .allocationRefreshInterval = refresh});
    EXPECT_TRUE(client->Listen());
    auto c = client->Allocate();
    EXPECT_TRUE(c) << c.error().Message();
    conn = *c;
  }
  ~Rig() {
    client->Close();
    (void)conn->Close();
    (void)sock->Close();
  }
};

// Concurrent first writes to one peer IP make one CreatePermission request between them.
TEST(ClientConcurrencyTest, FirstWritesToOnePeerShareOnePermissionRequest) {
  Rig rig(milliseconds(5));  // refreshes keep running meanwhile
  constexpr int kPeers = 6, kWritersPerPeer = 4, kWrites = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) (void)rig.client->ProbeAllocation();
  });
  threads.emplace_back([&] {
    while (!stop.load()) (void)rig.client->AllocationHealth();
  });
  std::vector<std::jthread> writers;
  for (int p = 0; p < kPeers; ++p) {
    for (int w = 0; w < kWritersPerPeer; ++w) {
      writers.emplace_back([&, p, w] {
        const AddrPort peer(IPAddr::V4(198, 51, 100, static_cast<std::uint8_t>(10 + p)),
                            static_cast<std::uint16_t>(1000 + w));
        const std::uint8_t payload[] = {1, 2, 3};
        for (int i = 0; i < kWrites; ++i)
          if (!rig.conn->WriteTo(payload, peer)) failures.fetch_add(1);
      });
    }
  }
  writers.clear();  // joins
  stop.store(true);
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rig.client->AllocationHealth()->permissionCount, kPeers);

  // Requests for a single peer come from first writes; the refresh cycle (every 120 s) sends
  // none during the test.
  // Retransmitted copies of a request (same transaction ID) count once.
  std::map<IPAddr, std::set<stun::TransactionId>> perPeer;
  for (const auto& r : rig.server->All()) {
    if (r.msg.Type().method != stun::Method::kCreatePermission ||
        r.msg.Type().cls != stun::Class::kRequest)
      continue;
    perPeer[r.msg.GetXorAddress(stun::AttrType::kXorPeerAddress)->Addr()].insert(r.msg.Id());
  }
  EXPECT_EQ(perPeer.size(), static_cast<std::size_t>(kPeers));
  for (const auto& [ip, ids] : perPeer) EXPECT_EQ(ids.size(), 1u) << ip.String();
}

// Closing the client and the relayed connection while readers wait and writers, probes and
// refreshes run: every task ends, readers with the closed error.
TEST(ClientConcurrencyTest, CloseWhileEverythingRuns) {
  for (int round = 0; round < 5; ++round) {
    Rig rig(milliseconds(2));
    std::atomic<bool> stop{false};
    std::atomic<int> readerClosed{0};
    std::vector<std::jthread> threads;
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
          auto got = rig.conn->ReadFrom(buf);
          if (!got) {
            if (Is(got.error(), ErrConnClosed)) readerClosed.fetch_add(1);
            return;
          }
        }
      });
    }
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        const AddrPort peer(IPAddr::V4(198, 51, 100, static_cast<std::uint8_t>(w + 1)), 9);
        const std::uint8_t payload[] = {9};
        while (!stop.load()) (void)rig.conn->WriteTo(payload, peer);
      });
    }
    threads.emplace_back([&] {
      while (!stop.load()) (void)rig.client->ProbeAllocation();
    });
    // Relayed data arriving meanwhile.
    threads.emplace_back([&] {
      stun::Message ind({stun::Method::kData, stun::Class::kIndication});
      ind.AddXorAddress(stun::AttrType::kXorPeerAddress,
                        AddrPort(IPAddr::V4(198, 51, 100, 1), 9));
      ind.Add(stun::AttrType::kData, std::vector<std::uint8_t>(100, 7));
      ind.AddFingerprint();
      while (!stop.load()) rig.server->Send(ind.Bytes(), rig.sock->LocalAddr());
    });
    std::this_thread::sleep_for(milliseconds(50));
    std::jthread closer([&] { rig.client->Close(); });
    (void)rig.conn->Close();
    closer.join();
    stop.store(true);
    threads.clear();
    EXPECT_EQ(readerClosed.load(), 2);
  }
}

}  // namespace
}  // namespace wd::turn
