// The one record through which the file session configures the connectivity keeper, its
// defaults and its checks. NewKeeper checks the record as given, completes it (defaults, owned
// verification groups, the chosen ports), checks it again and hands the completed copy to every
// owner; nothing changes it afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "relay/store.h"
#include "keeper/errors.h"
#include "keeper/host_strategy.h"

namespace wd::stun {
class Message;
}

namespace wd::keeper {

// Defined with the keeper's events and record.
struct Event;
class LocalPeerPublisher;
class RemotePeerReceiver;

// A further run of consecutive STUN ports on the IP of one configured STUN server.
struct STUNVerificationGroup {
  std::optional<IPAddr> IP;  // unset is refused by validate
  std::vector<std::uint16_t> Ports;
  friend bool operator==(const STUNVerificationGroup&, const STUNVerificationGroup&) = default;
};

// Adds an attribute to an outgoing binding request.
using STUNAttributeSetter = std::function<void(stun::Message&)>;

inline constexpr Duration DefaultProbeInterval = std::chrono::seconds(5);
inline constexpr Duration DefaultProbeDeadline = std::chrono::seconds(4);
inline constexpr Duration DefaultNATFactFreshness = std::chrono::seconds(15);
inline constexpr Duration DefaultFetchInterval = std::chrono::seconds(5);
inline constexpr Duration DefaultKeepaliveInterval = std::chrono::seconds(1);
inline constexpr Duration DefaultDisconnectedTimeout = std::chrono::seconds(3);
inline constexpr Duration DefaultAllocationRefreshInterval = std::chrono::seconds(15);
inline constexpr Duration DefaultAttemptBudget = std::chrono::seconds(3);
inline constexpr Duration DefaultNominationWait = std::chrono::seconds(2);
inline constexpr Duration DefaultPublishRetryBase = std::chrono::seconds(1);
inline constexpr Duration DefaultPublishRetryCap = std::chrono::seconds(30);
inline constexpr Duration DefaultHealthcheckDeadline = std::chrono::seconds(4);
inline constexpr Duration DefaultRecoveryRelayAcceptanceMinWait = std::chrono::milliseconds(500);
inline constexpr Duration DefaultRelayProbeMinInterval = std::chrono::seconds(5);
inline constexpr Duration DefaultRecoveryFetchBoostInterval = std::chrono::seconds(2);
inline constexpr Duration DefaultHostSelectionInterval = std::chrono::seconds(5);

inline constexpr std::size_t kMaxRelayLanePorts = 256;
inline constexpr std::size_t kMaxNodeLineage = 64;

struct Config {
  // Receive buffer of every ICE agent; 0 keeps the agent's own default; never negative.
  std::int64_t ICEReceiveBufferSize = 0;
  // Publishes the local record; required.
  std::shared_ptr<LocalPeerPublisher> Publisher;
  // Receives every keeper event, one at a time, from one task; optional.
  std::function<void(const Event&)> OnEvent;
  // Dynamic mode: at least two, on two distinct IPs; also the route targets of host and port
  // selection, in this order.
  std::vector<AddrPort> STUNServers;
  std::vector<AddrPort> TURNServers;
  std::vector<STUNVerificationGroup> STUNVerificationGroups;
  std::string TURNUsername;
  std::string TURNPassword;  // a secret: never logged
  // Local UDP port of the direct socket; 0 chooses one.
  std::uint16_t DirectPort = 0;
  // Fixed local ports of the shared relay's binds; empty derives four.
  std::vector<std::uint16_t> RelayLanePorts;
  // Holds the publication state and the shared relay's records; required.
  std::shared_ptr<relay::SharedRelayStore> Store;
  relay::SharedRelayKey ActiveKey;
  // 1 to 64 bytes naming this node: seeds the identity port and the relay's recovery.
  std::vector<std::uint8_t> NodeLineage;
  // When set, static mode: no server selection, NAT detection or relay.
  std::optional<AddrPort> StaticExternal;
  // Chooses the advertised host addresses; unset takes the primary strategy.
  std::shared_ptr<HostSelectionStrategy> HostStrategy;

  // The sixteen durations; zero takes the default of the same name.
  Duration ProbeInterval{};
  Duration ProbeDeadline{};
  Duration NATFactFreshness{};
  Duration FetchInterval{};
  Duration KeepaliveInterval{};
  Duration DisconnectedTimeout{};
  Duration AllocationRefreshInterval{};
  Duration AttemptBudget{};
  Duration NominationWait{};
  Duration PublishRetryBase{};
  Duration PublishRetryCap{};
  Duration HealthcheckDeadline{};
  Duration RecoveryRelayAcceptanceMinWait{};
  Duration RelayProbeMinInterval{};
  Duration RecoveryFetchBoostInterval{};
  Duration HostSelectionInterval{};

  // Unset in this system: an attribute for the outgoing binding requests toward a peer.
  std::function<STUNAttributeSetter(const std::shared_ptr<RemotePeerReceiver>& peer,
                                    std::string_view text)>
      BindingAnnouncement;
  // Unset in this system: offered binding requests for unknown ufrags carrying an announcement;
  // answers (peer hash text, accepted).
  std::function<std::pair<std::string, bool>(std::string_view username,
                                             std::span<const std::uint8_t> value)>
      AnnounceAccept;
};

// A copy with every zero duration (and an unset HostStrategy) replaced by its default.
Config withDefaults(Config cfg);
// The checks in their fixed order; the first failing one's sentinel (possibly wrapped).
Status validate(const Config& cfg);
// `stunIPs` is the set of distinct STUN server IPs, unmapped.
Status validateSTUNVerificationGroups(const Config& cfg, const std::set<IPAddr>& stunIPs);
// A copy whose verification groups are a deep copy with every IPv4-mapped IP unmapped.
Config withOwnedVerificationGroups(Config cfg);
// Unmapped, IPv4, not 0.0.0.0, port not 0.
bool validIPv4AddrPort(const AddrPort& ap);
inline bool staticMode(const Config& cfg) { return cfg.StaticExternal.has_value(); }

}  // namespace wd::keeper
