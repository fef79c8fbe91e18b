/*
 * Names each event kind, folds events into a Snapshot, and shrinks a queue of pending events.
 * EventName looks up a table in variant order, and the static_assert ties the table's length to
 * the variant's. foldSnapshot takes the snapshot by value and returns the updated copy.
 * compactProjectorQueue uses supersedableEvent to decide which events may be dropped, so only the
 * newest NAT fact, publish failure and host-selection failure stay queued.
 */
#include "keeper/events.h"

#include <utility>

namespace wd::keeper {

std::string_view EventName(const Event& e) {
  // The order must match EventVariant's alternatives exactly, because index() picks the name; the
  // static_assert catches a wrong count but not a reordering.
  static constexpr std::string_view kNames[] = {
      "PeerConnReadyEvent",     "PeerSessionStateEvent", "PeerSelectedPairEvent",
      "PeerFetchFailedEvent",   "SessionsRecreatedEvent", "RelayTargetEvent",
      "ServerSelectionEvent",   "ServerFallbackEvent",   "NATFactEvent",
      "HostSelectionFailedEvent", "PublicationEvent",    "PublishFailedEvent",
      "InboundPeerEvent",       "KeeperClosedEvent"};
  static_assert(std::size(kNames) == std::variant_size_v<EventVariant>);
  return kNames[e.index()];
}

Snapshot foldSnapshot(Snapshot s, const Event& e) {
  if (auto* sel = std::get_if<ServerSelectionEvent>(&e)) {
    s.ServerSelection = sel->Selection;
  } else if (auto* nat = std::get_if<NATFactEvent>(&e)) {
    s.NATFact = nat->Fact;
  } else if (auto* relay = std::get_if<RelayTargetEvent>(&e)) {
    s.Relay = *relay;
    // The snapshot stores the relay target with Resynchronized cleared, so an event carrying it
    // true folds the same as one carrying false.
    s.Relay.Resynchronized = false;
  } else if (auto* pub = std::get_if<PublicationEvent>(&e)) {
    s.PublishedCandidateLines = pub->CandidateLines;
  } else if (auto* st = std::get_if<PeerSessionStateEvent>(&e)) {
    // Adds the peer on first sight and overwrites it afterwards; no event removes an entry.
    s.PeerStates[st->Peer] = st->State;
  }
  return s;
}

bool supersedableEvent(const Event& e) {
  return std::holds_alternative<NATFactEvent>(e) || std::holds_alternative<PublishFailedEvent>(e) ||
         std::holds_alternative<HostSelectionFailedEvent>(e);
}

std::deque<Event> compactProjectorQueue(std::deque<Event> pending) {
  // Walk from the newest end so the first occurrence seen of each kind is the one kept.
  std::deque<Event> kept;
  // Indexed by variant index. Example: [NAT a, Publication p, NAT b, PublishFailed f] becomes
  // [Publication p, NAT b, PublishFailed f], because walking backwards keeps b first and then
  // drops a; push_front restores the original order.
  bool seen[std::variant_size_v<EventVariant>] = {};
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (supersedableEvent(*it)) {
      if (seen[it->index()]) continue;
      seen[it->index()] = true;
    }
    kept.push_front(std::move(*it));
  }
  return kept;
}

}  // namespace wd::keeper
