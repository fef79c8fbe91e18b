// One live UDP allocation as the client sees it: credentials and current nonce, the lifetime the
// server granted last, the peer permissions, two periodic refreshes (allocation and
// permissions), and a health record that the allocation's owner polls.
//
// Locks: a permission entry's lock before the health lock or the permission table's lock; the
// health lock before the table lock. No lock is held across a request except an entry's lock
// during that entry's own CreatePermission.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "stun/message.h"
#include "turn/transaction.h"

namespace wd::turn {

// What an allocation needs of its TURN client.
class TransactionService {
 public:
  virtual ~TransactionService() = default;
  virtual void OnDeallocated(AddrPort relayedAddr) = 0;
  virtual Result<TransactionResult> PerformTransaction(const stun::Message& msg, AddrPort to,
                                                       bool ignoreResult) = 0;
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, AddrPort to) = 0;
  // The datagrams to `to` in order, in as few system calls as the socket allows; `written` is
  // how many went out before a failure.
  virtual Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> data, AddrPort to,
                              std::size_t& written) = 0;
};

struct AllocationConfig {
  // The client; the allocation holds it weakly and fails its requests with ErrClientClosed once
  // it is gone.
  std::weak_ptr<TransactionService> client;
  AddrPort relayedAddr;
  AddrPort serverAddr;
  std::vector<std::uint8_t> integrity;
  std::string nonce;
  std::string username;
  std::string realm;
  Duration lifetime{};
  Clock* clock = nullptr;
  std::shared_ptr<LeveledLogger> log;
  Duration permissionRefreshInterval{};
  Duration allocationRefreshInterval{};
  Duration permissionIdleTimeout{};
};

struct AllocationHealth {
  bool refreshFailing = false;
  std::optional<Error> lastRefreshErr;
  bool confirmedLost = false;  // the server answered 437; never cleared
  bool permissionRefreshFailing = false;
  std::optional<Error> lastPermissionRefreshErr;
  std::int64_t permissionCount = 0;  // entries not yet granted included
};

// A copy of a recorded failure that keeps what a later reader needs and nothing else: the same
// text, every sentinel the failure was or wrapped, and the error response's value (code and
// reason) when the failure was one. Socket or address details inside are not kept.
Error StableCopy(const Error& err);

// One peer IP's permission on the server; every port of that IP shares it.
struct Permission {
  explicit Permission(AddrPort a) : addr(a) {}
  const AddrPort addr;                  // the address of the write that created the entry
  std::atomic<int> state{0};            // 0: not yet granted; 1: permitted
  std::atomic<std::int64_t> lastUsed{0};  // clock time (ns since its epoch) of the latest write
  std::mutex mu;                        // serialises the entry's own CreatePermission
};

class PermissionMap {
 public:
  // The entry for the address's IP, created (not yet granted) when missing; its last use is now.
  std::shared_ptr<Permission> GetOrCreate(AddrPort addr, MonoTime now);
  // Removes the permitted entries last used before `cutoff`; their addresses.
  std::vector<AddrPort> DeleteIdle(MonoTime cutoff);
  void Delete(AddrPort addr);
  std::vector<AddrPort> PermittedAddrs() const;
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<IPAddr, std::shared_ptr<Permission>> map_;
};

// Calls a handler every interval, on a task of the runtime's task group waiting on a timer of
// the clock; the interval is asked anew before each wait. A handler call that runs long delays
// the next one instead of overlapping it.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, int id, std::function<Duration()> interval,
                std::function<void(int id)> handler);
  // Stops and waits for the task; from the handler itself (its owner let go of there) the task
  // is left to end by itself, touching nothing of the timer.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // False, changing nothing, when it runs already.
  bool Start();
  // Ends the loop without waiting: a handler call under way finishes, no later one starts.
  void Stop();
  bool IsRunning() const;

 private:
  Clock& clock_;
  const int id_;
  std::function<Duration()> interval_;
  std::function<void(int)> handler_;
  mutable std::mutex mu_;
  std::shared_ptr<Signal> stop_;  // of the running loop; null while stopped
  TaskGroup tasks_;
};

class Allocation {
 public:
  explicit Allocation(AllocationConfig cfg);
  ~Allocation();

  // Starts the allocation refresh (timer 0) and the permission refresh (timer 1).
  void StartTimers();
  // Stops both timers for good; a refresh under way finishes.
  void QuiesceLocal();

  AllocationHealth Health() const;
  // Refreshes with the lifetime granted last, up to three attempts while the server answers
  // 438; records and returns the last outcome.
  Status RunAllocationRefresh();
  // One Refresh request; `dontWait` sends it without waiting for the answer.
  Status RefreshAllocation(Duration lifetime, bool dontWait);
  // One CreatePermission request for all these peers.
  Status CreatePermissions(std::span<const AddrPort> addrs);
  // Makes sure the entry's permission exists on the server (one request per IP, ever, while it
  // lives); a failure other than ErrTryAgain removes the entry.
  Status CreatePermission(Permission& entry, AddrPort addr);
  // One permission refresh cycle, with up to three attempts while the server answers 438.
  Status RunPermissionRefresh();
  void OnRefreshTimers(int id);

  PermissionMap& Permissions() { return perms_; }
  Duration Lifetime() const;
  std::string Nonce() const;
  AddrPort RelayedAddr() const { return relayedAddr_; }
  AddrPort ServerAddr() const { return serverAddr_; }
  Clock& clock() const { return clock_; }
  LeveledLogger& log() const { return *log_; }
  std::shared_ptr<TransactionService> Client() const { return client_.lock(); }

 private:
  Status RefreshPermissions();
  Error CreatePermissionError(const stun::Message& res);
  void SetNonceFromMsg(const stun::Message& res);
  void SetNonce(std::string nonce);
  void SetLifetime(Duration d);
  void RecordRefreshOutcome(const std::optional<Error>& err);
  void RecordPermissionRefreshOutcome(const std::optional<Error>& err);
  void AddCredentials(stun::Message& m) const;

  const std::weak_ptr<TransactionService> client_;
  const AddrPort relayedAddr_;
  const AddrPort serverAddr_;
  const std::vector<std::uint8_t> integrity_;
  const std::string username_;
  const std::string realm_;
  Clock& clock_;
  const std::shared_ptr<LeveledLogger> log_;
  const Duration permissionRefreshInterval_;
  const Duration allocationRefreshInterval_;
  const Duration permissionIdleTimeout_;
  PermissionMap perms_;

  mutable std::shared_mutex mu_;  // over nonce_ and lifetime_
  std::string nonce_;
  Duration lifetime_;

  mutable std::shared_mutex healthMu_;
  bool refreshFailing_ = false;
  std::optional<Error> lastRefreshErr_;
  bool confirmedLost_ = false;
  bool permRefreshFailing_ = false;
  std::optional<Error> lastPermRefreshErr_;

  // Last members: destroyed first, so their tasks end before the state they use goes.
  PeriodicTimer refreshAllocTimer_;
  PeriodicTimer refreshPermsTimer_;
};

}  // namespace wd::turn
