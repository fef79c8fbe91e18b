#include "base/datagram_pipe_testing.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "base/select.h"
#include "base/signal.h"

namespace wd::testing {

namespace {

using Packet = std::vector<std::uint8_t>;

struct Slot {
  MonoTime due;  // when the reader may have it (the write time plus the delay)
  Packet bytes;
};

}  // namespace

// One receiving side, with the impairment of the direction that feeds it. Everything but the
// counters and `wake` is guarded by `mu`.
struct PipeEnd::Half {
  std::mutex mu;
  std::deque<Slot> inbox;
  // Buffers of packets already read, reused by later writes so a steady flow allocates nothing.
  std::vector<Packet> spare;
  bool closed = false;
  bool readerWaiting = false;  // a reader found nothing and is about to block or blocked
  std::optional<MonoTime> readDeadline;
  std::optional<MonoTime> writeDeadline;  // of the end that reads this side
  Impairment imp;
  std::mt19937_64 rng;
  std::optional<Packet> held;
  std::uint64_t heldGen = 0;
  PipeStats stats;  // of the packets written towards this side

  Token wake;  // a packet arrived, a deadline moved or the end closed: a blocked read looks again
};

struct PipeEnd::Shared {
  explicit Shared(const PipeOptions& o)
      : clock(o.clock ? o.clock : &SystemClock()), tap(o.tap), capacity(o.queuePackets),
        reorderHold(o.reorderHold) {
    // Side 0 (A) receives what B writes.
    halves[0].imp = o.bToA;
    halves[1].imp = o.aToB;
    halves[0].rng.seed(o.bToA.seed);
    halves[1].rng.seed(o.aToB.seed);
  }
  Clock* clock;
  PacketTap tap;
  std::size_t capacity;
  Duration reorderHold;
  Half halves[2];
};

namespace {

double Uniform(std::mt19937_64& rng) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

using Half = PipeEnd::Half;

Packet Copy(Half& h, std::span<const std::uint8_t> bytes) {
  Packet p;
  if (!h.spare.empty()) {
    p = std::move(h.spare.back());
    h.spare.pop_back();
  }
  p.assign(bytes.begin(), bytes.end());
  return p;
}

// With h.mu held. Returns whether a reader should be woken.
bool DeliverLocked(Half& h, std::size_t capacity, MonoTime due, Packet p) {
  if (h.closed) return false;
  if (h.inbox.size() >= capacity) {
    h.stats.overflowed.fetch_add(1, std::memory_order_relaxed);
    h.spare.push_back(std::move(p));
    return false;
  }
  h.inbox.push_back(Slot{due, std::move(p)});
  bool wake = h.readerWaiting;
  h.readerWaiting = false;
  return wake;
}

}  // namespace

Pipe NewPipe(const PipeOptions& opts) {
  auto shared = std::make_shared<PipeEnd::Shared>(opts);
  Pipe p;
  p.a.reset(new PipeEnd(shared, 0));
  p.b.reset(new PipeEnd(shared, 1));
  return p;
}

PipeEnd::PipeEnd(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

PipeEnd::~PipeEnd() { (void)Close(); }

const PipeStats& PipeEnd::Stats() const { return shared_->halves[1 - side_].stats; }

Result<std::size_t> PipeEnd::ReadPacket(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  auto r = ReadPackets(std::span<const std::span<std::uint8_t>>(&buf, 1), std::span(&n, 1));
  if (!r) return Fail(r.error());
  return n;
}

Result<std::size_t> PipeEnd::ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<std::size_t> lengths) {
  const std::size_t want = std::min(bufs.size(), lengths.size());
  if (want == 0) return std::size_t{0};
  Half& in = shared_->halves[side_];
  Clock& clock = *shared_->clock;
  for (;;) {
    std::optional<MonoTime> wakeAt;
    {
      std::lock_guard lock(in.mu);
      if (in.closed) return Fail(ErrConnClosed);
      // Without a delay every packet is due at once; the clock is read only when it matters.
      std::optional<MonoTime> now;
      std::size_t got = 0;
      while (got < want && !in.inbox.empty()) {
        Slot& head = in.inbox.front();
        if (head.due != MonoTime{} && !now) now = clock.Now();
        if (head.due != MonoTime{} && head.due > *now) {
          if (got == 0) wakeAt = head.due;
          break;
        }
        if (head.bytes.size() > bufs[got].size()) {
          // A later packet that does not fit is left for the next call, which fails on it.
          if (got > 0) break;
          in.spare.push_back(std::move(head.bytes));
          in.inbox.pop_front();
          return Fail(ErrShortBuffer);
        }
        const std::size_t n = head.bytes.size();
        std::memcpy(bufs[got].data(), head.bytes.data(), n);
        lengths[got++] = n;
        in.spare.push_back(std::move(head.bytes));
        in.inbox.pop_front();
      }
      if (got > 0) return got;
      if (in.readDeadline) {
        if (!now) now = clock.Now();
        if (*now >= *in.readDeadline) return Fail(ErrTimeout);
        if (!wakeAt || *in.readDeadline < *wakeAt) wakeAt = in.readDeadline;
      }
      in.readerWaiting = true;
    }
    Select sel;
    sel.OnToken(in.wake, [] {});
    if (wakeAt) sel.OnTimer(clock, *wakeAt, [] {});
    sel.Wait();
  }
}

Status PipeEnd::WritePacket(std::span<const std::uint8_t> packet) {
  std::size_t written = 0;
  return WritePackets(std::span<const std::span<const std::uint8_t>>(&packet, 1), written);
}

Status PipeEnd::WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                             std::size_t& written) {
  written = 0;
  Half& self = shared_->halves[side_];
  {
    std::lock_guard lock(self.mu);
    if (self.closed) return Fail(ErrConnClosed);
    if (self.writeDeadline && shared_->clock->Now() >= *self.writeDeadline) return Fail(ErrTimeout);
  }
  Half& out = shared_->halves[1 - side_];
  bool wake = false;
  {
    // One lock and at most one wake-up for the whole batch.
    std::lock_guard lock(out.mu);
    for (auto packet : packets) {
      wake |= WriteLocked(out, packet);
      ++written;
    }
  }
  if (wake) out.wake.Notify();
  return Ok();
}

