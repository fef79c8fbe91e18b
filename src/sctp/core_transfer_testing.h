// Transfers between the two cores of a simulation, for tests that need whole runs.
#pragma once

#include "sctp/sim_testing.h"

namespace wd::sctp::testing {

struct Transfer {
  int messages = 12;
  std::size_t size = 16384;
  std::uint16_t streams = 3;
};

// Writes `t.messages` messages each way, round robin over the streams, and runs until all
// arrived. Returns false when the run gave up.
inline bool RunTransfer(Sim& sim, const Transfer& t, Duration limit) {
  int written[2] = {0, 0};
  Sim::Side* sides[2] = {&sim.A(), &sim.B()};
  auto done = [&] {
    bool all = true;
    for (int i = 0; i < 2; ++i) {
      while (written[i] < t.messages &&
             sim.TryWrite(*sides[i], static_cast<std::uint16_t>(1 + 10 * i + written[i] % t.streams),
                          Pattern(t.size, static_cast<std::uint32_t>(written[i] + 100 * i))))
        ++written[i];
      std::size_t got = 0;
      for (auto& [si, v] : sides[1 - i]->received) got += v.size();
      all = all && got == static_cast<std::size_t>(t.messages);
    }
    return all;
  };
  return sim.RunUntil(done, limit);
}

}  // namespace wd::sctp::testing
