// Per-stream reassembly of DATA and I-DATA fragments into messages (RFC 9260 6.9, RFC 8260).
// Not locked: the association core serialises every call.
//
// What it holds is counted twice: in user bytes (GetNumBytes) and in the memory that holding
// them costs (Charge: each fragment's record and index entries, and its bytes, copied out of
// the packet when they are a small part of it, else the whole packet buffer it keeps). The
// receive window is charged the latter, so memory stays near the advertised buffer whatever
// the peer sends. Every lookup is indexed: a chunk costs O(log n) in what the queue holds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sctp/codec.h"

namespace wd::sctp {

inline const Error ErrTryAgain = Error::New("try again");

class ReassemblyQueue {
 public:
  explicit ReassemblyQueue(std::uint16_t si) : si_(si) {}
  ReassemblyQueue(const ReassemblyQueue&) = delete;
  ReassemblyQueue& operator=(const ReassemblyQueue&) = delete;

  // Takes a received chunk; true when a message became complete. `owner` keeps the chunk's
  // bytes alive (the chunk's own owner when null) and holds `ownerBytes` of memory; bytes that
  // are less than half of that, or whose owner's size is unknown (0), are copied.
  bool Push(const ChunkPayloadData& c, std::shared_ptr<const void> owner = nullptr,
            std::size_t ownerBytes = 0);
  // User bytes of the message the last Push added to, while that message is incomplete (0
  // once complete, for a chunk not taken, or for an unordered DATA fragment).
  std::size_t LastPartialBytes() const { return lastPartial_; }
  bool IsReadable() const;
  struct ReadResult {
    std::size_t n = 0;
    PayloadProtocolIdentifier ppi = 0;
  };
  // ErrTryAgain when nothing is readable; ErrShortBuffer (with n = the message length) when the
  // next message does not fit, which then stays queued.
  Result<ReadResult> Read(std::span<std::uint8_t> buf);

  void ForwardTSNForOrdered(std::uint16_t lastSSN);
  void ForwardTSNForUnordered(std::uint32_t newCumulativeTSN);
  void ForwardTSNForOrderedMID(std::uint32_t lastMID);
  void ForwardTSNForUnorderedMID(std::uint32_t lastMID);
  // Drops everything that can never be read once no more data will come (the stream was
  // reset): incomplete messages, and ordered ones behind a message that will never arrive.
  // What stays is what reads would still return.
  void DropUnreadable();
  // Drops everything, readable or not, once nobody will read the stream again.
  void DropAll();

  std::uint64_t GetNumBytes() const { return nBytes_; }
  std::uint64_t Charge() const { return charge_; }
  std::uint16_t NextSSN() const { return nextSSN_; }
  std::uint32_t NextMID() const { return nextMID_; }

  // What holding a fragment of `n` bytes costs, its owner holding `ownerBytes` (see Push).
  static std::uint64_t FragmentCharge(std::size_t n, std::size_t ownerBytes);

 private:
  struct Fragment {
    std::uint32_t tsn = 0;
    PayloadProtocolIdentifier payloadType = 0;
    bool beginningFragment = false;
    bool endingFragment = false;
    std::uint32_t charge = 0;
    ByteView userData;
    std::shared_ptr<const void> owner;
  };
  // A message's fragments by position (FSN for I-DATA, TSN counted from the message's first
  // for DATA). They mostly arrive in order and are appended to a vector; the first that does
  // not moves them all into a tree, so any order costs O(log n) per fragment.
  class Fragments {
   public:
    using Entry = std::pair<std::uint64_t, Fragment>;
    using Tree = std::map<std::uint64_t, Fragment>;
    bool empty() const { return tree_ ? tree_->empty() : list_.empty(); }
    std::size_t size() const { return tree_ ? tree_->size() : list_.size(); }
    std::pair<std::uint64_t, const Fragment*> First() const;
    std::pair<std::uint64_t, const Fragment*> Last() const;
    // False when the position is taken already.
    bool Insert(std::uint64_t pos, Fragment&& f);
    template <class F>
    void ForEach(F f) const {
      if (tree_)
        for (const auto& e : *tree_) f(e.second);
      else
        for (const auto& e : list_) f(e.second);
    }

