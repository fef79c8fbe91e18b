/*
 * Keeps the association's bookkeeping structures. A ring of bits records which TSNs above the
 * cumulative TSN have arrived and turns them into gap blocks. A power-of-two ring of sent chunks
 * finds each chunk by its TSN's distance from the front. An RTO estimator smooths RTT samples, and
 * a monotonic deque gives the minimum RTT over a sliding time window. For the receive ring,
 * callers check a TSN with CanPush before Push, then move the cumulative TSN with Pop or
 * AdvanceCumulativeTSN, which clears the bits behind it.
 */
#include "sctp/queues.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "sctp/serial.h"

namespace wd::sctp {

// ---- ReceivePayloadQueue -------------------------------------------------------------------

ReceivePayloadQueue::ReceivePayloadQueue(std::uint32_t maxTSNOffset) {
  // Rounds up to whole words: 8388 gives 132 words, a window of 8448 TSNs.
  std::uint32_t words = (maxTSNOffset + 63) / 64;
  maxTSNOffset_ = words * 64;
  // A window that starts mid-word can touch one more word than it holds. With 132 words the ring
  // is bit_ceil(133) = 256 words, so the mask is 255.
  std::uint32_t ring = std::bit_ceil(words + 1);
  tsnBitmask_.assign(ring, 0);
  wordMask_ = ring - 1;
}

void ReceivePayloadQueue::Init(std::uint32_t cumulativeTSN) {
  cumulativeTSN_ = tailTSN_ = cumulativeTSN;
  chunkSize_ = 0;
  std::fill(tsnBitmask_.begin(), tsnBitmask_.end(), 0);
}

// TSN 130 maps to word 2, bit 2. TSNs that differ by a multiple of the ring's bit count share a
// bit, so callers bound TSNs to the window first.
bool ReceivePayloadQueue::Bit(std::uint32_t tsn) const {
  return (tsnBitmask_[(tsn >> 6) & wordMask_] >> (tsn & 63)) & 1;
}

void ReceivePayloadQueue::SetBit(std::uint32_t tsn, bool v) {
  std::uint64_t& w = tsnBitmask_[(tsn >> 6) & wordMask_];
  if (v)
    w |= std::uint64_t{1} << (tsn & 63);
  else
    w &= ~(std::uint64_t{1} << (tsn & 63));
}

bool ReceivePayloadQueue::HasChunk(std::uint32_t tsn) const {
  // Bits outside (cumulativeTSN, tailTSN] may belong to an aliased TSN, so the range is checked
  // before the bit is read.
  if (chunkSize_ == 0 || Sna32LTE(tsn, cumulativeTSN_) || Sna32GT(tsn, tailTSN_)) return false;
  return Bit(tsn);
}

bool ReceivePayloadQueue::CanPush(std::uint32_t tsn) const {
  // Accepts only cumulativeTSN + 1 through cumulativeTSN + maxTSNOffset_. With a window of 8448,
  // base + 8448 passes and base + 8449 fails.
  if (Sna32LTE(tsn, cumulativeTSN_) || Sna32GT(tsn, cumulativeTSN_ + maxTSNOffset_)) return false;
  return !HasChunk(tsn);
}

bool ReceivePayloadQueue::Push(std::uint32_t tsn) {
  // Push does no range check of its own. A set bit means a duplicate, which returns false and
  // leaves the count unchanged.
  if (Bit(tsn)) return false;
  SetBit(tsn, true);
  ++chunkSize_;
  if (Sna32GT(tsn, tailTSN_)) tailTSN_ = tsn;
  return true;
}

bool ReceivePayloadQueue::Pop() {
  std::uint32_t next = cumulativeTSN_ + 1;
  if (chunkSize_ == 0 || !Bit(next)) return false;
  SetBit(next, false);
  --chunkSize_;
  cumulativeTSN_ = next;
  // With nothing left, the tail collapses onto the cumulative TSN, so later range checks and gap
  // scans start empty.
  if (chunkSize_ == 0) tailTSN_ = cumulativeTSN_;
  return true;
}

void ReceivePayloadQueue::AdvanceCumulativeTSN(std::uint32_t n) {
  if (Sna32LTE(n, cumulativeTSN_)) return;
  // Moving at or past the highest recorded TSN drops everything, so the whole ring is cleared
  // instead of walked.
  if (chunkSize_ == 0 || Sna32GTE(n, tailTSN_)) {
    std::fill(tsnBitmask_.begin(), tsnBitmask_.end(), 0);
    chunkSize_ = 0;
    cumulativeTSN_ = tailTSN_ = n;
    return;
  }
  // Clear cumulativeTSN+1 .. n word by word.
  std::uint32_t t = cumulativeTSN_ + 1;
  // Clears in spans that end at word boundaries. From 100 to 200 it clears 101-127 (bits 37-63),
  // then 128-191 (a full word), then 192-200, and subtracts each span's set bits from the count.
  std::uint32_t remaining = n - cumulativeTSN_;
  while (remaining > 0) {
    std::uint32_t bit = t & 63;
    std::uint32_t take = std::min<std::uint32_t>(64 - bit, remaining);
    // A full word needs its own mask, because shifting a 64-bit one by 64 is undefined.
    std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1)) << bit;
    std::uint64_t& w = tsnBitmask_[(t >> 6) & wordMask_];
    chunkSize_ -= static_cast<std::size_t>(std::popcount(w & mask));
    w &= ~mask;
    t += take;
    remaining -= take;
  }
  cumulativeTSN_ = n;
  if (chunkSize_ == 0) tailTSN_ = n;
}

