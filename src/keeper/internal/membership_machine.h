// Which peers the keeper serves: one runner per member, a new incarnation for every start, and
// the last valid record fetched for each peer so that a later runner of it starts from there.
// decideMembership is pure; the membership task carries out its stops and starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "keeper/record.h"
#include "keeper/services.h"

namespace wd::keeper::internal {

enum membershipPhase : std::uint8_t { membershipPhaseOpen = 0, membershipPhaseClosed = 1 };

struct peerMembership {
  std::uint64_t Incarnation = 0;
};

struct membershipState {
  membershipPhase Phase = membershipPhaseOpen;
  std::uint64_t NextIncarnation = 0;  // the last one handed out; the first runner ever is 1
  std::map<PeerRef, peerMembership> Peers;
  std::map<PeerRef, Record> Cache;  // entries stay when the peer is removed
};

enum membershipInputKind : std::uint8_t {
  membershipInputAdd = 0,
  membershipInputRemove = 1,
  membershipInputRecreate = 2,
  membershipInputClose = 3,
};

struct membershipInput {
  membershipInputKind Kind = membershipInputAdd;
  std::vector<PeerRef> Receivers;
};

struct peerStart {
  PeerRef Receiver;
  std::uint64_t Incarnation = 0;
  std::optional<Record> CachedRecord;
};

struct peerStop {
  PeerRef Receiver;
  std::uint64_t Incarnation = 0;
};

struct membershipDecision {
  membershipState State;
  std::vector<peerStart> Starts;
  std::vector<peerStop> Stops;
  std::optional<Error> Err;
};

// A refused input leaves the state as it was (Err set, no starts or stops).
membershipDecision decideMembership(const membershipState& state, const membershipInput& input);

}  // namespace wd::keeper::internal
