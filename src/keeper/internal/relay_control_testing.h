// Test doubles of the relay owner's controls: a scripted control that reports the target states
// the test asks for, and a factory that builds such controls (or fails to) and keeps them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/udp.h"
#include "keeper/internal/relay_control.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

// Lane ports for a relay manager on real sockets: four UDP ports free a moment ago in the calling
// thread's network namespace.
inline std::vector<std::uint16_t> FreeLanePorts() {
  std::vector<std::unique_ptr<UdpSocket>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), 0));
    if (!s) break;
    ports.push_back((*s)->LocalAddr().Port());
    held.push_back(std::move(*s));
  }
  return ports;
}

// Waits in real time for `pred`, for owner tasks the test cannot join.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a scripted control does; the factory hands each new control a copy of its current script.
struct relayScript {
  std::optional<Error> prepareErr;  // Prepare fails with it (after emitting nothing)
  bool prepareBlocks = false;       // Prepare waits until its context ends
  int prepareState = relayTargetActive;  // the state a successful Prepare reports
  std::optional<Duration> giveUpIn;  // the snapshot's give-up time, from the wall clock's now
  int extraEvents = 0;  // Prepare emits this many suspect events before its final one
  std::shared_ptr<Signal> prepareGate;  // when set, Prepare emits nothing before it is closed
  bool suspectEscalated = false;        // the snapshot's flag
};

class scriptedRelayControl final : public relayControl {
 public:
  scriptedRelayControl(AddrPort server, relayEmit emit, relayScript script, Clock& clock,
                       std::uint64_t generation)
      : server(server), emit_(std::move(emit)), script_(script), clock_(clock),
        generation_(generation) {}

  Status Close() override {
    ++closes;
    return Ok();
  }
  Status Prepare(const Context& ctx) override {
    relayScript s = script();  // before the count: a test that sees the call may change it
    ++prepares;
    if (s.prepareBlocks) {
      Signal never;
      (void)never.Wait(ctx);  // returns with the context's error
      return Fail(ErrCanceled);
    }
    if (s.prepareErr) return Fail(*s.prepareErr);
    if (s.prepareGate) {
      if (Status w = s.prepareGate->Wait(ctx); !w) return w;
    }
    for (int i = 0; i < s.extraEvents; ++i) emitState(relayTargetSuspect);
    emitState(s.prepareState);
    return Ok();
  }
  Status Probe(const Context&) override {
    ++probes;
    return Ok();
  }
  Status Release() override {
    ++releases;
    return Ok();
  }
  relayTargetSnapshot Snapshot() override {
    ++snapshots;
    std::lock_guard lock(mu_);
    relayTargetSnapshot snap;
    snap.Event = current_;
    snap.Event.Initial = false;
    if (script_.giveUpIn) snap.RetryAfter = clock_.WallNow() + *script_.giveUpIn;
    snap.SuspectEscalated = script_.suspectEscalated;
    return snap;
  }

  // Moves the target to `state` and reports it as the manager would.
  void emitState(int state) {
    relayTargetEvent e;
    {
      std::lock_guard lock(mu_);
      current_.Seq = ++seq_;
      current_.State = state;
      current_.Generation = generation_;
      current_.RelayedAddr = relayedAddr();
      e = current_;
    }
    if (emit_) emit_(e);
  }
  relayScript script() {
    std::lock_guard lock(mu_);
    return script_;
  }
  void setScript(const relayScript& s) {
    std::lock_guard lock(mu_);
    script_ = s;
  }
  AddrPort relayedAddr() const {
    return AddrPort(IPAddr::V4(198, 51, 100, static_cast<std::uint8_t>(generation_)), 50000);
  }

  const AddrPort server;
  std::atomic<int> prepares{0}, probes{0}, releases{0}, closes{0}, snapshots{0};

 private:
  relayEmit emit_;
  std::mutex mu_;
  relayScript script_;
  Clock& clock_;
  const std::uint64_t generation_;
  std::uint64_t seq_ = 0;
  relayTargetEvent current_;
};

// Builds scripted controls; each gets the next generation number, so their relayed addresses
// differ. The first `failures` calls fail.
class scriptedRelayFactory {
 public:
  explicit scriptedRelayFactory(Clock& clock) : clock_(clock) {}

  relayFactory fn() {
    return [this](AddrPort server, relayEmit emit) -> Result<relayControlPtr> {
      std::lock_guard lock(mu_);
      ++calls_;
      if (failures_ > 0) {
        --failures_;
        return Fail(Error::New("relay factory: scripted failure"));
      }
      auto c = std::make_shared<scriptedRelayControl>(server, std::move(emit), script_, clock_,
                                                      built_.size() + 1);
      built_.push_back(c);
      return relayControlPtr(c);
    };
  }
  void failNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  void setScript(const relayScript& s) {
    std::lock_guard lock(mu_);
    script_ = s;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::shared_ptr<scriptedRelayControl> built(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < built_.size() ? built_[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return built_.size();
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  int calls_ = 0;
  int failures_ = 0;
  relayScript script_;
  std::vector<std::shared_ptr<scriptedRelayControl>> built_;
};

}  // namespace wd::keeper::testing
