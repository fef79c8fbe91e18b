/*
 * Owns the NAT state and makes every change to it on one loop. The loop runs at most one probe
 * attempt at a time on a worker task. The worker reports the primary's answer through a one-slot
 * progress queue and waits for a go-ahead before probing further stages. The finished attempt
 * returns through a second queue and is classified if still valid; its batch is then offered to
 * the selector's accounting queue before another attempt may start. Selector observations change
 * the STUN pair under test and add evidence in between, and each pass publishes the fact if it
 * changed and sleeps until the next probe, freshness deadline or event.
 */
#include "keeper/internal/nat_reconciler.h"

#include <memory>

#include "base/reply.h"
#include "base/select.h"
#include "base/task_group.h"
#include "keeper/internal/diagnostics.h"

namespace wd::keeper::internal {

namespace {

// Longest sleep when no probe is scheduled and no anchor can lapse.
constexpr Duration kIdle = std::chrono::hours(1);

// The worker's report of the primary's answer; reply tells it whether to go on.
struct natPrimaryProgress {
  std::uint64_t operation = 0;
  healthcheckResult result;
  std::shared_ptr<Reply<bool>> reply;
};

// The single attempt in flight: the epoch it started in, so that a new mapping or selection can be
// detected, its cancel function, and whether it was invalidated.
struct natOccupancy {
  natAttemptPlan plan;
  std::uint64_t epoch = 0;
  CancelFunc cancel;
  bool invalid = false;
};

class natOwner {
 public:
  natOwner(const Context& ctx, const natSettings& settings, probePort& probe,
           natReconcilerInputs in, natOutputs out)
      : ctx_(ctx),
        clock_(ctx.clock()),
        settings_(settings),
        probe_(probe),
        in_(in),
        out_(std::move(out)),
        log_(newDiagnosticLogger()),
        state_(settings),
        completions_(1),
        progress_(1),
        workers_(ctx) {}

  // Cancels the attempt and the workers and waits for them while the queues they push to still
  // exist.
  ~natOwner() {
    if (active_) active_->cancel();
    workers_.Cancel();
    (void)workers_.Wait();  // the worker reports nothing through its status
  }

  void run() {
    while (!ctx_.IsDone()) {
      const MonoTime now = clock_.Now();
      // An anchor that lapsed starts a new epoch, and the running attempt can no longer count.
      if (state_.expire(now)) invalidateActive();
      if (!publish()) return;
      // A due probe time becomes a standing flag, so it still holds when an attempt is running and
      // this pass cannot start another.
      if (nextProbe_ && now >= *nextProbe_) {
        ordinaryDue_ = true;
        nextProbe_.reset();
      }
      // Only one confirmation may start ahead of schedule between two commits, and commit resets
      // immediateUsed.
      const bool immediate = state_.confirmationDue && !state_.immediateUsed;
      // A start waits for the previous batch to be handed to accounting and needs a selected
      // primary.
      if (!active_ && !accounting_ && state_.selected[0] && (ordinaryDue_ || immediate))
        startAttempt(now, immediate);
      MonoTime wake = now + kIdle;
      if (nextProbe_) wake = *nextProbe_;
      // Wakes when the primary's last answer is about to go stale, so that expire runs on time.
      if (state_.anchorValid) wake = std::min(wake, state_.lastPrimaryAt + state_.freshness);
      if (!pass(wake)) return;
    }
  }

 private:
  bool publish() {
    // The event goes out before the fact is stored; a refused event stops the owner without
    // updating published_.
    if (state_.fact == published_) return true;
    if (out_.Events && !out_.Events(ctx_, NATFactEvent{state_.fact})) return false;
    if (out_.Facts) out_.Facts->Put(state_.fact);
    published_ = state_.fact;
    if (log_.on()) logState();
    return true;
  }

  void logState() const {
    // The state keeps monotonic times; the line shows them on the wall clock.
    const MonoTime now = clock_.Now();
    const WallTime wallNow = clock_.WallNow();
    // Maps a monotonic time back to the wall clock by its age. With now at 100 s, t at 90 s and
    // wallNow W, the line shows W minus 10 s; an unset time shows as none.
    auto wall = [&](MonoTime t) -> std::optional<WallTime> {
      if (t == MonoTime{}) return std::nullopt;
      return wallNow - std::chrono::duration_cast<WallTime::duration>(now - t);
    };
    logNATState(log_, state_.revision, state_.epoch, state_.fact.Defined,
                state_.fact.IsSymmetric, state_.fact.Mapped, wall(state_.lastDecisiveAt),
                wall(state_.lastPrimaryAt));
  }

  void invalidateActive() {
    if (!active_) return;
    active_->invalid = true;
    active_->cancel();
  }

