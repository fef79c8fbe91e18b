// Test doubles of the shared relay manager: an in-memory store that can fail or stall its writes,
// and a scripted TURN world (allocators, relayed connections and the server's live allocations)
// that records every call in order.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/condition.h"
#include "base/queue.h"
#include "base/signal.h"
#include "relay/allocator.h"
#include "relay/config.h"
#include "stun/message.h"
#include "turn/errors.h"

namespace wd::relay::testing {

// Waits in real time for `pred`, for tasks the test cannot join.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // Polls `pred` every millisecond and checks it at least once, even with a zero limit; returns
  // false only when `pred` is still false after the deadline has passed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Keeps the latest record per key behind one mutex. Tests can make writes fail a set number of
// times, or park them until Release, and can read back every successful write in order through
// History.
class MemoryStore final : public SharedRelayStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context& ctx,
                                                                   std::string_view key) override {
    // The context check runs before locking, so a cancelled load or write leaves no trace, and
    // such a write is not counted in Attempts.
    if (auto e = ctx.Err()) return Fail(*e);
    std::lock_guard lock(mu_);
    if (loadErr) return Fail(*loadErr);
    auto it = records_.find(std::string(key));
    // A missing key and a stored empty record both load as an empty optional.
    if (it == records_.end() || it->second.empty()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }

  Status PersistTargetState(const Context& ctx, std::string_view key,
                            std::span<const std::uint8_t> record) override {
    if (auto e = ctx.Err()) return Fail(*e);
    std::unique_lock lock(mu_);
    // Counts every write that got past the context check, including writes that later stall, fail
    // or time out.
    ++attempts_;
    if (stalled_) {
      // The stalled-writer count is raised and changed_ is notified before waiting, so a test can
      // see a parked writer. If the wait ends unsuccessfully, that status is returned without
      // storing anything and without using up a scripted failure.
      ++stalledWriters_;
      changed_.NotifyAll();
      Status s = released_.Wait(lock, ctx, [&] { return !stalled_; });
      --stalledWriters_;
      if (!s) return s;
    }
    // Failures are checked after the stall, so a released writer can still fail. For example,
    // after FailWrites(2) the next two writes return persistErr and the third stores its record.
    if (failWrites_ > 0) {
      --failWrites_;
      return Fail(persistErr);
    }
    records_[std::string(key)].assign(record.begin(), record.end());
    // History keeps successful writes in order across all keys, while records_ keeps only the
    // latest one per key.
    history_.emplace_back(record.begin(), record.end());
    return Ok();
  }

  // The next n writes fail with persistErr.
  void FailWrites(int n) {
    std::lock_guard lock(mu_);
    // Replaces the remaining failure count rather than adding to it.
    failWrites_ = n;
  }
  // Writes wait (bounded by their context) until Release.
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // The flag is cleared under the lock before notifying, so a woken writer's predicate sees
      // the stall is over.
      stalled_ = false;
    }
    released_.NotifyAll();
  }
  int StalledWriters() {
    std::lock_guard lock(mu_);
    return stalledWriters_;
  }
  void Put(std::string key, std::vector<std::uint8_t> rec) {
    std::lock_guard lock(mu_);
    records_[std::move(key)] = std::move(rec);
  }
  std::vector<std::uint8_t> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    // A missing key reads back the same as a stored empty record.
    return it == records_.end() ? std::vector<std::uint8_t>() : it->second;
  }
  std::vector<std::vector<std::uint8_t>> History() {
    std::lock_guard lock(mu_);
    return history_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  // Tests assign these fields to script errors. While loadErr is set, every load that passes the
  // context check fails with it.
  Error persistErr = Error::New("disk full");
  std::optional<Error> loadErr;

 private:
  std::mutex mu_;
  Condition released_, changed_;
  std::map<std::string, std::vector<std::uint8_t>> records_;
  std::vector<std::vector<std::uint8_t>> history_;
  int failWrites_ = 0;
  bool stalled_ = false;
  int stalledWriters_ = 0;
  int attempts_ = 0;
};

