// The relay control over a shared TURN relay manager with one target, and the factory that
// builds such a manager for one TURN server with the keeper's relay settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/store.h"
#include "keeper/internal/relay_control.h"
#include "relay/manager.h"

namespace wd::keeper::internal {

inline const Error errRelayTargetCount = Error::New("keeper: expected one relay target");

// What the relay factory takes from the keeper's configuration.
struct relayManagerSettings {
  std::string TURNUsername;
  std::string TURNPassword;  // a secret: never logged
  std::vector<std::uint16_t> RelayLanePorts;  // one local bind 0.0.0.0:p each
  Duration AllocationRefreshInterval = std::chrono::seconds(15);
  relay::SharedRelayKey ActiveKey;
  std::vector<std::uint8_t> NodeLineage;
  std::shared_ptr<relay::SharedRelayStore> Store;
  // The manager's clock and allocators; the defaults (the system clock, TURN clients on real
  // sockets) everywhere but in tests.
  relay::SharedRelayManagerDeps Deps;
};

class relayAdapter final : public relayControl {
 public:
  // `store` is the manager's store, kept alive as long as the manager.
  relayAdapter(std::shared_ptr<relay::SharedRelayManager> manager, std::string key,
               std::shared_ptr<relay::SharedRelayStore> store = nullptr)
      : store_(std::move(store)), manager_(std::move(manager)), key_(std::move(key)) {}

  Status Close() override;
  Status Prepare(const Context& ctx) override;
  Status Probe(const Context& ctx) override;
  Status Release() override;
  relayTargetSnapshot Snapshot() override;
  std::shared_ptr<ice::SharedRelayManager> sharedManager() const override { return manager_; }

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<relay::SharedRelayStore> store_;  // first: outlives the manager
  std::shared_ptr<relay::SharedRelayManager> manager_;
  std::string key_;
};

// The control's view of a manager's snapshot (also what an adapter's Snapshot returns).
relayTargetSnapshot relaySnapshotFrom(const relay::SharedRelayTargetSnapshot& s);
// A manager's target event as the relay owner takes it (Epoch and Server zero).
relayTargetEvent relayEventFrom(const relay::SharedRelayTargetEvent& e);

// Builds a shared relay manager for `server` with one target over the lane ports and returns
// its adapter; its events go to `emit`. Nothing is allocated before the adapter's Prepare.
Result<relayControlPtr> newRelay(const relayManagerSettings& settings, AddrPort server,
                                 relayEmit emit);

}  // namespace wd::keeper::internal
