// How long progress stops when the path loses, duplicates and reorders heavily, measured in
// virtual time between two cores and printed: 12 seeds and two message sizes (12 messages each
// way over 3 streams) at 10, 20 and 30% loss, with 5% duplication and 10% reordering. It is a
// figure to watch, not a rule: nothing here asserts a duration, only that every message
// arrives whole. It takes minutes under the sanitizers, so it is labelled slow.
//
// Environment: WD_PAUSE_SEEDS=N runs N seeds instead of 12; WD_PAUSE_VERBOSE=1 prints every
// run; WD_PAUSE_TRACE=LOSS,SEED,SIZE (say 30,5,65536) prints that run's retransmission
// time-outs, probes and pauses over a second, and with WD_PAUSE_ALL=1 every trace line of
// both cores.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "sctp/core.h"
#include "sctp/core_transfer_testing.h"

namespace wd::sctp {
namespace {

using testing::ChannelParams;
using testing::RunTransfer;
using testing::Sim;
using testing::Transfer;

double Seconds(MonoTime t, MonoTime start) {
  return std::chrono::duration<double>(t - start).count();
}

// Prints a core's lines about time-outs and probes (or all of them), stamped with the
// simulation's virtual time.
class TraceLog : public LeveledLogger {
 public:
  TraceLog(std::string side, bool all) : side_(std::move(side)), all_(all) {}
  std::function<MonoTime()> now;
  bool Enabled(Level level) const override {
    return level >= (all_ ? Level::kTrace : Level::kDebug);
  }
  void Write(Level, std::string_view line) override {
    if (!now) return;
    if (!all_ && line.find("T3-rtx timed out") == std::string_view::npos &&
        line.find("PTO fired") == std::string_view::npos)
      return;
    std::cout << fmt::format("  {:>10.3f} s {} {}\n", Seconds(now(), Sim::kStart), side_, line);
  }

 private:
  std::string side_;
  bool all_;
};

struct PauseRun {
  std::uint32_t seed = 0;
  std::size_t size = 0;
  Duration longest{0};
  std::uint64_t t3 = 0;
  double seconds = 0;
};

std::int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(CorePause, LongestPauseUnderHeavyLoss) {
  std::uint32_t seeds = 12;
  if (const char* e = std::getenv("WD_PAUSE_SEEDS")) seeds = static_cast<std::uint32_t>(std::atoi(e));
  const bool verbose = std::getenv("WD_PAUSE_VERBOSE") != nullptr;
  const bool traceAll = std::getenv("WD_PAUSE_ALL") != nullptr;
  int traceLoss = -1;
  std::uint32_t traceSeed = 0;
  std::size_t traceSize = 0;
  if (const char* e = std::getenv("WD_PAUSE_TRACE"))
    std::sscanf(e, "%d,%u,%zu", &traceLoss, &traceSeed, &traceSize);
  for (int lossPct : {10, 20, 30}) {
    PauseRun worst;
    double seconds = 0;
    std::uint64_t t3 = 0;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
      for (std::size_t size : {std::size_t{16384}, std::size_t{65536}}) {
        const bool trace = lossPct == traceLoss && seed == traceSeed && size == traceSize;
        std::array<std::shared_ptr<TraceLog>, 2> logs;
        if (trace) {
          logs[0] = std::make_shared<TraceLog>("A", traceAll);
          logs[1] = std::make_shared<TraceLog>("B", traceAll);
          std::cout << fmt::format("trace of loss {}%, seed {}, {} bytes:\n", lossPct, seed, size);
        }
        Sim sim(ChannelParams{lossPct / 100.0, 0.05, 0.1, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(15), seed},
                true, true, 1150, 0, {logs[0], logs[1]});
        for (auto& l : logs)
          if (l) l->now = [&sim] { return sim.Now(); };
        sim.Handshake();
        MonoTime last = sim.Now(), start = sim.Now();
        PauseRun r{seed, size};
        sim.onProgress = [&](MonoTime now) {
          if (trace && now - last > std::chrono::seconds(1))
            std::cout << fmt::format("  pause of {:.3f} s ends at {:.3f} s\n",
                                     Seconds(now, last), Seconds(now, Sim::kStart));
          r.longest = std::max(r.longest, now - last);
          last = now;
        };
        ASSERT_TRUE(RunTransfer(sim, Transfer{12, size, 3}, std::chrono::hours(6)))
            << "loss " << lossPct << "% seed " << seed << " size " << size;
        for (auto* s : {&sim.A(), &sim.B()})
          for (auto& [si, msgs] : s->received)
            for (const auto& m : msgs) ASSERT_EQ(m.size(), size);
        r.t3 = sim.A().core->GetStats().nT3Timeouts + sim.B().core->GetStats().nT3Timeouts;
        r.seconds = Seconds(sim.Now(), start);
        seconds += r.seconds;
        t3 += r.t3;
        if (r.longest > worst.longest) worst = r;
        if (verbose)
          std::cout << fmt::format("  loss {}% seed {} {} bytes: longest pause {} ms, {} T3 time-outs, "
                                   "{:.1f} s\n",
                                   lossPct, seed, size, Ms(r.longest), r.t3, r.seconds);
      }
    }
    std::cout << fmt::format(
        "loss {}% (+5% duplication, 10% reordering), {} seeds x 2 sizes: longest pause {} ms "
        "(seed {}, {} bytes, {} T3 time-outs in that run, {:.1f} s); {} T3 time-outs and "
        "{:.1f} s of virtual time in all\n",
        lossPct, seeds, Ms(worst.longest), worst.seed, worst.size, worst.t3, worst.seconds, t3,
        seconds);
  }
}

}  // namespace
}  // namespace wd::sctp
