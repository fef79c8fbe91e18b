/*
 * Runs the peer runners of the current members. One loop takes commands, queries, relay
 * recreations, runner record reports and the unknown-ufrag token, and it passes each command
 * through decideMembership; apply then carries out the stops and starts that come back. A stopped
 * runner leaves its teardown signal behind, and the next runner of that receiver gets it as its
 * predecessor. Records that runners report come back through a queue into the state's cache, so
 * later starts receive them. When ctx ends, every runner is stopped and the owner waits for all
 * runner tasks before returning.
 */
#include "keeper/internal/membership.h"

#include <map>

#include "base/select.h"
#include "base/task_group.h"
#include "keeper/errors.h"

namespace wd::keeper::internal {
namespace {

struct cachedPeerRecord {
  PeerRef Receiver;
  Record Rec;
};

class membershipOwner {
 public:
  membershipOwner(const Context& ctx, const membershipPorts& ports, peerRuntime runtime)
      : ctx_(ctx), ports_(ports), runnerTasks_(Context::Background(ctx.clock())) {
    // Runners call this from their own tasks, and only the Run loop writes state_.Cache from the
    // queue.
    runtime.cacheRecord = [this](const PeerRef& r, const Record& rec) {
      (void)cacheUpdates_.Push(ctx_, cachedPeerRecord{r, rec});  // dropped once closing
    };
    runtime_ = std::make_shared<const peerRuntime>(std::move(runtime));
  }

  void Run() {
    WakeQueue relayWake;
    // Without both relay functions there is no wake queue, and recreations are never applied.
    if (ports_.loadRelayView && ports_.subscribeRelayView) {
      relayWake = ports_.subscribeRelayView();
      // The counter is taken before the loop, so only later changes trigger a recreation.
      appliedRecreation_ = ports_.loadRelayView().Recreation;
    }
    for (bool stop = false; !stop;) {
      Select sel;
      if (ports_.UnknownUfrag) {
        sel.OnToken(*ports_.UnknownUfrag, [&] {
          for (auto& [r, runner] : runners_) runner->signal();
        });
      }
      if (relayWake) {
        sel.OnToken(*relayWake, [&] {
          std::uint64_t recreation = ports_.loadRelayView().Recreation;
          if (recreation == appliedRecreation_) return;
          appliedRecreation_ = recreation;
          (void)apply(membershipInput{membershipInputRecreate, {}});  // cannot fail while open
        });
      }
      sel.OnRecv(cacheUpdates_, [&](std::optional<cachedPeerRecord> c) {
        if (c) state_.Cache.insert_or_assign(c->Receiver, c->Rec);
      });
      // Queries and Commands are dereferenced without a check, so both ports must be set.
      sel.OnRecv(*ports_.Queries, [&](std::optional<peerQuery> q) {
        if (!q) return;
        auto it = runners_.find(q->Receiver);
        if (it != runners_.end()) {
          q->Reply->Set(peerQueryResult{it->second->handle(), std::nullopt});
        } else {
          q->Reply->Set(peerQueryResult{nullptr, ErrPeerUnknown});
        }
      });
      sel.OnRecv(*ports_.Commands, [&](std::optional<membershipCommand> c) {
        if (c) c->Reply->Set(apply(c->Input));
      });
      sel.OnDone(ctx_, [&] { stop = true; });
      sel.Wait();
    }
    (void)apply(membershipInput{membershipInputClose, {}});  // closing never fails
    for (auto& [r, cancel] : cancels_) cancel();
    cancels_.clear();
    (void)runnerTasks_.Wait();  // runner tasks return nothing
    runners_.clear();
    if (relayWake && ports_.unsubscribeRelayView) ports_.unsubscribeRelayView(relayWake);
  }

 private:
  std::optional<Error> apply(const membershipInput& in) {
    // A refused input changes nothing here: state_, the runners and their tasks stay as they were.
    membershipDecision d = decideMembership(state_, in);
    if (d.Err) return d.Err;
    state_ = std::move(d.State);
    // Stops come before starts, so on a recreation the old runner of a receiver is already
    // cancelled when its successor is built.
    for (const peerStop& s : d.Stops) {
      if (auto it = cancels_.find(s.Receiver); it != cancels_.end()) {
        it->second();
        cancels_.erase(it);
      }
      // The teardown signal is kept, so a later start of the same receiver can wait for this
      // runner's task to finish.
      runners_.erase(s.Receiver);
    }
    for (peerStart& s : d.Starts) {
      // Null on a receiver's first start; otherwise it is the teardown of the runner this one
      // replaces, closed once that runner's run returns.
      std::shared_ptr<Signal> predecessor;
      if (auto it = teardowns_.find(s.Receiver); it != teardowns_.end()) predecessor = it->second;
      auto runner = peerRunner::New(s.Receiver, s.Incarnation, std::move(s.CachedRecord),
                                    predecessor, runtime_);
      auto [runnerCtx, cancel] = WithCancel(ctx_);
      auto teardown = std::make_shared<Signal>();
      cancels_[s.Receiver] = cancel;
      runners_[s.Receiver] = runner;
      teardowns_[s.Receiver] = teardown;
      // The task holds its own reference to the runner, so the runner outlives its removal from
      // runners_ until run returns.
      runnerTasks_.Spawn([runner, runnerCtx, teardown] {
        runner->run(runnerCtx);
        teardown->Close();
      });
    }
    return std::nullopt;
  }

  Context ctx_;
  membershipPorts ports_;
  std::shared_ptr<const peerRuntime> runtime_;
  membershipState state_;
  std::uint64_t appliedRecreation_ = 0;
  Queue<cachedPeerRecord> cacheUpdates_{16};
  std::map<PeerRef, std::shared_ptr<peerRunner>> runners_;
  std::map<PeerRef, CancelFunc> cancels_;
  // Entries are never erased, so a receiver's last teardown stays available across removals.
  std::map<PeerRef, std::shared_ptr<Signal>> teardowns_;
  TaskGroup runnerTasks_;
};

}  // namespace

void runMembership(const Context& ctx, const membershipPorts& ports, peerRuntime runtime) {
  membershipOwner owner(ctx, ports, std::move(runtime));
  owner.Run();
}

}  // namespace wd::keeper::internal
