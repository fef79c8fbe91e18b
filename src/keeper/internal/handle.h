// The keeper handle's insides: the parts a keeper runs and the handle's state. The product builds
// the parts from its configuration and engine (NewKeeper); tests of the handle give their own.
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
#include "keeper/internal/membership.h"
#include "keeper/internal/peer_runner.h"
#include "keeper/internal/projector.h"
#include "keeper/keeper.h"

namespace wd::keeper::internal {

// The parts a keeper runs besides membership and the event projector.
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

// What a Keeper holds.
struct keeperState {
  Clock* clock = nullptr;
  CancelFunc cancel;
  std::function<Status()> engineClose;
  std::unique_ptr<Projector> projector;
  Queue<membershipCommand> commands{1};
  Queue<peerQuery> queries{1};
  Signal ownersDone;
  Signal ownersStopped;  // the owners have returned and the engine is closed
  Signal closed;
  std::unique_ptr<TaskGroup> owners;
  std::unique_ptr<TaskGroup> watcher;
  std::mutex mu;
  bool closing = false;
  Status closeResult;

  std::optional<Error> membershipCall(membershipInput in);
};

// Starts the keeper from its parts: the projector, the owners, membership last.
Result<std::shared_ptr<Keeper>> newKeeper(keeperParts parts);

}  // namespace wd::keeper::internal
