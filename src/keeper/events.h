// Everything the keeper reports, as plain values, and the snapshot folded from them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "ice/candidate.h"
#include "ice/connection_state.h"
#include "keeper/services.h"

namespace wd::keeper {

// The ICE connection state of a peer's session: the agent's own.
using ConnectionState = ice::ConnectionState;
using ice::ConnectionStateString;

struct SelectedServers {
  std::array<std::optional<AddrPort>, 2> STUN;
  std::optional<AddrPort> TURN;
  bool operator==(const SelectedServers&) const = default;
};

struct NATFact {
  bool Defined = false;
  bool IsSymmetric = false;
  std::optional<AddrPort> Mapped;
  bool operator==(const NATFact&) const = default;
};

// ---- the fourteen kinds ----

struct PeerConnReadyEvent {
  PeerRef Peer;
};
struct PeerSessionStateEvent {
  PeerRef Peer;
  ConnectionState State = ConnectionState::kNew;
};
struct PeerSelectedPairEvent {
  PeerRef Peer;
  ice::CandidatePtr Local;
  ice::CandidatePtr Remote;
};
struct PeerFetchFailedEvent {
  PeerRef Peer;
  Error Err;
};
struct SessionsRecreatedEvent {};
struct RelayTargetEvent {
  bool Active = false;
  std::optional<AddrPort> RelayedAddr;
  std::uint64_t Generation = 0;
  bool Exhausted = false;
  bool Resynchronized = false;
  bool operator==(const RelayTargetEvent&) const = default;
};
struct ServerSelectionEvent {
  SelectedServers Selection;
};
struct ServerFallbackEvent {
  bool TURN = false;
  std::optional<AddrPort> Failed;
  std::optional<AddrPort> Replacement;
  std::optional<Error> Cause;
};
struct NATFactEvent {
  NATFact Fact;
};
struct HostSelectionFailedEvent {
  Error Err;
};
struct PublicationEvent {
  std::vector<std::string> CandidateLines;
};
struct PublishFailedEvent {
  Error Err;
};
struct InboundPeerEvent {
  std::string Hash;
};
struct KeeperClosedEvent {};

using EventVariant =
    std::variant<PeerConnReadyEvent, PeerSessionStateEvent, PeerSelectedPairEvent,
                 PeerFetchFailedEvent, SessionsRecreatedEvent, RelayTargetEvent,
                 ServerSelectionEvent, ServerFallbackEvent, NATFactEvent, HostSelectionFailedEvent,
                 PublicationEvent, PublishFailedEvent, InboundPeerEvent, KeeperClosedEvent>;

// One of the kinds above; tell them apart with std::holds_alternative, std::get_if or
// std::visit. A class (not an alias) so that it can be declared ahead of its definition.
struct Event : EventVariant {
  using EventVariant::EventVariant;
  const EventVariant& variant() const { return *this; }
};

// The session's callback. Called from one task, one event at a time; it must return.
using EventCallback = std::function<void(const Event&)>;

// The kind's name, for logs and test traces ("PeerConnReadyEvent", ...).
std::string_view EventName(const Event& e);

// ---- the snapshot ----

struct Snapshot {
  SelectedServers ServerSelection;
  keeper::NATFact NATFact;
  RelayTargetEvent Relay;
  std::vector<std::string> PublishedCandidateLines;
  // A removed peer keeps its last state (normally closed).
  std::map<PeerRef, ConnectionState> PeerStates;
};

// The snapshot after `e`; kinds that carry no fact leave it unchanged.
Snapshot foldSnapshot(Snapshot s, const Event& e);

// Kinds of which only the newest queued one matters.
bool supersedableEvent(const Event& e);
// Keeps only the newest of each supersedable kind, everything else in order.
std::deque<Event> compactProjectorQueue(std::deque<Event> pending);

}  // namespace wd::keeper
