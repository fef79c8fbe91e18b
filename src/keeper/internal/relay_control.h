// The relay owner's handle on one shared TURN relay target (a manager for one TURN server), and
// the factory that builds one. The engine builds them over the shared relay manager; tests build
// scripted ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_slot.h"
#include "ice/shared_relay.h"
#include "keeper/internal/relay_decide.h"

namespace wd::keeper::internal {

// A target's state as the relay owner reads it on demand.
struct relayTargetSnapshot {
  // Seq, State, Generation, RelayedAddr, Adoptable, Revision; Initial, Epoch and Server zero.
  relayTargetEvent Event;
  // When the manager allows the next attempt. The manager keeps it as a wall time; the owner
  // converts it to its monotonic clock where it waits on it.
  std::optional<WallTime> RetryAfter;
  bool SuspectEscalated = false;
};

class relayControl {
 public:
  virtual ~relayControl() = default;
  virtual Status Close() = 0;
  virtual Status Prepare(const Context& ctx) = 0;
  virtual Status Probe(const Context& ctx) = 0;
  virtual Status Release() = 0;
  // A closed manager or an unknown target reads as state closed, every other field zero.
  virtual relayTargetSnapshot Snapshot() = 0;
  // The shared relay manager that ICE agents lease lanes from; null for controls over none.
  virtual std::shared_ptr<ice::SharedRelayManager> sharedManager() const { return nullptr; }
};
using relayControlPtr = std::shared_ptr<relayControl>;

// Receives the manager's target events (Epoch and Server zero); called from the manager's
// delivery task, so it must never block.
using relayEmit = std::function<void(const relayTargetEvent&)>;

// Builds a control for one TURN server whose events go to `emit`. Nothing is allocated on the
// server before the control's first Prepare.
using relayFactory = std::function<Result<relayControlPtr>(AddrPort server, relayEmit emit)>;

// The shared relay manager that new ICE agents use: the one of the control the relay owner
// adopted last. Written by the relay owner's callback, read by session adapters on their tasks.
class relayManagerHolder {
 public:
  // Stores the control's manager; null for a control that has none.
  void commit(const relayControlPtr& control) {
    value_.Store(control ? control->sharedManager() : nullptr);
  }
  std::shared_ptr<ice::SharedRelayManager> load() const { return value_.Load(); }

 private:
  SharedSlot<ice::SharedRelayManager> value_;
};

}  // namespace wd::keeper::internal
