/*
 * Implements the transaction key, each transaction's one-shot retransmission timer, and the shared
 * map of live transactions. A fired timer does not re-arm itself. It counts the time-out, doubles
 * the wait and passes the transaction to the callback, so another wait runs only if the callback
 * calls StartRtxTimer again. Removing a transaction through DeleteIf or CloseAndDeleteAll marks it
 * terminal, so a timer call that races the removal returns without calling back.
 */
#include "turn/transaction.h"

#include "turn/schedule.h"

namespace wd::turn {

std::string TransactionKey(const stun::TransactionId& id) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(16);
  // Three bytes become four characters, so a 12-byte ID gives four groups and 16 characters with
  // no padding; for example, bytes 00 00 01 give v = 1 and "AAAB".
  for (std::size_t i = 0; i < id.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{id[i]} << 16) | (std::uint32_t{id[i + 1]} << 8) | id[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  return out;
}

Transaction::Transaction(Clock& clock, std::string key, std::vector<std::uint8_t> raw, AddrPort to,
                         stun::Method method, bool authenticated,
                         std::vector<std::uint8_t> integrity, Duration rto, bool waiter)
    : key(std::move(key)),
      raw(std::move(raw)),
      to(to),
      method(method),
      authenticated(authenticated),
      integrity(std::move(integrity)),
      clock_(clock),
      results_(waiter ? std::make_unique<Queue<TransactionOutcome>>(1) : nullptr),
      interval_(rto) {}

// Cancels any pending timer so the clock drops its entry for this transaction.
Transaction::~Transaction() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Transaction::StartRtxTimer(TimeoutFn onTimeout) {
  std::lock_guard lock(mu_);
  if (terminated_) return;
  // Cancels any armed timer first, so a restart never leaves two pending calls.
  StopLocked();
  // A weak reference: a transaction that every owner has let go of is gone, and a call still
  // pending for it finds nothing to do. A call that runs holds the transaction meanwhile.
  timer_ = clock_.Schedule(clock_.Now() + interval_,
                           [weak = weak_from_this(), onTimeout = std::move(onTimeout)] {
                             auto self = weak.lock();
                             if (!self) return;
                             int n;
                             {
                               std::lock_guard lock(self->mu_);
                               if (self->terminated_) return;
                               // Cleared before the callback, so a StartRtxTimer called from it
                               // does not cancel this timer, which has already fired.
                               self->timer_.reset();
                               ++self->nRtx_;
                               // This is the wait for the next arming: 200 ms becomes 400 ms, and
                               // 1 s becomes 1.6 s, the limit.
                               self->interval_ = NextRtxInterval(self->interval_);
                               n = self->nRtx_;
                             }
                             // Called after the lock is released, so the callback may call
                             // StartRtxTimer or MarkTerminal on this transaction without
                             // deadlocking on mu_.
                             onTimeout(self, n);
                           });
}

void Transaction::StopLocked() {
  if (timer_) {
    clock_.Cancel(*timer_);
    timer_.reset();
  }
}

void Transaction::StopRtxTimer() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Transaction::MarkTerminal() {
  std::lock_guard lock(mu_);
  terminated_ = true;
  StopLocked();
}

bool Transaction::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

int Transaction::Retries() const {
  std::lock_guard lock(mu_);
  return nRtx_;
}

bool TransactionMap::Insert(const std::string& key, std::shared_ptr<Transaction> tr) {
  std::unique_lock lock(mu_);
  return map_.emplace(key, std::move(tr)).second;
}

std::shared_ptr<Transaction> TransactionMap::Find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

bool TransactionMap::DeleteIf(const std::string& key, const std::shared_ptr<Transaction>& tr) {
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  // Comparing the pointer keeps a caller that holds an older transaction from removing a newer one
  // stored under the same key.
  if (it == map_.end() || it->second != tr) return false;
  it->second->MarkTerminal();
  map_.erase(it);
  return true;
}

void TransactionMap::CloseAndDeleteAll() {
  std::unique_lock lock(mu_);
  for (auto& [key, tr] : map_) {
    tr->MarkTerminal();
    // Waiters' queues are closed instead of written to, since no outcome will come for these
    // transactions.
    if (auto* q = tr->Results()) q->Close();
  }
  map_.clear();
}

std::size_t TransactionMap::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace wd::turn
