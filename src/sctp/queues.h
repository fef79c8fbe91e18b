// The association's pure bookkeeping structures: the receive TSN tracker, the in-flight ring,
// the RTO calculator and the windowed minimum-RTT filter. None of them locks or does I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sctp/codec.h"

namespace wd::sctp {

// Which TSNs above the cumulative TSN have arrived, as a ring of bits. The ring has a power of
// two of 64-bit words so that the TSN-to-bit mapping stays continuous across the 2^32 wrap.
class ReceivePayloadQueue {
 public:
  // maxTSNOffset is rounded up to a multiple of 64.
  explicit ReceivePayloadQueue(std::uint32_t maxTSNOffset);

  void Init(std::uint32_t cumulativeTSN);
  bool HasChunk(std::uint32_t tsn) const;
  bool CanPush(std::uint32_t tsn) const;
  // For TSNs CanPush accepted.
  bool Push(std::uint32_t tsn);
  // Moves the cumulative TSN over cumulativeTSN + 1 when it is recorded.
  bool Pop();
  void AdvanceCumulativeTSN(std::uint32_t newCumulativeTSN);
  std::vector<GapAckBlock> GetGapAckBlocks(std::size_t maxBlocks) const;

  std::uint32_t CumulativeTSN() const { return cumulativeTSN_; }
  std::uint32_t TailTSN() const { return tailTSN_; }
  std::uint32_t MaxTSNOffset() const { return maxTSNOffset_; }
  std::size_t Size() const { return chunkSize_; }
  std::string String() const;

 private:
  bool Bit(std::uint32_t tsn) const;
  void SetBit(std::uint32_t tsn, bool v);
  // First TSN in [from, to] whose bit equals `set`, or nothing (returns false).
  bool FindBit(std::uint32_t from, std::uint32_t to, bool set, std::uint32_t& found) const;

  std::uint32_t tailTSN_ = 0;
  std::size_t chunkSize_ = 0;
  std::vector<std::uint64_t> tsnBitmask_;
  std::uint32_t wordMask_ = 0;
  std::uint32_t maxTSNOffset_ = 0;
  std::uint32_t cumulativeTSN_ = 0;
};

// Sent chunks not yet cumulatively acknowledged, in TSN order.
class PayloadQueue {
 public:
  PayloadQueue();
  void PushNoCheck(ChunkRef c);
  // Removes the front chunk when it has this TSN.
  ChunkRef Pop(std::uint32_t tsn);
  ChunkPayloadData* Get(std::uint32_t tsn) const;
  // Marks a chunk acknowledged by a gap block and releases its payload; returns the released
  // byte count.
  std::size_t MarkAsAcked(std::uint32_t tsn);
  ChunkPayloadData* EarliestOutstanding() const;
  void MarkAllToRetransmit();
  std::size_t Size() const { return count_; }
  std::size_t GetNumBytes() const { return nBytes_; }
  ChunkPayloadData* Front() const { return count_ ? buf_[head_].get() : nullptr; }
  ChunkPayloadData* At(std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)].get(); }

 private:
  std::vector<ChunkRef> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t nBytes_ = 0;
};

// RTO from RTT samples (RFC 9260 6.3.1); values in milliseconds.
class RtoManager {
 public:
  static constexpr double kRtoInitial = 1000;
  static constexpr double kRtoMin = 1000;
  static constexpr double kRtoMax = 60000;

  double SetNewRTT(double rtt);
  double GetRTO() const { return rto_; }
  double SRTT() const { return srtt_; }
  void Backoff();
  void Reset();

 private:
  double srtt_ = 0;
  double rttvar_ = 0;
  double rto_ = kRtoInitial;
};

// Sliding-window minimum of RTT samples.
class WindowedMin {
 public:
  explicit WindowedMin(Duration window) : window_(window) {}
  void Push(MonoTime now, Duration rtt);
  Duration Min(MonoTime now);
  std::size_t Len() const { return deque_.size(); }

 private:
  void Prune(MonoTime now);
  struct Entry {
    MonoTime t;
    Duration v;
  };
  Duration window_;
  std::deque<Entry> deque_;
};

}  // namespace wd::sctp