// The TURN side as the scripted allocators see it: the server's live allocations by local port,
// the health every client reports, and the calls made, in order.
struct ScriptedTurn {
  std::mutex mu;
  std::vector<std::string> calls;
  // Ordinals listed here make World's allocator factory fail with ErrSharedRelayBindUnavailable.
  std::set<int> busyOrdinals;
  std::map<std::uint16_t, AddrPort> live;  // local bind port -> relayed address
  std::uint16_t nextRelayPort = 50000;
  int allocations = 0;
  std::optional<Error> allocateErr;
  // Holds Allocate until released (a slow server).
  bool holdAllocate = false;
  Condition allocateReleased;
  // Present and default-constructed from the start; allocators report it only once they hold a
  // connection.
  std::optional<turn::AllocationHealth> health = turn::AllocationHealth{};
  // Every ProbeAllocation returns this status and bumps probes.
  Status probeResult;
  int probes = 0;

  // Used by connections outside the lock; the allocators, which already hold mu, push to calls
  // directly.
  void Call(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void SetHealth(std::optional<turn::AllocationHealth> h) {
    std::lock_guard lock(mu);
    health = std::move(h);
  }
  void ReleaseAllocate() {
    {
      std::lock_guard lock(mu);
      holdAllocate = false;
    }
    allocateReleased.NotifyAll();
  }
  // The server forgets every allocation (coturn restarted, or its allocation deleted).
  void DropAll() {
    std::lock_guard lock(mu);
    live.clear();
  }
};

// A relayed connection tied to its own cancellable context: after Close or Quiesce, writes fail
// and pending reads end.
class ScriptedConn final : public sharedRelayConn {
 public:
  ScriptedConn(ScriptedTurn& t, std::uint16_t bindPort, AddrPort relayed)
      : t_(t), bindPort_(bindPort), relayed_(relayed) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, AddrPort peer) override {
    // While open, a write is only logged and reported as fully sent.
    if (ctx_.IsDone()) return Fail(ErrConnClosed);
    t_.Call(fmt::format("write {}", peer.String()));
    return payload.size();
  }
  Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf) override {
    // The read blocks until a datagram is injected or the context is cancelled.
    auto p = inbound_.Pop(ctx_);
    if (!p) return Fail(ErrConnClosed);
    // The datagram has already been popped, so an oversized one is lost, not kept for a larger
    // buffer.
    if (p->first.size() > buf.size()) return Fail(ErrShortBuffer);
    std::copy(p->first.begin(), p->first.end(), buf.begin());
    return UdpPacket{p->first.size(), p->second};
  }
  Status Close() override {
    cancel_();
    std::lock_guard lock(t_.mu);
    if (detached_) {
      t_.calls.push_back("conn-close detached");
      return Ok();
    }
    t_.calls.push_back("conn-close dealloc");
    auto it = t_.live.find(bindPort_);
    // Removes the server entry only if it still holds this address. Example: a connection relays
    // port 41000 at :50000, then DropAll runs and a new Allocate gives :50001; closing the old
    // connection leaves 41000 -> :50001 in place.
    if (it != t_.live.end() && it->second == relayed_) t_.live.erase(it);
    return Ok();
  }
  std::optional<AddrPort> LocalAddr() const override { return relayed_; }

  // A datagram from `from` arriving on the relayed address.
  void Inject(std::vector<std::uint8_t> data, AddrPort from) {
    (void)inbound_.TryPush({std::move(data), from});  // a full queue drops, as a socket would
  }
  // Cancels the connection without logging anything or touching the server's allocations.
  void Quiesce() { cancel_(); }
  void Detach() {
    // Set under t_.mu because Close reads it under the same lock.
    std::lock_guard lock(t_.mu);
    detached_ = true;
  }

 private:
  ScriptedTurn& t_;
  std::uint16_t bindPort_;
  AddrPort relayed_;
  bool detached_ = false;
  Queue<std::pair<std::vector<std::uint8_t>, AddrPort>> inbound_{4096};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// Stands for one local bind port. It either adopts an allocation the server still holds or creates
// a new one, and it keeps only its latest connection.
class ScriptedAllocator final : public sharedRelayAllocator {
 public:
  ScriptedAllocator(ScriptedTurn& t, std::uint16_t bindPort) : t_(t), bindPort_(bindPort) {}

