// The client against a real TURN server (coturn), on loopback.
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "turn/client.h"
#include "turn/coturn_testing.h"
#include "turn/udp_conn.h"

namespace wd::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Coturn;
using testing::CoturnOptions;

// Owns one client and the UDP socket it runs on. The destructor closes the client first and then
// the socket, and ignores the socket's close result.
struct Side {
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<Client> client;
  ~Side() {
    if (client) client->Close();
    if (sock) (void)sock->Close();
  }
};

// Starts a coturn with `opts` and records a test failure carrying the server's error message when
// it cannot start. It then returns null, so each caller can ASSERT on the result.
std::unique_ptr<Coturn> StartServer(CoturnOptions opts = {}) {
  auto s = Coturn::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Builds a client on a fresh loopback socket, bound to `localPort` or to any port when it is 0,
// and points it at the server with the server's user, password and address. When the socket cannot
// be bound, the Side comes back with no socket and no client. Passing an earlier client's port
// lets a test come back to the server on the same 5-tuple.
std::unique_ptr<Side> Connect(const Coturn& server, std::uint16_t localPort = 0,
                              ClientConfig cfg = {}) {
  auto side = std::make_unique<Side>();
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), localPort));
  EXPECT_TRUE(sock) << sock.error().Message();
  if (!sock) return side;
  side->sock = std::move(*sock);
  cfg.turnServerAddr = server.Addr().String();
  cfg.username = server.Options().username;
  cfg.password = server.Options().password;
  cfg.realm = "configured.invalid";  // replaced by the server's at the first challenge
  cfg.conn = side->sock;
  auto c = NewClient(cfg);
  EXPECT_TRUE(c) << c.error().Message();
  side->client = *c;
  EXPECT_TRUE(side->client->Listen());
  return side;
}

// A plain loopback socket on a kernel-chosen port that plays the remote peer the relay sends to
// and receives from.
std::unique_ptr<UdpSocket> Peer() {
  auto p = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  EXPECT_TRUE(p);
  return std::move(*p);
}

// One datagram for `sock`, or nothing within `limit`.
std::optional<std::string> Receive(UdpSocket& sock, milliseconds limit = milliseconds(3000),
                                   std::optional<AddrPort>* from = nullptr) {
  // 2048 bytes holds every payload these tests send, the largest being 1004 bytes. A read that
  // hits the deadline fails and is reported as nullopt, and `from` is then left untouched.
  std::vector<std::uint8_t> buf(2048);
  sock.SetReadDeadline(SystemClock().Now() + limit);
  auto got = sock.ReadFrom(buf);
  if (!got) return std::nullopt;
  if (from) *from = got->from;
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
}

// Same as the socket version, but for the relayed connection, whose reads take a context. The
// time-out context bounds the wait, and cancel releases it once the read returns.
std::optional<std::string> Receive(UDPConn& conn, milliseconds limit = milliseconds(3000),
                                   std::optional<AddrPort>* from = nullptr) {
  std::vector<std::uint8_t> buf(2048);
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto got = conn.ReadFrom(buf, ctx);
  cancel();
  if (!got) return std::nullopt;
  if (from) *from = got->from;
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
}

