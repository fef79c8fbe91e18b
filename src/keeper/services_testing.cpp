/*
 * In-memory versions of the services the keeper gets from the session, for tests. FakePublisher
 * and FakeReceiver replay scripted failures or answers in call order. MemoryBoard shares one
 * mutex-guarded slot between a publisher and any number of receivers, and each receiver remembers
 * the last version it returned. MemoryStore adds an optional load delay, a write hook and scripted
 * failures, and EventRecorder collects events and lets a test wait for a count. Hooks are copied
 * under the mutex and run after it is released.
 */
#include "keeper/services_testing.h"

namespace wd::keeper::testing {

Status FakePublisher::PublishIfUpdated(const Record& record) {
  // The hook runs with mu_ released, so a hook that blocks or calls Calls() or Published() does
  // not deadlock.
  std::function<void(const Record&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(record);
  std::lock_guard lock(mu_);
  // The record is logged before the failure check, so failed offers appear in Calls().
  calls_.push_back(record);
  if (!failures_.empty()) {
    Error err = failures_.front();
    failures_.pop_front();
    // On a scripted failure published_ keeps its previous value.
    return Fail(err);
  }
  published_ = record;
  return Ok();
}

void FakePublisher::FailNext(Error err) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(err));
}

void FakePublisher::SetHook(std::function<void(const Record&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<Record> FakePublisher::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<Record> FakePublisher::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

Result<Record> FakeReceiver::ReceiveIfUpdated() {
  std::lock_guard lock(mu_);
  ++calls_;
  if (script_.empty()) return Record{};
  Result<Record> r = std::move(script_.front());
  script_.pop_front();
  return r;
}

void FakeReceiver::Push(Result<Record> answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

int FakeReceiver::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

class MemoryBoard::publisher final : public LocalPeerPublisher {
 public:
  explicit publisher(std::shared_ptr<slot> s) : slot_(std::move(s)) {}
  Status PublishIfUpdated(const Record& record) override {
    std::lock_guard lock(slot_->mu);
    // Republishing a set-equal record leaves version unchanged, so receivers do not report it as
    // new.
    if (slot_->record && sameRecordSet(*slot_->record, record)) return Ok();
    slot_->record = record;
    ++slot_->version;
    return Ok();
  }

 private:
  std::shared_ptr<slot> slot_;
};

class MemoryBoard::receiver final : public RemotePeerReceiver {
 public:
  explicit receiver(std::shared_ptr<slot> s) : slot_(std::move(s)) {}
  Result<Record> ReceiveIfUpdated() override {
    std::lock_guard lock(slot_->mu);
    // version is bumped before a record is visible and seen_ starts at 0. A receiver therefore
    // returns the current record once, even if it was made after the publish.
    if (!slot_->record || slot_->version == seen_) return Record{};
    seen_ = slot_->version;
    return *slot_->record;
  }

 private:
  std::shared_ptr<slot> slot_;
  std::uint64_t seen_ = 0;  // under slot_->mu
};

std::shared_ptr<LocalPeerPublisher> MemoryBoard::Publisher() const {
  return std::make_shared<publisher>(slot_);
}

// Each receiver has its own seen_, so several receivers each get every new version once.
std::shared_ptr<RemotePeerReceiver> MemoryBoard::NewReceiver() const {
  return std::make_shared<receiver>(slot_);
}

std::optional<Record> MemoryBoard::Current() const {
  std::lock_guard lock(slot_->mu);
  return slot_->record;
}

std::uint64_t MemoryBoard::Version() const {
  std::lock_guard lock(slot_->mu);
  return slot_->version;
}

Result<std::optional<std::vector<std::uint8_t>>> MemoryStore::LoadTargetState(
    const Context& ctx, std::string_view key) {
  Duration delay;
  {
    std::lock_guard lock(mu_);
    delay = loadDelay_;
  }
  // The delay is read under the lock but slept without it. A context that ends during the sleep
  // returns its error.
  if (delay > Duration::zero()) {
    if (auto s = ctx.Sleep(delay); !s) return Fail(s.error());
  }
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  if (loadFailure_) return Fail(*loadFailure_);
  auto it = entries_.find(key);
  // A stored empty vector reads as absent, the same as a missing key. Get() below returns it as an
  // empty vector instead.
  if (it == entries_.end() || it->second.empty()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(it->second);
}

Status MemoryStore::PersistTargetState(const Context& ctx, std::string_view key,
                                       std::span<const std::uint8_t> record) {
  // A context already done fails before the hook runs and before the write is counted.
  if (auto err = ctx.Err()) return Fail(*err);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = writeHook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  // writes_ counts attempts, scripted failures included.
  ++writes_;
  if (!writeFailures_.empty()) {
    Error err = writeFailures_.front();
    writeFailures_.pop_front();
    return Fail(err);
  }
  // entries_ uses std::less<>, so find takes a string_view directly; inserting still needs a
  // std::string key.
  entries_[std::string(key)] = std::vector<std::uint8_t>(record.begin(), record.end());
  return Ok();
}

void MemoryStore::FailNextWrite(Error err) {
  std::lock_guard lock(mu_);
  writeFailures_.push_back(std::move(err));
}

void MemoryStore::SetWriteHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  writeHook_ = std::move(hook);
}

void MemoryStore::FailLoad(Error err) {
  std::lock_guard lock(mu_);
  loadFailure_ = std::move(err);
}

void MemoryStore::SetLoadDelay(Duration d) {
  std::lock_guard lock(mu_);
  loadDelay_ = d;
}

std::optional<std::vector<std::uint8_t>> MemoryStore::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::Set(std::string_view key, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  entries_[std::string(key)] = std::move(bytes);
}

int MemoryStore::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

EventCallback EventRecorder::Callback() {
  return [this](const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    // The notify wakes WaitFor callers, whose predicate rereads events_.size() under mu_.
    changed_.NotifyAll();
  };
}

std::vector<Event> EventRecorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> EventRecorder::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Event& e : events_) names.emplace_back(EventName(e));
  return names;
}

bool EventRecorder::WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
  // The timeout context bounds the wait and cancel releases it. An error from Wait, as on the
  // deadline, gives false.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  std::unique_lock lock(mu_);
  Status s = changed_.Wait(lock, ctx, [&] { return events_.size() >= n; });
  cancel();
  return s.has_value();
}

}  // namespace wd::keeper::testing
