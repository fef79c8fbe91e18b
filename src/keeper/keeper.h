// The keeper handle: what the file session holds. It adds and removes the session's peers, hands
// out a peer's handle (whose Conn is the peer's ICE connection) and shuts the keeper down in
// order, delivering every event before the closing one. With config.h, events.h, services.h,
// record.h, errors.h and peer_handle.h it is the keeper's whole face; the rest lives under
// keeper/internal/.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "keeper/peer_handle.h"
#include "keeper/services.h"

namespace wd::keeper {

struct Config;
namespace internal {
struct keeperState;
}

class Keeper {
 public:
  // Keepers are built by NewKeeper (and, in tests of the handle, from their parts).
  explicit Keeper(std::unique_ptr<internal::keeperState> state);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // ErrPeerNil, ErrPeerNotComparable or ErrPeerAlreadyAdded (the whole batch is refused on the
  // first bad receiver), or ErrClosed.
  Status AddPeers(const std::vector<PeerRef>& receivers);
  // ErrPeerNil, ErrPeerNotComparable, ErrPeerUnknown or ErrClosed.
  Status RemovePeers(const std::vector<PeerRef>& receivers);
  // ErrPeerUnknown when the receiver is not a current member, or ErrClosed.
  Result<std::shared_ptr<PeerHandle>> Peer(const PeerRef& receiver);
  // Shuts the keeper down; every call gets the first call's result. From inside OnEvent it does
  // not wait for the event delivery it runs on: the remaining events, the closing one last, are
  // delivered after OnEvent returns.
  Status Close();

 private:
  std::unique_ptr<internal::keeperState> state_;
};

// The keeper the file session builds: checks and completes the configuration, binds the direct
// socket, restores the publication state, builds the engine and starts every owner. Fails with
// the first configuration, port or engine error; nothing is left open or running then.
// (Defined in the wd_keeper_node library.)
Result<std::shared_ptr<Keeper>> NewKeeper(Config cfg);

}  // namespace wd::keeper