// Views the string's bytes in place, so the span is valid only while the string lives. This is why
// RelaysBatchesInOrder keeps `payloads` alive beside `spans`.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Allocate must pass the server's 401 challenge, after which the client reports the server's
// realm, not the configured one. The relayed port must lie in the server's relay range, and data
// must flow both ways with the relayed address as the source the peer sees.
TEST(CoturnTest, AllocatesAfterTheChallengeAndRelaysBothWays) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto side = Connect(*server);
  auto conn = side->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(side->client->Realm(), server->Options().realm);
  const AddrPort relayed = (*conn)->LocalAddr();
  EXPECT_TRUE(relayed.Addr().IsLoopback());
  EXPECT_GE(relayed.Port(), server->MinRelayPort());
  EXPECT_LE(relayed.Port(), server->MaxRelayPort());
  EXPECT_GT((*conn)->allocation().Lifetime(), Duration::zero());

  auto peer = Peer();
  // value_or(0) turns a failed write into a count of 0, so the assertion fails cleanly. 11 is the
  // length of "to the peer".
  ASSERT_EQ((*conn)->WriteTo(Bytes("to the peer"), peer->LocalAddr()).value_or(0), 11u);
  std::optional<AddrPort> from;
  EXPECT_EQ(Receive(*peer, milliseconds(3000), &from), "to the peer");
  EXPECT_EQ(from, relayed);

  ASSERT_TRUE(peer->WriteTo(Bytes("from the peer"), relayed));
  EXPECT_EQ(Receive(**conn, milliseconds(3000), &from), "from the peer");
  EXPECT_EQ(from, peer->LocalAddr());
  // Writing to one peer and hearing back from it leaves exactly one permission.
  EXPECT_EQ(side->client->AllocationHealth()->permissionCount, 1);
}

// Batches both ways through the server: a batch written in one call (a run of one size sent
// segmented where the kernel can) reaches the peer whole and in order, and a burst from the
// peer reaches the relayed connection's batched reads whole and in order.
TEST(CoturnTest, RelaysBatchesInOrder) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto side = Connect(*server);
  auto conn = side->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = Peer();
  const AddrPort relayed = (*conn)->LocalAddr();

  constexpr std::size_t kCount = 40;
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < kCount; ++i)
    payloads.push_back(fmt::format("{:04}", i) + std::string(i == 20 ? 10 : 1000, 'x'));
  std::vector<std::span<const std::uint8_t>> spans;
  for (const auto& p : payloads) spans.push_back(Bytes(p));
  std::size_t written = 0;
  // `written` reports how many of the spans were sent, and all 40 must go in the one call.
  ASSERT_TRUE((*conn)->WriteBatchTo(spans, peer->LocalAddr(), written));
  EXPECT_EQ(written, kCount);
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(Receive(*peer), payloads[i]) << i;

  for (std::size_t i = 0; i < kCount; ++i)
    ASSERT_TRUE(peer->WriteTo(Bytes(payloads[i]), relayed));
  // Eight 2048-byte slots over one storage block serve every ReadBatch. The loop reads until all
  // 40 datagrams arrive, all under one 5-second deadline.
  std::vector<std::uint8_t> storage(8 * 2048);
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < 8; ++i) bufs.push_back(std::span(storage).subspan(i * 2048, 2048));
  std::vector<std::string> got;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5));
  while (got.size() < kCount) {
    std::vector<UdpDatagram> out;
    std::size_t oversize = 0;
    auto n = (*conn)->ReadBatch(bufs, out, oversize, ctx);
    ASSERT_TRUE(n) << n.error().Message() << " after " << got.size();
    // No payload exceeds 1004 bytes, well under a 2048-byte slot, so none may be reported
    // oversize.
    EXPECT_EQ(oversize, 0u);
    for (const auto& d : out) {
      EXPECT_EQ(d.from, peer->LocalAddr());
      got.emplace_back(d.data.begin(), d.data.end());
    }
  }
  // Comparing the whole vectors checks count, content and order at once.
  EXPECT_EQ(got, payloads);
}

