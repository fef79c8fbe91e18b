/*
 * ReadFull loops over Reader::Read until the buffer is full. DatagramConn's batch calls fall back
 * to the single-packet calls.
 */
#include "base/io.h"

namespace wd {

ReadFullResult ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  ReadFullResult res;
  while (res.got < buf.size()) {
    auto n = r.Read(buf.subspan(res.got));
    if (!n) {
      res.err = n.error();
      // E.g. a 10-byte buffer that gets 4 bytes and then ErrEOF reports got 4 with
      // ErrUnexpectedEOF.
      if (Is(*res.err, ErrEOF) && res.got > 0) res.err = ErrUnexpectedEOF;
      return res;
    }
    res.got += *n;
  }
  return res;
}

Result<std::size_t> DatagramConn::ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<std::size_t> lengths) {
  // An empty batch returns 0 without reading.
  if (bufs.empty() || lengths.empty()) return std::size_t{0};
  // Reads only one packet, blocking as ReadPacket does.
  auto n = ReadPacket(bufs[0]);
  if (!n) return Fail(n.error());
  lengths[0] = *n;
  return std::size_t{1};
}

Status DatagramConn::WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                                  std::size_t& written) {
  written = 0;
  for (auto p : packets) {
    if (auto s = WritePacket(p); !s) return s;
    ++written;
  }
  return Ok();
}

}  // namespace wd
