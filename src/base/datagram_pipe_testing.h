// An impaired in-memory datagram link for tests and benchmarks: two connected DatagramConn ends,
// each direction with its own loss, duplication, reordering and delay, drawn from a seeded random
// sequence so a run can be repeated. Time (delay, deadlines, the release of held-back packets)
// is measured on the injected clock, so a FakeClock drives it. Like UDP, a full receive queue
// drops the packet and a write never blocks.
//
//   testing::Pipe p = testing::NewPipe({.aToB = {.loss = 0.01, .seed = 7}});
//   client uses *p.a, server uses *p.b; p.a->Stats().dropped counts what A's writes lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/io.h"

namespace wd::testing {

struct Impairment {
  double loss = 0;       // probability that a packet is dropped
  double duplicate = 0;  // probability that a delivered packet arrives twice
  double reorder = 0;    // probability that a packet is held back behind the next one
  Duration delay{};      // one-way delay of every packet
  std::uint64_t seed = 1;
};

struct PipeStats {
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> writtenBytes{0};
  std::atomic<std::uint64_t> dropped{0};  // by the loss setting
  std::atomic<std::uint64_t> duplicated{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> overflowed{0};  // the receive queue was full
};

enum class Direction { AToB, BToA };

// What the pipe did with a written packet.
enum class Fate { Delivered, Dropped, Duplicated, HeldBack };

// Sees every packet as written, with its fate (for traces of failing tests). Runs under the
// direction's lock, so packets of one direction are seen in the order they were written.
using PacketTap = std::function<void(Direction, std::span<const std::uint8_t>, Fate)>;

struct PipeOptions {
  Clock* clock = nullptr;  // SystemClock() when null
  Impairment aToB;
  Impairment bToA;
  std::size_t queuePackets = 8192;
  // A held-back packet is let go after this long when no later packet overtakes it.
  Duration reorderHold = std::chrono::milliseconds(2);
  PacketTap tap;
};

class PipeEnd;

struct Pipe {
  std::unique_ptr<PipeEnd> a;
  std::unique_ptr<PipeEnd> b;
};

Pipe NewPipe(const PipeOptions& opts = {});

class PipeEnd final : public DatagramConn {
 public:
  ~PipeEnd() override;

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  Status WritePacket(std::span<const std::uint8_t> packet) override;
  // A batch is read under one lock; a written batch wakes the reader at most once.
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> lengths) override;
  Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                      std::size_t& written) override;
  void SetReadDeadline(std::optional<MonoTime> t) override;
  // Writes never block, so a write deadline bounds nothing; a passed one fails the write.
  void SetWriteDeadline(std::optional<MonoTime> t) override;
  // Ends this end's reads and writes; the other end's writes are then dropped.
  Status Close() override;

  // Changes the impairment of the packets this end writes from now on (the random sequence
  // restarts from the new seed).
  void SetImpairment(const Impairment& imp);

  // Counters of the packets this end wrote.
  const PipeStats& Stats() const;

  struct Shared;
  struct Half;

 private:
  bool WriteLocked(Half& out, std::span<const std::uint8_t> packet);
  friend Pipe NewPipe(const PipeOptions& opts);
  PipeEnd(std::shared_ptr<Shared> shared, int side);

  std::shared_ptr<Shared> shared_;
  int side_;
};

}  // namespace wd::testing
