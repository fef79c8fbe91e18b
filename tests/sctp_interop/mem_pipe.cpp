/*
 * Joins two datagram ends in memory: each end reads from its own Half and writes into the other
 * end's Half, so a packet A writes lands in the inbox B reads. A write applies the receiving
 * Half's impairment in a fixed order (loss, then duplication, then reordering), drawing from that
 * Half's seeded generator, so one seed gives the same fates for the same writes. A packet held
 * back for reordering is released by the next write or, failing that, by a timer on the shared
 * clock after reorderHold. Close on an end stops that end's reads and writes.
 */
#include "mem_pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"

namespace wd::interop {

namespace {
using Packet = std::vector<std::uint8_t>;
}

// One receiving side, with the impairment of the direction that feeds it.
struct Half {
  explicit Half(std::size_t cap) : inbox(cap) {}
  Queue<Packet> inbox;
  Token wake;  // a deadline moved or the end closed: a blocked read looks again
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::optional<MonoTime> readDeadline;
  Impairment imp;
  std::mt19937_64 rng;
  // At most one packet is held back at a time; heldGen numbers each hold so that a timer from an
  // earlier hold can tell it is stale.
  std::optional<Packet> held;
  std::uint64_t heldGen = 0;
  PipeStats stats;  // of the packets written towards this side
};

struct PipeEnd::Shared {
  // Without a clock in the options, the system clock drives deadlines and hold timers.
  Shared(const PipeOptions& o) : clock(o.clock ? o.clock : &SystemClock()), tap(o.tap),
                                 reorderHold(o.reorderHold) {
    halves[0] = std::make_unique<Half>(o.queuePackets);
    halves[1] = std::make_unique<Half>(o.queuePackets);
    // Side 0 (A) receives what B writes.
    halves[0]->imp = o.bToA;
    halves[1]->imp = o.aToB;
    halves[0]->rng.seed(o.bToA.seed);
    halves[1]->rng.seed(o.aToB.seed);
  }
  Clock* clock;
  PacketTap tap;
  Duration reorderHold;
  std::unique_ptr<Half> halves[2];
};

namespace {

// A full inbox loses the packet and counts it as overflowed; a closed inbox loses it without
// counting.
void Deliver(Half& h, Packet p) {
  if (!h.inbox.TryPush(std::move(p)) && !h.inbox.IsClosed()) {
    h.stats.overflowed.fetch_add(1, std::memory_order_relaxed);
  }
}

double Uniform(std::mt19937_64& rng) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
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

// The other Half counts the packets written towards it, so these are the packets this end wrote.
const PipeStats& PipeEnd::Stats() const { return shared_->halves[1 - side_]->stats; }

Result<std::size_t> PipeEnd::ReadPacket(std::span<std::uint8_t> buf) {
  Half& in = *shared_->halves[side_];
  auto copyOut = [&](const Packet& p) -> Result<std::size_t> {
    if (p.size() > buf.size()) return Fail(ErrShortBuffer);
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  };
  for (;;) {
    if (in.closed.load()) return Fail(ErrClosed);
    // Queued packets are taken before the deadline is checked, so data already delivered is still
    // read after the deadline has passed.
    if (auto p = in.inbox.TryPop()) return copyOut(*p);
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(in.mu);
      deadline = in.readDeadline;
    }
    if (deadline && shared_->clock->Now() >= *deadline) return Fail(ErrTimeout);
    std::optional<std::optional<Packet>> got;
    Select sel;
    sel.OnRecv(in.inbox, [&](std::optional<Packet> v) { got = std::move(v); });
    sel.OnToken(in.wake, [] {});
    if (deadline) sel.OnTimer(*shared_->clock, *deadline, [] {});
    sel.Wait();
    // Select also returns when the wake token or the timer fires, leaving got empty; the loop then
    // re-checks closed and a possibly moved deadline. An empty inner value means the inbox was
    // closed.
    if (got) {
      if (!*got) return Fail(ErrClosed);
      return copyOut(**got);
    }
  }
}

Status PipeEnd::WritePacket(std::span<const std::uint8_t> packet) {
  if (shared_->halves[side_]->closed.load()) return Fail(ErrClosed);
  Half& out = *shared_->halves[1 - side_];
  std::lock_guard lock(out.mu);
  const Direction dir = side_ == 0 ? Direction::AToB : Direction::BToA;
  auto tap = [&](Fate f) {
    if (shared_->tap) shared_->tap(dir, packet, f);
  };
  out.stats.written.fetch_add(1, std::memory_order_relaxed);
  out.stats.writtenBytes.fetch_add(packet.size(), std::memory_order_relaxed);
  const Impairment& imp = out.imp;
  // A draw happens only for a non-zero rate, so zeroing one rate shifts the numbers the other
  // rates get.
  if (imp.loss > 0 && Uniform(out.rng) < imp.loss) {
    out.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    tap(Fate::Dropped);
    return Ok();
  }
  const bool dup = imp.duplicate > 0 && Uniform(out.rng) < imp.duplicate;
  if (dup) out.stats.duplicated.fetch_add(1, std::memory_order_relaxed);
  const bool hold = !out.held && imp.reorder > 0 && Uniform(out.rng) < imp.reorder;
  tap(hold ? Fate::HeldBack : dup ? Fate::Duplicated : Fate::Delivered);
  Packet p(packet.begin(), packet.end());
  // Example: X was held and Y is written now; the inbox gets Y (after its duplicate, if any), then
  // X.
  if (out.held) {
    // This packet overtakes the one held back.
    if (dup) Deliver(out, p);
    Deliver(out, std::move(p));
    Deliver(out, std::move(*out.held));
    out.held.reset();
    return Ok();
  }
  if (hold) {
    out.stats.reordered.fetch_add(1, std::memory_order_relaxed);
    if (dup) Deliver(out, p);
    out.held = std::move(p);
    const std::uint64_t gen = ++out.heldGen;
    // The timer may fire after both ends are gone; the weak pointer then fails to lock and nothing
    // is touched.
    std::weak_ptr<Shared> weak = shared_;
    const int target = 1 - side_;
    shared_->clock->Schedule(shared_->clock->Now() + shared_->reorderHold, [weak, target, gen] {
      auto s = weak.lock();
      if (!s) return;
      Half& h = *s->halves[target];
      std::lock_guard l(h.mu);
      // Example: X held as gen 1 is released by a write, then Y is held as gen 2; gen 1's timer
      // sees gen 2 and leaves Y alone.
      if (h.held && h.heldGen == gen) {
        Deliver(h, std::move(*h.held));
        h.held.reset();
      }
    });
    return Ok();
  }
  if (dup) Deliver(out, p);
  Deliver(out, std::move(p));
  return Ok();
}

void PipeEnd::SetImpairment(const Impairment& imp) {
  Half& out = *shared_->halves[1 - side_];
  std::lock_guard lock(out.mu);
  out.imp = imp;
  out.rng.seed(imp.seed);
}

void PipeEnd::SetReadDeadline(std::optional<MonoTime> t) {
  Half& in = *shared_->halves[side_];
  {
    std::lock_guard lock(in.mu);
    in.readDeadline = t;
  }
  // A reader blocked in Select wakes and re-reads the new deadline.
  in.wake.Notify();
}

// Writes never block, so a write deadline has nothing to bound.
void PipeEnd::SetWriteDeadline(std::optional<MonoTime>) {}

Status PipeEnd::Close() {
  Half& in = *shared_->halves[side_];
  in.closed.store(true);
  // Closing the inbox ends a blocked read and makes the peer's later writes vanish uncounted.
  in.inbox.Close();
  in.wake.Notify();
  return Ok();
}

}  // namespace wd::interop
