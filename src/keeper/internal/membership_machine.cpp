/*
 * Decides membership changes as a pure function on a copy of the state. Adds and removes are
 * checked as a whole batch, and every start gets the next incarnation and any cached record. A
 * recreation stops and restarts every member, and closing stops them all and then refuses
 * everything but another close.
 */
#include "keeper/internal/membership_machine.h"

#include <algorithm>
#include <set>

#include "keeper/errors.h"

namespace wd::keeper::internal {
namespace {

peerStart startFor(membershipState& s, const PeerRef& r) {
  // Incremented before use, so the first start gets 1 and incarnations never repeat within one
  // state.
  s.NextIncarnation++;
  s.Peers[r] = peerMembership{s.NextIncarnation};
  peerStart st{r, s.NextIncarnation, std::nullopt};
  if (auto it = s.Cache.find(r); it != s.Cache.end()) st.CachedRecord = it->second;
  return st;
}

// The first receiver that refuses the batch: null, repeated within it, or (by `member`) already
// or not yet a member. A receiver is a shared reference, so it always has equality and
// ErrPeerNotComparable cannot arise here.
std::optional<Error> checkBatch(const membershipState& s, const std::vector<PeerRef>& rs,
                                bool adding) {
  // Keyed by raw pointer, so the same receiver twice in one batch is caught before the membership
  // check.
  std::set<const RemotePeerReceiver*> seen;
  const Error& repeat = adding ? ErrPeerAlreadyAdded : ErrPeerUnknown;
  for (const PeerRef& r : rs) {
    if (!r) return ErrPeerNil;
    if (!seen.insert(r.get()).second) return repeat;
    bool member = s.Peers.contains(r);
    if (adding && member) return ErrPeerAlreadyAdded;
    if (!adding && !member) return ErrPeerUnknown;
  }
  return std::nullopt;
}

}  // namespace

membershipDecision decideMembership(const membershipState& state, const membershipInput& in) {
  membershipDecision d;
  d.State = state;
  membershipState& s = d.State;

  // Once closed, a further close is accepted with no stops, and anything else gets ErrClosed.
  if (s.Phase == membershipPhaseClosed) {
    if (in.Kind != membershipInputClose) d.Err = ErrClosed;
    return d;
  }
  switch (in.Kind) {
    case membershipInputAdd:
      if (auto err = checkBatch(s, in.Receivers, true)) {
        d.State = state;
        d.Err = *err;
        return d;
      }
      for (const PeerRef& r : in.Receivers) d.Starts.push_back(startFor(s, r));
      break;
    case membershipInputRemove:
      if (auto err = checkBatch(s, in.Receivers, false)) {
        d.State = state;
        d.Err = *err;
        return d;
      }
      for (const PeerRef& r : in.Receivers) {
        // The stop carries the incarnation being ended; the cache entry stays for a later add.
        d.Stops.push_back(peerStop{r, s.Peers[r].Incarnation});
        s.Peers.erase(r);
      }
      break;
    case membershipInputRecreate: {
      std::vector<PeerRef> members;
      // Members are collected first because startFor writes to Peers. Each stop carries the old
      // incarnation, taken before startFor hands out the new one; for example, members at 3 and 2
      // with NextIncarnation 3 restart as 4 and 5.
      for (const auto& [r, m] : s.Peers) members.push_back(r);
      for (const PeerRef& r : members) {
        d.Stops.push_back(peerStop{r, s.Peers[r].Incarnation});
        d.Starts.push_back(startFor(s, r));
      }
      break;
    }
    case membershipInputClose:
      // Only the members go; the cache is kept.
      for (const auto& [r, m] : s.Peers) d.Stops.push_back(peerStop{r, m.Incarnation});
      s.Peers.clear();
      s.Phase = membershipPhaseClosed;
      break;
  }
  return d;
}

}  // namespace wd::keeper::internal