// One written packet towards `out`, with out.mu held: its fate drawn, then queued, held back or
// dropped. Returns whether the reader should be woken.
bool PipeEnd::WriteLocked(Half& out, std::span<const std::uint8_t> packet) {
  bool wake = false;
  const Direction dir = side_ == 0 ? Direction::AToB : Direction::BToA;
  auto tap = [&](Fate f) {
    if (shared_->tap) shared_->tap(dir, packet, f);
  };
  out.stats.written.fetch_add(1, std::memory_order_relaxed);
  out.stats.writtenBytes.fetch_add(packet.size(), std::memory_order_relaxed);
  const Impairment& imp = out.imp;
  if (imp.loss > 0 && Uniform(out.rng) < imp.loss) {
    out.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    tap(Fate::Dropped);
    return false;
  }
  const bool dup = imp.duplicate > 0 && Uniform(out.rng) < imp.duplicate;
  if (dup) out.stats.duplicated.fetch_add(1, std::memory_order_relaxed);
  const bool hold = !out.held && imp.reorder > 0 && Uniform(out.rng) < imp.reorder;
  tap(hold ? Fate::HeldBack : dup ? Fate::Duplicated : Fate::Delivered);
  const MonoTime due = imp.delay > Duration::zero() ? shared_->clock->Now() + imp.delay
                                                    : MonoTime{};
  const std::size_t cap = shared_->capacity;
  if (dup) wake |= DeliverLocked(out, cap, due, Copy(out, packet));
  if (hold) {
    out.stats.reordered.fetch_add(1, std::memory_order_relaxed);
    out.held = Copy(out, packet);
    const std::uint64_t gen = ++out.heldGen;
    std::weak_ptr<Shared> weak = shared_;
    const int target = 1 - side_;
    const Duration delay = imp.delay;
    shared_->clock->Schedule(shared_->clock->Now() + shared_->reorderHold,
                             [weak, target, gen, delay] {
                               auto s = weak.lock();
                               if (!s) return;
                               Half& h = s->halves[target];
                               bool w = false;
                               {
                                 std::lock_guard l(h.mu);
                                 if (!h.held || h.heldGen != gen) return;
                                 const MonoTime due = delay > Duration::zero()
                                                          ? s->clock->Now() + delay
                                                          : MonoTime{};
                                 w = DeliverLocked(h, s->capacity, due, std::move(*h.held));
                                 h.held.reset();
                               }
                               if (w) h.wake.Notify();
                             });
  } else {
    wake |= DeliverLocked(out, cap, due, Copy(out, packet));
    if (out.held) {
      // This packet overtakes the one held back.
      wake |= DeliverLocked(out, cap, due, std::move(*out.held));
      out.held.reset();
    }
  }
  return wake;
}

void PipeEnd::SetImpairment(const Impairment& imp) {
  Half& out = shared_->halves[1 - side_];
  std::lock_guard lock(out.mu);
  out.imp = imp;
  out.rng.seed(imp.seed);
}

void PipeEnd::SetReadDeadline(std::optional<MonoTime> t) {
  Half& in = shared_->halves[side_];
  {
    std::lock_guard lock(in.mu);
    in.readDeadline = t;
  }
  in.wake.Notify();
}

void PipeEnd::SetWriteDeadline(std::optional<MonoTime> t) {
  Half& self = shared_->halves[side_];
  std::lock_guard lock(self.mu);
  self.writeDeadline = t;
}

Status PipeEnd::Close() {
  Half& in = shared_->halves[side_];
  {
    std::lock_guard lock(in.mu);
    in.closed = true;
    in.inbox.clear();
  }
  in.wake.Notify();
  return Ok();
}

}  // namespace wd::testing
