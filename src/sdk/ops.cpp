/*
 * Runs the three ledger operations against a roster's nodes through a NodeExchange. The two reads
 * take their candidates from ReadCandidates and pass a per-node attempt to Failover. Failover
 * shuffles the nodes, gives each try a share of the remaining time, returns the first success, or
 * joins the errors of every node. PushTransactionWith runs its own loop: it builds the
 * transaction, invalidates and pulls the roster, and records one NodeAttempt per node tried. It
 * refreshes the roster at most once and may stop early when the first three nodes agree on a
 * rejection that cannot change. The random source only decides the order of the nodes.
 */
#include "sdk/ops.h"

#include <chrono>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/random.h"
#include "sdk/wire.h"

namespace wd::sdk {

namespace {

// The context's cause, or ErrCanceled when it ended without one.
Error CauseOf(const Context& ctx) { return ctx.Cause().value_or(ErrCanceled); }

// "address: error", wrapping the error.
Error AtNode(const AddrPort& node, const Error& err) {
  return Error::Wrap(fmt::format("{}: {}", node, err), err);
}

template <class T>
using Attempt = std::function<Result<T>(const Context&, const AddrPort&)>;

// `nodes` is taken by value, so the shuffle leaves the caller's list as it was. The context is
// checked before and after each attempt, so a caller's cancellation is reported as its cause
// rather than as one more node error.
template <class T>
Result<T> Failover(const Context& ctx, std::vector<AddrPort> nodes, std::string_view op,
                   RandomSource& random, const Attempt<T>& attempt) {
  ShuffleNodes(nodes, random);
  std::vector<Error> errs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (ctx.IsDone()) {
      const Error cause = CauseOf(ctx);
      return Fail(Error::Wrap(fmt::format("sdk: {}: {}", op, cause), cause));
    }
    // `nodes.size() - i` counts this node. With 3 nodes and 9 s left, the first try gets 3 s.
    auto [actx, cancel] = NodeAttemptContext(ctx, nodes.size() - i);
    Result<T> r = attempt(actx, nodes[i]);
    // Releases the attempt context as soon as the attempt returns, successful or not.
    cancel();
    if (r) return r;
    errs.push_back(AtNode(nodes[i], r.error()));
    // When the caller's context ends after a failure, the node errors collected so far are
    // dropped. The error names only the node last tried.
    if (ctx.IsDone()) {
      const Error cause = CauseOf(ctx);
      return Fail(Error::Wrap(fmt::format("sdk: {} {}: {}", op, nodes[i], cause), cause));
    }
  }
  // Reached only when every node failed while the context stayed live. Callers pass a list that
  // ReadCandidates has proved is not empty.
  const Error joined = Error::Join(std::move(errs));
  return Fail(Error::Wrap(fmt::format("sdk: {} failed on all nodes: {}", op, joined), joined));
}

// Pull may serve the roster's cached list. SnapshotAddresses re-checks the node list rules on it
// and returns a copy.
Result<std::vector<AddrPort>> SnapshotNodes(const Context& ctx, Roster& roster) {
  auto pulled = roster.Pull(ctx);
  if (!pulled) return Fail(pulled.error());
  return SnapshotAddresses(*pulled);
}

// Prefixes the message with ErrProtocol's message and wraps ErrProtocol, so callers can match it.
Error ProtocolError(std::string text) {
  return Error::Wrap(fmt::format("{}: {}", ErrProtocol.Message(), text), ErrProtocol);
}

// A status is listed when it is negative and MapRejection knows it. For example, -3 maps to
// RejectedUnknown and is not listed; 0 and positive statuses are never listed.
bool IsListedPushStatus(std::int8_t status) {
  return status < 0 && MapRejection(status) != RejectedUnknown;
}

// The only statuses that can end a push early. Other listed ones, such as -11 or -4, never stop it
// before the nodes run out.
bool IsGuaranteedInvalidStatus(std::int8_t status) {
  return status == -32 || status == -31 || status == -20 || status == -10 || status == -2;
}

// The cause, when given, is appended after the attempt errors. With neither, the push fails with a
// fixed message.
Error PushFailure(const std::vector<Error>& attemptErrors, const std::optional<Error>& cause) {
  std::vector<Error> all = attemptErrors;
  if (cause) all.push_back(*cause);
  if (all.empty()) return Error::New("sdk: PushTransaction: no node answered");
  const Error joined = Error::Join(std::move(all));
  return Error::Wrap("sdk: PushTransaction: " + joined.Message(), joined);
}

// The context clock's wall time, truncated to whole seconds since the epoch. It is the reference
// for Build's lock times.
std::int64_t UnixSeconds(const Context& ctx) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             ctx.clock().WallNow().time_since_epoch())
      .count();
}

}  // namespace

