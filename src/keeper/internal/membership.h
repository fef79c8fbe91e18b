// The membership owner task: one peer runner per member, started and stopped as the session adds
// and removes peers, all recreated when the shared relay moved to another TURN server, the last
// valid record of every peer kept for its next runner, and the engine's unknown-ufrag signal
// passed on to every runner.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/queue.h"
#include "base/reply.h"
#include "base/signal.h"
#include "keeper/internal/membership_machine.h"
#include "keeper/internal/peer_runner.h"

namespace wd::keeper::internal {

struct membershipCommand {
  membershipInput Input;
  std::shared_ptr<wd::Reply<std::optional<Error>>> Reply;
};

struct peerQueryResult {
  std::shared_ptr<PeerHandle> Handle;
  std::optional<Error> Err;
};

struct peerQuery {
  PeerRef Receiver;
  std::shared_ptr<wd::Reply<peerQueryResult>> Reply;
};

struct membershipPorts {
  Queue<membershipCommand>* Commands = nullptr;
  Queue<peerQuery>* Queries = nullptr;
  Token* UnknownUfrag = nullptr;  // the engine's unknown-ufrag signal
  // The relay view, for its recreation counter; unset without one.
  std::function<relayView()> loadRelayView;
  std::function<WakeQueue()> subscribeRelayView;
  std::function<void(const WakeQueue&)> unsubscribeRelayView;
};

// Returns when ctx has ended and every runner task has ended. `runtime.cacheRecord` is set here.
void runMembership(const Context& ctx, const membershipPorts& ports, peerRuntime runtime);

}  // namespace wd::keeper::internal
