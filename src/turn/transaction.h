// STUN transactions of the TURN client: the live requests keyed by transaction ID, each with the
// bytes it retransmits and a one-shot retransmission timer on the client's clock. Timers are
// clock calls, not threads: a client with many requests in flight runs no thread per request.
//
// Locks, outermost first: the client's transaction lock (which makes each compound operation on
// the map atomic), the map's own lock, a transaction's lock. A timer call takes only the
// transaction's lock, and releases it before the client takes its transaction lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "stun/message.h"

namespace wd::turn {

// What a request's waiter gets: the accepted response, its source and the time-outs before it.
struct TransactionResult {
  std::optional<stun::Message> msg;
  std::optional<AddrPort> from;
  int retries = 0;
};

// A result, or the failure that ended the transaction instead.
struct TransactionOutcome {
  TransactionResult result;
  std::optional<Error> err;
};

// The key of a transaction: the standard Base64 text of its 12-byte ID (16 characters).
std::string TransactionKey(const stun::TransactionId& id);

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  // `waiter` false: nobody waits for the outcome (the request is sent and retransmitted all the
  // same).
  Transaction(Clock& clock, std::string key, std::vector<std::uint8_t> raw, AddrPort to,
              stun::Method method, bool authenticated, std::vector<std::uint8_t> integrity,
              Duration rto, bool waiter);
  ~Transaction();

  const std::string key;
  const std::vector<std::uint8_t> raw;  // sent again, unchanged, by every retransmission
  const AddrPort to;
  const stun::Method method;
  const bool authenticated;
  const std::vector<std::uint8_t> integrity;  // the client's key when the request started

  // Arms the one-shot timer for the current wait, unless the transaction is terminated. When it
  // fires, the count of time-outs grows, the wait doubles (within the limit), and `onTimeout`
  // runs on the clock's thread with the transaction and the new count, without the
  // transaction's lock. The transaction must be owned by a shared_ptr.
  using TimeoutFn = std::function<void(const std::shared_ptr<Transaction>&, int nRtx)>;
  void StartRtxTimer(TimeoutFn onTimeout);
  void StopRtxTimer();
  // Terminated transactions start no timer; the pending one is cancelled.
  void MarkTerminal();
  bool Terminated() const;
  int Retries() const;

  // The waiter's queue (capacity 1), or null without waiter. Written once, by whoever removed
  // the transaction from the map, so the write never blocks.
  Queue<TransactionOutcome>* Results() { return results_.get(); }

 private:
  void StopLocked();

  Clock& clock_;
  const std::unique_ptr<Queue<TransactionOutcome>> results_;
  mutable std::mutex mu_;
  bool terminated_ = false;
  int nRtx_ = 0;
  Duration interval_;
  std::optional<Clock::TimerId> timer_;
};

class TransactionMap {
 public:
  // False when the key is present already.
  bool Insert(const std::string& key, std::shared_ptr<Transaction> tr);
  std::shared_ptr<Transaction> Find(const std::string& key) const;
  // Removes the entry only when `key` maps to `tr` itself, and marks it terminal.
  bool DeleteIf(const std::string& key, const std::shared_ptr<Transaction>& tr);
  // Marks every transaction terminal, closes its result queue and empties the map.
  void CloseAndDeleteAll();
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Transaction>> map_;
};

}  // namespace wd::turn
