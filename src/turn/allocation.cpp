/*
 * Keeps a TURN allocation alive and tracks its health. Two PeriodicTimers, id 0 for the allocation
 * and id 1 for permissions, call OnRefreshTimers from their own loops. Each sends Refresh or
 * CreatePermission requests through the weakly held client and makes up to three attempts while
 * 438 responses supply a new nonce (ErrTryAgain). Permissions live in a PermissionMap keyed by
 * unmapped IP: created by GetOrCreate, installed by CreatePermission, pruned when idle. Outcomes
 * are stored under healthMu_ as StableCopy errors, and a 437 from either request type marks the
 * allocation lost for good, while nonce and lifetime are shared under mu_.
 */
#include "turn/allocation.h"

#include <algorithm>

#include "base/select.h"
#include "base/timer.h"
#include "turn/errors.h"
#include "turn/schedule.h"

namespace wd::turn {

namespace {

// Counts attempts, not retries: one first try plus at most two after a 438.
constexpr int kMaxAttempts = 3;

// A count since the clock's epoch, so lastUsed fits in an atomic 64-bit integer.
std::int64_t Nanos(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A failure whose text is an error response's type, for responses without a readable code.
Error UnreadableCode(const stun::Message& res, const Error& why) {
  return Error::Wrap(res.Type().String(), why);
}

// Payload for a copy that found no ErrorResponse, so every StableCopy result carries some payload.
struct StableCopyMark {};

// Depth-first: the first ErrorResponse payload met in pre-order is kept, and every leaf with no
// causes and no payload is collected.
void CollectStable(const Error& err, std::vector<Error>& sentinels,
                   std::optional<stun::ErrorResponse>& response) {
  if (!response)
    if (const auto* r = std::any_cast<stun::ErrorResponse>(&err.Payload())) response = *r;
  if (err.Causes().empty() && !err.Payload().has_value()) sentinels.push_back(err);
  for (const Error& c : err.Causes()) CollectStable(c, sentinels, response);
}

}  // namespace

// The copy keeps the original text, the collected leaves as causes and the first ErrorResponse;
// intermediate wrappers and other payloads are dropped.
Error StableCopy(const Error& err) {
  std::vector<Error> sentinels;
  std::optional<stun::ErrorResponse> response;
  CollectStable(err, sentinels, response);
  if (response) return Error::WithPayload(err.Message(), *response, std::move(sentinels));
  return Error::WithPayload(err.Message(), StableCopyMark{}, std::move(sentinels));
}

// ---- PermissionMap

std::shared_ptr<Permission> PermissionMap::GetOrCreate(AddrPort addr, MonoTime now) {
  // The key drops the port and unmaps IPv4-mapped addresses, so every port of one IP shares an
  // entry, which keeps the first port seen. Each call refreshes lastUsed, even on an existing
  // entry.
  std::unique_lock lock(mu_);
  auto& slot = map_[addr.Addr().Unmap()];
  if (!slot) slot = std::make_shared<Permission>(addr);
  slot->lastUsed.store(Nanos(now), std::memory_order_relaxed);
  return slot;
}

// Only installed entries (state 1) are pruned; entries still pending stay regardless of age. The
// removed addresses are returned for logging.
std::vector<AddrPort> PermissionMap::DeleteIdle(MonoTime cutoff) {
  std::unique_lock lock(mu_);
  std::vector<AddrPort> removed;
  const std::int64_t limit = Nanos(cutoff);
  for (auto it = map_.begin(); it != map_.end();) {
    const Permission& p = *it->second;
    if (p.state.load() == 1 && p.lastUsed.load(std::memory_order_relaxed) < limit) {
      removed.push_back(p.addr);
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void PermissionMap::Delete(AddrPort addr) {
  std::unique_lock lock(mu_);
  map_.erase(addr.Addr().Unmap());
}

// Only installed entries are returned, so only those are refreshed.
std::vector<AddrPort> PermissionMap::PermittedAddrs() const {
  std::shared_lock lock(mu_);
  std::vector<AddrPort> out;
  for (const auto& [ip, p] : map_)
    if (p->state.load() == 1) out.push_back(p->addr);
  return out;
}

std::size_t PermissionMap::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

// ---- PeriodicTimer

PeriodicTimer::PeriodicTimer(Clock& clock, int id, std::function<Duration()> interval,
                             std::function<void(int)> handler)
    : clock_(clock), id_(id), interval_(std::move(interval)), handler_(std::move(handler)) {}

// Stop does not wait for the loop; a handler already running finishes on its own.
PeriodicTimer::~PeriodicTimer() {
  Stop();
  // tasks_ goes next: it waits for the loops, leaving one that runs this to end by itself.
}

// A second Start while running returns false. Each Start makes a new Signal, and the loop keeps
// its own copy, so Stop resetting stop_ cannot free it.
bool PeriodicTimer::Start() {
  std::lock_guard lock(mu_);
  if (stop_) return false;
  stop_ = std::make_shared<Signal>();
  tasks_.Spawn([this, stop = stop_] {
    Timer timer(clock_);
    for (;;) {
      // Looked at before `this` is touched: a handler may have ended the timer's owner, whose
      // destructor stops the timer first.
      if (stop->IsClosed()) return;
      // The interval is evaluated each round, so a lifetime changed by the last refresh sets the
      // next wait.
      timer.Reset(interval_());
      bool stopped = false;
      Select sel;
      sel.OnSignal(*stop, [&] { stopped = true; });
      sel.OnTimer(timer, [] {});
      sel.Wait();
      // Checked again in case the timer won the wait while the signal was being closed.
      if (stopped || stop->IsClosed()) return;
      handler_(id_);
    }
  });
  return true;
}

void PeriodicTimer::Stop() {
  std::lock_guard lock(mu_);
  if (!stop_) return;
  stop_->Close();
  stop_.reset();
}

bool PeriodicTimer::IsRunning() const {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

// ---- Allocation

Allocation::Allocation(AllocationConfig cfg)
    : client_(std::move(cfg.client)),
      relayedAddr_(cfg.relayedAddr),
      serverAddr_(cfg.serverAddr),
      integrity_(std::move(cfg.integrity)),
      username_(std::move(cfg.username)),
      realm_(std::move(cfg.realm)),
      clock_(cfg.clock ? *cfg.clock : SystemClock()),
      log_(cfg.log ? cfg.log : SilentLogger()),
      permissionRefreshInterval_(cfg.permissionRefreshInterval),
      allocationRefreshInterval_(cfg.allocationRefreshInterval),
      permissionIdleTimeout_(cfg.permissionIdleTimeout),
      nonce_(std::move(cfg.nonce)),
      lifetime_(cfg.lifetime),
      refreshAllocTimer_(
          clock_, 0,
          [this] { return AllocationRefreshPeriod(allocationRefreshInterval_, Lifetime()); },
          [this](int id) { OnRefreshTimers(id); }),
      refreshPermsTimer_(
          clock_, 1, [this] { return PermissionRefreshPeriod(permissionRefreshInterval_); },
          [this](int id) { OnRefreshTimers(id); }) {
  log_->Debugf("Initial lifetime: {} seconds",
               std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count());
}

Allocation::~Allocation() = default;

// Ids 0 and 1, given in the constructor, select the branch in OnRefreshTimers. Start refuses a
// running timer, so a repeated call logs nothing.
void Allocation::StartTimers() {
  if (refreshAllocTimer_.Start()) log_->Debug("Started refresh allocation timer");
  if (refreshPermsTimer_.Start()) log_->Debug("Started refresh permission timer");
}

// Stops both loops without sending anything to the server; a handler already running still
// completes.
void Allocation::QuiesceLocal() {
  refreshAllocTimer_.Stop();
  refreshPermsTimer_.Stop();
}

Duration Allocation::Lifetime() const {
  std::shared_lock lock(mu_);
  return lifetime_;
}

std::string Allocation::Nonce() const {
  std::shared_lock lock(mu_);
  return nonce_;
}

void Allocation::SetNonce(std::string nonce) {
  log_->Debugf("Set new nonce with {} bytes", nonce.size());
  std::unique_lock lock(mu_);
  nonce_ = std::move(nonce);
}

void Allocation::SetLifetime(Duration d) {
  std::unique_lock lock(mu_);
  lifetime_ = d;
}

// Must be the last additions: integrity covers everything added before it, and a strict decoder
// drops anything after FINGERPRINT. The nonce is read at send time, so one set by a 438 on another
// thread is used.
void Allocation::AddCredentials(stun::Message& m) const {
  m.AddText(stun::AttrType::kUsername, username_);
  m.AddText(stun::AttrType::kRealm, realm_);
  m.AddText(stun::AttrType::kNonce, Nonce());
  m.AddIntegrity(integrity_);
  m.AddFingerprint();
}

// Without a NONCE the stored nonce stays as it is, while the caller still returns ErrTryAgain.
void Allocation::SetNonceFromMsg(const stun::Message& res) {
  auto nonce = res.GetText(stun::AttrType::kNonce);
  if (!nonce) {
    log_->Warn("Refresh allocation: 438 but no nonce.");
    return;
  }
  SetNonce(std::move(*nonce));
  log_->Debug("Refresh allocation: 438, got new nonce.");
}

// The lifetime is sent in whole seconds, truncated. The failure wraps both the sentinel and the
// cause.
Status Allocation::RefreshAllocation(Duration lifetime, bool dontWait) {
  stun::Message m({stun::Method::kRefresh, stun::Class::kRequest});
  m.AddUint32(stun::AttrType::kLifetime,
              static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
  AddCredentials(m);

  log_->Debugf("Send refresh request (dontWait={})", dontWait);
  auto client = client_.lock();
  Result<TransactionResult> res =
      client ? client->PerformTransaction(m, serverAddr_, dontWait) : Fail(ErrClientClosed);
  if (!res) {
    return Fail(Error::Wrap(
        fmt::format("{}: {}", ErrFailedToRefreshAllocation.Message(), res.error().Message()),
        ErrFailedToRefreshAllocation, res.error()));
  }
  // With dontWait no response is read, so the lifetime is not updated.
  if (dontWait) {
    log_->Debug("Refresh request sent");
    return Ok();
  }
  log_->Debug("Refresh request sent, and waiting response");
  const stun::Message& msg = *res->msg;
  if (msg.Type().cls == stun::Class::kError) {
    auto code = msg.GetErrorCode();
    if (!code) return Fail(UnreadableCode(msg, code.error()));
    // A 438 stores the new nonce and asks for another attempt; other codes keep their
    // ErrorResponse payload so RecordRefreshOutcome can spot a 437.
    if (code->code == 438) {
      SetNonceFromMsg(msg);
      return Fail(ErrTryAgain);
    }
    return Fail(stun::ResponseError(msg));
  }
  auto seconds = msg.GetUint32(stun::AttrType::kLifetime);
  if (!seconds) {
    return Fail(Error::Wrap(
        fmt::format("{}: {}", ErrFailedToGetLifetime.Message(), seconds.error().Message()),
        ErrFailedToGetLifetime));
  }
  // The server's granted lifetime replaces ours and sets the next refresh period.
  SetLifetime(std::chrono::seconds(*seconds));
  log_->Debugf("Updated lifetime: {} seconds", *seconds);
  return Ok();
}

// Example: 438, 438, then success returns Ok on the third attempt; three 438s record ErrTryAgain.
Status Allocation::RunAllocationRefresh() {
  Status st;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    st = RefreshAllocation(Lifetime(), false);
    if (st || !Is(st.error(), ErrTryAgain)) break;
  }
  RecordRefreshOutcome(st ? std::nullopt : std::optional<Error>(st.error()));
  return st;
}

// All addresses travel in one request, each as its own XOR-PEER-ADDRESS before the credentials.
Status Allocation::CreatePermissions(std::span<const AddrPort> addrs) {
  stun::Message m({stun::Method::kCreatePermission, stun::Class::kRequest});
  for (const AddrPort& a : addrs) m.AddXorAddress(stun::AttrType::kXorPeerAddress, a);
  AddCredentials(m);
  auto client = client_.lock();
  if (!client) return Fail(ErrClientClosed);
  auto res = client->PerformTransaction(m, serverAddr_, false);
  if (!res) return Fail(res.error());
  if (res->msg->Type().cls == stun::Class::kError) return Fail(CreatePermissionError(*res->msg));
  return Ok();
}

// Builds the error a permission request returns and updates the nonce or the health fields as the
// code requires.
Error Allocation::CreatePermissionError(const stun::Message& res) {
  auto code = res.GetErrorCode();
  if (!code) return UnreadableCode(res, code.error());
  if (code->code == 438) {
    SetNonceFromMsg(res);
    return ErrTryAgain;
  }
  Error err = stun::ResponseError(res);
  // A 437 says the allocation is gone, whichever request learnt it.
  if (code->code == 437) RecordRefreshOutcome(err);
  return err;
}

// entry.mu serialises callers for one peer: a second caller finds state 1 and sends nothing.
Status Allocation::CreatePermission(Permission& entry, AddrPort addr) {
  std::lock_guard lock(entry.mu);
  if (entry.state.load() == 1) return Ok();
  const AddrPort one[] = {addr};
  Status st = CreatePermissions(one);
  if (!st) {
    // Any failure other than ErrTryAgain removes the entry, so the next GetOrCreate starts fresh;
    // a pending entry stays for a retry.
    if (!Is(st.error(), ErrTryAgain)) perms_.Delete(addr);
    return st;
  }
  entry.state.store(1);
  return Ok();
}

Status Allocation::RefreshPermissions() {
  // A zero or negative timeout turns pruning off. Pruning runs first so that idle entries are not
  // refreshed.
  if (permissionIdleTimeout_ > Duration::zero()) {
    for (const AddrPort& a : perms_.DeleteIdle(clock_.Now() - permissionIdleTimeout_))
      log_->Debugf("Garbage-collected idle permission for {}", a);
  }
  std::vector<AddrPort> addrs = perms_.PermittedAddrs();
  if (addrs.empty()) {
    log_->Debug("No permission to refresh");
    return Ok();
  }
  Status st = CreatePermissions(addrs);
  if (!st) {
    if (!Is(st.error(), ErrTryAgain)) log_->Errorf("Fail to refresh permissions: {}", st.error());
    return st;
  }
  log_->Debug("Refresh permissions successful");
  return Ok();
}

Status Allocation::RunPermissionRefresh() {
  Status st;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    st = RefreshPermissions();
    if (st || !Is(st.error(), ErrTryAgain)) break;
  }
  RecordPermissionRefreshOutcome(st ? std::nullopt : std::optional<Error>(st.error()));
  return st;
}

void Allocation::OnRefreshTimers(int id) {
  // Held to the end: should this be the last reference to the client, the client and with it
  // this allocation go only after the handler is done with them.
  auto keep = client_.lock();
  log_->Debugf("Refresh timer {} expired", id);
  if (id == 0) {
    if (Status st = RunAllocationRefresh(); !st)
      log_->Warnf("Failed to refresh allocation: {}", st.error());
  } else if (id == 1) {
    if (Status st = RunPermissionRefresh(); !st)
      log_->Warnf("Failed to refresh permissions: {}", st.error());
  }
}

void Allocation::RecordRefreshOutcome(const std::optional<Error>& err) {
  std::unique_lock lock(healthMu_);
  // Once a 437 is seen it sticks; later outcomes, successes included, are ignored.
  if (confirmedLost_) return;
  refreshFailing_ = err.has_value();
  lastRefreshErr_ = err ? std::optional<Error>(StableCopy(*err)) : std::nullopt;
  if (err) {
    // Tested on the original error; a 437 from a permission request arrives here through
    // CreatePermissionError.
    const auto* r = As<stun::ErrorResponse>(*err);
    if (r && r->code == 437) confirmedLost_ = true;
  }
}

void Allocation::RecordPermissionRefreshOutcome(const std::optional<Error>& err) {
  std::unique_lock lock(healthMu_);
  permRefreshFailing_ = err.has_value();
  lastPermRefreshErr_ = err ? std::optional<Error>(StableCopy(*err)) : std::nullopt;
}

AllocationHealth Allocation::Health() const {
  std::shared_lock lock(healthMu_);
  AllocationHealth h;
  h.refreshFailing = refreshFailing_;
  h.lastRefreshErr = lastRefreshErr_;
  h.confirmedLost = confirmedLost_;
  h.permissionRefreshFailing = permRefreshFailing_;
  h.lastPermissionRefreshErr = lastPermRefreshErr_;
  // Read under the map's own lock; the count includes pending entries.
  h.permissionCount = static_cast<std::int64_t>(perms_.Size());
  return h;
}

}  // namespace wd::turn
