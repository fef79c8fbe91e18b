/*
 * Decodes SCTP packets straight from their bytes and keeps a thread-safe log of every packet a
 * pipe carried. ForEachChunk walks the chunks that follow the 12-byte common header. It feeds
 * ChunkTypes, which is used for counting, and DescribePacket, which builds one readable line per
 * packet. Recorder::Tap hands the pipe a callback that appends an entry under mu_ for each packet.
 * The query and trace methods read that same list under the same mutex, and Line expects its
 * caller to already hold it.
 */
#include "sctp_trace.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "usrsctp_peer.h"

namespace wd::interop {

namespace {

// Network byte order reads. The first byte is widened before shifting so it cannot land in an
// int's sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

template <class F>
void ForEachChunk(std::span<const std::uint8_t> pkt, F fn) {
  // Chunks start after the 12-byte common header: ports, verification tag and checksum.
  std::size_t off = 12;
  while (off + 4 <= pkt.size()) {
    const std::uint16_t len = Be16(pkt.data() + off + 2);
    // A chunk's length counts its 4-byte header but not its padding. A length under 4, or one
    // running past the packet's end, stops the walk silently, so a truncated packet yields only
    // its whole chunks.
    if (len < 4 || off + len > pkt.size()) return;
    // The callback receives type, flags and the value without the chunk header.
    fn(pkt.data()[off], pkt.data()[off + 1], pkt.subspan(off + 4, len - 4));
    // Rounds up to the next 4-byte boundary, e.g. a length of 17 advances 20 bytes.
    off += (len + 3u) & ~3u;
  }
}

// A RE-CONFIG chunk's parameters: a reset request's sequence number, sender's last TSN and
// number of streams, a response's sequence number and result.
std::string DescribeReconfigParams(std::span<const std::uint8_t> v) {
  std::string s;
  std::size_t off = 0;
  while (off + 4 <= v.size()) {
    const std::uint16_t type = Be16(v.data() + off);
    const std::uint16_t len = Be16(v.data() + off + 2);
    // A malformed parameter ends the description, keeping only what was already described.
    if (len < 4 || off + len > v.size()) break;
    const std::uint8_t* b = v.data() + off + 4;
    if (!s.empty()) s += " ";
    // Type 13 carries a 16-byte fixed part including its header; 2-byte stream ids follow it. For
    // example, len 20 gives (20 - 16) / 2 = 2 streams.
    if (type == 13 && len >= 16) {
      s += fmt::format("reset-req rsn={} last-tsn={} streams={}", Be32(b), Be32(b + 8),
                       (len - 16) / 2);
    } else if (type == 16 && len >= 12) {
      // Type 16 holds a sequence number followed by a result, 12 bytes with its header.
      s += fmt::format("resp rsn={} result={}", Be32(b), Be32(b + 4));
    } else {
      s += fmt::format("param={}", type);
    }
    off += (len + 3u) & ~3u;
  }
  return s;
}

}  // namespace

std::vector<std::uint8_t> ChunkTypes(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  // Flags and value are ignored; only the type of each whole chunk is collected.
  ForEachChunk(packet, [&](std::uint8_t t, std::uint8_t, auto) { out.push_back(t); });
  return out;
}

std::string ChunkName(std::uint8_t t) {
  // Indexed by chunk type, so types 0 to 14 must stay in numeric order here.
  static const char* names[] = {"DATA",       "INIT",         "INIT-ACK",   "SACK",
                                "HEARTBEAT",  "HEARTBEAT-ACK", "ABORT",     "SHUTDOWN",
                                "SHUTDOWN-ACK", "ERROR",       "COOKIE-ECHO", "COOKIE-ACK",
                                "ECNE",       "CWR",          "SHUTDOWN-COMPLETE"};
  if (t < std::size(names)) return names[t];
  switch (t) {
    case kChunkIData: return "I-DATA";
    case kChunkReconfig: return "RE-CONFIG";
    case kChunkForwardTsn: return "FORWARD-TSN";
    case kChunkIForwardTsn: return "I-FORWARD-TSN";
    // Types with no name print as their number, e.g. "chunk200".
    default: return fmt::format("chunk{}", t);
  }
}

std::string DescribePacket(std::span<const std::uint8_t> pkt) {
  // Fewer than 12 bytes cannot hold the common header, so no tag or chunks are read.
  if (pkt.size() < 12) return fmt::format("runt len={}", pkt.size());
  std::string s = fmt::format("len={} vtag={:#x}", pkt.size(), Be32(pkt.data() + 4));
  // The checksum is checked but never blocks decoding, so corrupted packets are still described.
  if (!ChecksumValid(pkt)) s += " BAD-CRC";
  ForEachChunk(pkt, [&](std::uint8_t t, std::uint8_t flags, std::span<const std::uint8_t> v) {
    s += " " + ChunkName(t);
    // The DATA value holds TSN, stream id, SSN and PPID in 12 bytes before the user data, hence
    // size - 12. Flag bit 2 prints B, bit 1 prints E and bit 4 prints U.
    if (t == kChunkData && v.size() >= 12) {
      s += fmt::format("(tsn={} sid={} ssn={} len={}{}{}{})", Be32(v.data()), Be16(v.data() + 4),
                       Be16(v.data() + 6), v.size() - 12, flags & 2 ? "B" : "",
                       flags & 1 ? "E" : "", flags & 4 ? " U" : "");
    } else if (t == kChunkIData && v.size() >= 16) {
      // The field at offset 12 is read as a PPID when the B flag marks a first fragment, and as an
      // FSN otherwise. User data follows 16 bytes.
      s += fmt::format("(tsn={} sid={} mid={} {}={} len={}{}{}{})", Be32(v.data()),
                       Be16(v.data() + 4), Be32(v.data() + 8), flags & 2 ? "ppid" : "fsn",
                       Be32(v.data() + 12), v.size() - 16, flags & 2 ? "B" : "",
                       flags & 1 ? "E" : "", flags & 4 ? " U" : "");
    } else if (t == kChunkSack && v.size() >= 12) {
      // Prints only the counts of gap blocks and duplicate TSNs, not their contents.
      s += fmt::format("(cum={} a_rwnd={} gaps={} dups={})", Be32(v.data()), Be32(v.data() + 4),
                       Be16(v.data() + 8), Be16(v.data() + 10));
    } else if ((t == kChunkForwardTsn || t == kChunkShutdown) && v.size() >= 4) {
      s += fmt::format("(cum={})", Be32(v.data()));
    } else if (t == kChunkReconfig) {
      s += "(" + DescribeReconfigParams(v) + ")";
    } else if (t == kChunkAbort) {
      // T is flag bit 0; causes is the byte length of the cause data, not a count of causes.
      s += fmt::format("(T={} causes={})", flags & 1, v.size());
    }
  });
  return s;
}

bool ChecksumValid(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 12) return false;
  // Works on a copy because the checksum field must read as zero while the CRC is computed; the
  // caller's bytes stay untouched.
  std::vector<std::uint8_t> copy(pkt.begin(), pkt.end());
  std::uint32_t stored;
  // memcpy reads the stored field as its raw bytes, with no byte-order conversion.
  std::memcpy(&stored, copy.data() + 8, 4);
  std::memset(copy.data() + 8, 0, 4);
  return UsrsctpCrc32c(copy) == stored;
}

