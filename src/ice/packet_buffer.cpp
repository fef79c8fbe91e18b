#include "ice/packet_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "ice/packet_conn.h"

namespace wd::ice {

void PacketBuffer::SetLimitSize(size_t bytes) {
  std::lock_guard lock(mu_);
  limit_ = bytes;
}

Status PacketBuffer::Write(std::span<const uint8_t> datagram) {
  if (datagram.size() >= kMaxPacket) return Fail(ErrPacketTooBig);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosedPipe);
    size_t cost = datagram.size() + 2;
    if (used_ + cost > limit_) return Fail(ErrBufferFull);
    packets_.emplace_back(datagram.begin(), datagram.end());
    used_ += cost;
  }
  changed_.NotifyOne();
  return Ok();
}

Result<size_t> PacketBuffer::Read(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  Context bg = Context::Background(clock_);
  for (;;) {
    if (deadline_ && clock_.Now() >= *deadline_) return Fail(ErrTimeout);
    if (!packets_.empty()) {
      std::vector<uint8_t> p = std::move(packets_.front());
      packets_.pop_front();
      used_ -= p.size() + 2;
      size_t n = std::min(p.size(), out.size());
      if (n > 0) std::memcpy(out.data(), p.data(), n);
      // Another reader may take the next datagram.
      if (!packets_.empty()) changed_.NotifyOne();
      if (n < p.size()) return Fail(ErrShortBuffer);
      return n;
    }
    if (closed_) return Fail(ErrEOF);
    uint64_t generation = deadlineGeneration_;
    auto ready = [&] { return !packets_.empty() || closed_ || deadlineGeneration_ != generation; };
    if (deadline_) {
      (void)changed_.WaitUntil(lock, bg, *deadline_, ready);
    } else {
      (void)changed_.Wait(lock, bg, ready);
    }
  }
}

void PacketBuffer::SetReadDeadline(std::optional<MonoTime> t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
    ++deadlineGeneration_;
  }
  changed_.NotifyAll();
}

Status PacketBuffer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.NotifyAll();
  return Ok();
}

}  // namespace wd::ice
