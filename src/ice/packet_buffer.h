// The connection's receive buffer: whole datagrams in arrival order, bounded in bytes, with a
// read deadline. The candidates' receive loops write; the connection's readers take.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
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
  // Writes each datagram as Write does, under one lock and with one wake-up for the reader;
  // `refused` is told of each one refused, with its index and Write's error. The number
  // stored, and their bytes.
  std::pair<size_t, size_t> WriteBatch(std::span<const std::span<const uint8_t>> datagrams,
                                       const std::function<void(size_t, const Error&)>& refused);
  // The oldest datagram: all of it, or its first bytes and ErrShortBuffer when `out` is smaller.
  // Waits for a datagram, the deadline (ErrTimeout) or the close (ErrEOF once drained).
  Result<size_t> Read(std::span<uint8_t> out);
  // Waits as Read does, then takes the datagrams queued, up to bufs.size(): datagram i into
  // bufs[i], its length into lengths[i]. The first one longer than its buffer is taken as Read
  // takes it (its first bytes and ErrShortBuffer); a later one ends the batch and stays queued.
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lengths);
  // Nothing clears it; a past time fails every read, queued datagrams included.
  void SetReadDeadline(std::optional<MonoTime> t);
  // Later writes fail; readers drain what is queued, then get ErrEOF.
  Status Close();

 private:
  Clock& clock_;
  std::mutex mu_;
  Condition changed_;
  // Waits until a datagram, the deadline or the close; false (with the error to return) when
  // the read ends without a datagram. With mu_ held through `lock`.
  Status WaitReadable(std::unique_lock<std::mutex>& lock);

  std::deque<std::vector<uint8_t>> packets_;
  // Storage of datagrams already read, for the next ones: a steady flow allocates nothing.
  std::vector<std::vector<uint8_t>> spare_;
  size_t used_ = 0;
  size_t limit_ = 1000000;
  std::optional<MonoTime> deadline_;
  uint64_t deadlineGeneration_ = 0;
  bool closed_ = false;
};

}  // namespace wd::ice