TransactionRejection MapRejection(std::int8_t status) {
  switch (status) {
    case 0: return NotRejected;
    case -2: return RejectedMalformed;
    case -10: return RejectedInvalidArguments;
    case -4: return RejectedWouldNotFit;
    case -5: return RejectedThresholdBreached;
    case -11: return RejectedDuplicate;
    case -31: return RejectedInsufficientFunds;
    case -32: return RejectedDifferentLockingScript;
    case -33: return RejectedInvalidUnlockingScript;
    case -34: return RejectedUTXONotSpendable;
    case -20: return RejectedUTXOTooSmall;
    case -128: return RejectedUnsupported;
    default: return RejectedUnknown;
  }
}

RandomSource& SharedRandom() { return crypto::SystemRandom(); }

// A Fisher–Yates shuffle: for i from n down to 2, position i-1 swaps with a drawn index below i.
// Lists of zero or one node are left untouched.
void ShuffleNodes(std::vector<AddrPort>& nodes, RandomSource& random) {
  for (std::size_t i = nodes.size(); i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(random.Below(i));
    std::swap(nodes[i - 1], nodes[j]);
  }
}

// A null roster fails before any pull. Exclusion compares addresses by equality with a linear scan
// of `exclude` for each node.
Result<std::vector<AddrPort>> ReadCandidates(const Context& ctx, Roster* roster,
                                             std::span<const AddrPort> exclude) {
  if (roster == nullptr) return Fail("sdk: nil roster");
  auto nodes = SnapshotNodes(ctx, *roster);
  if (!nodes) return Fail(nodes.error());
  std::erase_if(*nodes, [&](const AddrPort& a) {
    return std::find(exclude.begin(), exclude.end(), a) != exclude.end();
  });
  if (nodes->empty()) return Fail(ErrNoEligibleNode);
  return nodes;
}