PacketTap Recorder::Tap() {
  // The callback captures this, so the Recorder must outlive any pipe it is tapped into. The
  // timestamp is taken when the packet is recorded.
  return [this](Direction d, std::span<const std::uint8_t> p, Fate f) {
    std::lock_guard lock(mu_);
    entries_.push_back({d, {p.begin(), p.end()}, SystemClock().Now(), f});
  };
}

std::vector<Recorder::Entry> Recorder::Entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can read it without holding the lock.
  return entries_;
}

void Recorder::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t Recorder::CountChunks(Direction dir, std::uint8_t type) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e.dir != dir) continue;
    // The comparison adds 1 for each matching chunk, so a packet bundling two SACKs counts twice.
    for (auto t : ChunkTypes(e.bytes)) n += t == type;
  }
  return n;
}

std::size_t Recorder::MaxPacketSize() const {
  std::lock_guard lock(mu_);
  std::size_t m = 0;
  for (const auto& e : entries_) m = std::max(m, e.bytes.size());
  return m;
}

std::string Recorder::Line(std::size_t i) const {
  // Times are relative to entry 0, so Clear also resets the time origin. The caller must hold mu_
  // and pass an index that is in range.
  const auto ms = std::chrono::duration<double, std::milli>(entries_[i].at - entries_[0].at);
  // Indexed by the Fate's integer value, so this order must match the enumeration's order.
  static const char* fates[] = {"", " [LOST]", " [DUP]", " [HELD]"};
  return fmt::format("#{} {:.1f}ms {} {}{}\n", i, ms.count(),
                     entries_[i].dir == Direction::AToB ? "A>B" : "B>A",
                     DescribePacket(entries_[i].bytes), fates[static_cast<int>(entries_[i].fate)]);
}

std::string Recorder::Trace(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::string s;
  // Starts n entries from the end, or at 0 when there are fewer than n.
  const std::size_t from = entries_.size() > n ? entries_.size() - n : 0;
  for (std::size_t i = from; i < entries_.size(); ++i) s += Line(i);
  return s;
}

std::string Recorder::TraceOf(std::uint8_t type, std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<std::size_t> carrying;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Keeps the indices of packets with at least one chunk of the type; only the last n of those
    // are printed.
    if (std::ranges::count(ChunkTypes(entries_[i].bytes), type) != 0) carrying.push_back(i);
  }
  std::string s;
  const std::size_t from = carrying.size() > n ? carrying.size() - n : 0;
  for (std::size_t k = from; k < carrying.size(); ++k) s += Line(carrying[k]);
  return s;
}

}  // namespace wd::interop
