/*
 * A bounded, thread-safe queue of datagrams between writers and readers. Every member works under
 * mu_, and changed_ wakes blocked readers. Writers are charged each datagram's size plus 2 against
 * limit_ and receive per-datagram refusals. Readers block until data arrives, the buffer closes or
 * the deadline passes, then copy out whole datagrams and keep the emptied storage in spare_ for
 * later writes. Write and Read are one-element wrappers over WriteBatch and ReadBatch. After
 * Close, readers still drain what is queued before getting ErrEOF.
 */
#include "ice/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/context.h"
#include "ice/packet_conn.h"

namespace wd::ice {

namespace {
// Read datagrams' storage kept for reuse, at most.
constexpr size_t kSpare = 256;
}  // namespace

// The new limit applies only to later writes. Datagrams already stored stay even if they now
// exceed it.
void PacketBuffer::SetLimitSize(size_t bytes) {
  std::lock_guard lock(mu_);
  limit_ = bytes;
}

Status PacketBuffer::Write(std::span<const uint8_t> datagram) {
  std::optional<Error> err;
  WriteBatch(std::span(&datagram, 1), [&](size_t, const Error& e) { err = e; });
  if (err) return Fail(*err);
  return Ok();
}

std::pair<size_t, size_t> PacketBuffer::WriteBatch(
    std::span<const std::span<const uint8_t>> datagrams,
    const std::function<void(size_t, const Error&)>& refused) {
  size_t stored = 0, bytes = 0;
  std::vector<std::pair<size_t, Error>> refusals;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const auto d = datagrams[i];
      // This check comes before closed_, so an oversized datagram reports ErrPacketTooBig even
      // after Close. A refusal does not stop the batch; later datagrams are still tried.
      if (d.size() >= kMaxPacket) {
        refusals.emplace_back(i, ErrPacketTooBig);
        continue;
      }
      if (closed_) {
        refusals.emplace_back(i, ErrClosedPipe);
        continue;
      }
      // Example: with limit 100 and 90 used, a 9-byte datagram costs 11 and is refused (101),
      // while an 8-byte one fits exactly (100).
      const size_t cost = d.size() + 2;
      if (used_ + cost > limit_) {
        refusals.emplace_back(i, ErrBufferFull);
        continue;
      }
      // Reusing a spare vector avoids an allocation, and assign replaces its old contents.
      if (spare_.empty()) {
        packets_.emplace_back(d.begin(), d.end());
      } else {
        packets_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        packets_.back().assign(d.begin(), d.end());
      }
      used_ += cost;
      ++stored;
      bytes += d.size();
    }
  }
  // One wake-up for the batch: a woken reader takes everything queued.
  if (stored > 0) changed_.NotifyOne();
  // Refusals are reported after the lock is released and in index order, so the callback may call
  // into the buffer again.
  for (const auto& [i, e] : refusals) refused(i, e);
  return {stored, bytes};
}

Status PacketBuffer::WaitReadable(std::unique_lock<std::mutex>& lock) {
  Context bg = Context::Background(clock_);
  for (;;) {
    // The deadline is checked first, so an expired deadline gives ErrTimeout even when datagrams
    // are queued. Closing gives ErrEOF only once the queue is empty.
    if (deadline_ && clock_.Now() >= *deadline_) return Fail(ErrTimeout);
    if (!packets_.empty()) return Ok();
    if (closed_) return Fail(ErrEOF);
    // SetReadDeadline bumps the generation, so a waiter wakes and loops to re-check against the
    // new deadline, or the removed one. Wait results are ignored because the loop re-checks
    // everything.
    uint64_t generation = deadlineGeneration_;
    auto ready = [&] { return !packets_.empty() || closed_ || deadlineGeneration_ != generation; };
    if (deadline_) {
      (void)changed_.WaitUntil(lock, bg, *deadline_, ready);
    } else {
      (void)changed_.Wait(lock, bg, ready);
    }
  }
}

Result<size_t> PacketBuffer::Read(std::span<uint8_t> out) {
  size_t n = 0;
  auto r = ReadBatch(std::span(&out, 1), std::span(&n, 1));
  if (!r) return Fail(r.error());
  return n;
}

Result<size_t> PacketBuffer::ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                       std::span<size_t> lengths) {
  // A zero-length request returns 0 without locking or waiting.
  const size_t want = std::min(bufs.size(), lengths.size());
  if (want == 0) return size_t{0};
  std::unique_lock lock(mu_);
  if (Status st = WaitReadable(lock); !st) return Fail(st.error());
  size_t got = 0;
  while (got < want && !packets_.empty()) {
    std::vector<uint8_t>& p = packets_.front();
    const auto out = bufs[got];
    // A later datagram larger than its buffer ends the batch and is left for the next call, where
    // it is first and gets the ErrShortBuffer handling. The earlier ones are returned normally.
    if (p.size() > out.size() && got > 0) break;  // the next batch's first, read as Read does
    const size_t n = std::min(p.size(), out.size());
    if (n > 0) std::memcpy(out.data(), p.data(), n);
    // A cut can only happen to the first datagram. Its leading bytes are in bufs[0], but its
    // length is not recorded and its remainder is lost.
    const bool cut = n < p.size();
    // This releases the same size-plus-2 cost that WriteBatch charged.
    used_ -= p.size() + 2;
    if (spare_.size() < kSpare) spare_.push_back(std::move(p));
    packets_.pop_front();
    if (cut) {
      // Another reader may take the next datagram.
      if (!packets_.empty()) changed_.NotifyOne();
      return Fail(ErrShortBuffer);
    }
    lengths[got++] = n;
  }
  // Another reader may take what is left.
  if (!packets_.empty()) changed_.NotifyOne();
  return got;
}

void PacketBuffer::SetReadDeadline(std::optional<MonoTime> t) {
  {
    std::lock_guard lock(mu_);
    // Passing nullopt removes the deadline. NotifyAll wakes every blocked reader so each re-checks
    // under the new value.
    deadline_ = t;
    ++deadlineGeneration_;
  }
  changed_.NotifyAll();
}

Status PacketBuffer::Close() {
  {
    std::lock_guard lock(mu_);
    // Repeated Close calls just set the flag again and return Ok. Woken readers drain the queue,
    // then get ErrEOF.
    closed_ = true;
  }
  changed_.NotifyAll();
  return Ok();
}

}  // namespace wd::ice
