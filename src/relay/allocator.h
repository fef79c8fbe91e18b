// What the shared relay manager needs of a TURN allocation, as two small interfaces: the
// allocator (one TURN client on one socket bound to one local bind) and the relayed connection
// it yields. The manager's tests script both; newTURNAllocator builds them over the TURN client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/addr.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "base/udp.h"
#include "turn/allocation.h"
#include "turn/client.h"

namespace wd::relay {

struct sharedRelayTargetState;
struct SharedRelayProfile;

// The relayed connection of one allocation, shared by every lane of a generation.
class sharedRelayConn {
 public:
  virtual ~sharedRelayConn() = default;
  // Sends through the server, creating the peer's permission on first use.
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, AddrPort peer) = 0;
  // The payloads to `peer` in order, stopping at the first failure; `written` is how many went.
  // A connection without a batched form writes them one by one.
  virtual Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads,
                              AddrPort peer, std::size_t& written) {
    for (written = 0; written < payloads.size(); ++written)
      if (auto n = WriteTo(payloads[written], peer); !n) return Fail(n.error());
    return Ok();
  }
  // The next datagram from a peer; ErrShortBuffer for one longer than buf (it is consumed); an
  // error wrapping ErrConnClosed once the connection is closed.
  virtual Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf) = 0;
  // Waits as ReadFrom does, then takes what is already waiting, up to one datagram per buffer;
  // out (cleared first) describes each in order. A datagram longer than its buffer is consumed
  // and counted in `oversize`, so the count may be zero. A connection without a batched form
  // reads one.
  virtual Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                        std::vector<UdpDatagram>& out, std::size_t& oversize) {
    out.clear();
    oversize = 0;
    if (bufs.empty()) return 0;
    auto r = ReadFrom(bufs[0]);
    if (r) {
      out.push_back(UdpDatagram{bufs[0].first(r->n), r->from});
    } else if (Is(r.error(), ErrShortBuffer)) {
      ++oversize;
    } else {
      return Fail(r.error());
    }
    return out.size();
  }
  // Hands every datagram from a peer to `receive` on the connection's own receiving task, in
  // place of ReadFrom, until the connection closes; returns then, with no call under way.
  // False at once when the connection has no receiving task of its own: its user reads it.
  using Receiver = std::function<void(std::span<const std::uint8_t> payload, AddrPort from)>;
  virtual bool Receive(const Receiver& receive) {
    (void)receive;
    return false;
  }
  // Deallocates on the server unless the allocation was detached.
  virtual Status Close() = 0;
  // The relayed transport address; nothing when the connection has no UDP address.
  virtual std::optional<AddrPort> LocalAddr() const = 0;
};

class sharedRelayAllocator {
 public:
  virtual ~sharedRelayAllocator() = default;
  virtual Result<std::shared_ptr<sharedRelayConn>> AdoptAllocation(AddrPort relayedAddr) = 0;
  virtual Result<std::shared_ptr<sharedRelayConn>> Allocate() = 0;
  // Nothing while the client holds no relayed allocation.
  virtual std::optional<turn::AllocationHealth> AllocationHealth() = 0;
  // Closes the client and then the socket. Idempotent.
  virtual void Close() = 0;
  // Closes only the client, so an operation in progress fails quickly; the socket stays open
  // until Close, so a relayed connection closed in between can still deallocate.
  virtual void CloseClient() = 0;
  virtual Result<turn::DetachedAllocation> DetachAllocation() = 0;
  virtual Status ProbeAllocation() = 0;
};

// One TURN client on a UDP socket bound to `target`'s bind `ordinal`. A bind whose port cannot
// be opened fails with an error wrapping ErrSharedRelayBindUnavailable.
Result<std::shared_ptr<sharedRelayAllocator>> newTURNAllocator(
    const sharedRelayTargetState& target, int ordinal, const SharedRelayProfile& profile,
    Clock& clock, std::shared_ptr<LeveledLogger> log);

}  // namespace wd::relay
