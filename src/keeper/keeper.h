// The keeper handle: what the file session holds. It adds and removes the session's peers, hands
// out a peer's handle (whose Conn is the peer's ICE connection) and shuts the keeper down in
// order, delivering every event before the closing one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "keeper/membership.h"
#include "keeper/peer_runner.h"
#include "keeper/projector.h"

namespace wd::keeper {

// The parts a keeper runs besides membership and the event projector. The product's
// construction fills them from the configuration and the engine; tests give their own.
struct keeperParts {
  Clock* clock = &SystemClock();
  EventCallback OnEvent;
  // What every peer runner shares; the events queue and the cache report are filled in here.
  peerRuntime Runtime;
  // The other owner tasks (host selection, publication, server selection, NAT, relay): each
  // runs until the owners' context ends and may emit on the events queue.
  std::vector<std::function<void(const Context& owners, EventQueue& events)>> Owners;
  // Closes the engine once every owner has returned.
  std::function<Status()> EngineClose;
  // Runs after the other owners have started and before membership, with the events queue
  // (the product installs the engine's taps here).
  std::function<void(EventQueue& events)> BeforeMembership;
  // The engine's unknown-ufrag signal tap notifies this token.
  std::shared_ptr<Token> UnknownUfrag;
};

class Keeper {
 public:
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
  friend Result<std::shared_ptr<Keeper>> newKeeper(keeperParts parts);
  Keeper() = default;
  std::optional<Error> membershipCall(membershipInput in);

  Clock* clock_ = nullptr;
  CancelFunc cancel_;
  std::function<Status()> engineClose_;
  std::unique_ptr<Projector> projector_;
  Queue<membershipCommand> commands_{1};
  Queue<peerQuery> queries_{1};
  Signal ownersDone_;
  Signal ownersStopped_;  // the owners have returned and the engine is closed
  Signal closed_;
  std::unique_ptr<TaskGroup> owners_;
  std::unique_ptr<TaskGroup> watcher_;
  std::mutex mu_;
  bool closing_ = false;
  Status closeResult_;
};

// Starts the keeper from its parts: the projector, the owners, membership last.
Result<std::shared_ptr<Keeper>> newKeeper(keeperParts parts);

struct Config;
// The keeper the file session builds: checks and completes the configuration, binds the direct
// socket, restores the publication state, builds the engine and starts every owner. Fails with
// the first configuration, port or engine error; nothing is left open or running then.
// (Defined in the wd_keeper_node library.)
Result<std::shared_ptr<Keeper>> NewKeeper(Config cfg);

}  // namespace wd::keeper
