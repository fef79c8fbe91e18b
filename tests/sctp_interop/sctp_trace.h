// Reading SCTP packets on the wire independently of the codec under test: chunk types for
// assertions and a one-line description per packet for traces of failing interop tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/datagram_pipe_testing.h"

namespace wd::interop {

// The impaired in-memory link that the harness runs over.
using testing::Direction;
using testing::Fate;
using testing::Impairment;
using testing::NewPipe;
using testing::PacketTap;
using testing::Pipe;
using testing::PipeEnd;
using testing::PipeOptions;
using testing::PipeStats;

inline constexpr std::uint8_t kChunkData = 0;
inline constexpr std::uint8_t kChunkInit = 1;
inline constexpr std::uint8_t kChunkSack = 3;
inline constexpr std::uint8_t kChunkAbort = 6;
inline constexpr std::uint8_t kChunkShutdown = 7;
inline constexpr std::uint8_t kChunkShutdownAck = 8;
inline constexpr std::uint8_t kChunkShutdownComplete = 14;
inline constexpr std::uint8_t kChunkIData = 64;
inline constexpr std::uint8_t kChunkReconfig = 130;
inline constexpr std::uint8_t kChunkForwardTsn = 192;
inline constexpr std::uint8_t kChunkIForwardTsn = 194;

std::vector<std::uint8_t> ChunkTypes(std::span<const std::uint8_t> packet);
std::string ChunkName(std::uint8_t type);
// "len=1150 vtag=0x... DATA(tsn=5 sid=1 ssn=0 len=1120 BE) SACK(cum=4 a_rwnd=...)".
std::string DescribePacket(std::span<const std::uint8_t> packet);
// True when the packet's CRC32c field holds its checksum (computed by usrsctp).
bool ChecksumValid(std::span<const std::uint8_t> packet);

// Records every packet of a pipe for assertions and for printing when a test fails.
class Recorder {
 public:
  PacketTap Tap();
  struct Entry {
    Direction dir;
    std::vector<std::uint8_t> bytes;
    MonoTime at;
    Fate fate;
  };
  std::vector<Entry> Entries() const;
  void Clear();
  std::size_t CountChunks(Direction dir, std::uint8_t type) const;
  std::size_t MaxPacketSize() const;
  // The last `n` packets, one line each: index, milliseconds since the first, "A>B" or "B>A".
  std::string Trace(std::size_t n = 40) const;
  // The same for the last `n` packets that carry a chunk of the given type.
  std::string TraceOf(std::uint8_t type, std::size_t n = 40) const;

 private:
  std::string Line(std::size_t i) const;  // under mu_
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace wd::interop
