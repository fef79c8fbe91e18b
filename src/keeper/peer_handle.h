// The session's handle on one peer: the peer's ICE connection and the address its datagrams come
// from. The peer's runner writes what the handle reads; the handle may outlive the runner.
#pragma once

#include <memory>
#include <optional>

#include "base/addr.h"
#include "base/io.h"
#include "base/shared_slot.h"

namespace wd::keeper {

namespace internal {
struct peerConnView;
}

class PeerHandle {
 public:
  explicit PeerHandle(std::shared_ptr<SharedSlot<const internal::peerConnView>> conn)
      : conn_(std::move(conn)) {}
  // The ICE connection of the last reported connection; none before the first. Test it before
  // use: it is kept after a disruption and after the runner ended.
  std::shared_ptr<DatagramConn> Conn() const;
  // The remote address of the pair selected for that connection: what the peer's datagrams on
  // it come from. None before a pair of the connection's session was selected, or when the
  // selected remote candidate has no resolved address.
  std::optional<AddrPort> RemoteAddr() const;

 private:
  std::shared_ptr<SharedSlot<const internal::peerConnView>> conn_;
};

}  // namespace wd::keeper
