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
// blocked and later calls then fail with ErrConnClosed.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // Reads one packet into buf; a packet longer than buf is an error (ErrShortBuffer).
  virtual Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) = 0;
  virtual Status WritePacket(std::span<const std::uint8_t> packet) = 0;
  // Reads a batch: waits for the first packet as ReadPacket does, then takes, without waiting,
  // the packets already there, up to bufs.size(); packet i goes into bufs[i] and its length into
  // lengths[i] (lengths.size() >= bufs.size()). Returns how many were read, at least one.
  // A packet longer than its buffer fails the call with ErrShortBuffer when it is the first;
  // a later one ends the batch and fails the next call. A transport that has no batched form
  // reads one packet.
  virtual Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                          std::span<std::size_t> lengths);
  // Writes the packets in order, as WritePacket would one by one, stopping at the first
  // failure; `written` is then how many went out. A transport that has no batched form writes
  // them one by one.
  virtual Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                              std::size_t& written);
  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  virtual Status Close() = 0;
};

}  // namespace wd