Result<UTXOSet> GetUTXOsWith(const Context& ctx, Roster* roster, const Hash& lockingScriptHash,
                             std::uint32_t maxBytes, std::span<const AddrPort> exclude,
                             const NodeExchange& exchange, RandomSource& random) {
  // 0 means the default. Both checks run before any network contact, and the request bytes are
  // built once and reused by every attempt.
  if (maxBytes == 0) maxBytes = kDefaultMaxBytes;
  if (maxBytes > kDefaultMaxBytes)
    return Fail(fmt::format("sdk: maxBytes {} exceeds {}", maxBytes, kDefaultMaxBytes));
  const Bytes request = GetUTXOsRequest(lockingScriptHash, maxBytes);
  auto nodes = ReadCandidates(ctx, roster, exclude);
  if (!nodes) return Fail(nodes.error());
  return Failover<UTXOSet>(
      ctx, std::move(*nodes), "GetUTXOs", random,
      [&](const Context& actx, const AddrPort& node) -> Result<UTXOSet> {
        ExchangeResult ex = exchange(actx, node, kMsgGetUTXOs, request);
        if (!ex.answer) return Fail(ex.answer.error());
        auto answer = ParseGetUTXOsResponse(*ex.answer);
        if (!answer) return Fail(answer.error());
        auto decoded = DecodeAll(answer->packed);
        if (!decoded)
          return Fail(Error::Wrap(fmt::format("{}: {}", ErrProtocol, decoded.error()), ErrProtocol,
                                  decoded.error()));
        // Widened to 64 bits so the sum of two 32-bit counts cannot wrap: 4294967295 + 1 gives
        // 4294967296, not 0.
        const std::uint64_t counted = std::uint64_t{answer->committed} + answer->frozen;
        if (counted != decoded->size())
          return Fail(ProtocolError(fmt::format("committed+frozen {} does not match {} decoded records",
                                                counted, decoded->size())));
        UTXOSet set;
        set.committedCount = answer->committed;
        set.frozenCount = answer->frozen;
        set.complete = answer->complete;
        set.utxos.reserve(decoded->size());
        // Records come committed first. With committed 2 and frozen 1, indexes 0 and 1 become
        // UTXOCommitted and index 2 UTXOFrozen.
        for (std::size_t i = 0; i < decoded->size(); ++i) {
          Decoded& d = (*decoded)[i];
          set.utxos.push_back(UTXO{.hash = d.hash, .version = d.version, .value = d.value,
                                   .lockingScriptHash = d.lockingScriptHash,
                                   .data = std::move(d.data),
                                   .state = i < answer->committed ? UTXOCommitted : UTXOFrozen});
        }
        return set;
      });
}

Result<Spendability> CheckSpendableWith(const Context& ctx, Roster* roster, const Hash& utxoHash,
                                        std::span<const AddrPort> exclude,
                                        const NodeExchange& exchange, RandomSource& random) {
  auto nodes = ReadCandidates(ctx, roster, exclude);
  if (!nodes) return Fail(nodes.error());
  const Bytes request = IsSpendableRequest(utxoHash);
  return Failover<Spendability>(
      ctx, std::move(*nodes), "CheckSpendable", random,
      [&](const Context& actx, const AddrPort& node) -> Result<Spendability> {
        ExchangeResult ex = exchange(actx, node, kMsgIsSpendable, request);
        if (!ex.answer) return Fail(ex.answer.error());
        auto status = OneByteStatus(*ex.answer);
        if (!status) return Fail(status.error());
        // Any other status is this node's protocol error, so Failover moves on to the next node.
        switch (*status) {
          case 10: return Spendable;
          case 11: return NotSpendable;
          case 12: return SpendabilityUnknown;
          case -3: return NotFound;
          default:
            return Fail(ProtocolError(fmt::format("unexpected is_spendable status {}", *status)));
        }
      });
}

