#include "keeper/keeper.h"

#include "base/select.h"
#include "keeper/errors.h"

namespace wd::keeper {

Result<std::shared_ptr<Keeper>> newKeeper(keeperParts parts) {
  std::shared_ptr<Keeper> k(new Keeper());
  k->clock_ = parts.clock;
  k->engineClose_ = std::move(parts.EngineClose);
  k->projector_ = std::make_unique<Projector>(std::move(parts.OnEvent), *parts.clock);
  k->projector_->Start();

  // The owners' context comes from no caller: only Close ends it.
  auto [owners, cancel] = WithCancel(Context::Background(*parts.clock));
  k->cancel_ = cancel;
  k->owners_ = std::make_unique<TaskGroup>(Context::Background(*parts.clock));
  EventQueue* events = &k->projector_->Events();
  for (auto& start : parts.Owners) {
    k->owners_->Spawn([start = std::move(start), owners, events] { start(owners, *events); });
  }

  if (parts.BeforeMembership) parts.BeforeMembership(*events);

  peerRuntime runtime = std::move(parts.Runtime);
  runtime.clock = parts.clock;
  runtime.events = events;
  membershipPorts ports{.Commands = &k->commands_,
                        .Queries = &k->queries_,
                        .UnknownUfrag = parts.UnknownUfrag.get(),
                        .loadRelayView = runtime.loadRelayView,
                        .subscribeRelayView = runtime.subscribeRelayView,
                        .unsubscribeRelayView = runtime.unsubscribeRelayView};
  std::shared_ptr<Token> unknownUfrag = parts.UnknownUfrag;  // kept alive with membership
  k->owners_->Spawn([owners, ports, runtime, unknownUfrag] { runMembership(owners, ports, runtime); });

  k->watcher_ = std::make_unique<TaskGroup>(Context::Background(*parts.clock));
  Keeper* raw = k.get();
  k->watcher_->Spawn([raw] {
    (void)raw->owners_->Wait();  // owner tasks return nothing
    raw->ownersDone_.Close();
  });
  return k;
}

Keeper::~Keeper() {
  (void)Close();  // a keeper dropped without Close still stops its tasks
}

std::optional<Error> Keeper::membershipCall(membershipInput in) {
  if (closed_.IsClosed()) return ErrClosed;
  auto reply = std::make_shared<Reply<std::optional<Error>>>();
  bool sent = false;
  {
    Select sel;
    sel.OnSend(commands_, membershipCommand{std::move(in), reply}, [&] { sent = true; });
    sel.OnSignal(closed_, [] {});
    sel.OnSignal(ownersDone_, [] {});
    sel.Wait();
  }
  if (!sent) return ErrClosed;
  std::optional<Error> got = ErrClosed;
  Select sel;
  sel.OnReply(*reply, [&](std::optional<Error> e) { got = std::move(e); });
  sel.OnSignal(ownersDone_, [] {});
  sel.Wait();
  return got;
}

Status Keeper::AddPeers(const std::vector<PeerRef>& receivers) {
  if (auto err = membershipCall(membershipInput{membershipInputAdd, receivers})) return Fail(*err);
  return Ok();
}

Status Keeper::RemovePeers(const std::vector<PeerRef>& receivers) {
  if (auto err = membershipCall(membershipInput{membershipInputRemove, receivers})) {
    return Fail(*err);
  }
  return Ok();
}

Result<std::shared_ptr<PeerHandle>> Keeper::Peer(const PeerRef& receiver) {
  if (closed_.IsClosed()) return Fail(ErrClosed);
  auto reply = std::make_shared<Reply<peerQueryResult>>();
  bool sent = false;
  {
    Select sel;
    sel.OnSend(queries_, peerQuery{receiver, reply}, [&] { sent = true; });
    sel.OnSignal(closed_, [] {});
    sel.OnSignal(ownersDone_, [] {});
    sel.Wait();
  }
  if (!sent) return Fail(ErrClosed);
  std::optional<peerQueryResult> got;
  Select sel;
  sel.OnReply(*reply, [&](peerQueryResult r) { got = std::move(r); });
  sel.OnSignal(ownersDone_, [] {});
  sel.Wait();
  if (!got) return Fail(ErrClosed);
  if (got->Err) return Fail(*got->Err);
  return got->Handle;
}

Status Keeper::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(closing_, true);
  }
  // Inside OnEvent the delivery of events waits for this call to return.
  const bool inDelivery = projector_->InDelivery();
  if (first) {
    cancel_();
    ownersDone_.Wait();
    Status s = engineClose_ ? engineClose_() : Ok();
    {
      std::lock_guard lock(mu_);
      closeResult_ = s;
    }
    ownersStopped_.Close();
    projector_->Close();  // returns at once inside OnEvent
    closed_.Close();
  }
  if (inDelivery) {
    ownersStopped_.Wait();
  } else {
    closed_.Wait();
  }
  std::lock_guard lock(mu_);
  return closeResult_;
}

}  // namespace wd::keeper