bool ReceivePayloadQueue::FindBit(std::uint32_t from, std::uint32_t to, bool set,
                                  std::uint32_t& found) const {
  std::uint32_t t = from;
  while (Sna32LTE(t, to)) {
    std::uint32_t bit = t & 63;
    std::uint64_t w = tsnBitmask_[(t >> 6) & wordMask_];
    if (!set) w = ~w;
    // When searching for a clear bit the word is inverted. The shift drops positions before t and
    // fills the top with zeros, which never match.
    w >>= bit;
    if (w != 0) {
      std::uint32_t cand = t + static_cast<std::uint32_t>(std::countr_zero(w));
      if (Sna32LTE(cand, to)) {
        found = cand;
        return true;
      }
      // The nearest match lies past `to`, so no later word can hold one.
      return false;
    }
    // Moves t to the start of the next word.
    t += 64 - bit;
  }
  return false;
}

std::vector<GapAckBlock> ReceivePayloadQueue::GetGapAckBlocks(std::size_t maxBlocks) const {
  std::vector<GapAckBlock> out;
  if (chunkSize_ == 0 || maxBlocks < 1) return out;
  std::uint32_t t = cumulativeTSN_ + 1;
  // Each block runs from a set bit to the bit before the next clear one, as offsets from the
  // cumulative TSN. With cumulative TSN 101 and TSNs 103 and 160-300 present, the blocks are {2,2}
  // and {59,199}.
  while (out.size() < maxBlocks) {
    std::uint32_t s;
    if (!FindBit(t, tailTSN_, true, s)) break;
    std::uint32_t e;
    if (FindBit(s, tailTSN_, false, e))
      e -= 1;
    else
      e = tailTSN_;
    out.push_back({static_cast<std::uint16_t>(s - cumulativeTSN_),
                   static_cast<std::uint16_t>(e - cumulativeTSN_)});
    // A block that ends at the tail leaves no set bits to find.
    if (e == tailTSN_) break;
    t = e + 1;
  }
  return out;
}

std::string ReceivePayloadQueue::String() const {
  std::string s = fmt::format("cumTSN={}", cumulativeTSN_);
  // The largest signed size lifts the block limit, so every block is listed.
  for (auto g : GetGapAckBlocks(~std::size_t{0} >> 1))
    s += fmt::format(",{}-{}", g.start, g.end);
  return s;
}

// ---- PayloadQueue --------------------------------------------------------------------------

PayloadQueue::PayloadQueue() : buf_(128) {}

