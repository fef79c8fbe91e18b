#include "sctp/reassembly.h"

#include <algorithm>

#include "sctp/serial.h"

namespace wd::sctp {
namespace {
bool IsFragment(const ChunkPayloadData& c) { return !(c.beginningFragment && c.endingFragment); }
}  // namespace

void ReassemblyQueue::SubBytes(std::size_t n) {
  std::uint64_t cur = nBytes_.load(std::memory_order_relaxed);
  while (!nBytes_.compare_exchange_weak(cur, cur >= n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

namespace {
// Inserts f into v kept sorted by key without repeats; false when its key is there already.
// Fragments mostly come in order, so the common case is an append.
template <class V, class F, class Key>
bool InsertSorted(V& v, F&& f, Key key) {
  if (v.empty() || Sna32LT(key(v.back()), key(f))) {
    v.push_back(std::forward<F>(f));
    return true;
  }
  auto it = std::partition_point(v.begin(), v.end(),
                                 [&](const auto& e) { return Sna32LT(key(e), key(f)); });
  if (it != v.end() && key(*it) == key(f)) return false;
  v.insert(it, std::forward<F>(f));
  return true;
}
std::uint32_t TsnOf(const auto& f) { return f.tsn; }
std::uint32_t FsnOf(const auto& f) { return f.fragmentSequenceNumber; }
}  // namespace

bool ReassemblyQueue::IsComplete(const ChunkSet& s) {
  if (s.chunks.empty() || !s.chunks.front().beginningFragment || !s.chunks.back().endingFragment)
    return false;
  return s.chunks.back().tsn - s.chunks.front().tsn == s.chunks.size() - 1;
}

bool ReassemblyQueue::IsCompleteMID(const ChunkSet& s) {
  if (s.chunks.empty() || !s.chunks.front().beginningFragment ||
      s.chunks.front().fragmentSequenceNumber != 0 || !s.chunks.back().endingFragment)
    return false;
  return s.chunks.back().fragmentSequenceNumber == s.chunks.size() - 1;
}

std::pair<bool, bool> ReassemblyQueue::PushMID(ChunkSet& s, Fragment&& f) {
  if (IsCompleteMID(s)) return {false, true};
  std::size_t n = f.userData.size();
  bool first = f.beginningFragment;
  PayloadProtocolIdentifier ppi = f.payloadType;
  if (!InsertSorted(s.chunks, std::move(f), [](const Fragment& e) { return FsnOf(e); }))
    return {false, false};
  s.bytes += n;
  if (first) s.ppi = ppi;
  return {true, IsCompleteMID(s)};
}

bool ReassemblyQueue::Push(const ChunkPayloadData& c, std::shared_ptr<const void> owner) {
  Fragment f{c.tsn,
             c.fragmentSequenceNumber,
             c.payloadType,
             c.beginningFragment,
             c.endingFragment,
             c.userData,
             owner ? std::move(owner) : c.owner};
  if (c.iData) {
    useInterleaving_ = true;
    if (c.streamIdentifier != si_) return false;
    if (c.unordered) {
      for (const auto& s : unorderedMID_)
        if (s.mid == c.messageIdentifier) return false;
      auto it = std::find_if(unorderedMIDPartial_.begin(), unorderedMIDPartial_.end(),
                             [&](const ChunkSet& s) { return s.mid == c.messageIdentifier; });
      if (it == unorderedMIDPartial_.end()) {
        unorderedMIDPartial_.push_back(ChunkSet{0, c.messageIdentifier, c.payloadType, {}, 0});
        it = unorderedMIDPartial_.end() - 1;
      }
      auto [accepted, complete] = PushMID(*it, std::move(f));
      if (accepted) AddBytes(c.userData.size());
      if (accepted && complete) {
        unorderedMID_.push_back(std::move(*it));
        unorderedMIDPartial_.erase(it);
        return true;
      }
      return false;
    }
    if (Sna32LT(c.messageIdentifier, nextMID_)) return false;
    auto it = std::partition_point(orderedMID_.begin(), orderedMID_.end(), [&](const ChunkSet& s) {
      return Sna32LT(s.mid, c.messageIdentifier);
    });
    if (it == orderedMID_.end() || it->mid != c.messageIdentifier)
      it = orderedMID_.insert(it, ChunkSet{0, c.messageIdentifier, c.payloadType, {}, 0});
    auto [accepted, complete] = PushMID(*it, std::move(f));
    if (accepted) AddBytes(c.userData.size());
    return accepted && complete;
  }

  if (c.streamIdentifier != si_) return false;
  if (c.unordered) {
    // A repeated TSN never reaches here (the association drops duplicates first); should
    // one, it is ignored rather than queued twice.
    if (!InsertSorted(unorderedChunks_, std::move(f), [](const Fragment& e) { return TsnOf(e); }))
      return false;
    AddBytes(c.userData.size());
    // Find the first run B..E of consecutive TSNs.
    std::size_t start = 0;
    bool open = false;
    for (std::size_t i = 0; i < unorderedChunks_.size(); ++i) {
      const auto& ch = unorderedChunks_[i];
      if (ch.beginningFragment) {
        start = i;
        open = true;
      } else if (open && ch.tsn != unorderedChunks_[i - 1].tsn + 1) {
        open = false;
        continue;
      } else if (!open) {
        continue;
      }
      if (open && ch.endingFragment) {
        ChunkSet s{0, 0, unorderedChunks_[start].payloadType, {}, 0};
        s.chunks.reserve(i + 1 - start);
        for (std::size_t k = start; k <= i; ++k) {
          s.bytes += unorderedChunks_[k].userData.size();
          s.chunks.push_back(std::move(unorderedChunks_[k]));
        }
        unorderedChunks_.erase(unorderedChunks_.begin() + static_cast<std::ptrdiff_t>(start),
                               unorderedChunks_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        unordered_.push_back(std::move(s));
        return true;
      }
    }
    return false;
  }

  if (Sna16LT(c.streamSequenceNumber, nextSSN_)) return false;
  ChunkSet* set = nullptr;
  if (IsFragment(c)) {
    // The set being filled is mostly the newest one.
    for (auto it = ordered_.rbegin(); it != ordered_.rend(); ++it)
      if (it->ssn == c.streamSequenceNumber && !it->chunks.empty() &&
          !(it->chunks.front().beginningFragment && it->chunks.front().endingFragment)) {
        set = &*it;
        break;
      }
  }
  if (!set) {
    auto it = std::partition_point(ordered_.begin(), ordered_.end(), [&](const ChunkSet& s) {
      return Sna16LTE(s.ssn, c.streamSequenceNumber);
    });
    it = ordered_.insert(it, ChunkSet{c.streamSequenceNumber, 0, c.payloadType, {}, 0});
    set = &*it;
  }
  if (!InsertSorted(set->chunks, std::move(f), [](const Fragment& e) { return TsnOf(e); }))
    return false;
  AddBytes(c.userData.size());
  set->bytes += c.userData.size();
  return IsComplete(*set);
}

bool ReassemblyQueue::IsReadable() const {
  if (useInterleaving_) {
    if (!unorderedMID_.empty()) return true;
    return !orderedMID_.empty() && IsCompleteMID(orderedMID_.front()) &&
           Sna32LTE(orderedMID_.front().mid, nextMID_);
  }
  if (!unordered_.empty()) return true;
  return !ordered_.empty() && IsComplete(ordered_.front()) &&
         Sna16LTE(ordered_.front().ssn, nextSSN_);
}

Result<ReassemblyQueue::ReadResult> ReassemblyQueue::Read(std::span<std::uint8_t> buf) {
  std::vector<ChunkSet>* list = nullptr;
  bool ordered = false;
  if (useInterleaving_) {
    if (!unorderedMID_.empty()) {
      list = &unorderedMID_;
    } else if (!orderedMID_.empty() && IsCompleteMID(orderedMID_.front()) &&
               Sna32LTE(orderedMID_.front().mid, nextMID_)) {
      list = &orderedMID_;
      ordered = true;
    }
  } else {
    if (!unordered_.empty()) {
      list = &unordered_;
    } else if (!ordered_.empty() && IsComplete(ordered_.front()) &&
               Sna16LTE(ordered_.front().ssn, nextSSN_)) {
      list = &ordered_;
      ordered = true;
    }
  }
  if (!list) return Fail(ErrTryAgain);
  ChunkSet& s = list->front();
  std::size_t n = 0;
  bool shortRead = false;
  for (const auto& c : s.chunks) {
    std::size_t len = c.userData.size();
    if (!shortRead && n + len <= buf.size())
      std::copy(c.userData.begin(), c.userData.end(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    else
      shortRead = true;
    n += len;
  }
  if (shortRead) return Fail(Error::WithPayload(ErrShortBuffer.Message(), n, {ErrShortBuffer}));
  PayloadProtocolIdentifier ppi = s.ppi;
  if (ordered) {
    if (useInterleaving_) {
      if (nextMID_ == s.mid) ++nextMID_;
    } else if (nextSSN_ == s.ssn) {
      ++nextSSN_;
    }
  }
  list->erase(list->begin());
  SubBytes(n);
  return ReadResult{n, ppi};
}

void ReassemblyQueue::ForwardTSNForOrdered(std::uint16_t lastSSN) {
  std::size_t dropped = 0;
  std::erase_if(ordered_, [&](const ChunkSet& s) {
    if (Sna16LTE(s.ssn, lastSSN) && !IsComplete(s)) {
      dropped += s.bytes;
      return true;
    }
    return false;
  });
  SubBytes(dropped);
  if (Sna16LTE(nextSSN_, lastSSN)) nextSSN_ = static_cast<std::uint16_t>(lastSSN + 1);
}

void ReassemblyQueue::ForwardTSNForUnordered(std::uint32_t newCumulativeTSN) {
  std::size_t i = 0, dropped = 0;
  while (i < unorderedChunks_.size() && Sna32LTE(unorderedChunks_[i].tsn, newCumulativeTSN)) {
    dropped += unorderedChunks_[i].userData.size();
    ++i;
  }
  unorderedChunks_.erase(unorderedChunks_.begin(),
                         unorderedChunks_.begin() + static_cast<std::ptrdiff_t>(i));
  SubBytes(dropped);
}

void ReassemblyQueue::ForwardTSNForOrderedMID(std::uint32_t lastMID) {
  std::size_t dropped = 0;
  std::erase_if(orderedMID_, [&](const ChunkSet& s) {
    if (Sna32LTE(s.mid, lastMID) && !IsCompleteMID(s)) {
      dropped += s.bytes;
      return true;
    }
    return false;
  });
  SubBytes(dropped);
  if (Sna32LTE(nextMID_, lastMID)) nextMID_ = lastMID + 1;
}

void ReassemblyQueue::ForwardTSNForUnorderedMID(std::uint32_t lastMID) {
  std::size_t dropped = 0;
  std::erase_if(unorderedMIDPartial_, [&](const ChunkSet& s) {
    if (Sna32LTE(s.mid, lastMID)) {
      dropped += s.bytes;
      return true;
    }
    return false;
  });
  SubBytes(dropped);
}

std::size_t ReassemblyQueue::LargestPartial() const {
  std::size_t m = 0;
  for (const auto* l : {&ordered_, &orderedMID_, &unorderedMIDPartial_})
    for (const auto& s : *l)
      if (!(useInterleaving_ ? IsCompleteMID(s) : IsComplete(s))) m = std::max(m, s.bytes);
  return m;
}

}  // namespace wd::sctp
