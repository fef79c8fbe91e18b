// Byte streams and datagram connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"

namespace wd {

// Read returns at least one byte, or an error: ErrEOF at the end of the stream. An empty buffer
// returns 0.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// Write writes every byte or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
};

// Reads until buf is full. On failure the bytes that did arrive are reported in `got`;
// an end of stream after some bytes becomes ErrUnexpectedEOF, before any byte ErrEOF.
struct ReadFullResult {
  std::size_t got = 0;
  std::optional<Error> err;
};
ReadFullResult ReadFull(Reader& r, std::span<std::uint8_t> buf);

// A connected datagram transport: one packet per read and write. Deadlines are absolute times
// on the connection's clock (nullopt clears); a blocked call returns ErrTimeout once its deadline
// passes, and setting a deadline wakes a blocked call. Close is idempotent and thread-safe, and
// blocked and later calls then fail with ErrClosed.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // Reads one packet into buf; a packet longer than buf is an error (ErrShortBuffer).
  virtual Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) = 0;
  virtual Status WritePacket(std::span<const std::uint8_t> packet) = 0;
  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  virtual Status Close() = 0;
};

}  // namespace wd
