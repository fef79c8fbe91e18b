/*
 * Holds chunks cut from written messages until they are given TSNs, in one of two modes chosen
 * while the queue is empty. Without interleaving, chunks sit in an unordered and an ordered deque.
 * Once a message's first fragment leaves, the rest of that message must leave before any other
 * message. With interleaving, every call goes to a scheduler made by the factory; the weighted
 * fair queueing scheduler picks by virtual finish time. Callers must peek, then pop the chunk just
 * peeked: Pop checks the pointer against the queue head.
 */
#include "sctp/pending_queue.h"

namespace wd::sctp {

WeightedFairQueueingScheduler::WeightedFairQueueingScheduler(
    std::map<std::uint16_t, std::uint16_t> weights) {
  // Streams given weight 0 are left out, so Push gives them weight 1 like any stream not in the
  // map.
  for (auto [k, v] : weights)
    if (v != 0) weights_[k] = v;
}

void WeightedFairQueueingScheduler::Push(ChunkRef c) {
  std::uint16_t s = c->streamIdentifier;
  auto w = weights_.find(s);
  double weight = (w == weights_.end() || w->second == 0) ? 1.0 : w->second;
  // Example with weight 1 and virtual time 0: stream 1 pushes 100 then 50 bytes (finishes 100 and
  // 150), and stream 2 pushes 100 bytes (finish 100). Stream 1 wins the tie by its smaller id, and
  // popping it moves the virtual time to 100.
  double start = virtualTime_;
  if (auto f = streamFinish_.find(s); f != streamFinish_.end()) start = std::max(start, f->second);
  double finish = start + static_cast<double>(c->userData.size()) / weight;
  streamFinish_[s] = finish;
  streamQueues_[s].push_back({std::move(c), finish});
}

ChunkRef WeightedFairQueueingScheduler::PeekRef() {
  // A selected stream stays pinned until Pop, so repeated peeks return the same head. The
  // selection is dropped only if that stream's queue is gone or empty.
  if (streamSelected_) {
    auto it = streamQueues_.find(selectedStream_);
    if (it != streamQueues_.end() && !it->second.empty()) return it->second.front().c;
    streamSelected_ = false;
  }
  const Entry* best = nullptr;
  std::uint16_t bestStream = 0;
  for (auto& [s, q] : streamQueues_) {
    if (q.empty()) continue;
    if (!best || q.front().finish < best->finish) {  // map order gives the smaller id on ties
      best = &q.front();
      bestStream = s;
    }
  }
  if (!best) return nullptr;
  streamSelected_ = true;
  selectedStream_ = bestStream;
  return best->c;
}

ChunkPayloadData* WeightedFairQueueingScheduler::Peek() { return PeekRef().get(); }

Status WeightedFairQueueingScheduler::Pop(const ChunkPayloadData* c) {
  if (!streamSelected_) return Fail(ErrUnexpectedQState);
  auto it = streamQueues_.find(selectedStream_);
  if (it == streamQueues_.end() || it->second.empty() || it->second.front().c.get() != c)
    return Fail(ErrUnexpectedChunkPoppedStream);
  // The virtual time only moves forward, so a stream that was idle starts again from the current
  // virtual time instead of its old finish.
  virtualTime_ = std::max(virtualTime_, it->second.front().finish);
  it->second.pop_front();
  // Empty stream queues are erased so the PeekRef scan skips them; the stream's last finish stays
  // in streamFinish_ until Reset.
  if (it->second.empty()) streamQueues_.erase(it);
  streamSelected_ = false;
  return Ok();
}

void WeightedFairQueueingScheduler::Reset() {
  streamQueues_.clear();
  streamFinish_.clear();
  virtualTime_ = 0;
  streamSelected_ = false;
}

InterleavingStreamSchedulerFactory WeightedFairQueueingFactory() {
  return [] { return std::make_unique<WeightedFairQueueingScheduler>(); };
}

PendingQueue::PendingQueue(InterleavingStreamSchedulerFactory factory)
    : newStreamScheduler_(std::move(factory)) {}

void PendingQueue::Push(ChunkRef c) {
  nBytes_ += c->userData.size();
  ++nChunks_;
  if (interleaving_) {
    scheduler_->Push(std::move(c));
  } else if (c->unordered) {
    unorderedQueue_.push_back(std::move(c));
  } else {
    orderedQueue_.push_back(std::move(c));
  }
}

ChunkRef PendingQueue::PeekRef() {
  if (interleaving_) return scheduler_->PeekRef();
  if (selected_) {
    auto& q = unorderedIsSelected_ ? unorderedQueue_ : orderedQueue_;
    return q.empty() ? nullptr : q.front();
  }
  // Between messages, unordered chunks go before ordered ones.
  if (!unorderedQueue_.empty()) return unorderedQueue_.front();
  if (!orderedQueue_.empty()) return orderedQueue_.front();
  return nullptr;
}

ChunkPayloadData* PendingQueue::Peek() {
  if (interleaving_) return scheduler_->Peek();
  return PeekRef().get();
}

Status PendingQueue::Pop(const ChunkPayloadData* c) {
  std::size_t len = c->userData.size();
  if (interleaving_) {
    if (auto s = scheduler_->Pop(c); !s) return s;
  } else {
    bool unordered;
    if (selected_) {
      unordered = unorderedIsSelected_;
    } else {
      // With nothing selected, the popped chunk must begin a message.
      if (!c->beginningFragment) return Fail(ErrUnexpectedQState);
      unordered = c->unordered;
    }
    auto& q = unordered ? unorderedQueue_ : orderedQueue_;
    if (q.empty() || q.front().get() != c)
      return Fail(unordered ? ErrUnexpectedChunkPoppedUnordered : ErrUnexpectedChunkPoppedOrdered);
    bool ending = c->endingFragment;
    q.pop_front();
    // A chunk that begins but does not end a message pins its queue. Later pops stay in that queue
    // until the ending fragment clears it. For fragments B, M, E: B selects, M keeps the
    // selection, and E clears it.
    if (selected_) {
      if (ending) selected_ = false;
    } else if (!ending) {
      selected_ = true;
      unorderedIsSelected_ = unordered;
    }
  }
  // Clamps at zero instead of wrapping if the sizes disagree.
  nBytes_ = nBytes_ >= len ? nBytes_ - len : 0;
  --nChunks_;
  return Ok();
}

Status PendingQueue::SetInterleaving(bool enabled) {
  if (enabled == interleaving_) return Ok();
  // Switching is refused while chunks are queued, since they would be stranded in the other mode's
  // storage.
  if (nChunks_ > 0) return Fail(ErrPendingQueueModeChangeNonEmpty);
  if (enabled) {
    // Any failure returns before interleaving_ changes, so the queue stays in its old mode.
    if (!newStreamScheduler_) return Fail(ErrNilStreamScheduler);
    auto s = newStreamScheduler_();
    if (!s) return Fail(ErrNilStreamScheduler);
    s->Reset();
    scheduler_ = std::move(s);
  } else {
    if (scheduler_) scheduler_->Reset();
    scheduler_.reset();
    unorderedQueue_.clear();
    orderedQueue_.clear();
    selected_ = false;
  }
  interleaving_ = enabled;
  return Ok();
}

}  // namespace wd::sctp
