// The unconnected datagram connection a local candidate sends and receives on: a plain UDP
// socket, a handle on the shared socket's multiplexer, or a lane of the shared relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/udp.h"

namespace wd::ice {

// Returned by operations on a connection or multiplexer that has been closed or fenced.
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

// One received datagram as a sink sees it; the bytes are valid during the call only.
struct InboundPacket {
  std::span<const uint8_t> data;
  AddrPort from;
};

// Takes the datagrams of a connection that hands them over on its own reading task.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // A batch of datagrams in arrival order. Must not wait for anything that waits for the
  // connection's reader, nor change the connection's sink.
  virtual void OnPackets(std::span<const InboundPacket> batch) = 0;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Hands every datagram this connection receives from now on, those waiting first, to `sink`
  // on the connection's own reading task, instead of to ReadFrom. Null stops it; on return no
  // call to the earlier sink is under way. False when the connection has no reading task of
  // its own: its user reads it.
  virtual bool SetSink(std::shared_ptr<PacketSink> sink) {
    (void)sink;
    return false;
  }
  // One datagram and its sender. A blocked read ends with ErrTimeout at its deadline.
  virtual Result<UdpPacket> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Status WriteTo(std::span<const uint8_t> data, AddrPort to) = 0;
  // Reads a batch: waits for one datagram as ReadFrom does, then takes those already there, one
  // per buffer, up to bufs.size(); out (cleared first) describes each, in order. Returns how
  // many, at least one. A connection without a batched form reads one.
  virtual Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                   std::vector<UdpDatagram>& out);
  // Writes the datagrams to `to` in order, as WriteTo would one by one, stopping at the first
  // failure; `written` is then how many went out. A connection without a batched form writes
  // them one by one.
  virtual Status WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                              size_t& written);
  virtual void SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<MonoTime> t) = 0;
  void SetDeadline(std::optional<MonoTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual Status Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  // Ends writes blocked on a socket that others share; a connection of its own has none.
  virtual Status AbortWrite() { return Ok(); }
};

// A PacketConn over a UDP socket of its own.
std::shared_ptr<PacketConn> NewUdpPacketConn(std::unique_ptr<UdpSocket> socket);

}  // namespace wd::ice
