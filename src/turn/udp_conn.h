// The packet connection over one UDP allocation: WriteTo sends a datagram to a peer through the
// server (creating the peer's permission on first use), ReadFrom returns what peers sent to the
// relayed address. Every datagram to a peer travels in a Send indication; no channel is bound.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/udp.h"
#include "turn/allocation.h"

namespace wd::turn {

// The payload of the errors a closed connection reports ({"read" or "write", "udp", relayed
// address}); the error also wraps ErrConnClosed.
struct OpError {
  std::string op;
  std::string net;
  AddrPort addr;
};

class UDPConn {
 public:
  // Inbound datagrams waiting for a reader; beyond this the newest are dropped.
  static constexpr std::size_t kReadQueueSize = 1024;

  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Sends `payload` to `peer` through the server; the payload's length on success.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, AddrPort peer);
  // Sends the payloads to `peer` in order, each in a Send indication as WriteTo sends it, handed
  // to the socket as one batch (one permission check for them all). `written` is how many
  // went out before a failure.
  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPort peer,
                      std::size_t& written);
  // Waits for the next datagram from a peer. A datagram longer than `buf` is consumed and
  // reported as ErrShortBuffer. The "read" closed error once the connection is closed (pending
  // datagrams may be returned before or after that), or the context's error.
  Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf,
                             const Context& ctx = Context::Background());
  // Waits for the next datagram as ReadFrom does, then takes those already waiting, up to one
  // per buffer; out (cleared first) describes each, in order. A datagram longer than its buffer
  // is consumed and counted in `oversize`, not described, so the count may be zero. Errors as
  // ReadFrom's when nothing could be taken.
  Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                std::vector<UdpDatagram>& out, std::size_t& oversize,
                                const Context& ctx = Context::Background());
  // Queues one datagram from a peer for the reader, or hands it to the receiver of Receive;
  // never waits for a reader (called by the client's receive task).
  void HandleInbound(std::span<const std::uint8_t> payload, AddrPort from);
  // Hands every datagram from a peer, those waiting first, to `receive` on the client's receive
  // task instead of queueing it for a reader, until the connection closes; returns then, when no
  // call to `receive` is under way any more. `receive` must not wait for anything that waits
  // for the client's receive task. One receiver at a time.
  using Receiver = std::function<void(std::span<const std::uint8_t> payload, AddrPort from)>;
  void Receive(Receiver receive);

  // Stops the timers and closes locally, leaving the allocation on the server; a later Close
  // deallocates it.
  void QuiesceLocal();
  // As QuiesceLocal, but a later Close sends nothing: the allocation stays on the server for a
  // later run to adopt.
  void DetachLocal();
  // Deallocates (Refresh with lifetime 0, not waiting for the answer) unless detached.
  Status Close();

  AddrPort LocalAddr() const { return alloc_->RelayedAddr(); }
  Allocation& allocation() { return *alloc_; }
  // Datagrams dropped because the queue was full.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend std::shared_ptr<UDPConn> NewUDPConn(AllocationConfig cfg);
  explicit UDPConn(AllocationConfig cfg);
  Error ClosedError(const char* op) const;
  // The peer's permission, created on first use.
  Status EnsurePermission(AddrPort peer);

  struct Inbound {
    std::vector<std::uint8_t> data;
    AddrPort from;
  };
  Queue<Inbound> readQueue_{kReadQueueSize};
  std::mutex receiverMu_;  // held while the receiver is called or changed
  Receiver receiver_;
  Signal closeSignal_;
  std::mutex closeMu_;
  bool quiesced_ = false;
  bool detached_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::unique_ptr<Allocation> alloc_;
};

// Builds the allocation and starts its refresh timers. Close the connection through a reference
// of its own: closing tells the client to forget it, which may drop the client's reference.
std::shared_ptr<UDPConn> NewUDPConn(AllocationConfig cfg);

}  // namespace wd::turn
