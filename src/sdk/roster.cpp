/*
 * Keeps a client-side node roster and the helpers every node operation relies on. VotedRoster
 * caches a list under a shared mutex. When the list is missing, invalidated or older than its
 * time-to-live, Pull asks the current and bootstrap addresses through CollectRosterWith, which
 * elects one list by vote. The lock is not held while collecting, so concurrent Pulls may each
 * collect, and the last to finish stores its list. NodeAttemptContext splits a caller's remaining
 * time across the nodes still to try, and SnapshotAddresses enforces the node list rules.
 */
#include "sdk/roster.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "sdk/wire.h"

namespace wd::sdk {

namespace {

// The context's cause, or ErrCanceled, behind "sdk: Pull: ".
Error PullEnded(const Context& ctx) {
  const Error cause = ctx.Cause().value_or(ErrCanceled);
  return Error::Wrap("sdk: Pull: " + cause.Message(), cause);
}

class VotedRoster final : public Roster {
 public:
  // The list starts as the bootstrap addresses and acquiredAt_ starts empty, so the first Pull
  // always collects.
  VotedRoster(std::vector<AddrPort> bootstrap, Duration ttl, NodeExchange exchange, Clock& clock)
      : addresses_(bootstrap), bootstrap_(std::move(bootstrap)), ttl_(ttl),
        exchange_(std::move(exchange)), clock_(clock) {}

  void Invalidate() override {
    std::unique_lock lock(mu_);
    acquiredAt_.reset();
  }

  // A fresh cache is returned as a copy without network contact.
  Result<std::vector<AddrPort>> Pull(const Context& ctx) override {
    if (ctx.IsDone()) return Fail(PullEnded(ctx));
    auto [current, fresh] = Snapshot();
    if (fresh) return current;

    std::vector<AddrPort> targets = current;
    // Bootstrap addresses missing from the current list are asked too, after the current ones,
    // each once.
    for (const AddrPort& b : bootstrap_)
      if (std::find(current.begin(), current.end(), b) == current.end()) targets.push_back(b);

    auto winner = CollectRosterWith(ctx, targets, exchange_);
    if (!winner) return Fail(winner.error());

    std::unique_lock lock(mu_);
    // Checked again under the lock, so a pull whose context ended during collection stores
    // nothing.
    if (ctx.IsDone()) return Fail(PullEnded(ctx));
    addresses_ = *winner;
    acquiredAt_ = clock_.Now();
    return winner;
  }

 private:
  std::pair<std::vector<AddrPort>, bool> Snapshot() const {
    std::shared_lock lock(mu_);
    // An age equal to the time-to-live already counts as stale.
    const bool fresh = acquiredAt_ && clock_.Now() - *acquiredAt_ < ttl_;
    return {addresses_, fresh};
  }