TEST(CoturnTest, StaleNonceIsRepaired) {
  // With --stale-nonce=1 the server's nonces go stale after about a second. Each authenticated
  // request after a 2.2 s sleep therefore gets a 438 answer, and the client must take the new
  // nonce and send again.
  auto server = StartServer({.extraArgs = {"--stale-nonce=1"}});
  ASSERT_TRUE(server);
  std::mutex mu;
  int staleAnswers = 0;
  auto logs = std::make_shared<DiagnosticLoggerFactory>(
      [&](Level, std::string_view, std::string_view line) {
        std::lock_guard lock(mu);
        // Counts exact matches of the client's debug line for a 438 repair. The mutex guards the
        // counter because the logger may be called from threads other than the test's.
        if (line == "Refresh allocation: 438, got new nonce.") ++staleAnswers;
      },
      Level::kDebug);
  auto side = Connect(*server, 0, {.loggerFactory = logs});
  auto conn = side->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  // The first sleep makes the probe's Refresh stale, and the second makes the write's
  // CreatePermission stale too.
  std::this_thread::sleep_for(milliseconds(2200));
  auto probe = side->client->ProbeAllocation();
  EXPECT_TRUE(probe) << probe.error().Message();
  std::this_thread::sleep_for(milliseconds(2200));
  auto peer = Peer();
  auto w = (*conn)->WriteTo(Bytes("x"), peer->LocalAddr());
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_EQ(Receive(*peer), "x");
  std::lock_guard lock(mu);
  EXPECT_GE(staleAnswers, 2);  // the probe's Refresh and the write's CreatePermission
}

// A detached allocation outlives its client and socket at the server. A new client on the same
// local port gets 437 for a fresh Allocate but can adopt the relayed address, while a client on
// another port cannot.
TEST(CoturnTest, AdoptionOnTheSameFiveTuple) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto first = Connect(*server);
  // Kept so the second client can bind the same local port and so present the same 5-tuple.
  const std::uint16_t port = first->sock->LocalAddr().Port();
  auto conn = first->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto detached = first->client->DetachAllocation();
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_EQ(detached->relayedAddr, (*conn)->LocalAddr());
  // Closing the connection after detaching must not end the allocation, as the later adoption
  // shows.
  EXPECT_TRUE((*conn)->Close());
  first.reset();  // closes the socket; the allocation lives on at the server

  auto second = Connect(*server, port);
  // A new allocation on a live 5-tuple is refused.
  auto fresh = second->client->Allocate();
  ASSERT_FALSE(fresh);
  const auto* r = As<stun::ErrorResponse>(fresh.error());
  ASSERT_NE(r, nullptr) << fresh.error().Message();
  EXPECT_EQ(r->code, 437);

  auto adopted = second->client->AdoptAllocation(detached->relayedAddr);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ((*adopted)->LocalAddr(), detached->relayedAddr);
  auto peer = Peer();
  ASSERT_TRUE((*adopted)->WriteTo(Bytes("still here"), peer->LocalAddr()));
  std::optional<AddrPort> from;
  EXPECT_EQ(Receive(*peer, milliseconds(3000), &from), "still here");
  EXPECT_EQ(from, detached->relayedAddr);

  // Another 5-tuple has no allocation to adopt.
  auto stranger = Connect(*server);
  auto none = stranger->client->AdoptAllocation(detached->relayedAddr);
  ASSERT_FALSE(none);
  // Unlike the plain Allocate above, which surfaces the raw 437 error response, adoption reports a
  // missing allocation as ErrAllocationMismatch.
  EXPECT_TRUE(Is(none.error(), ErrAllocationMismatch)) << none.error().Message();
}

// Closing the relayed connection after its client closed still ends the allocation. About 1.5 s
// later, a client on the same port finds nothing to adopt and can allocate afresh.
TEST(CoturnTest, CloseDeallocates) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto first = Connect(*server);
  const std::uint16_t port = first->sock->LocalAddr().Port();
  auto conn = first->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  const AddrPort relayed = (*conn)->LocalAddr();
  first->client->Close();
  EXPECT_TRUE((*conn)->Close());  // Refresh with lifetime 0 from the closed client's socket
  std::this_thread::sleep_for(milliseconds(300));
  first.reset();
  std::this_thread::sleep_for(milliseconds(1200));  // the server ends it about 1 s later

  auto second = Connect(*server, port);
  auto adopted = second->client->AdoptAllocation(relayed);
  ASSERT_FALSE(adopted);
  EXPECT_TRUE(Is(adopted.error(), ErrAllocationMismatch)) << adopted.error().Message();
  // In contrast to the 437 refusal in AdoptionOnTheSameFiveTuple, Allocate on this port now
  // succeeds.
  EXPECT_TRUE(second->client->Allocate());  // the 5-tuple is free again
}

