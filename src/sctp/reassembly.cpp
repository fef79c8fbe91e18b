/*
 * Reassembles the DATA and I-DATA chunks of one stream into messages. Push stores each payload as
 * a fragment, copying it out of its packet when it is a small part of it, and returns true when a
 * message completes; Read then copies out the next readable message whole. Ordered messages are
 * keyed by 64-bit positions counted from the next expected SSN or MID, so order survives the wrap.
 * Unordered DATA fragments are matched into runs of consecutive TSNs, and unordered I-DATA
 * collects by MID. nBytes_ and charge_ track payload bytes and estimated memory held.
 */
#include "sctp/reassembly.h"

#include <algorithm>
#include <cstring>

#include "sctp/serial.h"

namespace wd::sctp {

namespace {

// What the allocator adds to each block it hands out, and a tree node's links.
constexpr std::uint64_t kAllocOverhead = 16;
constexpr std::uint64_t kTreeNode = 32;
// Bytes copied out of a packet: their own block, with the shared owner's count in front.
std::uint64_t CopyCost(std::size_t n) {
  // n is rounded up to 16 bytes: 1 byte costs 16 + 16 + 16 = 48, and 574 bytes cost 576 + 32 =
  // 608.
  return n == 0 ? 0 : ((n + 15) & ~std::uint64_t{15}) + 16 + kAllocOverhead;
}

}  // namespace

// A fragment's record lives in a vector that may be twice as long as what it holds, or in a
// tree node; bytes less than half of what their owner holds are copied out, else the fragment
// keeps the owner (a packet buffer holds at most one such).
std::uint64_t ReassemblyQueue::FragmentCharge(std::size_t n, std::size_t ownerBytes) {
  // Takes the larger of the two ways a fragment can be stored, so the charge holds when a set's
  // list turns into a tree.
  constexpr std::uint64_t record =
      std::max(2 * sizeof(Fragments::Entry) + kAllocOverhead,
               sizeof(Fragments::Tree::value_type) + kTreeNode + kAllocOverhead);
  // With a 1150-byte owner, 574 bytes are copied (1148 < 1150) and 575 bytes are not, so the
  // 575-byte fragment is charged all 1150.
  bool copied = ownerBytes == 0 || 2 * n < ownerBytes;
  return record + (copied ? CopyCost(n) : ownerBytes);
}

ReassemblyQueue::Fragment ReassemblyQueue::MakeFragment(const ChunkPayloadData& c,
                                                        std::shared_ptr<const void> owner,
                                                        std::size_t ownerBytes) {
  Fragment f;
  f.tsn = c.tsn;
  f.payloadType = c.payloadType;
  f.beginningFragment = c.beginningFragment;
  f.endingFragment = c.endingFragment;
  const std::size_t n = c.userData.size();
  // An owner passed in wins over the chunk's own. With neither there is nothing to share, so the
  // bytes are copied.
  if (!owner) owner = c.owner;
  if (!owner) ownerBytes = 0;
  f.charge = static_cast<std::uint32_t>(FragmentCharge(n, ownerBytes));
  // This test matches the one in FragmentCharge, so the charge describes what is actually held.
  if (ownerBytes == 0 || 2 * n < ownerBytes) {
    // A small part of a packet would keep the whole packet buffer: copy it out.
    if (n > 0) {
      auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(n);
      std::memcpy(copy.get(), c.userData.data(), n);
      f.userData = ByteView(copy.get(), n);
      f.owner = std::move(copy);
    }
  } else {
    f.userData = c.userData;
    f.owner = std::move(owner);
  }
  return f;
}

std::pair<std::uint64_t, const ReassemblyQueue::Fragment*> ReassemblyQueue::Fragments::First()
    const {
  // Callers check that the set is not empty first.
  if (tree_) return {tree_->begin()->first, &tree_->begin()->second};
  return {list_.front().first, &list_.front().second};
}

std::pair<std::uint64_t, const ReassemblyQueue::Fragment*> ReassemblyQueue::Fragments::Last()
    const {
  if (tree_) return {tree_->rbegin()->first, &tree_->rbegin()->second};
  return {list_.back().first, &list_.back().second};
}

bool ReassemblyQueue::Fragments::Insert(std::uint64_t pos, Fragment&& f) {
  if (!tree_) {
    // Positions that arrive in increasing order are appended to the list. The first out-of-order
    // or repeated position turns the list into a tree for good.
    if (list_.empty() || list_.back().first < pos) {
      list_.emplace_back(pos, std::move(f));
      return true;
    }
    tree_ = std::make_unique<Tree>();
    // The list is sorted, so each entry goes in at the end of the tree.
    for (auto& e : list_) tree_->emplace_hint(tree_->end(), e.first, std::move(e.second));
    list_.clear();
    list_.shrink_to_fit();
  }
  // A position already present is refused, which is how repeated fragments are dropped.
  return tree_->try_emplace(pos, std::move(f)).second;
}

bool ReassemblyQueue::IsComplete(const ChunkSet& s) {
  if (s.chunks.empty()) return false;
  auto [firstPos, first] = s.chunks.First();
  auto [lastPos, last] = s.chunks.Last();
  // A set is complete when its first position begins a message, its last ends it, and nothing
  // between is missing. Positions 5, 6 and 7 in 3 entries give 7 - 5 = 2.
  return first->beginningFragment && last->endingFragment &&
         lastPos - firstPos == s.chunks.size() - 1;
}

bool ReassemblyQueue::IsCompleteMID(const ChunkSet& s) {
  if (s.chunks.empty()) return false;
  auto [firstPos, first] = s.chunks.First();
  auto [lastPos, last] = s.chunks.Last();
  // I-DATA fragment sequence numbers start at 0, so the positions must be exactly 0 through size -
  // 1.
  return first->beginningFragment && firstPos == 0 && last->endingFragment &&
         lastPos == s.chunks.size() - 1;
}

ReassemblyQueue::ChunkSet ReassemblyQueue::NewSet(std::uint16_t ssn, std::uint32_t mid,
                                                  PayloadProtocolIdentifier ppi) {
  // The set in its tree node (or queue slot), and an entry in an index.
  constexpr std::uint64_t record = sizeof(decltype(ordered_)::value_type) + kTreeNode +
                                   kAllocOverhead + 4 * sizeof(void*) + kAllocOverhead;
  ChunkSet s;
  s.ssn = ssn;
  s.mid = mid;
  s.ppi = ppi;
  // The set's record is charged at once, so DropSet later releases it together with the fragments.
  s.charge = record;
  charge_ += record;
  return s;
}

bool ReassemblyQueue::AddToSet(ChunkSet& s, std::uint64_t pos, Fragment&& f, bool iData) {
  // A set that is already complete takes no more fragments, such as a late repeat.
  if (iData ? IsCompleteMID(s) : IsComplete(s)) return false;
  const std::size_t n = f.userData.size();
  const std::uint32_t charge = f.charge;
  // On a repeated position, the fragment and its charge are discarded without being recorded.
  if (!s.chunks.Insert(pos, std::move(f))) return false;
  s.bytes += n;
  s.charge += charge;
  nBytes_ += n;
  charge_ += charge;
  return true;
}

void ReassemblyQueue::DropSet(const ChunkSet& s) {
  // Subtractions stop at zero. The set itself is not removed here; callers erase it.
  nBytes_ -= std::min<std::uint64_t>(nBytes_, s.bytes);
  charge_ -= std::min(charge_, s.charge);
}

bool ReassemblyQueue::Push(const ChunkPayloadData& c, std::shared_ptr<const void> owner,
                           std::size_t ownerBytes) {
  // lastPartial_ is set only when this chunk leaves a set incomplete, and then to that set's
  // bytes.
  lastPartial_ = 0;
  // Any I-DATA chunk switches Read to the I-DATA stores, even a chunk for another stream, since
  // this runs before the stream check.
  if (c.iData) useInterleaving_ = true;
  if (c.streamIdentifier != si_) return false;
  if (c.iData) {
    const std::uint32_t mid = c.messageIdentifier;
    ChunkSet* set;
    if (c.unordered) {
      // A completed unordered message with this MID still waits to be read, so further chunks with
      // the MID are refused until then.
      if (unorderedMIDWaiting_.count(mid)) return false;
      auto [it, fresh] = unorderedMIDPartial_.try_emplace(mid);
      if (fresh) it->second = NewSet(0, mid, c.payloadType);
      set = &it->second;
      if (!AddToSet(*set, c.fragmentSequenceNumber, MakeFragment(c, std::move(owner), ownerBytes),
                    true))
        return false;
      if (c.beginningFragment) set->ppi = c.payloadType;
      if (!IsCompleteMID(*set)) {
        lastPartial_ = set->bytes;
        return false;
      }
      // Completed sets queue in completion order, and Read lowers the waiting count.
      ++unorderedMIDWaiting_[mid];
      unorderedMID_.push_back(std::move(*set));
      unorderedMIDPartial_.erase(it);
      return true;
    }
    // MIDs behind the next expected one were already read or skipped.
    if (Sna32LT(mid, nextMID_)) return false;
    // The 32-bit difference keeps keys ordered across the wrap: with next MID 0xFFFFFFFE at key K,
    // MID 0 gets key K + 2.
    auto [it, fresh] = orderedMID_.try_emplace(nextMIDKey_ + (mid - nextMID_));
    if (fresh) it->second = NewSet(static_cast<std::uint16_t>(mid), mid, c.payloadType);
    set = &it->second;
    if (!AddToSet(*set, c.fragmentSequenceNumber, MakeFragment(c, std::move(owner), ownerBytes),
                  true))
      return false;
    if (c.beginningFragment) set->ppi = c.payloadType;
    if (IsCompleteMID(*set)) return true;
    lastPartial_ = set->bytes;
    return false;
  }

  if (c.unordered) {
    // Such a fragment also has entries in the indexes of runs and of first and last fragments.
    constexpr std::uint64_t index = 3 * (2 * sizeof(std::uint64_t) + kTreeNode + kAllocOverhead);
    Fragment f = MakeFragment(c, std::move(owner), ownerBytes);
    f.charge += index;
    return PushUnorderedData(std::move(f));
  }

  // SSNs behind the next expected one were already read or skipped. The key comes from a 16-bit
  // difference, as for MIDs.
  if (Sna16LT(c.streamSequenceNumber, nextSSN_)) return false;
  const std::uint64_t key =
      nextSSNKey_ + static_cast<std::uint16_t>(c.streamSequenceNumber - nextSSN_);
  // A message's fragments join one set; a whole message always makes a set of its own.
  const bool fragment = !(c.beginningFragment && c.endingFragment);
  decltype(ordered_)::iterator it;
  // Fragments of one SSN find the set already collecting them. A whole message skips the lookup,
  // and setSeq_ keeps sets with equal keys apart.
  auto joined = fragment ? orderedFragmentSets_.find(key) : orderedFragmentSets_.end();
  if (joined != orderedFragmentSets_.end()) {
    it = joined->second;
  } else {
    it = ordered_.emplace(std::pair(key, setSeq_++), NewSet(c.streamSequenceNumber, 0, c.payloadType))
             .first;
    // The first chunk to arrive fixes the base. With base 0xFFFFFFFF, TSN 0xFFFFFFFD lands at 2^32
    // - 2 and TSN 2 at 2^32 + 3.
    it->second.tsnBase = c.tsn;
    if (fragment) orderedFragmentSets_[key] = it;
  }
  ChunkSet& set = it->second;
  // Positions count from the set's first TSN, so they stay in order across the TSN wrap.
  const std::uint64_t pos =
      (std::uint64_t{1} << 32) + static_cast<std::int32_t>(c.tsn - set.tsnBase);
  if (!AddToSet(set, pos, MakeFragment(c, std::move(owner), ownerBytes), false)) return false;
  if (IsComplete(set)) return true;
  lastPartial_ = set.bytes;
  return false;
}

// Unordered DATA messages are runs of consecutive TSNs from a first fragment to the next last
// one, with no other first fragment in between. Before a push no such run is complete, so only
// the run through the new chunk can be; it is found through the indexes of runs, first and last
// fragments.
bool ReassemblyQueue::PushUnorderedData(Fragment&& f) {
  std::uint64_t key;
  // The first unordered DATA chunk anchors tsnKey_ to its TSN.
  if (!anyTSN_) {
    anyTSN_ = true;
    key = tsnKey_;
    lastTSN_ = f.tsn;
  } else {
    // Keys follow TSNs by signed difference from the highest TSN seen, and a higher TSN moves the
    // anchor up. With lastTSN_ 0xFFFFFFFF at key K, TSN 1 gets K + 2 and becomes the anchor.
    key = tsnKey_ + static_cast<std::int32_t>(f.tsn - lastTSN_);
    if (key > tsnKey_) {
      tsnKey_ = key;
      lastTSN_ = f.tsn;
    }
  }
  const bool begins = f.beginningFragment, ends = f.endingFragment;
  const std::size_t n = f.userData.size();
  const std::uint32_t charge = f.charge;
  // A repeated TSN never reaches here (the association drops duplicates first); should one, it
  // is ignored rather than queued twice.
  if (!unorderedChunks_.try_emplace(key, std::move(f)).second) return false;
  nBytes_ += n;
  charge_ += charge;
  if (begins) unorderedBegins_.insert(key);
  if (ends) unorderedEnds_.insert(key);
  // Merges the new key with a run starting just after it and a run ending just before it, giving
  // [lo, hi].
  std::uint64_t lo = key, hi = key;
  if (auto next = unorderedRuns_.find(key + 1); next != unorderedRuns_.end()) {
    hi = next->second;
    unorderedRuns_.erase(next);
  }
  // The run before the key is the last one starting below it.
  if (auto prev = unorderedRuns_.lower_bound(key); prev != unorderedRuns_.begin()) {
    --prev;
    if (prev->second + 1 == key) lo = prev->first;
  }
  unorderedRuns_[lo] = hi;

  std::uint64_t first = key, last = key;
  // The first fragment is the nearest beginning below the key. It must lie in the same run, and no
  // ending may fall between it and the key, or that ending closes an earlier message.
  if (!begins) {
    auto b = unorderedBegins_.upper_bound(key);
    if (b == unorderedBegins_.begin()) return false;
    first = *std::prev(b);
    if (first < lo) return false;
    if (auto e = unorderedEnds_.lower_bound(first); e != unorderedEnds_.end() && *e < key)
      return false;
  }
  // Likewise, the last fragment is the nearest ending at or above the key within the run, with no
  // beginning after the key up to it.
  if (!ends) {
    auto e = unorderedEnds_.lower_bound(key);
    if (e == unorderedEnds_.end() || *e > hi) return false;
    last = *e;
    if (auto b = unorderedBegins_.upper_bound(key); b != unorderedBegins_.end() && *b <= last)
      return false;
  }
  // Backwards case: pushing the beginning at 0 after the end at 2 and the middle at 1 makes run
  // 0-2, whose nearest ending is 2 with no beginning in (0, 2], so 0-2 is taken.
  TakeUnorderedRun(first, last);
  return true;
}

void ReassemblyQueue::TakeUnorderedRun(std::uint64_t first, std::uint64_t last) {
  // Finds the run holding first. The parts of it before first and after last stay as runs of their
  // own.
  auto run = std::prev(unorderedRuns_.upper_bound(first));
  const std::uint64_t lo = run->first, hi = run->second;
  unorderedRuns_.erase(run);
  if (lo < first) unorderedRuns_[lo] = first - 1;
  if (last < hi) unorderedRuns_[last + 1] = hi;
  unorderedBegins_.erase(unorderedBegins_.lower_bound(first), unorderedBegins_.upper_bound(last));
  unorderedEnds_.erase(unorderedEnds_.lower_bound(first), unorderedEnds_.upper_bound(last));
  auto from = unorderedChunks_.find(first), to = unorderedChunks_.upper_bound(last);
  // Fragments move into a list set with positions counted from first, in increasing order. Their
  // bytes and charges are already in nBytes_ and charge_, so only the set record is added.
  ChunkSet s = NewSet(0, 0, from->second.payloadType);
  for (auto it = from; it != to; ++it) {
    s.bytes += it->second.userData.size();
    s.charge += it->second.charge;
    s.chunks.Insert(it->first - first, std::move(it->second));
  }
  unorderedChunks_.erase(from, to);
  unordered_.push_back(std::move(s));
}

void ReassemblyQueue::EraseUnorderedFragment(std::map<std::uint64_t, Fragment>::iterator it) {
  const std::uint64_t key = it->first;
  nBytes_ -= std::min<std::uint64_t>(nBytes_, it->second.userData.size());
  charge_ -= std::min<std::uint64_t>(charge_, it->second.charge);
  unorderedChunks_.erase(it);
  unorderedBegins_.erase(key);
  unorderedEnds_.erase(key);
  // Every stored fragment lies in a run, and that run is split around the erased key.
  auto run = std::prev(unorderedRuns_.upper_bound(key));
  const std::uint64_t lo = run->first, hi = run->second;
  unorderedRuns_.erase(run);
  if (lo < key) unorderedRuns_[lo] = key - 1;
  if (key < hi) unorderedRuns_[key + 1] = hi;
}

const ReassemblyQueue::ChunkSet* ReassemblyQueue::ReadableSet(bool& ordered) const {
  ordered = false;
  if (useInterleaving_) {
    if (!unorderedMID_.empty()) return &unorderedMID_.front();
    // An ordered set is readable only when it is complete and its key is at or below the next
    // expected key. Sets below that key are complete ones kept by a forward.
    if (!orderedMID_.empty() && orderedMID_.begin()->first <= nextMIDKey_ &&
        IsCompleteMID(orderedMID_.begin()->second)) {
      ordered = true;
      return &orderedMID_.begin()->second;
    }
    return nullptr;
  }
  if (!unordered_.empty()) return &unordered_.front();
  if (!ordered_.empty() && ordered_.begin()->first.first <= nextSSNKey_ &&
      IsComplete(ordered_.begin()->second)) {
    ordered = true;
    return &ordered_.begin()->second;
  }
  return nullptr;
}

bool ReassemblyQueue::IsReadable() const {
  bool ordered;
  return ReadableSet(ordered) != nullptr;
}

Result<ReassemblyQueue::ReadResult> ReassemblyQueue::Read(std::span<std::uint8_t> buf) {
  bool ordered = false;
  const ChunkSet* s = ReadableSet(ordered);
  if (!s) return Fail(ErrTryAgain);
  std::size_t n = 0;
  bool shortRead = false;
  // Copies fragments in position order while they fit, then only counts them, so n always ends as
  // the message's full size.
  s->chunks.ForEach([&](const Fragment& c) {
    std::size_t len = c.userData.size();
    if (!shortRead && n + len <= buf.size())
      std::copy(c.userData.begin(), c.userData.end(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    else
      shortRead = true;
    n += len;
  });
  // The message stays queued, and the error carries the size a read needs.
  if (shortRead) return Fail(Error::WithPayload(ErrShortBuffer.Message(), n, {ErrShortBuffer}));
  // The result is built before the set is dropped and erased, because s points into the store.
  const ReadResult r{n, s->ppi};
  DropSet(*s);
  if (useInterleaving_) {
    if (ordered) {
      auto it = orderedMID_.begin();
      // Only reading the set at the next expected key advances it; sets kept below it by a forward
      // do not.
      if (it->first == nextMIDKey_) {
        ++nextMID_;
        ++nextMIDKey_;
      }
      orderedMID_.erase(it);
    } else {
      if (auto w = unorderedMIDWaiting_.find(s->mid); w != unorderedMIDWaiting_.end() && --w->second == 0)
        unorderedMIDWaiting_.erase(w);
      unorderedMID_.pop_front();
    }
  } else if (ordered) {
    auto it = ordered_.begin();
    const std::uint64_t key = it->first.first;
    // The fragment index entry is removed only if it points at this set.
    if (auto f = orderedFragmentSets_.find(key); f != orderedFragmentSets_.end() && f->second == it)
      orderedFragmentSets_.erase(f);
    if (key == nextSSNKey_) {
      ++nextSSN_;
      ++nextSSNKey_;
    }
    ordered_.erase(it);
  } else {
    unordered_.pop_front();
  }
  return r;
}

void ReassemblyQueue::ForwardTSNForOrdered(std::uint16_t lastSSN) {
  std::uint64_t lastKey;
  // Decides whether lastSSN is ahead of or behind the next expected SSN and turns it into a key.
  // An SSN exactly half the space away is neither, and nothing changes.
  const bool ahead = Sna16LTE(nextSSN_, lastSSN);
  if (ahead)
    lastKey = nextSSNKey_ + static_cast<std::uint16_t>(lastSSN - nextSSN_);
  else if (Sna16LT(lastSSN, nextSSN_))
    lastKey = nextSSNKey_ - static_cast<std::uint16_t>(nextSSN_ - lastSSN);
  else
    return;
  // Complete messages stay readable; those still being assembled will never complete.
  for (auto it = ordered_.begin(); it != ordered_.end() && it->first.first <= lastKey;) {
    // Complete sets up to lastKey stay readable; incomplete ones can no longer complete and are
    // dropped.
    if (IsComplete(it->second)) {
      ++it;
      continue;
    }
    if (auto f = orderedFragmentSets_.find(it->first.first);
        f != orderedFragmentSets_.end() && f->second == it)
      orderedFragmentSets_.erase(f);
    DropSet(it->second);
    it = ordered_.erase(it);
  }
  // A forward behind the next SSN only drops sets. With next SSN 3 and lastSSN 5, an incomplete
  // SSN 3 is dropped, a complete SSN 4 is kept, and 6 becomes next.
  if (ahead) {
    nextSSN_ = static_cast<std::uint16_t>(lastSSN + 1);
    nextSSNKey_ = lastKey + 1;
  }
}

void ReassemblyQueue::ForwardTSNForUnordered(std::uint32_t newCumulativeTSN) {
  if (!anyTSN_) return;
  // Turns the cumulative TSN into a key as Push does, then drops every pending unordered fragment
  // at or below it. Messages already completed stay.
  const std::uint64_t key = tsnKey_ + static_cast<std::int32_t>(newCumulativeTSN - lastTSN_);
  while (!unorderedChunks_.empty() && unorderedChunks_.begin()->first <= key)
    EraseUnorderedFragment(unorderedChunks_.begin());
}

void ReassemblyQueue::ForwardTSNForOrderedMID(std::uint32_t lastMID) {
  std::uint64_t lastKey;
  const bool ahead = Sna32LTE(nextMID_, lastMID);
  if (ahead)
    lastKey = nextMIDKey_ + (lastMID - nextMID_);
  else if (Sna32LT(lastMID, nextMID_))
    lastKey = nextMIDKey_ - (nextMID_ - lastMID);
  else
    return;
  // Applies the same rule as for SSNs, over MID keys.
  for (auto it = orderedMID_.begin(); it != orderedMID_.end() && it->first <= lastKey;) {
    if (IsCompleteMID(it->second)) {
      ++it;
      continue;
    }
    DropSet(it->second);
    it = orderedMID_.erase(it);
  }
  if (ahead) {
    nextMID_ = lastMID + 1;
    nextMIDKey_ = lastKey + 1;
  }
}

void ReassemblyQueue::ForwardTSNForUnorderedMID(std::uint32_t lastMID) {
  // Drops partial unordered I-DATA sets whose MID is at or before lastMID in serial order.
  // Completed ones stay queued.
  std::erase_if(unorderedMIDPartial_, [&](const auto& e) {
    if (!Sna32LTE(e.first, lastMID)) return false;
    DropSet(e.second);
    return true;
  });
}

// No further data will come, so partial unordered messages and all pending unordered DATA
// fragments can never complete and are dropped first.
void ReassemblyQueue::DropUnreadable() {
  lastPartial_ = 0;
  for (auto& [mid, s] : unorderedMIDPartial_) DropSet(s);
  unorderedMIDPartial_.clear();
  while (!unorderedChunks_.empty()) EraseUnorderedFragment(unorderedChunks_.begin());
  // Ordered messages are read while each is complete and next in line.
  std::uint64_t expected = nextMIDKey_;
  auto mid = orderedMID_.begin();
  for (; mid != orderedMID_.end() && mid->first <= expected && IsCompleteMID(mid->second); ++mid)
    if (mid->first == expected) ++expected;
  // From the first incomplete set or gap on, no ordered set could be read. With SSNs 0 and 1 whole
  // and SSN 2 incomplete, SSN 3 is dropped too.
  for (auto it = mid; it != orderedMID_.end(); ++it) DropSet(it->second);
  orderedMID_.erase(mid, orderedMID_.end());
  expected = nextSSNKey_;
  auto ssn = ordered_.begin();
  for (; ssn != ordered_.end() && ssn->first.first <= expected && IsComplete(ssn->second); ++ssn)
    if (ssn->first.first == expected) ++expected;
  for (auto it = ssn; it != ordered_.end(); ++it) {
    if (auto f = orderedFragmentSets_.find(it->first.first);
        f != orderedFragmentSets_.end() && f->second == it)
      orderedFragmentSets_.erase(f);
    DropSet(it->second);
  }
  ordered_.erase(ssn, ordered_.end());
}

// Clears every store and count, but leaves the next expected SSN and MID, their keys and the TSN
// anchor as they are.
void ReassemblyQueue::DropAll() {
  ordered_.clear();
  orderedFragmentSets_.clear();
  unordered_.clear();
  unorderedChunks_.clear();
  unorderedRuns_.clear();
  unorderedBegins_.clear();
  unorderedEnds_.clear();
  orderedMID_.clear();
  unorderedMID_.clear();
  unorderedMIDWaiting_.clear();
  unorderedMIDPartial_.clear();
  nBytes_ = 0;
  charge_ = 0;
  lastPartial_ = 0;
}

}  // namespace wd::sctp
