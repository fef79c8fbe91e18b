/*
 * Reports one key's current value only when it differs from the value this receiver returned
 * before. ReceiveIfDiffers checks the context, takes the gate for the whole call and logs any
 * terminal error, while Receive does the work. When a carrier is cached, Receive first asks
 * whether it is still spendable, and a spendable answer means unchanged. Otherwise it reads the
 * key's full output set, which must be complete, and lets selection pick the record. Only a
 * selected record replaces cachedUTXO_, so a missing or corrupted set keeps the previous cache.
 */
#include "kv/receiver.h"

#include "kv/blob.h"
#include "kv/errors.h"
#include "kv/rosters.h"
#include "kv/selection.h"

namespace wd::kv {

namespace {
// The operation name put on errors and log entries.
constexpr const char* kOp = "ReceiveIfDiffers";
}

ReceiverOption WithReceiverLogger(Logger logger) {
  return [logger](ReceiverConfig& c) { c.logger = logger; };
}

ReceiverOption WithReceiverNodeAccess(NodeAccess nodes) {
  return [nodes](ReceiverConfig& c) { c.nodes = nodes; };
}

std::unique_ptr<Receiver> NewReceiver(const sdk::PublicKey& publicKey,
                                      std::shared_ptr<sdk::Roster> roster,
                                      std::vector<ReceiverOption> options) {
  std::unique_ptr<Receiver> r(new Receiver());
  // Options run in order, so a later option overrides an earlier one, and empty options are
  // skipped.
  for (const ReceiverOption& o : options)
    if (o) o(r->config_);
  r->publicKey_ = publicKey;
  r->lockingScriptHash_ = blob::LockingScriptHash(publicKey);
  r->roster_ = std::move(roster);
  return r;
}

Result<std::optional<sdk::Bytes>> Receiver::ReceiveIfDiffers(const Context& ctx) {
  // The caller's context cannot be used, so the error is logged under a background context.
  if (!ctx.Valid()) {
    const wd::Error err = NewError(CodeInvalidArgument, kOp);
    LogTerminalError(BackgroundContext(), config_.logger, kOp, lockingScriptHash_, err, {});
    return Fail(err);
  }
  if (Status s = gate_.Acquire(ctx); !s) {
    LogTerminalError(ctx, config_.logger, kOp, lockingScriptHash_, s.error(), {});
    return Fail(s.error());
  }
  // Releases the gate on every return path below.
  GateHold hold(gate_);
  std::vector<Attr> attrs;
  auto r = Receive(ctx, attrs);
  if (!r) LogTerminalError(ctx, config_.logger, kOp, lockingScriptHash_, r.error(), std::move(attrs));
  return r;
}

Result<std::optional<sdk::Bytes>> Receiver::Receive(const Context& ctx, std::vector<Attr>& attrs) {
  if (ctx.IsDone()) return Fail(CauseOf(ctx));
  // Both the spendability check and the full read use the node list from the first pull.
  SnapshotRoster snapshot(roster_.get());
  const auto emit = [&](Level level, std::string_view message, std::vector<Attr> a) {
    Emit(ctx, config_.logger, level, message, kOp, lockingScriptHash_, std::move(a));
  };

  std::optional<blob::Record> cached;
  if (hasCached_) {
    // The cached output is decoded again on each call. Only an authenticated Version1 record is
    // used for the comparison. Otherwise cachedIndex stays 0 and the cached value is empty.
    blob::Decoded d = blob::Decode(cachedUTXO_, publicKey_, lockingScriptHash_);
    if (d.condition == blob::ConditionAuthenticated && d.record.version == blob::Version1)
      cached = std::move(d.record);
    // A fresh observer per request, so node_count describes this request alone.
    RosterObservation observed(&snapshot);
    auto spendable =
        config_.nodes.CheckSpendable(ctx, &observed, cachedUTXO_.hash);
    // A failed check caused by the caller's context ends the call. Any other failure only warns
    // and falls back to the full read.
    if (!spendable) {
      if (ctx.IsDone()) {
        observed.AppendAttrs(attrs);
        return Fail(spendable.error());
      }
      std::vector<Attr> w;
      observed.AppendAttrs(w);
      w.push_back(Attr{"error", Value(spendable.error().Message())});
      emit(Level::kWarn, "spendability check failed; retrieving the complete UTXO set",
           std::move(w));
    } else if (*spendable == sdk::Spendable) {
      return std::optional<sdk::Bytes>();
    }
  }
  if (ctx.IsDone()) return Fail(CauseOf(ctx));

  RosterObservation observed(&snapshot);
  auto set = config_.nodes.GetUTXOs(ctx, &observed, lockingScriptHash_);
  if (!set) {
    observed.AppendAttrs(attrs);
    return Fail(set.error());
  }
  // An incomplete set could hide the newest record, so it is an error rather than a guess.
  if (!set->complete) {
    observed.AppendAttrs(attrs);
    return Fail(NewError(CodeIncompleteUTXOSet, kOp));
  }
  selection::Outcome outcome = selection::Select(*set, publicKey_);
  LogDiagnostics(ctx, config_.logger, kOp, lockingScriptHash_, outcome.diagnostics);
  const std::uint64_t cachedIndex = cached ? cached->index : 0;

  switch (outcome.kind) {
    case selection::KindNoCandidate:
      // Without a cache there is nothing to report. With a cache, the cached value stands.
      if (!hasCached_) return Fail(NewError(CodeNotFound, kOp));
      emit(Level::kWarn, "the complete UTXO set has no authenticated candidate",
           {Attr{"cached_index", Value(cachedIndex)}});
      return std::optional<sdk::Bytes>();
    case selection::KindCorrupted:
      if (!hasCached_) {
        attrs.push_back(Attr{"index", Value(outcome.index)});
        return Fail(NewError(CodeKVPairCorrupted, kOp));
      }
      // A corrupted index above the cached one is fatal, because the chain has moved past the
      // value this receiver reports. For example, cached 4 and corrupted 5 is fatal, while cached
      // 5 and corrupted 5 is a warning.
      emit(cachedIndex < outcome.index ? kLevelFatal : Level::kWarn,
           "corrupted key-value pair did not replace the cached value",
           {Attr{"index", Value(outcome.index)}, Attr{"cached_index", Value(cachedIndex)}});
      return std::optional<sdk::Bytes>();
    case selection::KindSelected:
      break;
  }
  const bool hadCache = hasCached_;
  cachedUTXO_ = outcome.utxo;
  hasCached_ = true;
  // The first success always returns the value, even an empty one.
  if (!hadCache) return std::optional<sdk::Bytes>(outcome.record.value);
  const sdk::Bytes cachedValue = cached ? cached->value : sdk::Bytes();
  if (outcome.record.value != cachedValue) return std::optional<sdk::Bytes>(outcome.record.value);
  // Same value at a higher index: the caller hears nothing new, so only a warning records it.
  if (cachedIndex < outcome.index)
    emit(Level::kWarn, "the publication index advanced without a value change",
         {Attr{"index", Value(outcome.index)}, Attr{"cached_index", Value(cachedIndex)}});
  return std::optional<sdk::Bytes>();
}

}  // namespace wd::kv