  void requestRerank() {
    // Each request gets a new token, and a request not yet taken by the selector is replaced by
    // the newer one.
    ++changeToken_;
    rerank_ = stunRerankRequest{changeToken_, clock_.Now()};
  }

  void startAttempt(MonoTime now, bool immediate) {
    stunBatchReason reason = stunBatchReason::stunOrdinary;
    // A pending confirmation takes the slot whether the start came from it or from the ordinary
    // timer.
    if (state_.confirmationDue) {
      reason = stunBatchReason::stunConfirmation;
      state_.immediateUsed = true;
      state_.confirmationDue = false;
    }
    ++operation_;
    // After an immediate confirmation, a due ordinary attempt stays due and its timer is kept.
    // Otherwise this start counts as the ordinary one, and the next is scheduled a probe interval
    // later.
    ordinaryDue_ = ordinaryDue_ && immediate;
    if (!ordinaryDue_) nextProbe_ = now + settings_.ProbeInterval;
    natAttemptPlan plan;
    plan.batch.Owner = "nat";
    plan.batch.Operation = operation_;
    plan.batch.Reason = reason;
    plan.batch.Revision = state_.revision;
    plan.batch.Started = now;
    plan.batch.StartedAt = clock_.WallNow();
    plan.deadline = now + settings_.ProbeDeadline;
    plan.pair = state_.selected;
    plan.group = state_.groupFor(state_.selected[0]);
    plan.witnesses = state_.witnessList();
    // The attempt's context ends at its deadline or when the owner cancels it.
    auto [actx, cancel] = WithDeadline(ctx_, plan.deadline);
    active_ = natOccupancy{plan, state_.epoch, cancel, false};
    workers_.Spawn(
        [this, plan, actx = actx](const Context& group) { attemptWorker(group, actx, plan); });
  }

  void attemptWorker(const Context& group, const Context& actx, const natAttemptPlan& plan) {
    // The worker blocks on the owner's answer. A failed push, an ended attempt context or a
    // refusal each stop the attempt after the primary.
    auto primary = [&](const healthcheckResult& r) {
      auto reply = std::make_shared<Reply<bool>>();
      if (!progress_.Push(actx, natPrimaryProgress{plan.batch.Operation, r, reply})) return false;
      auto answer = reply->Wait(actx);
      return answer.has_value() && *answer;
    };
    // The completion is pushed with the group context rather than the attempt's, so an attempt
    // past its deadline is still reported and the owner can clear its slot.
    natAttemptCompletion done = runNATAttempt(actx, settings_, probe_, plan, primary, log_);
    (void)completions_.Push(group, std::move(done));  // gives up only when the owner stops
  }

  bool pass(MonoTime wake) {
    bool stop = false;
    Select sel;
    sel.OnDone(ctx_, [&] { stop = true; });
    // Pending accounting and rerank values are offered only while they are set.
    if (accounting_ && out_.Accounting) sel.OnSendFrom(*out_.Accounting, accounting_, [] {});
    if (rerank_ && out_.Reranks) sel.OnSendFrom(*out_.Reranks, rerank_, [] {});
    sel.OnRecv(progress_, [&](std::optional<natPrimaryProgress> p) {
      // Only a failed publish inside onProgress ends the pass.
      if (p) stop = !onProgress(*p);
    });
    sel.OnRecv(completions_, [&](std::optional<natAttemptCompletion> c) {
      if (c) onCompletion(std::move(*c));
    });
    if (in_.ServerSelections)
      sel.OnRecv(*in_.ServerSelections, [&](std::optional<selectorObservation> o) {
        if (o) onObservation(*o);
      });
    // The timer only wakes the loop, and run does the due work.
    sel.OnTimer(clock_, wake, [] {});
    sel.Wait();
    return !stop && !ctx_.IsDone();
  }

  bool onProgress(const natPrimaryProgress& p) {
    const MonoTime now = clock_.Now();
    if (state_.expire(now)) invalidateActive();
    // A report counts only for the current operation, with the epoch unchanged, the attempt not
    // invalidated, and the answer observed by the attempt's deadline.
    const bool valid = active_ && !active_->invalid &&
                       p.operation == active_->plan.batch.Operation &&
                       active_->epoch == state_.epoch &&
                       p.result.ObservedMono <= active_->plan.deadline;
    bool accepted = false;
    if (valid) {
      if (state_.recordBaselines({p.result}, now)) requestRerank();
      const auto a = state_.admitPrimary(p.result, now);
      accepted = a.accepted;
      if (a.accepted && a.changed) {
        // admitPrimary started a new epoch. An ordinary attempt adopts it and continues against
        // the new anchor, while a confirmation is cancelled because the new epoch dropped the
        // suspect it was to confirm.
        if (active_->plan.batch.Reason == stunBatchReason::stunOrdinary) {
          active_->epoch = state_.epoch;  // later stages compare with the new mapping
        } else {
          invalidateActive();
        }
      }
    }
    // With a fact already defined, an ordinary attempt ends after the primary, which only
    // refreshes the anchor; a mapping change clears the fact and lets the stages run.
    const bool proceed = valid && accepted && !active_->invalid && !state_.fact.Defined;
    // The fact is published before the worker is told, and the reply is set on every path that
    // continues.
    if (!publish()) return false;
    p.reply->Set(proceed);
    return true;
  }

