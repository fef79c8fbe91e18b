// Per-stream reassembly of DATA and I-DATA fragments into messages (RFC 9260 6.9, RFC 8260).
// Not locked: the owning stream serialises every call; only the byte count is read from
// outside, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "sctp/codec.h"

namespace wd::sctp {

inline const Error ErrTryAgain = Error::New("try again");

class ReassemblyQueue {
 public:
  explicit ReassemblyQueue(std::uint16_t si) : si_(si) {}

  // Takes a received chunk; true when a message became complete. `owner` keeps the chunk's
  // bytes alive (the chunk's own owner when null).
  bool Push(const ChunkPayloadData& c, std::shared_ptr<const void> owner = nullptr);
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

  std::uint64_t GetNumBytes() const { return nBytes_.load(std::memory_order_relaxed); }
  std::uint16_t NextSSN() const { return nextSSN_; }
  std::uint32_t NextMID() const { return nextMID_; }
  // Size of the largest message being assembled (complete or not), to bound partial messages.
  std::size_t LargestPartial() const;

 private:
  // What a queued fragment needs: a small record, cheap to move while sets are kept sorted.
  struct Fragment {
    std::uint32_t tsn = 0;
    std::uint32_t fragmentSequenceNumber = 0;
    PayloadProtocolIdentifier payloadType = 0;
    bool beginningFragment = false;
    bool endingFragment = false;
    ByteView userData;
    std::shared_ptr<const void> owner;
  };
  struct ChunkSet {
    std::uint16_t ssn = 0;
    std::uint32_t mid = 0;
    PayloadProtocolIdentifier ppi = 0;
    std::vector<Fragment> chunks;  // sorted, without repeats
    std::size_t bytes = 0;
  };
  // Sets hold distinct fragments in order, so a set is whole when it runs from a first to a
  // last fragment with as many entries as numbers in between.
  static bool IsComplete(const ChunkSet& s);
  static bool IsCompleteMID(const ChunkSet& s);
  // I-DATA set push: (accepted, complete).
  static std::pair<bool, bool> PushMID(ChunkSet& s, Fragment&& f);
  void AddBytes(std::size_t n) { nBytes_.fetch_add(n, std::memory_order_relaxed); }
  void SubBytes(std::size_t n);

  std::uint16_t si_;
  std::uint16_t nextSSN_ = 0;
  std::uint32_t nextMID_ = 0;
  std::vector<ChunkSet> ordered_;         // sorted by SSN
  std::vector<ChunkSet> unordered_;       // complete, in completion order
  std::vector<Fragment> unorderedChunks_;  // sorted by TSN
  std::vector<ChunkSet> orderedMID_;      // sorted by MID
  std::vector<ChunkSet> unorderedMID_;    // complete, in completion order
  std::vector<ChunkSet> unorderedMIDPartial_;
  bool useInterleaving_ = false;
  std::atomic<std::uint64_t> nBytes_{0};
};

}  // namespace wd::sctp
