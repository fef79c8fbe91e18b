// Socket costs on loopback: one datagram through the deadline-aware UDP path, a UDP round trip
// that blocks and wakes on each side, the price of moving a deadline (a timer scheduled and
// cancelled), TCP stream throughput, and address parsing and printing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/addr.h"
#include "base/tcp.h"
#include "base/udp.h"

namespace wd {
namespace {

const AddrPort kLoopback(IPAddr::V4Loopback(), 0);

// Send and receive on one thread: the datagram is already queued when ReadFrom runs, so this is
// the per-packet overhead without any wait.
void BM_UdpSendThenRead(benchmark::State& state) {
  auto a = UdpSocket::Listen(kLoopback);
  auto b = UdpSocket::Listen(kLoopback);
  if (!a || !b) return state.SkipWithError("listen failed");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<std::uint8_t> in(2048);
  for (auto _ : state) {
    if (!(*a)->WriteTo(out, (*b)->LocalAddr())) return state.SkipWithError("write failed");
    auto r = (*b)->ReadFrom(in);
    if (!r) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r->n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UdpSendThenRead)->Arg(100)->Arg(1200);

// A ping answered by an echo thread: both sides block in poll and are woken by the kernel.
void BM_UdpRoundTrip(benchmark::State& state) {
  auto a = UdpSocket::Listen(kLoopback);
  auto echo = UdpSocket::Listen(kLoopback);
  if (!a || !echo) return state.SkipWithError("listen failed");
  std::jthread echoer([&] {
    std::uint8_t buf[64];
    for (;;) {
      auto r = (*echo)->ReadFrom(buf);
      if (!r) return;  // closed
      if (!(*echo)->WriteTo(std::span(buf, r->n), r->from)) return;
    }
  });
  std::uint8_t ping[16] = {};
  std::uint8_t buf[64];
  for (auto _ : state) {
    if (!(*a)->WriteTo(ping, (*echo)->LocalAddr())) return state.SkipWithError("write failed");
    if (!(*a)->ReadFrom(buf)) return state.SkipWithError("read failed");
  }
  if (!(*echo)->Close()) state.SkipWithError("close failed");
}
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

// Moving a read deadline forward, as a read loop does before every read.
void BM_SetReadDeadline(benchmark::State& state) {
  auto a = UdpSocket::Listen(kLoopback);
  if (!a) return state.SkipWithError("listen failed");
  Clock& clock = (*a)->clock();
  for (auto _ : state) (*a)->SetReadDeadline(clock.Now() + std::chrono::seconds(30));
  (*a)->SetReadDeadline(std::nullopt);
}
BENCHMARK(BM_SetReadDeadline);

void BM_TcpStream(benchmark::State& state) {
  auto l = TcpListener::Listen(kLoopback);
  if (!l) return state.SkipWithError("listen failed");
  auto client = DialTcp(Context::Background(), (*l)->LocalAddr());
  auto server = (*l)->Accept(Context::Background());
  if (!client || !server) return state.SkipWithError("connect failed");
  std::atomic<std::int64_t> received{0};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = (*server)->Read(buf);
      if (!n) return;
      received += static_cast<std::int64_t>(*n);
    }
  });
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    if (!(*client)->Write(chunk)) return state.SkipWithError("write failed");
  }
  if (!(*client)->CloseWrite()) state.SkipWithError("close failed");
  reader.join();
  state.SetBytesProcessed(received.load());
}
BENCHMARK(BM_TcpStream)->Arg(64 * 1024)->UseRealTime();

void BM_AddrPortParse(benchmark::State& state) {
  for (auto _ : state) {
    auto a = AddrPort::Parse("192.168.100.200:54321");
    auto b = AddrPort::Parse("[2001:db8::1:2]:443");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_AddrPortParse);

void BM_AddrPortString(benchmark::State& state) {
  const AddrPort v4 = *AddrPort::Parse("192.168.100.200:54321");
  const AddrPort v6 = *AddrPort::Parse("[2001:db8::1:2]:443");
  for (auto _ : state) {
    benchmark::DoNotOptimize(v4.String());
    benchmark::DoNotOptimize(v6.String());
  }
}
BENCHMARK(BM_AddrPortString);

}  // namespace
}  // namespace wd

BENCHMARK_MAIN();