  Result<std::shared_ptr<sharedRelayConn>> AdoptAllocation(AddrPort relayedAddr) override {
    std::lock_guard lock(t_.mu);
    t_.calls.push_back(fmt::format("adopt {} {}", bindPort_, relayedAddr.String()));
    auto it = t_.live.find(bindPort_);
    // Adoption needs the exact relayed address still live on this bind port; after DropAll it
    // fails with ErrAllocationMismatch.
    if (it == t_.live.end() || it->second != relayedAddr) return Fail(turn::ErrAllocationMismatch);
    conn_ = std::make_shared<ScriptedConn>(t_, bindPort_, relayedAddr);
    return std::shared_ptr<sharedRelayConn>(conn_);
  }
  Result<std::shared_ptr<sharedRelayConn>> Allocate() override {
    std::unique_lock lock(t_.mu);
    // The call is logged before the wait, so a held Allocate already shows in Calls. The wait uses
    // the background context, so only ReleaseAllocate ends it.
    t_.calls.push_back(fmt::format("allocate {}", bindPort_));
    (void)t_.allocateReleased.Wait(lock, Context::Background(),  // released by the test
                                   [&] { return !t_.holdAllocate; });
    if (t_.allocateErr) return Fail(*t_.allocateErr);
    // A live entry on this port is answered like a TURN 437 error, with a STUN error response as
    // the payload.
    if (t_.live.count(bindPort_))
      return Fail(Error::WithPayload("Allocation Mismatch (error 437)",
                                     stun::ErrorResponse{{}, 437, "Allocation Mismatch"}));
    const AddrPort relayed(IPAddr::V4(127, 0, 0, 1), t_.nextRelayPort++);
    t_.live.emplace(bindPort_, relayed);
    ++t_.allocations;
    // Replaces conn_ without closing the previous connection.
    conn_ = std::make_shared<ScriptedConn>(t_, bindPort_, relayed);
    return std::shared_ptr<sharedRelayConn>(conn_);
  }
  std::optional<turn::AllocationHealth> AllocationHealth() override {
    std::lock_guard lock(t_.mu);
    if (!conn_) return std::nullopt;
    return t_.health;
  }
  void Close() override {
    // Each close step is logged at most once, so repeated Close calls add nothing after the first.
    CloseClient();
    std::lock_guard lock(t_.mu);
    if (socketClosed_) return;
    socketClosed_ = true;
    t_.calls.push_back("socket-close");
  }
  void CloseClient() override {
    std::shared_ptr<ScriptedConn> c;
    {
      std::lock_guard lock(t_.mu);
      if (clientClosed_) return;
      clientClosed_ = true;
      t_.calls.push_back("client-close");
      c = conn_;
    }
    // The connection is only cancelled, not closed, so its server allocation stays live.
    if (c) c->Quiesce();
  }
  Result<turn::DetachedAllocation> DetachAllocation() override {
    std::shared_ptr<ScriptedConn> c;
    {
      std::lock_guard lock(t_.mu);
      // Logged even when there is no connection to detach.
      t_.calls.push_back("detach");
      c = conn_;
    }
    if (!c) return Fail(turn::ErrNoDetachableAllocation);
    // Marking the connection detached first means a later Close logs "conn-close detached" and
    // leaves the allocation on the server.
    c->Detach();
    c->Quiesce();
    // Returns the relayed address, the server at loopback:3478 and a fixed 600 seconds.
    return turn::DetachedAllocation{*c->LocalAddr(), AddrPort(IPAddr::V4Loopback(), 3478),
                                    std::chrono::seconds(600)};
  }
  Status ProbeAllocation() override {
    std::lock_guard lock(t_.mu);
    ++t_.probes;
    return t_.probeResult;
  }
  std::shared_ptr<ScriptedConn> conn() {
    std::lock_guard lock(t_.mu);
    return conn_;
  }

 private:
  ScriptedTurn& t_;
  std::uint16_t bindPort_;
  std::shared_ptr<ScriptedConn> conn_;
  bool clientClosed_ = false;
  bool socketClosed_ = false;
};

}  // namespace wd::relay::testing
