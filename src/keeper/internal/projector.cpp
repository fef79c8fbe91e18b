#include "keeper/internal/projector.h"

#include <optional>
#include <utility>

#include "base/select.h"

namespace wd::keeper::internal {

namespace {

// The done signal of the projector whose delivery task runs on this thread, if any.
thread_local const Signal* tlDelivering = nullptr;

}  // namespace

bool onProjectorDelivery(const Signal& projectorDone) { return tlDelivering == &projectorDone; }

void runProjector(const Context& ctx, const EventCallback& onEvent, EventQueue& events,
                  Queue<SnapshotRequest>& snapshots, Signal& projectorDone) {
  // A capacity-one hand-off: the loop is at most one event ahead of the callback.
  EventQueue next(1);
  const Context background = Context::Background(ctx.clock());
  TaskGroup delivery(background);
  delivery.Spawn([&] {
    tlDelivering = &projectorDone;
    for (;;) {
      auto e = next.Pop(background);
      if (!e) break;  // closed and drained
      if (onEvent) onEvent(*e);
    }
    tlDelivering = nullptr;
    projectorDone.Close();
  });

  Snapshot snapshot;
  std::deque<Event> pending;
  auto append = [&](Event e) {
    snapshot = foldSnapshot(std::move(snapshot), e);
    pending.push_back(std::move(e));
    if (pending.size() >= kProjectorCompactAt) pending = compactProjectorQueue(std::move(pending));
  };

  bool stop = false;
  bool eventsClosed = false;
  while (!stop) {
    std::optional<Event> head;
    if (!pending.empty()) {
      head.emplace(std::move(pending.front()));
      pending.pop_front();
    }
    std::optional<Event> received;
    Select sel;
    if (head) sel.OnSendFrom(next, head, [] {});
    sel.OnRecv(snapshots, [&](std::optional<SnapshotRequest> req) {
      if (req && req->Reply) (void)req->Reply->Set(snapshot);  // a second answer is impossible
    });
    if (!eventsClosed) {
      sel.OnRecv(events, [&](std::optional<Event> e) {
        if (e) {
          received = std::move(e);
        } else {
          eventsClosed = true;
        }
      });
    }
    sel.OnDone(ctx, [&] { stop = true; });
    sel.Wait();
    if (head) pending.push_front(std::move(*head));  // not handed over this turn
    if (received) append(std::move(*received));
  }

  while (auto e = events.TryPop()) append(std::move(*e));
  // `next` is never closed before this point, and the delivery task takes until it is.
  for (Event& e : pending) (void)next.Push(background, std::move(e));
  (void)next.Push(background, KeeperClosedEvent{});
  next.Close();
  (void)delivery.Wait();  // the delivery task returns nothing that can fail
}

Projector::Projector(EventCallback onEvent, Clock& clock)
    : onEvent_(std::move(onEvent)), clock_(clock), loop_(WithCancel(Context::Background(clock))) {}

Projector::~Projector() { Close(); }

void Projector::Start() {
  if (task_) return;
  task_ = std::make_unique<TaskGroup>(Context::Background(clock_));
  task_->Spawn([this] { runProjector(loop_.first, onEvent_, events_, snapshots_, done_); });
}

Result<Snapshot> Projector::RequestSnapshot(const Context& ctx) {
  auto reply = std::make_shared<Reply<Snapshot>>();
  bool sent = false;
  bool ended = false;
  {
    Select sel;
    sel.OnSend(snapshots_, SnapshotRequest{reply}, [&] { sent = true; });
    sel.OnSignal(done_, [&] { ended = true; });
    sel.OnDone(loop_.first, [&] { ended = true; });
    sel.OnDone(ctx, [&] {});
    sel.Wait();
  }
  if (!sent) {
    if (ended) return Fail(ErrQueueClosed);
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  std::optional<Snapshot> got;
  Select sel;
  sel.OnReply(*reply, [&](Snapshot s) { got = std::move(s); });
  sel.OnSignal(done_, [] {});
  sel.OnDone(ctx, [] {});
  sel.Wait();
  if (got) return std::move(*got);
  if (done_.IsClosed()) return Fail(ErrQueueClosed);
  return Fail(ctx.Err().value_or(ErrCanceled));
}

void Projector::Close() {
  loop_.second();
  if (!task_) {
    done_.Close();
    return;
  }
  if (InDelivery()) return;
  (void)task_->Wait();  // the projector task returns nothing that can fail
}

}  // namespace wd::keeper::internal
