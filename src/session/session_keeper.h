// What the file session uses of the connectivity keeper: adding and removing the peer, the
// peer's ICE connection with its selected remote address, and closing. The product's is the
// keeper built by keeper::NewKeeper; the session's tests script one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/io.h"
#include "keeper/config.h"
#include "keeper/services.h"

namespace wd::session {

// A peer's current ICE connection and the remote address of its selected pair; either may be
// missing.
struct peerConn {
  std::shared_ptr<DatagramConn> conn;
  std::optional<AddrPort> remote;
};

class sessionKeeper {
 public:
  virtual ~sessionKeeper() = default;
  virtual Status AddPeers(const std::vector<keeper::PeerRef>& peers) = 0;
  virtual Status RemovePeers(const std::vector<keeper::PeerRef>& peers) = 0;
  // The keeper's error for a peer it does not know (or when closed).
  virtual Result<peerConn> Conn(const keeper::PeerRef& peer) = 0;
  // Stops the keeper; once it returns no event is delivered any more.
  virtual Status Close() = 0;
};

using KeeperFactory = std::function<Result<std::shared_ptr<sessionKeeper>>(keeper::Config)>;

// The product's keeper (keeper::NewKeeper); its configuration errors come back unchanged.
Result<std::shared_ptr<sessionKeeper>> NewSessionKeeper(keeper::Config cfg);

}  // namespace wd::session
