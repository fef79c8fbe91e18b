// A test world for the shared relay manager: the keeper's profile, one target on a fake clock
// with scripted TURN over a given store, and the keyring of its records. For GoogleTest tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "relay/record.h"

namespace wd::relay::testing {

// The profile the keeper runs the manager with.
inline SharedRelayProfile KeeperProfile() {
  using namespace std::chrono_literals;
  SharedRelayProfile p;
  p.RecoveryBinds = 4;
  p.InboundQueuePackets = 256;
  p.PermissionIdleTimeout = 300s;
  p.AllocationRefreshInterval = 15s;
  p.SuspectEscalationBudget = 0s;
  p.RecoveryDeadline = 10s;
  p.MaxRemoteCandidates = 64;
  p.MaxRemotePeerReflexiveCandidates = 16;
  p.RTO = 200ms;
  p.HintValidity = 600s;
  p.DurableAckTimeout = 2s;
  return p;
}

// One target (four loopback binds) on a fake clock, with scripted TURN and the given store; it
// records the manager's events.
class World {
 public:
  explicit World(SharedRelayStore* store) : store_(store) {}

  SharedRelayManagerConfig Config(std::vector<std::uint8_t> lineage = {1, 2, 3}) {
    SharedRelayManagerConfig c;
    SharedRelayTarget t;
    t.URL.host = "127.0.0.1";
    t.URL.port = 3478;
    t.URL.username = "user";
    t.URL.password = "pw";
    for (int i = 0; i < 4; ++i)
      t.LocalBinds.push_back(AddrPort(IPAddr::V4Loopback(), static_cast<std::uint16_t>(41000 + i)));
    c.Targets.push_back(t);
    c.Profile = profile;
    c.Recovery.ActiveKey.ID = 1;
    c.Recovery.ActiveKey.Key.fill(7);
    c.Recovery.NodeLineage = std::move(lineage);
    c.Recovery.Store = store_;
    return c;
  }

  std::unique_ptr<SharedRelayManager> Make(std::vector<std::uint8_t> lineage = {1, 2, 3}) {
    SharedRelayManagerDeps deps;
    deps.clock = &clock;
    deps.healthPollInterval = std::chrono::hours(1000);  // health is polled by the tests through ProbeTarget
    deps.allocatorFactory = [this](const sharedRelayTargetState& t, int ordinal)
        -> Result<std::shared_ptr<sharedRelayAllocator>> {
      if (turn.busyOrdinals.count(ordinal))
        return Fail(Error::Wrap("shared relay local bind unavailable: address already in use",
                                ErrSharedRelayBindUnavailable));
      auto a = std::make_shared<ScriptedAllocator>(turn, t.binds[ordinal].Port());
      std::lock_guard lock(mu_);
      allocators.push_back(a);
      return std::shared_ptr<sharedRelayAllocator>(a);
    };
    auto m = NewSharedRelayManager(Config(std::move(lineage)), std::move(deps));
    EXPECT_TRUE(m.has_value());
    key = (*m)->TargetKeys().at(0);
    return std::move(*m);
  }

  void Watch(SharedRelayManager& m) {
    ASSERT_TRUE(m.OnTargetEvent([this](const SharedRelayTargetEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }));
  }
  std::vector<SharedRelayTargetEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SharedRelayGenerationState> States() {
    std::vector<SharedRelayGenerationState> out;
    for (const auto& e : Events()) out.push_back(e.State);
    return out;
  }
  bool WaitEvents(std::size_t n) {
    return Eventually([&] { return Events().size() >= n; });
  }
  SharedRelayTargetSnapshot Snap(SharedRelayManager& m) {
    auto s = m.TargetSnapshot(key);
    EXPECT_TRUE(s.has_value());
    return s ? *s : SharedRelayTargetSnapshot{};
  }
  std::shared_ptr<ScriptedAllocator> LastAllocator() {
    std::lock_guard lock(mu_);
    return allocators.back();
  }

  FakeClock clock;
  ScriptedTurn turn;
  SharedRelayProfile profile = KeeperProfile();
  std::string key;
  std::vector<std::shared_ptr<ScriptedAllocator>> allocators;

 private:
  SharedRelayStore* store_;
  std::mutex mu_;
  std::vector<SharedRelayTargetEvent> events_;
};

// The keyring of the records World's managers write.
inline sharedRelayKeyring Ring() {
  SharedRelayKey k;
  k.ID = 1;
  k.Key.fill(7);
  return {k};
}

}  // namespace wd::relay::testing
