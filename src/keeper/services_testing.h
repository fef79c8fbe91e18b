// In-memory stand-ins for what the session gives the keeper: publisher, receiver, durable store
// and event callback. For tests only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/condition.h"
#include "keeper/events.h"
#include "keeper/services.h"

namespace wd::keeper::testing {

// Publishes into memory. Scripted failures are used up one per call, in order.
class FakePublisher final : public LocalPeerPublisher {
 public:
  Status PublishIfUpdated(const Record& record) override;

  void FailNext(Error err);
  // Runs inside PublishIfUpdated before the answer (to block, or to look at the state).
  void SetHook(std::function<void(const Record&)> hook);
  // Every record offered, failed ones included.
  std::vector<Record> Calls() const;
  // The record currently held as published, if any.
  std::optional<Record> Published() const;

 private:
  mutable std::mutex mu_;
  std::deque<Error> failures_;
  std::function<void(const Record&)> hook_;
  std::vector<Record> calls_;
  std::optional<Record> published_;
};

// Answers ReceiveIfUpdated from a script; an empty script answers the zero record.
class FakeReceiver final : public RemotePeerReceiver {
 public:
  Result<Record> ReceiveIfUpdated() override;
  void Push(Result<Record> answer);
  int Calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<Result<Record>> script_;
  int calls_ = 0;
};

// One node's signalling slot in memory, the way two sessions exchange records: the node's
// publisher writes it, and every receiver made for it answers a record it has not yet returned
// (a new value each time the slot changes), else the zero record.
class MemoryBoard {
 public:
  std::shared_ptr<LocalPeerPublisher> Publisher() const;
  std::shared_ptr<RemotePeerReceiver> NewReceiver() const;
  std::optional<Record> Current() const;
  // Times the slot changed.
  std::uint64_t Version() const;

 private:
  class publisher;
  class receiver;
  struct slot {
    mutable std::mutex mu;
    std::optional<Record> record;
    std::uint64_t version = 0;
  };
  std::shared_ptr<slot> slot_ = std::make_shared<slot>();
};

// A durable store in memory. Scripted failures are used up one per write, in order.
class MemoryStore final : public Store {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context& ctx,
                                                                   std::string_view key) override;
  Status PersistTargetState(const Context& ctx, std::string_view key,
                            std::span<const std::uint8_t> record) override;

  void FailNextWrite(Error err);
  // Runs inside each write after the context check and before the write (to hold a writer).
  void SetWriteHook(std::function<void()> hook);
  void FailLoad(Error err);
  // Load waits this long on the context's clock before answering (a slow store).
  void SetLoadDelay(Duration d);
  std::optional<std::vector<std::uint8_t>> Get(std::string_view key) const;
  void Set(std::string_view key, std::vector<std::uint8_t> bytes);
  int Writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries_;
  std::deque<Error> writeFailures_;
  std::optional<Error> loadFailure_;
  Duration loadDelay_{0};
  std::function<void()> writeHook_;
  int writes_ = 0;
};

// An OnEvent that keeps what it is given; tests wait for a count of events.
class EventRecorder {
 public:
  EventCallback Callback();
  std::vector<Event> Events() const;
  std::vector<std::string> Names() const;
  // Waits (real time, bounded) until at least n events were delivered; false on time-out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable Condition changed_;
  std::vector<Event> events_;
};

}  // namespace wd::keeper::testing
