/*
 * Builds the node set of one publication pass, merges the outputs that nodes report for one
 * locking script, and reads nodes in shuffled order until enough complete answers arrive.
 * NewCallRound wraps the roster so the call learns its node count. ObservePublicationRound then
 * reads each node through ReadPreparationAt, merges each answer with PublicationView::Add, and for
 * Init stops early once any carrier is seen. The returned code and error tell the caller whether
 * to use the view, retry, or give up.
 */
#include "kv/observation.h"

#include <algorithm>

#include "kv/blob.h"
#include "kv/rosters.h"

namespace wd::kv {

// The product is taken in 128 bits so p × n cannot overflow, and adding q − 1 before dividing
// rounds up: p=2, n=5, q=3 gives (10+2)/3 = 4.
std::uint64_t ConfirmationCount(std::uint64_t p, std::uint64_t n, std::uint64_t q) {
  // A zero q yields zero instead of dividing by zero.
  if (q == 0) return 0;
  __extension__ using U128 = unsigned __int128;
  const U128 prod = static_cast<U128>(p) * n;
  return static_cast<std::uint64_t>((prod + q - 1) / q);
}

Result<PublicationRound> NewPublicationRound(const Context& ctx, sdk::Roster* roster,
                                             std::uint64_t p, std::uint64_t q,
                                             RandomSource& random) {
  if (!roster) return Fail(ErrNilRoster);
  auto pulled = roster->Pull(ctx);
  if (!pulled) return Fail(pulled.error());
  PublicationRound round;
  for (const AddrPort& a : *pulled) {
    // One entry with port zero rejects the whole roster, not just that entry.
    if (a.Port() == 0) return Fail(ErrInvalidRosterAddress);
    const AddrPort u = a.Unmap();
    // Duplicates are compared after Unmap, so entries that unmap alike count as one node;
    // first-seen order is kept until the shuffle.
    if (std::find(round.addresses.begin(), round.addresses.end(), u) == round.addresses.end())
      round.addresses.push_back(u);
  }
  // Checked after deduplication so the count uses distinct nodes; with p ≤ q the required count
  // never exceeds the node count.
  if (p == 0 || q == 0 || q < p || round.addresses.empty())
    return Fail(ErrInvalidConfirmationRoster);
  round.required = static_cast<int>(ConfirmationCount(p, round.addresses.size(), q));
  sdk::ShuffleNodes(round.addresses, random);
  return round;
}

Result<PublicationRound> NewCallRound(PublicationCallScope& call, sdk::Roster* roster,
                                      std::uint64_t p, std::uint64_t q) {
  if (!roster) return Fail(ErrNilRoster);
  RosterObservation observed(roster);
  auto round = NewPublicationRound(call.CallContext(), &observed, p, q, call.Nodes().Random());
  // The node count is recorded whenever the observer pulled, even if the round was then rejected.
  if (observed.Acquired()) call.RecordNodeCount(observed.NodeCount());
  return round;
}

Code PublicationView::Add(const sdk::UTXOSet& set, const sdk::Hash& lockingScriptHash) {
  for (const sdk::UTXO& u : set.utxos) {
    if (u.lockingScriptHash != lockingScriptHash) return CodeInvalidUTXOSet;
    auto it = outputs_.find(u.hash);
    if (it == outputs_.end()) {
      outputs_.emplace(u.hash, u);
      continue;
    }
    const sdk::UTXO& kept = it->second;
    if (kept.version != u.version || kept.value != u.value ||
        kept.lockingScriptHash != u.lockingScriptHash || kept.data != u.data)
      return CodeInvalidUTXOSet;
    // A frozen report is never replaced; any other kept report takes the newer state, so once one
    // node reports the output frozen it stays frozen.
    if (kept.state != sdk::UTXOFrozen) it->second = u;
  }
  return CodeNone;
}

PublicationView::Classified PublicationView::Classify(const sdk::PublicKey& publicKey) const {
  Classified c;
  const sdk::Hash lock = blob::LockingScriptHash(publicKey);
  for (const auto& [hash, u] : outputs_) {  // the map keeps hash order
    const blob::Decoded d = blob::Decode(u, publicKey, lock);
    // Only outputs that decode as authenticated records of this key are carriers; undecodable or
    // foreign data counts as funding.
    if (d.condition == blob::ConditionAuthenticated) {
      c.greatestIndex = std::max(c.greatestIndex, d.record.index);
      c.carriers.push_back(u);
    } else {
      c.funding.push_back(u);
    }
  }
  return c;
}

Result<sdk::UTXOSet> ReadPreparationAt(PublicationCallScope& call, const AddrPort& node,
                                       std::size_t nodesLeft) {
  auto [nctx, cancel] = sdk::NodeAttemptContext(call.CallContext(), nodesLeft);
  sdk::FixedRoster one({node});
  auto set = call.Nodes().GetUTXOs(nctx, &one, call.LockingScriptHash());
  cancel();
  return set;
}

ObservationResult ObservePublicationRound(PublicationCallScope& call,
                                          const PublicationRound& round, bool initialize) {
  ObservationResult r;
  r.code = CodeIncompleteUTXOSet;
  std::optional<wd::Error> lastErr;
  const std::size_t n = round.addresses.size();
  for (std::size_t i = 0; i < n; ++i) {
    // When the call has ended the code is CodeNone and the last read error is passed up; the
    // caller checks Active itself.
    if (!call.Active()) {
      r.code = CodeNone;
      r.err = lastErr;
      return r;
    }
    // n − i gives this node its share of the time left, divided among the nodes still to ask.
    auto set = ReadPreparationAt(call, round.addresses[i], n - i);
    if (!call.Active()) {
      r.code = CodeNone;
      r.err = set ? std::nullopt : std::optional<wd::Error>(set.error());
      return r;
    }
    // A failed read does not stop the pass; failed asks the caller to refresh the roster, and the
    // error stays as lastErr.
    if (!set) {
      call.Warn(set.error());
      r.observation.failed = true;
      lastErr = set.error();
      r.code = CodeNone;
      continue;
    }
    if (Code c = r.observation.view.Add(*set, call.LockingScriptHash()); c != CodeNone) {
      r.code = c;
      r.err.reset();
      return r;
    }
    // For Init any carrier is enough, so no quorum is awaited.
    if (initialize && !r.observation.view.Classify(call.PublicKey()).carriers.empty()) {
      r.code = CodeNone;
      r.err.reset();
      return r;
    }
    // An incomplete set is merged but does not count toward the quorum.
    if (!set->complete) {
      r.code = CodeIncompleteUTXOSet;
      lastErr.reset();
      continue;
    }
    // The quorum is counted in complete answers, not in nodes asked.
    if (++r.observation.complete >= round.required) {
      r.code = CodeNone;
      r.err.reset();
      return r;
    }
  }
  // After the last node the code reflects the last outcome: CodeNone with an error after a failed
  // read, CodeIncompleteUTXOSet after an incomplete one.
  r.err = lastErr;
  return r;
}

}  // namespace wd::kv
