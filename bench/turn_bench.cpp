// Relayed throughput through coturn on loopback against the same peer pair sent directly, and
// the latency of Allocate. A small driver that prints its figures:
//   turn_bench [datagrams=40000] [size=1200] [allocations=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/udp.h"
#include "turn/client.h"
#include "turn/coturn_testing.h"
#include "turn/udp_conn.h"

namespace {

using namespace wd;
using namespace wd::turn;
using Steady = std::chrono::steady_clock;

struct Figures {
  double seconds;
  std::uint64_t sent, received;
};

// Sends `count` datagrams with at most `window` unaccounted for at a time, so the figure is what
// the path carries rather than how fast a sender can overrun it. A datagram not counted within
// 20 ms of the window filling is taken as lost.
Figures Run(std::uint64_t count, std::size_t size,
            const std::function<bool(std::span<const std::uint8_t>)>& send,
            const std::function<bool(std::span<std::uint8_t>)>& receive) {
  constexpr std::uint64_t kWindow = 256;
  std::atomic<std::uint64_t> received{0};
  std::atomic<Steady::rep> lastArrival{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop.load()) {
      if (receive(buf)) {
        received.fetch_add(1);
        lastArrival.store(Steady::now().time_since_epoch().count());
      }
    }
  });
  std::vector<std::uint8_t> payload(size, 0x5A);
  std::uint64_t lost = 0;
  auto start = Steady::now();
  // Signed: datagrams taken as lost may still arrive, and then more are counted than expected.
  auto unaccounted = [&](std::uint64_t sent, std::uint64_t seen) {
    return static_cast<std::int64_t>(sent) - static_cast<std::int64_t>(seen + lost);
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    auto waitStart = Steady::now();
    std::uint64_t seen = received.load();
    while (unaccounted(i, seen) >= static_cast<std::int64_t>(kWindow)) {
      std::this_thread::yield();
      std::uint64_t now = received.load();
      if (now != seen) {
        seen = now;
        waitStart = Steady::now();
      } else if (Steady::now() - waitStart > std::chrono::milliseconds(20)) {
        lost = i - seen;  // everything not counted so far is forgiven
      }
    }
    (void)send(payload);
  }
  auto drainStart = Steady::now();
  while (unaccounted(count, received.load()) > 0 &&
         Steady::now() - drainStart < std::chrono::milliseconds(200))
    std::this_thread::yield();
  stop.store(true);
  // Up to the last arrival, so the wait for datagrams that never come is not counted.
  const Steady::time_point end{Steady::duration(lastArrival.load())};
  Figures f{std::chrono::duration<double>(end - start).count(), count, received.load()};
  return f;
}

void Print(const char* name, const Figures& f, std::size_t size) {
  const double pps = static_cast<double>(f.received) / f.seconds;
  std::printf("%-34s %9.0f packets/s %8.1f MB/s goodput  %6.2f%% lost\n", name, pps,
              pps * static_cast<double>(size) / 1e6,
              100.0 * static_cast<double>(f.sent - f.received) / static_cast<double>(f.sent));
}

std::shared_ptr<UdpSocket> Socket() {
  return std::move(*UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)));
}

struct Side {
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<Client> client;
  std::shared_ptr<UDPConn> conn;
};

Result<Side> Allocate(const testing::Coturn& server) {
  Side s;
  s.sock = Socket();
  auto c = NewClient({.turnServerAddr = server.Addr().String(),
                      .username = server.Options().username,
                      .password = server.Options().password,
                      .conn = s.sock});
  if (!c) return Fail(c.error());
  s.client = *c;
  if (auto st = s.client->Listen(); !st) return Fail(st.error());
  auto conn = s.client->Allocate();
  if (!conn) return Fail(conn.error());
  s.conn = *conn;
  return s;
}

void Release(Side& s, bool closeSocket = true) {
  s.client->Close();
  (void)s.conn->Close();
  if (closeSocket) (void)s.sock->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1200;
  const int allocations = argc > 3 ? std::atoi(argv[3]) : 200;

  auto server = testing::Coturn::Start({.relayPorts = 1000});
  if (!server) {
    std::fprintf(stderr, "coturn: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%llu datagrams of %zu bytes per run, window 256\n",
              static_cast<unsigned long long>(count), size);

  {
    auto a = Socket(), b = Socket();
    const AddrPort to = b->LocalAddr();
    auto f = Run(
        count, size, [&](auto p) { return a->WriteTo(p, to).has_value(); },
        [&](auto buf) {
          b->SetReadDeadline(SystemClock().Now() + std::chrono::milliseconds(50));
          return b->ReadFrom(buf).has_value();
        });
    Print("direct UDP", f, size);
  }

  auto side = Allocate(**server);
  if (!side) {
    std::fprintf(stderr, "allocate: %s\n", side.error().Message().c_str());
    return 1;
  }
  {
    auto peer = Socket();
    const AddrPort to = peer->LocalAddr();
    auto f = Run(
        count, size, [&](auto p) { return side->conn->WriteTo(p, to).has_value(); },
        [&](auto buf) {
          peer->SetReadDeadline(SystemClock().Now() + std::chrono::milliseconds(50));
          return peer->ReadFrom(buf).has_value();
        });
    Print("relayed, client to peer", f, size);

    // The same datagrams as ready-made Send indications written straight to the client's
    // socket: what the server carries without any of the client's work per datagram.
    stun::Message ind({stun::Method::kSend, stun::Class::kIndication});
    ind.Add(stun::AttrType::kData, std::vector<std::uint8_t>(size, 0x5A));
    ind.AddXorAddress(stun::AttrType::kXorPeerAddress, to);
    ind.AddFingerprint();
    const AddrPort serverAddr = side->client->ServerAddr();
    auto raw = Run(
        count, size, [&](auto) { return side->sock->WriteTo(ind.Bytes(), serverAddr).has_value(); },
        [&](auto buf) {
          peer->SetReadDeadline(SystemClock().Now() + std::chrono::milliseconds(50));
          return peer->ReadFrom(buf).has_value();
        });
    Print("relayed, prebuilt Send indications", raw, size);

    const AddrPort relayed = side->conn->LocalAddr();
    auto g = Run(
        count, size, [&](auto p) { return peer->WriteTo(p, relayed).has_value(); },
        [&](auto buf) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
          bool ok = side->conn->ReadFrom(buf, ctx).has_value();
          cancel();
          return ok;
        });
    Print("relayed, peer to client", g, size);
    std::printf("relayed connection queue drops: %llu\n",
                static_cast<unsigned long long>(side->conn->Dropped()));
  }
  Release(*side);

  std::vector<double> ms;
  // Sockets stay open to the end: the server ends a deallocated allocation about a second
  // later, and a new socket on a port just freed would find its 5-tuple still taken.
  std::vector<std::shared_ptr<UdpSocket>> held;
  for (int i = 0; i < allocations; ++i) {
    auto t0 = Steady::now();
    auto s = Allocate(**server);
    auto t1 = Steady::now();
    if (!s) {
      std::fprintf(stderr, "allocate %d: %s\n", i, s.error().Message().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    Release(*s, false);
    held.push_back(s->sock);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("Allocate (challenge + authenticated request), %zu runs: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                ms.size(), at(0.50), at(0.99), ms.back());
  }
  return 0;
}
