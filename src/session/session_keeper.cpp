/*
 * Adapts a keeper::Keeper to the session's narrower sessionKeeper interface. Peer additions, peer
 * removals and Close pass straight through, and Conn turns the keeper's peer handle into a
 * peerConn.
 */
#include "session/session_keeper.h"

#include "keeper/keeper.h"

namespace wd::session {

namespace {

class productKeeper final : public sessionKeeper {
 public:
  explicit productKeeper(std::shared_ptr<keeper::Keeper> k) : k_(std::move(k)) {}

  Status AddPeers(const std::vector<keeper::PeerRef>& peers) override { return k_->AddPeers(peers); }
  Status RemovePeers(const std::vector<keeper::PeerRef>& peers) override {
    return k_->RemovePeers(peers);
  }
  Result<peerConn> Conn(const keeper::PeerRef& peer) override {
    auto h = k_->Peer(peer);
    // A peer the keeper cannot find yields the keeper's own error unchanged; otherwise the
    // handle's connection and selected remote address are read together.
    if (!h) return Fail(h.error());
    return peerConn{(*h)->Conn(), (*h)->RemoteAddr()};
  }
  Status Close() override { return k_->Close(); }

 private:
  std::shared_ptr<keeper::Keeper> k_;
};

}  // namespace

Result<std::shared_ptr<sessionKeeper>> NewSessionKeeper(keeper::Config cfg) {
  auto k = keeper::NewKeeper(std::move(cfg));
  if (!k) return Fail(k.error());
  return std::shared_ptr<sessionKeeper>(std::make_shared<productKeeper>(std::move(*k)));
}

}  // namespace wd::session