  void onCompletion(natAttemptCompletion c) {
    // A completion of an older attempt is ignored.
    if (!active_ || active_->plan.batch.Operation != c.batch.Operation) return;
    // Releases the attempt's deadline context.
    active_->cancel();
    const MonoTime now = clock_.Now();
    // Results are used only if nothing moved since the start: the same epoch and revision, no
    // invalidation, and the anchor still live.
    const bool usable = !active_->invalid && active_->epoch == state_.epoch &&
                        c.batch.Revision == state_.revision && state_.live(now);
    if (usable) {
      natSampleMap current = state_.samples(c.batch, active_->plan.deadline, now);
      std::vector<healthcheckResult> taken;
      for (const auto& [ep, r] : current) taken.push_back(r);
      if (state_.recordBaselines(taken, now)) requestRerank();
      state_.classify(c.batch, current, c.complete, now);
    }
    active_.reset();
    // Every completed attempt, used or not, goes to the selector for failure counting, and no new
    // attempt starts while it is pending.
    accounting_ = std::move(c.batch);
  }

  void onObservation(const selectorObservation& o) {
    const MonoTime now = clock_.Now();
    if (state_.expire(now)) invalidateActive();
    // Observations for an older revision are ignored.
    if (o.Revision < state_.revision) return;
    if (state_.selectPair(o.Selection.STUN, o.Revision)) invalidateActive();
    // The first selected primary makes an ordinary attempt due at once instead of after a probe
    // interval.
    if (!started_ && state_.selected[0]) {
      started_ = true;
      ordinaryDue_ = true;
    }
    // Each selector batch is used only once, identified by its operation number.
    if (o.Batch.Operation <= state_.selectorOperation) return;
    state_.selectorOperation = o.Batch.Operation;
    (void)state_.recordBaselines(o.Batch.Results, now);  // no re-ranking from the selector's own
    // Only batches that are not from startup, belong to the current revision and began after the
    // current anchor count as evidence.
    if (o.Batch.Reason == stunBatchReason::stunStartup || o.Batch.Revision != state_.revision ||
        !state_.anchorValid || o.Batch.Started < state_.anchorAt)
      return;
    for (const auto& r : o.Batch.Results) {
      if (!state_.selected[0] || r.Server.Unmap() != *state_.selected[0]) continue;
      // A moved primary mapping starts a new epoch, and the rest of the batch belongs to the old
      // one.
      if (state_.admitPrimary(r, now).changed) {
        invalidateActive();
        return;
      }
    }
    natSampleMap current = state_.samples(o.Batch, std::nullopt, now);
    // A new contradiction means a running attempt that began before it cannot count as after the
    // contradiction, so it is cancelled.
    if (state_.classify(o.Batch, current, false, now) && active_ && state_.contradictionAt &&
        active_->plan.batch.Started < *state_.contradictionAt)
      invalidateActive();
  }

  Context ctx_;
  Clock& clock_;
  natSettings settings_;
  probePort& probe_;
  natReconcilerInputs in_;
  natOutputs out_;
  const diagnosticLogger log_;  // taken once, when the owner starts
  natState state_;
  Queue<natAttemptCompletion> completions_;
  Queue<natPrimaryProgress> progress_;

  std::optional<natOccupancy> active_;
  std::optional<stunBatch> accounting_;
  std::optional<stunRerankRequest> rerank_;
  std::uint64_t changeToken_ = 0;
  std::uint64_t operation_ = 0;
  bool started_ = false;
  // Set when an ordinary attempt is due, and cleared once one starts.
  bool ordinaryDue_ = false;
  std::optional<MonoTime> nextProbe_;
  // Starts equal to the state's initial fact, so nothing is published until the fact first
  // changes.
  NATFact published_;
  TaskGroup workers_;  // last: joined before the queues above go
};

}  // namespace

void runNATReconciler(const Context& ctx, const natSettings& settings, probePort& probe,
                      natReconcilerInputs in, natOutputs out) {
  natOwner owner(ctx, settings, probe, in, std::move(out));
  owner.run();
}

}  // namespace wd::keeper::internal
