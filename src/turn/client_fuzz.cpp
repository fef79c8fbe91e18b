// Inbound datagrams of a TURN client that holds an allocation and a live request: STUN
// messages, ChannelData and anything else, from the server's address or another one.
// The first byte chooses the source; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "turn/client.h"
#include "turn/fake_server_testing.h"
#include "turn/udp_conn.h"

namespace {

using namespace wd;
using namespace wd::turn;

struct Rig {
  std::unique_ptr<testing::FakeTurnServer> server;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<Client> client;
  std::shared_ptr<UDPConn> conn;
};

// Answers the Allocate exchange only; requests made later stay unanswered, so the fuzzer's
// answers are the only ones.
void AllocateOnly(testing::FakeTurnServer& s, const stun::Message& m, AddrPort from) {
  if (m.Type().method != stun::Method::kAllocate || m.Type().cls != stun::Class::kRequest) return;
  if (!m.Has(stun::AttrType::kMessageIntegrity)) {
    s.Reply(s.Error(m, 401, "Unauthorized", s.Realm(), "nonce"), from);
  } else {
    s.Reply(s.Success(m, 600, AddrPort(IPAddr::V4Loopback(), 50000)), from);
  }
}

Rig* MakeRig() {
  auto* rig = new Rig();
  rig->server = testing::FakeTurnServer::Start(AllocateOnly);
  rig->sock = std::move(*UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)));
  rig->client = *NewClient({.turnServerAddr = rig->server->Addr().String(),
                            .username = rig->server->Username(),
                            .password = rig->server->Password(),
                            .conn = rig->sock});
  (void)rig->client->Listen();
  rig->conn = *rig->client->Allocate();
  return rig;
}

// A request with a fixed transaction ID (all zero bytes), so that inputs can answer it.
void KeepRequestLive(Rig& rig) {
  if (rig.client->PendingTransactions() > 0) return;
  stun::Message req({stun::Method::kRefresh, stun::Class::kRequest}, stun::TransactionId{});
  req.AddText(stun::AttrType::kUsername, "user");
  req.AddIntegrity(rig.server->Key());
  req.AddFingerprint();
  (void)rig.client->PerformTransaction(req, rig.server->Addr(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = MakeRig();
  if (size == 0) return 0;
  KeepRequestLive(*rig);
  const AddrPort server = rig->server->Addr();
  const AddrPort from = (data[0] & 1) ? AddrPort(IPAddr::V4(192, 0, 2, 1), server.Port()) : server;
  (void)rig->client->HandleInbound(std::span(data + 1, size - 1), from);
  // Whatever reached the relayed connection is read back, so the queue never stays full.
  std::uint8_t buf[2048];
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  while (rig->conn->ReadFrom(buf, ctx)) {
  }
  return 0;
}
