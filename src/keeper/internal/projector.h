// The projector: the one task that hands the keeper's events to the session's callback, one at
// a time and in order, so that no owner ever waits on the callback.
#pragma once

#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/queue.h"
#include "base/reply.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "keeper/events.h"

namespace wd::keeper::internal {

// Shared by every emitter of the keeper.
inline constexpr std::size_t kEventQueueCapacity = 64;
// The pending list is compacted once it holds this many events.
inline constexpr std::size_t kProjectorCompactAt = 4096;

using EventQueue = Queue<Event>;

struct SnapshotRequest {
  std::shared_ptr<wd::Reply<Snapshot>> Reply;
};

// The projector task. Until ctx ends it moves events from `events` into an unbounded pending
// list (folding each into its snapshot) and hands them one at a time to a delivery task of its
// own, which calls onEvent (or drops the event when onEvent is empty). Once ctx has ended it
// takes what is still in `events`, delivers every pending event, then KeeperClosedEvent, and
// returns after the delivery task has finished; that task closes `projectorDone` after the last
// call of onEvent has returned.
void runProjector(const Context& ctx, const EventCallback& onEvent, EventQueue& events,
                  Queue<SnapshotRequest>& snapshots, Signal& projectorDone);

// True on the delivery task of the projector whose done signal is `projectorDone`, i.e. inside
// its onEvent.
bool onProjectorDelivery(const Signal& projectorDone);

// The projector with its queues and its task, as the keeper handle runs it.
class Projector {
 public:
  explicit Projector(EventCallback onEvent, Clock& clock = SystemClock());
  // Closes (see Close); must not run inside onEvent.
  ~Projector();
  Projector(const Projector&) = delete;
  Projector& operator=(const Projector&) = delete;

  EventQueue& Events() { return events_; }
  Queue<SnapshotRequest>& Snapshots() { return snapshots_; }
  Signal& Done() { return done_; }

  void Start();
  // A copy of the current snapshot; the context's error when it ends first, ErrQueueClosed
  // when the projector is not running any more.
  Result<Snapshot> RequestSnapshot(const Context& ctx);
  // Ends the projector: every event queued so far is delivered, KeeperClosedEvent last. Waits
  // for that, except when called from inside onEvent, where waiting would wait on itself: then
  // it returns at once and the delivery goes on after onEvent returns. Idempotent.
  void Close();
  bool InDelivery() const { return onProjectorDelivery(done_); }

 private:
  EventCallback onEvent_;
  Clock& clock_;
  EventQueue events_{kEventQueueCapacity};
  Queue<SnapshotRequest> snapshots_{1};
  Signal done_;
  std::pair<Context, CancelFunc> loop_;
  std::unique_ptr<TaskGroup> task_;
};

}  // namespace wd::keeper::internal
