// The runtime's costs: hand-off rate through a Queue between two threads, the wake latency of a
// Select, and the price of a cancellable context.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/select.h"

namespace wd {
namespace {

// One producer (the benchmark thread) and one consumer; Arg is the queue's capacity.
void BM_QueueHandOff(benchmark::State& state) {
  Context bg = Context::Background();
  Queue<int> q(static_cast<std::size_t>(state.range(0)));
  std::jthread consumer([&] {
    while (q.Pop(bg)) {
    }
  });
  int i = 0;
  for (auto _ : state) {
    if (!q.Push(bg, i++)) state.SkipWithError("push failed");
  }
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueHandOff)->Arg(1)->Arg(64)->UseRealTime();

// A round trip through two capacity-one queues, each side blocked in a Select that also watches
// a context: two wake-ups per iteration.
void BM_SelectPingPong(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<int> ping(1), pong(1);
  std::jthread echo([&, c = ctx] {
    for (bool stop = false; !stop;) {
      Select sel;
      sel.OnDone(c, [&] { stop = true; }).OnRecv(ping, [&](std::optional<int> v) {
        if (!v || !pong.Push(c, *v)) stop = true;
      });
      sel.Wait();
    }
  });
  int v = 0;
  for (auto _ : state) {
    if (!ping.Push(ctx, v)) state.SkipWithError("push failed");
    Select sel;
    sel.OnRecv(pong, [&](std::optional<int> r) { v = r.value_or(0) + 1; });
    sel.Wait();
  }
  cancel();
  echo.join();
  state.counters["wake_ns"] = benchmark::Counter(
      2.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

void BM_ContextWithCancel(benchmark::State& state) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel();
  }
  cancelParent();
}
BENCHMARK(BM_ContextWithCancel);

}  // namespace
}  // namespace wd

BENCHMARK_MAIN();
