// Two of our ICE agents on loopback: how long they take to reach Connected over host pairs, and
// how many 1200-byte datagrams per second pass through their Conns, against a bare pair of UDP
// sockets measured in the same run. The datagram runs send as fast as the sender can and count
// what the receiving side reads; "recv_pkts" and "recv_bytes" are rates of received datagrams,
// "lost" what the receiver never saw (socket buffers overrun by the unpaced sender).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "base/udp.h"
#include "ice/agent.h"
#include "ice_agent/agent_testing.h"

namespace wd {
namespace {

using namespace std::chrono_literals;
using testing::LocalAgent;

constexpr std::size_t kDatagram = 1200;

struct Connected {
  std::unique_ptr<LocalAgent> a;
  std::unique_ptr<LocalAgent> b;
  std::shared_ptr<ice::Conn> connA;
  std::shared_ptr<ice::Conn> connB;
};

// Starts the checks between two gathered agents and returns once both are Connected.
bool Connect(Connected& c) {
  if (!c.a->AddRemote(c.b->Candidates()) || !c.b->AddRemote(c.a->Candidates())) return false;
  auto ca = c.a->agent().StartDial(c.b->Ufrag(), c.b->Pwd());
  auto cb = c.b->agent().StartAccept(c.a->Ufrag(), c.a->Pwd());
  if (!ca || !cb) return false;
  c.connA = *ca;
  c.connB = *cb;
  return c.a->WaitState(ice::ConnectionState::kConnected, 20s) &&
         c.b->WaitState(ice::ConnectionState::kConnected, 20s);
}

std::optional<Connected> MakeAgents() {
  testing::LocalAgentOptions o;
  auto a = LocalAgent::Start(o);
  auto b = LocalAgent::Start(o);
  if (!a || !b) return std::nullopt;
  return Connected{std::move(*a), std::move(*b), nullptr, nullptr};
}

void BM_AgentsReachConnected(benchmark::State& state) {
  for (auto _ : state) {
    auto c = MakeAgents();  // gathering is not timed
    if (!c) {
      state.SkipWithError("agents could not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!Connect(*c)) {
      state.SkipWithError("agents did not connect");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_AgentsReachConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Counts datagrams read by `read` (which returns the size read, 0 on a read time-out, -1 on an
// error) on a task of its own until stopped and idle.
class Receiver {
 public:
  template <class Read>
  explicit Receiver(Read read) {
    tasks_.Spawn([this, read](const Context& ctx) mutable {
      while (true) {
        const long n = read();
        if (n > 0) {
          count_.fetch_add(1, std::memory_order_relaxed);
          bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        } else if (n < 0 || ctx.IsDone()) {
          return;
        }
      }
    });
  }
  // Waits until nothing more arrives for 100 ms, then stops.
  void Drain() {
    std::uint64_t last = count_.load();
    while (true) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t now = count_.load();
      if (now == last) break;
      last = now;
    }
    tasks_.Cancel();
    (void)tasks_.Wait();  // the reading task reports nothing
  }
  std::uint64_t Count() const { return count_.load(); }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> bytes_{0};
  TaskGroup tasks_;
};

void Report(benchmark::State& state, const Receiver& r, std::uint64_t sent) {
  state.counters["recv_pkts"] = benchmark::Counter(static_cast<double>(r.Count()),
                                                   benchmark::Counter::kIsRate);
  state.counters["recv_bytes"] = benchmark::Counter(
      static_cast<double>(r.Bytes()), benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  state.counters["lost"] = static_cast<double>(sent - std::min<std::uint64_t>(sent, r.Count()));
}

void BM_BareUdpDatagrams(benchmark::State& state) {
  auto a = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  auto b = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  if (!a || !b) {
    state.SkipWithError("no sockets");
    return;
  }
  UdpSocket& rx = **b;
  const AddrPort to = rx.LocalAddr();
  std::uint64_t sent = 0;
  {
    Receiver r([&rx, buf = std::vector<std::uint8_t>(2048)]() mutable -> long {
      rx.SetReadDeadline(SystemClock().Now() + 50ms);
      auto got = rx.ReadFrom(buf);
      if (got) return static_cast<long>(got->n);
      return Is(got.error(), ErrTimeout) ? 0 : -1;
    });
    const std::vector<std::uint8_t> d(kDatagram, 0x42);
    for (auto _ : state) {
      if ((*a)->WriteTo(d, to)) ++sent;
    }
    r.Drain();
    Report(state, r, sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent * kDatagram));
}
BENCHMARK(BM_BareUdpDatagrams)->MinTime(2.0)->UseRealTime();

void BM_AgentConnDatagrams(benchmark::State& state) {
  auto c = MakeAgents();
  if (!c || !Connect(*c)) {
    state.SkipWithError("agents did not connect");
    return;
  }
  ice::Conn& rx = *c->connB;
  std::uint64_t sent = 0;
  {
    Receiver r([&rx, buf = std::vector<std::uint8_t>(2048)]() mutable -> long {
      rx.SetReadDeadline(SystemClock().Now() + 50ms);
      auto got = rx.Read(buf);
      if (got) return static_cast<long>(*got);
      return Is(got.error(), ErrTimeout) ? 0 : -1;
    });
    const std::vector<std::uint8_t> d(kDatagram, 0x42);
    for (auto _ : state) {
      if (c->connA->Write(d)) ++sent;
    }
    r.Drain();
    Report(state, r, sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent * kDatagram));
}
BENCHMARK(BM_AgentConnDatagrams)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace wd

BENCHMARK_MAIN();