PushOutcome PushTransactionWith(const Context& ctx, Roster* roster, const Transaction& tx,
                                const NodeExchange& exchange, RandomSource& random) {
  // The transaction is built before the roster and context checks, so a bad transaction fails
  // without any network contact.
  auto built = Build(tx, UnixSeconds(ctx));
  if (!built) return {{}, built.error()};
  if (roster == nullptr) return {{}, Error::New("sdk: nil roster")};
  if (ctx.IsDone()) {
    const Error cause = CauseOf(ctx);
    return {{}, Error::Wrap("sdk: PushTransaction: " + cause.Message(), cause)};
  }
  const Bytes request = PushRequest(built->packed);

  // Makes the Pull below collect a fresh roster instead of serving the cached list.
  roster->Invalidate();
  auto first = SnapshotNodes(ctx, *roster);
  if (!first) return {{}, first.error()};
  std::vector<AddrPort> candidates = std::move(*first);
  ShuffleNodes(candidates, random);

  TransactionResult result;
  std::vector<Error> errs;
  std::unordered_set<AddrPort> visited;
  // A default-constructed FirstStatus (listed false) stands for an attempt without a listed
  // rejection. An example is a transport error or an unexpected status, which can then never
  // satisfy the agreement test below.
  struct FirstStatus {
    std::int8_t status = 0;
    bool listed = false;
  };
  std::vector<FirstStatus> firstThree;
  bool refreshed = false;
  bool outputsFilled = false;
  // Keeps the result gathered so far, with every attempt, next to the joined errors.
  auto failure = [&](std::optional<Error> cause) {
    return PushOutcome{result, PushFailure(errs, cause)};
  };

  while (!candidates.empty()) {
    if (ctx.IsDone()) return failure(CauseOf(ctx));
    const AddrPort node = candidates.front();
    auto [actx, cancel] = NodeAttemptContext(ctx, candidates.size());
    ExchangeResult ex = exchange(actx, node, kMsgPush, request);
    cancel();
    visited.insert(node);

    // The stage starts from possiblySent: no connection gives PushNotSent, otherwise PushAmbiguous
    // until a valid status replaces it.
    NodeAttempt attempt{.address = node, .stage = ex.possiblySent ? PushAmbiguous : PushNotSent,
                        .rejection = NotRejected, .err = std::nullopt};
    FirstStatus rule;
    if (!ex.answer) {
      attempt.err = ex.answer.error();
    } else if (auto status = OneByteStatus(*ex.answer); !status) {
      attempt.err = status.error();
    } else if (*status == 0) {
      attempt.stage = PushAccepted;
      result.accepted = true;
      result.rejection = NotRejected;
    } else if (IsListedPushStatus(*status)) {
      attempt.stage = PushRejected;
      attempt.rejection = MapRejection(*status);
      result.rejection = attempt.rejection;
      rule = {*status, true};
    } else {
      attempt.rejection = *status < 0 ? RejectedUnknown : NotRejected;
      attempt.err = ProtocolError(fmt::format("unexpected push status {}", *status));
    }
    result.attempts.push_back(attempt);
    if (attempt.err) errs.push_back(AtNode(node, *attempt.err));

    // The outputs are copied once, at the first attempt that may have delivered the transaction.
    // They are kept even if later nodes reject it.
    if (!outputsFilled && (attempt.stage == PushAccepted || attempt.stage == PushAmbiguous)) {
      outputsFilled = true;
      for (const OutputUTXO& o : built->outputs)
        result.outputUTXOs.push_back(UTXO{.hash = o.hash, .version = o.version, .value = o.value,
                                          .lockingScriptHash = o.lockingScriptHash, .data = o.data,
                                          .state = UTXOStateUnknown});
    }
    if (result.accepted) return {result, std::nullopt};
    if (ctx.IsDone()) return failure(CauseOf(ctx));

    // Only the first three attempts count. Statuses -31, -31, -31 end the push with no error.
    // Statuses -31, -31, -11, or any transport failure among the three, let it go on.
    if (firstThree.size() < 3) {
      firstThree.push_back(rule);
      if (firstThree.size() == 3) {
        const std::int8_t s = firstThree[0].status;
        const bool same = std::all_of(firstThree.begin(), firstThree.end(), [&](const FirstStatus& f) {
          return f.listed && f.status == s;
        });
        if (same && IsGuaranteedInvalidStatus(s)) return {result, std::nullopt};
      }
    }

    candidates.erase(candidates.begin());
    // At most one refresh, after the first attempt that got no valid status. The fresh list, less
    // every visited node and reshuffled, replaces the remaining candidates.
    if (!refreshed && (attempt.stage == PushNotSent || attempt.stage == PushAmbiguous)) {
      refreshed = true;
      roster->Invalidate();
      auto fresh = SnapshotNodes(ctx, *roster);
      if (!fresh) return failure(fresh.error());
      std::erase_if(*fresh, [&](const AddrPort& a) { return visited.contains(a); });
      ShuffleNodes(*fresh, random);
      candidates = std::move(*fresh);
    }
  }
  // Once the candidates run out, a listed rejection seen on any node counts as an answer with no
  // error; otherwise every attempt error is reported.
  if (ctx.IsDone()) return failure(CauseOf(ctx));
  if (result.rejection != NotRejected) return {result, std::nullopt};
  return failure(std::nullopt);
}

}  // namespace wd::sdk
