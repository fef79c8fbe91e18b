// A connected pair of in-memory datagram connections with seeded loss, duplication and
// reordering, for tests. Deadlines are measured on the steady clock (the system clock's
// monotonic time).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include "base/io.h"

namespace wd::sctp::testing {

// Each probability is compared with a fresh uniform draw in [0, 1) for every packet written: 0
// never triggers, and 1 always does.
struct Impairment {
  double loss = 0;
  double dup = 0;
  double reorder = 0;  // chance a packet is held back and sent after the next one
  std::uint32_t seed = 1;
};

// Reads come from the in pipe and writes go to the out pipe. This side's closed flag, deadlines
// and read waits use the in pipe's mutex. The random generator, the held packet and the write
// count are touched only under the out pipe's mutex.
class MemConn final : public DatagramConn {
 public:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> q;
    bool closed = false;
  };

  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, Impairment imp)
      : in_(std::move(in)), out_(std::move(out)), imp_(imp), rng_(imp.seed) {}

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(in_->mu);
    while (true) {
      // Queued packets are still delivered after the peer closes; EOF comes only once the queue is
      // drained.
      if (closed_) return Fail(ErrClosed);
      if (!in_->q.empty()) {
        auto p = std::move(in_->q.front());
        in_->q.pop_front();
        // The packet was already popped, so a buffer that is too small loses it.
        if (p.size() > buf.size()) return Fail(ErrShortBuffer);
        std::copy(p.begin(), p.end(), buf.begin());
        return p.size();
      }
      if (in_->closed) return Fail(ErrEOF);
      if (readDeadline_) {
        if (std::chrono::steady_clock::now() >= *readDeadline_) return Fail(ErrTimeout);
        // A wake-up from a write, a close or a new deadline loops back and re-checks every
        // condition.
        in_->cv.wait_until(lk, *readDeadline_);
      } else {
        in_->cv.wait(lk);
      }
    }
  }

  Status WritePacket(std::span<const std::uint8_t> packet) override {
    {
      std::lock_guard g(in_->mu);
      if (closed_) return Fail(ErrClosed);
      if (writeDeadline_ && std::chrono::steady_clock::now() >= *writeDeadline_)
        return Fail(ErrTimeout);
    }
    std::vector<std::uint8_t> p(packet.begin(), packet.end());
    std::lock_guard g(out_->mu);
    if (out_->closed) return Ok();  // the peer has gone: the datagram is lost
    // Counts every packet offered while the peer is open, including those then dropped or held
    // back.
    ++written_;
    std::uniform_real_distribution<double> u(0, 1);
    // Draws happen in this order: loss, duplication, reorder. A lost packet uses only one draw, so
    // a given seed always replays the same pattern.
    if (u(rng_) < imp_.loss) return Ok();
    int copies = u(rng_) < imp_.dup ? 2 : 1;
    // Only one packet is held at a time. It is queued right behind the next packet that is neither
    // lost nor held. For A held, then B duplicated, the peer reads B, B, A.
    if (!held_ && u(rng_) < imp_.reorder) {
      held_ = std::move(p);
      return Ok();
    }
    for (int i = 0; i < copies; ++i) out_->q.push_back(p);
    if (held_) {
      out_->q.push_back(std::move(*held_));
      held_.reset();
    }
    out_->cv.notify_all();
    return Ok();
  }

  void SetReadDeadline(std::optional<MonoTime> t) override {
    std::lock_guard g(in_->mu);
    readDeadline_ = t;
    // Wakes a blocked reader so it starts waiting against the new deadline.
    in_->cv.notify_all();
  }
  void SetWriteDeadline(std::optional<MonoTime> t) override {
    std::lock_guard g(in_->mu);
    writeDeadline_ = t;
  }
  // Later local reads and writes fail with ErrClosed. The peer's reads get EOF after draining its
  // queue, and its writes are silently dropped.
  Status Close() override {
    {
      std::lock_guard g(in_->mu);
      closed_ = true;
      in_->cv.notify_all();
    }
    std::lock_guard g(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    return Ok();
  }
  std::size_t Written() {
    std::lock_guard g(out_->mu);
    return written_;
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
  Impairment imp_;
  std::mt19937 rng_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::optional<MonoTime> readDeadline_, writeDeadline_;
  bool closed_ = false;
  std::size_t written_ = 0;
};

inline std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> MemPair(Impairment a = {},
                                                                             Impairment b = {}) {
  auto p1 = std::make_shared<MemConn::Pipe>(), p2 = std::make_shared<MemConn::Pipe>();
  // Equal seeds such as 1 and 1 become 1 and 1001, so the two directions draw different sequences.
  if (b.seed == a.seed) b.seed = a.seed + 1000;
  return {std::make_shared<MemConn>(p1, p2, a), std::make_shared<MemConn>(p2, p1, b)};
}

}  // namespace wd::sctp::testing
