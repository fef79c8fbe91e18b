// Two association cores with seeded random sources that hand each other everything they send,
// in virtual time and without a channel between them: for fuzz targets and benchmarks that need
// a real handshake and then drive one core by hand (the simulation in sim_testing.h adds a lossy
// channel and readers for tests).
#pragma once

#include <chrono>
#include <memory>

#include "base/random.h"
#include "sctp/core.h"

namespace wd::sctp::testing {

struct CorePair {
  SeededRandom randA{1}, randB{2};
  std::unique_ptr<AssociationCore> a, b;
  MonoTime now{std::chrono::seconds(1000)};

  CorePair(CoreConfig ca, CoreConfig cb)
      : a(std::make_unique<AssociationCore>(std::move(ca), randA)),
        b(std::make_unique<AssociationCore>(std::move(cb), randB)) {}

  // Hands everything one core has to send to the other; returns whether anything moved.
  bool Flush(AssociationCore& from, AssociationCore& to) {
    if (!from.WantsWrite()) return false;
    auto g = from.Gather(now);
    for (auto& o : g.packets) {
      StampChecksum(o.bytes);
      auto owner = std::make_shared<Buffer>(std::move(o.bytes));
      if (auto p = UnmarshalPacket(*owner))
        (void)to.HandlePacket(now, *p, owner, SharedBufferCost(*owner));
    }
    return !g.packets.empty();
  }

  // Both ways until nothing more moves (at most 20 rounds).
  void Exchange() {
    for (int i = 0; i < 20; ++i)
      if (!Flush(*a, *b) && !Flush(*b, *a)) break;
  }

  // The client starts; true once both are established.
  bool Handshake() {
    a->StartClient(now);
    Exchange();
    return a->State() == AssociationState::kEstablished &&
           b->State() == AssociationState::kEstablished;
  }
};

}  // namespace wd::sctp::testing