void PayloadQueue::PushNoCheck(ChunkRef c) {
  // When full, the chunks are moved in order from head_ into a ring twice the size. This keeps the
  // power-of-two mask valid and puts the front at index 0.
  if (count_ == buf_.size()) {
    std::vector<ChunkRef> n(buf_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) n[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    buf_ = std::move(n);
    head_ = 0;
  }
  // A chunk's bytes count until it is acknowledged or popped.
  nBytes_ += c->userData.size();
  buf_[(head_ + count_) & (buf_.size() - 1)] = std::move(c);
  ++count_;
}

ChunkRef PayloadQueue::Pop(std::uint32_t tsn) {
  // Only the front chunk can be removed, and only when its TSN matches.
  if (count_ == 0 || buf_[head_]->tsn != tsn) return nullptr;
  ChunkRef c = std::move(buf_[head_]);
  head_ = (head_ + 1) & (buf_.size() - 1);
  --count_;
  // MarkAsAcked already subtracted an acknowledged chunk's bytes.
  if (!c->acked) nBytes_ -= c->userData.size();
  return c;
}

ChunkPayloadData* PayloadQueue::Get(std::uint32_t tsn) const {
  if (count_ == 0) return nullptr;
  // Unsigned distance from the front. A TSN before the front wraps to a huge value and fails the
  // bound, across the 2^32 wrap too.
  std::uint32_t pos = tsn - buf_[head_]->tsn;
  if (pos >= count_) return nullptr;
  return At(pos);
}

std::size_t PayloadQueue::MarkAsAcked(std::uint32_t tsn) {
  ChunkPayloadData* c = Get(tsn);
  if (!c) return 0;
  std::size_t n = c->userData.size();
  // A second call finds userData already emptied and returns 0.
  if (!c->acked) nBytes_ -= n;
  c->acked = true;
  c->retransmit = false;
  c->userData = {};
  c->owner.reset();
  return n;
}

ChunkPayloadData* PayloadQueue::EarliestOutstanding() const {
  // Linear scan from the front, since acknowledged chunks stay in place until popped.
  for (std::size_t i = 0; i < count_; ++i)
    if (!At(i)->acked) return At(i);
  return nullptr;
}

void PayloadQueue::MarkAllToRetransmit() {
  for (std::size_t i = 0; i < count_; ++i) {
    ChunkPayloadData* c = At(i);
    // Acknowledged and abandoned chunks are left unmarked.
    if (c->acked || c->Abandoned()) continue;
    c->retransmit = true;
  }
}

// ---- RtoManager ----------------------------------------------------------------------------

double RtoManager::SetNewRTT(double rtt) {
  // A zero SRTT means no sample yet. The first sample sets SRTT to itself and RTTVAR to half of
  // it.
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    // RTTVAR must use the old SRTT, so it is updated first. After a first sample of 100, a sample
    // of 4000 gives RTTVAR 0.75*50 + 0.25*3900 = 1012.5, SRTT 587.5 and RTO 4637.5.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(srtt_ - rtt);
    srtt_ = 0.875 * srtt_ + 0.125 * rtt;
  }
  if (rttvar_ == 0) rttvar_ = 1;
  // Clamped to 1000-60000 ms. A first sample of 100 gives 100 + 4*50 = 300, which is raised to
  // 1000.
  rto_ = std::min(std::max(srtt_ + 4 * rttvar_, kRtoMin), kRtoMax);
  return srtt_;
}

void RtoManager::Backoff() { rto_ = std::min(rto_ * 2, kRtoMax); }

void RtoManager::Reset() {
  srtt_ = rttvar_ = 0;
  rto_ = kRtoInitial;
}

// ---- WindowedMin ---------------------------------------------------------------------------

void WindowedMin::Prune(MonoTime now) {
  MonoTime cutoff = now - window_;
  // Entries are in time order, so those older than now - window form a prefix. An entry exactly at
  // the cutoff stays.
  auto it = std::partition_point(deque_.begin(), deque_.end(),
                                 [&](const Entry& e) { return e.t < cutoff; });
  deque_.erase(deque_.begin(), it);
}

void WindowedMin::Push(MonoTime now, Duration rtt) {
  Prune(now);
  while (!deque_.empty() && deque_.back().v >= rtt) deque_.pop_back();
  deque_.push_back({now, rtt});
}

Duration WindowedMin::Min(MonoTime now) {
  Prune(now);
  // An empty window yields zero.
  return deque_.empty() ? Duration::zero() : deque_.front().v;
}

}  // namespace wd::sctp