   private:
    std::vector<Entry> list_;
    std::unique_ptr<Tree> tree_;
  };
  struct ChunkSet {
    std::uint16_t ssn = 0;
    std::uint32_t mid = 0;
    PayloadProtocolIdentifier ppi = 0;
    Fragments chunks;
    std::size_t bytes = 0;
    std::uint64_t charge = 0;
    // DATA: the TSN the positions are counted from (the first one seen).
    std::uint32_t tsnBase = 0;
  };
  // Distinct positions in order, so a set is whole when it runs from a first to a last
  // fragment with as many entries as positions in between (from position 0 for I-DATA).
  static bool IsComplete(const ChunkSet& s);
  static bool IsCompleteMID(const ChunkSet& s);
  Fragment MakeFragment(const ChunkPayloadData& c, std::shared_ptr<const void> owner,
                        std::size_t ownerBytes);
  ChunkSet NewSet(std::uint16_t ssn, std::uint32_t mid, PayloadProtocolIdentifier ppi);
  // Adds f at `pos` unless the set is complete (I-DATA) or holds that position already;
  // returns whether it was taken.
  bool AddToSet(ChunkSet& s, std::uint64_t pos, Fragment&& f, bool iData);
  void DropSet(const ChunkSet& s);
  bool PushUnorderedData(Fragment&& f);
  void TakeUnorderedRun(std::uint64_t first, std::uint64_t last);
  void EraseUnorderedFragment(std::map<std::uint64_t, Fragment>::iterator it);
  const ChunkSet* ReadableSet(bool& ordered) const;

  std::uint16_t si_;
  std::uint16_t nextSSN_ = 0;
  std::uint32_t nextMID_ = 0;
  // nextSSN_ and nextMID_ counted without wrapping: ordered sets are keyed by their distance
  // from these, taken when they are made, so the keys stay in order across the wrap.
  std::uint64_t nextSSNKey_ = 0;
  std::uint64_t nextMIDKey_ = 0;
  std::uint64_t setSeq_ = 0;

  // Ordered DATA: sets by (SSN key, arrival), and the set each SSN's fragments join.
  std::map<std::pair<std::uint64_t, std::uint64_t>, ChunkSet> ordered_;
  std::map<std::uint64_t, std::map<std::pair<std::uint64_t, std::uint64_t>, ChunkSet>::iterator>
      orderedFragmentSets_;
  // Unordered DATA: complete messages in completion order; fragments by unwrapped TSN, with the
  // runs of consecutive TSNs they form (first -> last) and where messages begin and end.
  std::deque<ChunkSet> unordered_;
  std::map<std::uint64_t, Fragment> unorderedChunks_;
  std::map<std::uint64_t, std::uint64_t> unorderedRuns_;
  std::set<std::uint64_t> unorderedBegins_, unorderedEnds_;
  std::uint64_t tsnKey_ = std::uint64_t{1} << 62;  // unwrapped form of the last TSN pushed
  std::uint32_t lastTSN_ = 0;
  bool anyTSN_ = false;
  // I-DATA: ordered sets by MID key; complete unordered messages in completion order (with the
  // MIDs waiting among them) and unordered ones being assembled.
  std::map<std::uint64_t, ChunkSet> orderedMID_;
  std::deque<ChunkSet> unorderedMID_;
  std::unordered_map<std::uint32_t, std::size_t> unorderedMIDWaiting_;
  std::unordered_map<std::uint32_t, ChunkSet> unorderedMIDPartial_;

  bool useInterleaving_ = false;
  std::uint64_t nBytes_ = 0;
  std::uint64_t charge_ = 0;
  std::size_t lastPartial_ = 0;
};

}  // namespace wd::sctp
