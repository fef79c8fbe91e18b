// The connection's receive buffer: whole datagrams in arrival order, bounded in bytes, with a
// read deadline. The candidates' receive loops write; the connection's readers take.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/condition.h"
#include "base/error.h"

namespace wd::ice {

inline const Error ErrBufferFull = Error::New("packetio.Buffer is full, discarding write");
inline const Error ErrPacketTooBig = Error::New("packet too big");

class PacketBuffer {
 public:
  static constexpr size_t kMaxPacket = 65536;

  explicit PacketBuffer(Clock& clock) : clock_(clock) {}

  // Each datagram costs its length plus 2 bytes.
  void SetLimitSize(size_t bytes);

  // ErrPacketTooBig (65,536 bytes or more), ErrBufferFull, or ErrClosedPipe once closed.
  Status Write(std::span<const uint8_t> datagram);
  // The oldest datagram: all of it, or its first bytes and ErrShortBuffer when `out` is smaller.
  // Waits for a datagram, the deadline (ErrTimeout) or the close (ErrEOF once drained).
  Result<size_t> Read(std::span<uint8_t> out);
  // Nothing clears it; a past time fails every read, queued datagrams included.
  void SetReadDeadline(std::optional<MonoTime> t);
  // Later writes fail; readers drain what is queued, then get ErrEOF.
  Status Close();

 private:
  Clock& clock_;
  std::mutex mu_;
  Condition changed_;
  std::deque<std::vector<uint8_t>> packets_;
  size_t used_ = 0;
  size_t limit_ = 1000000;
  std::optional<MonoTime> deadline_;
  uint64_t deadlineGeneration_ = 0;
  bool closed_ = false;
};

}  // namespace wd::ice