TEST(CoturnTest, ProbeOfALiveAndOfADeadAllocation) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto side = Connect(*server);
  auto conn = side->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(side->client->ProbeAllocation());
  EXPECT_FALSE(side->client->AllocationHealth()->refreshFailing);

  // Ended at the server behind the client's back.
  ASSERT_TRUE((*conn)->allocation().RefreshAllocation(Duration::zero(), false));
  std::this_thread::sleep_for(milliseconds(1500));
  auto probe = side->client->ProbeAllocation();
  ASSERT_FALSE(probe);
  const auto* r = As<stun::ErrorResponse>(probe.error());
  ASSERT_NE(r, nullptr) << probe.error().Message();
  EXPECT_EQ(r->code, 437);
  auto h = side->client->AllocationHealth();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->confirmedLost);
  EXPECT_TRUE(h->refreshFailing);
}

// With lifetimes of a few seconds, an allocation and its permission live on only because they
// are refreshed: a client that refreshes its permission too seldom loses the peer's datagrams,
// and one whose configured allocation period exceeds the granted lifetime still keeps it.
TEST(CoturnTest, RefreshesKeepShortLifetimesAlive) {
  // Permissions last 2 s and allocations at most 3 s. Both clients ask for a 60 s allocation
  // period, so their allocations survive only if refreshes follow the granted lifetime. Only
  // `keeps` refreshes its permission often enough, every 500 ms against `lapses`' 60 s.
  auto server = StartServer({.extraArgs = {"--permission-lifetime=2", "--max-allocate-lifetime=3"}});
  ASSERT_TRUE(server);
  auto keeps = Connect(*server, 0,
                       {.permissionRefreshInterval = milliseconds(500),
                        .allocationRefreshInterval = seconds(60)});
  auto lapses = Connect(*server, 0,
                        {.permissionRefreshInterval = seconds(60),
                         .allocationRefreshInterval = seconds(60)});
  auto kept = keeps->client->Allocate();
  auto lapsed = lapses->client->Allocate();
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_TRUE(lapsed) << lapsed.error().Message();
  // The granted lifetime is capped by --max-allocate-lifetime=3.
  EXPECT_LE((*kept)->allocation().Lifetime(), seconds(3));

  auto peer = Peer();
  ASSERT_TRUE((*kept)->WriteTo(Bytes("hello"), peer->LocalAddr()));
  ASSERT_TRUE((*lapsed)->WriteTo(Bytes("hello"), peer->LocalAddr()));
  // Both relays must deliver once, so that the later silence of `lapses` comes from expiry and not
  // from a setup failure.
  EXPECT_TRUE(Receive(*peer));
  EXPECT_TRUE(Receive(*peer));
  // 5 s outlasts both the 2 s permission and the 3 s allocation lifetime, so only refreshed state
  // remains.
  std::this_thread::sleep_for(milliseconds(5000));

  ASSERT_TRUE(peer->WriteTo(Bytes("kept"), (*kept)->LocalAddr()));
  ASSERT_TRUE(peer->WriteTo(Bytes("lapsed"), (*lapsed)->LocalAddr()));
  EXPECT_EQ(Receive(**kept), "kept");
  // The permission of `lapses` has expired, so its datagram from the peer must not arrive within 1
  // s.
  EXPECT_EQ(Receive(**lapsed, milliseconds(1000)), std::nullopt);
  auto h = keeps->client->AllocationHealth();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->refreshFailing);
  EXPECT_FALSE(h->permissionRefreshFailing);
  EXPECT_TRUE(keeps->client->ProbeAllocation());
}

}  // namespace
}  // namespace wd::turn
