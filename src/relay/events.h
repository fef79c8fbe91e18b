// Target events: every observable change of a target (state, adoptability, generation, relayed
// address, publication revision) reaches the one consumer once, numbered per target from 1, in
// order, on one delivery task and outside every lock of the manager.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/addr.h"
#include "base/error.h"
#include "base/task_group.h"

namespace wd::relay {

inline const Error ErrSharedRelayEventConsumerRequired =
    Error::New("shared relay target-event consumer is required");
inline const Error ErrSharedRelayEventRegistrationAfterPrepare =
    Error::New("shared relay target-event registration must precede Prepare");
inline const Error ErrSharedRelayEventConsumerRegistered =
    Error::New("shared relay target-event consumer already registered");

enum class SharedRelayGenerationState : int {
  None = 0,
  Active = 1,
  Suspect = 2,
  Lost = 3,
  Replacing = 4,
  Closed = 5,
};
// "none", "active", ...; "unknown(N)" for any other value.
std::string SharedRelayGenerationStateString(SharedRelayGenerationState s);

struct SharedRelayTargetEvent {
  std::string TargetKey;
  std::uint64_t TransitionSeq = 0;
  bool Initial = false;
  SharedRelayGenerationState Previous = SharedRelayGenerationState::None;
  SharedRelayGenerationState State = SharedRelayGenerationState::None;
  bool Adoptable = false;
  std::uint64_t Generation = 0;
  std::optional<AddrPort> RelayedAddr;  // nothing when the target has none
  std::uint64_t Revision = 0;
};

// The observable part of an event; an unchanged tuple is not repeated.
struct sharedRelayEventTuple {
  SharedRelayGenerationState state = SharedRelayGenerationState::None;
  bool adoptable = false;
  std::uint64_t generation = 0;
  std::optional<AddrPort> relayedAddr;
  std::uint64_t revision = 0;
  friend bool operator==(const sharedRelayEventTuple&, const sharedRelayEventTuple&) = default;
};

// An unbounded queue of events and at most one delivery task, started by the first event queued
// into an idle notifier and ending when it finds the queue empty. Producers never wait for the
// consumer.
class sharedRelayEventNotifier {
 public:
  explicit sharedRelayEventNotifier(std::function<void(const SharedRelayTargetEvent&)> consumer)
      : consumer_(std::move(consumer)) {}
  // Joins the delivery task.
  ~sharedRelayEventNotifier();

  // Dropped once closed.
  void enqueue(SharedRelayTargetEvent ev);
  // Events queued before are still delivered; later ones are dropped.
  void close();

 private:
  void deliver();

  std::mutex mu_;
  bool running_ = false;
  bool closed_ = false;
  std::deque<SharedRelayTargetEvent> events_;
  std::function<void(const SharedRelayTargetEvent&)> consumer_;
  TaskGroup notifiers_;  // last: joined before the fields above go
};

}  // namespace wd::relay
