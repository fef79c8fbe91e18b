/*
 * Builds and runs a keeper from its parts, and is the keeper handle's whole implementation.
 * newKeeper starts the projector and spawns every owner and the membership task in one task group,
 * all under a context that only Close cancels. A watcher task closes ownersDone once that group
 * has returned. AddPeers, RemovePeers and Peer send a command or query to the membership task and
 * wait for its reply; if the keeper closes or the owners stop first, they give ErrClosed. Close
 * runs the shutdown once and hands every caller the first call's result.
 */
#include "keeper/keeper.h"

#include "base/select.h"
#include "keeper/errors.h"
#include "keeper/internal/handle.h"

namespace wd::keeper {
namespace internal {

Result<std::shared_ptr<Keeper>> newKeeper(keeperParts parts) {
  auto k = std::make_unique<keeperState>();
  k->clock = parts.clock;
  k->engineClose = std::move(parts.EngineClose);
  k->projector = std::make_unique<Projector>(std::move(parts.OnEvent), *parts.clock);
  k->projector->Start();

  // The owners' context comes from no caller: only Close ends it.
  auto [owners, cancel] = WithCancel(Context::Background(*parts.clock));
  k->cancel = cancel;
  k->owners = std::make_unique<TaskGroup>(Context::Background(*parts.clock));
  EventQueue* events = &k->projector->Events();
  for (auto& start : parts.Owners) {
    k->owners->Spawn([start = std::move(start), owners, events] { start(owners, *events); });
  }

  // Runs after the owners are spawned and before membership starts, so whatever it installs on the
  // event queue is in place before any membership command is served.
  if (parts.BeforeMembership) parts.BeforeMembership(*events);

  peerRuntime runtime = std::move(parts.Runtime);
  runtime.clock = parts.clock;
  runtime.events = events;
  membershipPorts ports{.Commands = &k->commands,
                        .Queries = &k->queries,
                        .UnknownUfrag = parts.UnknownUfrag.get(),
                        .loadRelayView = runtime.loadRelayView,
                        .subscribeRelayView = runtime.subscribeRelayView,
                        .unsubscribeRelayView = runtime.unsubscribeRelayView};
  // ports holds only the raw pointer, so this copy, captured by the membership task, keeps the
  // token alive while that task runs.
  std::shared_ptr<Token> unknownUfrag = parts.UnknownUfrag;  // kept alive with membership
  k->owners->Spawn([owners, ports, runtime, unknownUfrag] { runMembership(owners, ports, runtime); });

  k->watcher = std::make_unique<TaskGroup>(Context::Background(*parts.clock));
  keeperState* raw = k.get();
  // ownersDone closes only after every owner, membership included, has returned; membershipCall,
  // Peer and Close all wait on it.
  k->watcher->Spawn([raw] {
    (void)raw->owners->Wait();  // owner tasks return nothing
    raw->ownersDone.Close();
  });
  return std::make_shared<Keeper>(std::move(k));
}

// Sends the command, giving up if closed or ownersDone fires first, then waits for the reply or
// ownersDone. It returns nullopt on success.
std::optional<Error> keeperState::membershipCall(membershipInput in) {
  if (closed.IsClosed()) return ErrClosed;
  auto reply = std::make_shared<Reply<std::optional<Error>>>();
  bool sent = false;
  {
    Select sel;
    sel.OnSend(commands, membershipCommand{std::move(in), reply}, [&] { sent = true; });
    sel.OnSignal(closed, [] {});
    sel.OnSignal(ownersDone, [] {});
    sel.Wait();
  }
  if (!sent) return ErrClosed;
  // Stays ErrClosed when the owners stop before the membership task replies.
  std::optional<Error> got = ErrClosed;
  Select sel;
  sel.OnReply(*reply, [&](std::optional<Error> e) { got = std::move(e); });
  sel.OnSignal(ownersDone, [] {});
  sel.Wait();
  return got;
}

}  // namespace internal

Keeper::Keeper(std::unique_ptr<internal::keeperState> state) : state_(std::move(state)) {}

Keeper::~Keeper() {
  (void)Close();  // a keeper dropped without Close still stops its tasks
}

Status Keeper::AddPeers(const std::vector<PeerRef>& receivers) {
  if (auto err = state_->membershipCall(
          internal::membershipInput{internal::membershipInputAdd, receivers})) {
    return Fail(*err);
  }
  return Ok();
}

Status Keeper::RemovePeers(const std::vector<PeerRef>& receivers) {
  if (auto err = state_->membershipCall(
          internal::membershipInput{internal::membershipInputRemove, receivers})) {
    return Fail(*err);
  }
  return Ok();
}

// Follows the same two phases as membershipCall. An empty got means the owners stopped before
// answering.
Result<std::shared_ptr<PeerHandle>> Keeper::Peer(const PeerRef& receiver) {
  if (state_->closed.IsClosed()) return Fail(ErrClosed);
  auto reply = std::make_shared<Reply<internal::peerQueryResult>>();
  bool sent = false;
  {
    Select sel;
    sel.OnSend(state_->queries, internal::peerQuery{receiver, reply}, [&] { sent = true; });
    sel.OnSignal(state_->closed, [] {});
    sel.OnSignal(state_->ownersDone, [] {});
    sel.Wait();
  }
  if (!sent) return Fail(ErrClosed);
  std::optional<internal::peerQueryResult> got;
  Select sel;
  sel.OnReply(*reply, [&](internal::peerQueryResult r) { got = std::move(r); });
  sel.OnSignal(state_->ownersDone, [] {});
  sel.Wait();
  if (!got) return Fail(ErrClosed);
  if (got->Err) return Fail(*got->Err);
  return got->Handle;
}

Status Keeper::Close() {
  bool first = false;
  {
    std::lock_guard lock(state_->mu);
    // Only the first caller sees closing as false, so the shutdown below runs exactly once.
    first = !std::exchange(state_->closing, true);
  }
  // Inside OnEvent the delivery of events waits for this call to return.
  const bool inDelivery = state_->projector->InDelivery();
  // The order matters. The owners are cancelled and waited for before the engine closes, and
  // closeResult is stored before ownersStopped opens. The projector closes only then, so it
  // delivers the owners' last events before the closing one.
  if (first) {
    state_->cancel();
    state_->ownersDone.Wait();
    Status s = state_->engineClose ? state_->engineClose() : Ok();
    {
      std::lock_guard lock(state_->mu);
      state_->closeResult = s;
    }
    state_->ownersStopped.Close();
    state_->projector->Close();  // returns at once inside OnEvent
    state_->closed.Close();
  }
  // A later caller inside OnEvent waits only for ownersStopped, because closed may wait on the
  // projector, and the projector waits for this delivery to return. closeResult is already set by
  // then.
  if (inDelivery) {
    state_->ownersStopped.Wait();
  } else {
    state_->closed.Wait();
  }
  std::lock_guard lock(state_->mu);
  return state_->closeResult;
}

// ---- peer handle ----

std::shared_ptr<DatagramConn> PeerHandle::Conn() const {
  auto v = conn_->Load();
  // Null when nothing is stored yet or the stored value has no connection.
  return v ? v->Conn : nullptr;
}

std::optional<AddrPort> PeerHandle::RemoteAddr() const {
  auto v = conn_->Load();
  // The remote address counts only when the pair's generation matches the connection's, so a pair
  // left over from an earlier connection yields nullopt.
  if (!v || !v->Conn || v->PairGeneration != v->ConnGeneration) return std::nullopt;
  return v->PairRemote;
}

}  // namespace wd::keeper