  mutable std::shared_mutex mu_;
  std::vector<AddrPort> addresses_;
  const std::vector<AddrPort> bootstrap_;
  const Duration ttl_;
  std::optional<MonoTime> acquiredAt_;  // none: never collected, or invalidated
  const NodeExchange exchange_;
  Clock& clock_;
};

// Orders candidate lists as the vote's last tie-break does: element by element, address then
// port (IPv4 before IPv6, numeric order), a shorter prefix first.
bool SmallerList(const std::vector<AddrPort>& a, const std::vector<AddrPort>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The index in the error message is the position in the given span. Entries equal by AddrPort's
// equality count as duplicates.
Result<std::vector<AddrPort>> SnapshotAddresses(std::span<const AddrPort> addresses) {
  if (addresses.empty()) return Fail("sdk: empty node address list");
  std::unordered_set<AddrPort> seen;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const AddrPort& a = addresses[i];
    if (a.Port() == 0) return Fail(fmt::format("sdk: invalid node address at index {}: {}", i, a));
    if (!seen.insert(a).second)
      return Fail(fmt::format("sdk: duplicate node address at index {}: {}", i, a));
  }
  return std::vector<AddrPort>(addresses.begin(), addresses.end());
}

Result<std::shared_ptr<Roster>> NewRosterWith(std::vector<AddrPort> bootstrap,
                                              std::span<const Duration> ttl, NodeExchange exchange,
                                              Clock& clock) {
  // Zero or one time-to-live. Zero or a negative one is rejected below.
  if (ttl.size() > 1) return Fail("sdk: more than one roster TTL");
  const Duration life = ttl.empty() ? kDefaultRosterTTL : ttl.front();
  if (life <= Duration::zero()) return Fail("sdk: roster TTL must be positive");
  auto list = SnapshotAddresses(bootstrap);
  if (!list) return Fail(list.error());
  return std::shared_ptr<Roster>(
      std::make_shared<VotedRoster>(std::move(*list), life, std::move(exchange), clock));
}

// With 10 s left and 4 nodes, the budget is 2.5 s. With 60 s left and 2 nodes, 30 s is clamped to
// 12 s. On the last node with 5 s left, the budget equals the time left, so the attempt only
// inherits the caller's deadline. A passed deadline gives a budget of 1 ns, which is no less than
// the negative time left, so that case also just inherits. A `nodesLeft` of 0 counts as 1.
std::pair<Context, CancelFunc> NodeAttemptContext(const Context& ctx, std::size_t nodesLeft) {
  const std::optional<MonoTime> deadline = ctx.Deadline();
  if (!deadline) return WithTimeoutCause(ctx, kMaxNodeAttempt, ErrTimeout);
  const Duration left = *deadline - ctx.clock().Now();
  Duration budget = left / static_cast<Duration::rep>(std::max<std::size_t>(nodesLeft, 1));
  budget = std::clamp(budget, Duration(1), kMaxNodeAttempt);
  if (left <= budget) return WithCancel(ctx);
  return WithTimeoutCause(ctx, budget, ErrTimeout);
}

Result<std::vector<AddrPort>> CollectRosterWith(const Context& ctx,
                                                std::span<const AddrPort> targets,
                                                const NodeExchange& exchange) {
  // Keys are sorted lists, so the same set in any order is one candidate. The ordered map makes
  // the election deterministic.
  std::map<std::vector<AddrPort>, int> votes;
  std::vector<Error> errs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ctx.IsDone()) return Fail(PullEnded(ctx));
    const AddrPort& target = targets[i];
    auto [attempt, cancel] = NodeAttemptContext(ctx, targets.size() - i);
    ExchangeResult ex = exchange(attempt, target, kMsgRoster, {});
    cancel();
    // A failed, unreadable or empty answer casts no vote; only its error is kept.
    if (!ex.answer) {
      errs.push_back(Error::Wrap(fmt::format("{}: {}", target, ex.answer.error()), ex.answer.error()));
      continue;
    }
    auto doc = ParseRosterResponse(*ex.answer);
    if (!doc) {
      errs.push_back(Error::Wrap(fmt::format("{}: {}", target, doc.error()), doc.error()));
      continue;
    }
    if (doc->records.empty()) {
      errs.push_back(Error::New(fmt::format("{}: empty roster excluded", target)));
      continue;
    }
    std::vector<AddrPort> list;
    list.reserve(doc->records.size());
    for (const ServerRecord& r : doc->records) list.push_back(r.address);
    std::sort(list.begin(), list.end());
    ++votes[std::move(list)];
  }
  // A context that ended after the last target fails the pull even when votes were cast.
  if (ctx.IsDone()) return Fail(PullEnded(ctx));

  const std::vector<AddrPort>* best = nullptr;
  int bestVotes = 0;
  // {A,B} with 2 votes loses to {A,B,C} with 2 votes. Between two lists with equal votes and
  // length, SmallerList picks the winner.
  for (const auto& [list, n] : votes) {
    const bool better = best == nullptr || n > bestVotes ||
                        (n == bestVotes && list.size() > best->size()) ||
                        (n == bestVotes && list.size() == best->size() && SmallerList(list, *best));
    if (better) {
      best = &list;
      bestVotes = n;
    }
  }
  // No target voted, so every target's error is joined into the failure.
  if (best == nullptr) {
    const Error joined = Error::Join(std::move(errs));
    return Fail(Error::Wrap("sdk: Pull: no eligible roster: " + joined.Message(), joined));
  }
  return *best;
}

}  // namespace wd::sdk
