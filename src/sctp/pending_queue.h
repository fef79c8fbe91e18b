// The send queue: chunks cut from written messages wait here for their TSNs. Without
// interleaving whole messages leave in write order (unordered first, between messages); with
// I-DATA a weighted fair queueing scheduler interleaves streams chunk by chunk.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/error.h"
#include "sctp/codec.h"

namespace wd::sctp {

inline const Error ErrUnexpectedChunkPoppedUnordered = Error::New("unexpected chunk popped (unordered)");
inline const Error ErrUnexpectedChunkPoppedOrdered = Error::New("unexpected chunk popped (ordered)");
inline const Error ErrUnexpectedChunkPoppedStream = Error::New("unexpected chunk popped (stream)");
inline const Error ErrUnexpectedQState = Error::New("unexpected q state (should've been selected)");
inline const Error ErrPendingQueueModeChangeNonEmpty =
    Error::New("cannot change pending queue interleaving mode while queue is not empty");
inline const Error ErrNilStreamScheduler = Error::New("stream scheduler must not be nil");

class InterleavingStreamScheduler {
 public:
  virtual ~InterleavingStreamScheduler() = default;
  virtual ChunkPayloadData* Peek() = 0;
  virtual ChunkRef PeekRef() = 0;
  virtual Status Pop(const ChunkPayloadData* c) = 0;
  virtual void Push(ChunkRef c) = 0;
  virtual void Reset() = 0;
};
using InterleavingStreamSchedulerFactory =
    std::function<std::unique_ptr<InterleavingStreamScheduler>()>;

// Weighted fair queueing over streams: each chunk's virtual finish time is
// max(virtual time, the stream's last finish) + length / weight; the smallest head finish wins,
// ties to the smaller stream identifier.
class WeightedFairQueueingScheduler final : public InterleavingStreamScheduler {
 public:
  explicit WeightedFairQueueingScheduler(std::map<std::uint16_t, std::uint16_t> weights = {});
  ChunkPayloadData* Peek() override;
  ChunkRef PeekRef() override;
  Status Pop(const ChunkPayloadData* c) override;
  void Push(ChunkRef c) override;
  void Reset() override;

 private:
  struct Entry {
    ChunkRef c;
    double finish;
  };
  std::map<std::uint16_t, std::deque<Entry>> streamQueues_;
  std::unordered_map<std::uint16_t, double> streamFinish_;
  std::map<std::uint16_t, std::uint16_t> weights_;
  double virtualTime_ = 0;
  bool streamSelected_ = false;
  std::uint16_t selectedStream_ = 0;
};

// Schedulers with every stream weighing the same.
InterleavingStreamSchedulerFactory WeightedFairQueueingFactory();

class PendingQueue {
 public:
  explicit PendingQueue(InterleavingStreamSchedulerFactory factory);
  void Push(ChunkRef c);
  ChunkPayloadData* Peek();
  ChunkRef PeekRef();
  Status Pop(const ChunkPayloadData* c);
  std::size_t Size() const { return nChunks_; }
  std::size_t GetNumBytes() const { return nBytes_; }
  bool Interleaving() const { return interleaving_; }
  Status SetInterleaving(bool enabled);

 private:
  std::size_t nBytes_ = 0;
  std::size_t nChunks_ = 0;
  bool interleaving_ = false;
  InterleavingStreamSchedulerFactory newStreamScheduler_;
  std::unique_ptr<InterleavingStreamScheduler> scheduler_;
  // Message policy.
  std::deque<ChunkRef> unorderedQueue_;
  std::deque<ChunkRef> orderedQueue_;
  bool selected_ = false;
  bool unorderedIsSelected_ = false;
};

}  // namespace wd::sctp
