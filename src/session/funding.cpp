/*
 * Funds the installation's identity from a shared pool of canonical seed outputs through an intent
 * that is stored before anything is pushed. startFundingTransaction picks a spendable seed output
 * at one roster node and stores the intent. executeFundingTransaction marks the push as started,
 * rebuilds and pushes the transaction to that node, checks the returned outputs against the
 * expected hashes and waits until they are spendable; completeFundingTransaction then clears the
 * intent. reconcileFundingTransaction resumes a stored intent, letting decideReconcile choose to
 * complete, execute, replace or wait. Every step rereads the sessionStore snapshot, so the steps
 * can be chained or resumed after a restart.
 */
#include "session/funding.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/text.h"
#include "base/timer.h"
#include "sdk/script.h"
#include "session/json_decode.h"
#include "session/network.h"

namespace wd::session {

namespace {

// Only 32 bytes of lower-case hex convert; any decode error is passed on unchanged.
Result<sdk::Hash> parseHash(const std::string& text) {
  auto b = decodeLowerHex(text, 32);
  if (!b) return Fail(b.error());
  sdk::Hash h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

Result<sdk::PublicKey> sdkPublicKey(const std::string& text) {
  auto h = parseHash(text);
  if (!h) return Fail(h.error());
  return sdk::PublicKey(*h);
}

// A missing list gives an empty result, not an error, and one malformed entry fails the whole
// list. With an empty list, CheckAll answers true at once.
Result<std::vector<sdk::Hash>> fundingExpectedHashes(const fundingIntent& t) {
  std::vector<sdk::Hash> out;
  for (const std::string& s : t.expectedOutputHashes.value_or(std::vector<std::string>{})) {
    auto h = parseHash(s);
    if (!h) return Fail(h.error());
    out.push_back(*h);
  }
  return out;
}

// Matching is by parsed address, so text that does not parse is treated as absent. The roster's
// own entry is returned.
std::optional<AddrPort> findNode(const std::vector<AddrPort>& nodes, const std::string& text) {
  auto a = AddrPort::Parse(text);
  if (!a) return std::nullopt;
  for (const AddrPort& n : nodes)
    if (n == *a) return n;
  return std::nullopt;
}

Error NodeAbsent(const std::string& node) {
  return Error::New(fmt::format("funding: selected node {} is absent from the active roster", node));
}

// One pass of spendability questions at `roster`: true when every hash answered spendable; the
// request error when one failed.
Result<bool> CheckAll(const Context& ctx, sdk::Roster& roster, const std::vector<sdk::Hash>& hashes) {
  // Stops at the first failed request or the first output that is not spendable; the later hashes
  // are not asked in that pass.
  for (const sdk::Hash& h : hashes) {
    auto s = sdk::CheckSpendable(ctx, &roster, h);
    if (!s) return Fail(s.error());
    if (*s != sdk::Spendable) return false;
  }
  return true;
}

// Checks at once and then at every tick until all are spendable or `ctx` ends; a failed request
// only waits for the next tick. Reports the last request error with a false result.
struct Observation {
  bool spendable = false;
  std::optional<Error> lastErr;
  std::optional<Error> ctxErr;
};
// Ends only when everything is spendable or the sleep fails because ctx ended; request errors are
// kept in lastErr and the loop goes on.
Observation Poll(const Context& ctx, sdk::Roster& roster, const std::vector<sdk::Hash>& hashes,
                 Duration interval) {
  Observation o;
  for (;;) {
    auto r = CheckAll(ctx, roster, hashes);
    if (r && *r) {
      o.spendable = true;
      return o;
    }
    if (!r) o.lastErr = r.error();
    if (Status s = ctx.Sleep(interval); !s) {
      o.ctxErr = s.error();
      return o;
    }
  }
}

// Replaces the stored intent as a whole; nullopt removes it.
Status SetIntent(sessionStore& store, std::optional<fundingIntent> intent) {
  return store.Update([&](persistentState& d) {
    d.funding.transaction = intent;
    return Ok();
  });
}

}  // namespace

// ---- decisions ----

IntentStage StageOf(const fundingState& f) {
  // Chosen means the intent is stored but pushStarted has not been set yet.
  if (!f.transaction) return IntentStage::None;
  return f.transaction->pushStarted ? IntentStage::Pushing : IntentStage::Chosen;
}

// The checks run in priority order. Spendable outputs complete the intent whatever the input
// shows. An unknown input status waits. A spendable input is pushed only if the intent's node is
// still in the roster, because the intent is tied to that node; otherwise it is replaced.
ReconcileAction decideReconcile(const ReconcileFacts& f) {
  if (f.outputsSpendable) return ReconcileAction::Complete;
  if (!f.inputStatus) return ReconcileAction::Pending;
  if (*f.inputStatus == sdk::Spendable)
    return f.nodeInRoster ? ReconcileAction::Execute : ReconcileAction::Replace;
  // The seed input is gone. Unless something of the identity shows, another installation spent
  // it (the pool is shared) or the ledger forgot it: this intent can never complete.
  return f.identityHasOutputs ? ReconcileAction::Pending : ReconcileAction::Replace;
}

// Any push error gives Pending, even when the result carries a rejection code, so only an
// error-free rejection counts as final.
PushVerdict decidePush(const sdk::TransactionResult& result, bool pushError) {
  if (result.accepted && !pushError) return PushVerdict::Confirm;
  if (!pushError && result.rejection != sdk::NotRejected) return PushVerdict::Rejected;
  return PushVerdict::Pending;
}

// ---- pieces ----

Result<sdk::Seed> canonicalSeed(const fundingEnv& env) {
  // canonicalSeed in env is a callback; when it is unset, no seed can be decoded and the call
  // fails.
  if (!env.canonicalSeed) return Fail("funding: no canonical seed configured");
  auto hex = env.canonicalSeed();
  if (!hex) return Fail(hex.error());
  return DecodeCanonicalSeed(*hex);
}

// Empty data is stored as an empty string rather than base64 of nothing, and restoreUTXO reads it
// back the same way. The UTXO state is not stored.
persistedUTXO persistUTXO(const sdk::UTXO& u) {
  return persistedUTXO{encodeHash(u.hash), u.version, u.value, encodeHash(u.lockingScriptHash),
                       u.data.empty() ? std::string() : Base64Encode(u.data)};
}

Result<sdk::UTXO> restoreUTXO(const persistedUTXO& p) {
  auto hash = parseHash(p.hash);
  if (!hash) return Fail(hash.error());
  auto lock = parseHash(p.lockingScriptHash);
  if (!lock) return Fail(lock.error());
  sdk::Bytes data;
  if (!p.data.empty()) {
    auto d = Base64Decode(p.data);
    if (!d) return Fail(d.error());
    data = std::move(*d);
  }
  sdk::UTXO u{*hash, p.version, p.value, *lock, std::move(data), sdk::UTXOStateUnknown};
  // Recomputing the hash from the restored fields rejects a stored record whose fields no longer
  // match its hash.
  if (sdk::UTXOHash(u.version, u.value, u.lockingScriptHash, u.data) != u.hash)
    return Fail("persisted UTXO hash does not match its contents");
  return u;
}

// Only the two known kinds are accepted, and the value must equal the whole seed value, so the
// result is always one output carrying the full seed value.
Result<std::vector<std::uint64_t>> fundingOutputValues(std::uint64_t seedValue, const std::string& kind,
                                                       std::uint64_t value) {
  if (kind != kKindInitial && kind != kKindCharge)
    return Fail(fmt::format("funding: unknown transaction kind {}", Quote(kind)));
  if (value != seedValue) return Fail(fmt::format("funding: requested value {} is not the seed value", value));
  return std::vector<std::uint64_t>{seedValue};
}

// Expected hashes are computed for version 0 outputs with empty data, locked to the publisher key,
// in the order of outputValues. executeFundingTransaction compares the returned outputs against
// them by position. Equal values would give equal hashes, so they are refused.
Result<fundingIntent> newFundingIntent(const std::string& publicKey, const AddrPort& node,
                                       std::uint32_t index, const sdk::UTXO& seedOutput,
                                       const std::string& kind, std::uint64_t value,
                                       const std::vector<std::uint64_t>& outputValues) {
  auto pk = sdkPublicKey(publicKey);
  if (!pk) return Fail(pk.error());
  auto lock = sdk::LockByPublicKey(*pk).Hash();
  if (!lock) return Fail(lock.error());
  std::vector<std::string> hashes;
  for (std::uint64_t v : outputValues) {
    std::string h = encodeHash(sdk::UTXOHash(0, v, *lock, {}));
    if (std::find(hashes.begin(), hashes.end(), h) != hashes.end())
      return Fail("funding: transaction would contain duplicate outputs");
    hashes.push_back(std::move(h));
  }
  fundingIntent t;
  t.kind = kind;
  t.value = value;
  t.index = index;
  t.node = node.String();
  t.input = persistUTXO(seedOutput);
  t.outputValues = outputValues;
  t.expectedOutputHashes = std::move(hashes);
  return t;
}

// Takes the first 8 bytes of the identity hash as a big-endian number modulo kSeedCount. The same
// identity always starts at the same offset.
std::uint32_t SeedScanStart(const sdk::Hash& identityHash) {
  return static_cast<std::uint32_t>(GetU64BE(identityHash) % kSeedCount);
}

Result<fundingIntent> selectFundingIntent(const Context& ctx, const persistentState& doc,
                                          const std::vector<AddrPort>& nodes, const std::string& kind,
                                          std::uint64_t value, const fundingEnv& env) {
  auto values = fundingOutputValues(kSeedValue, kind, value);
  if (!values) return Fail(values.error());
  auto seed = canonicalSeed(env);
  if (!seed) return Fail(seed.error());
  auto idHash = parseHash(doc.identity.hash);
  if (!idHash) return Fail(Wrapf("funding: node hash: ", idHash.error()));
  // Sorting by text gives a fixed node order for every index, whatever order the roster returned.
  std::vector<AddrPort> ordered = nodes;
  std::sort(ordered.begin(), ordered.end(),
            [](const AddrPort& a, const AddrPort& b) { return a.String() < b.String(); });
  const std::uint32_t start = SeedScanStart(*idHash);
  std::optional<Error> lastErr;
  // Visits every index once, wrapping around from start. With a count of 4 and a start of 3, the
  // positions run 3, 0, 1, 2, each added to kSeedFirstIndex.
  for (std::uint32_t offset = 0; offset < kSeedCount; ++offset) {
    if (auto e = ctx.Err()) return Fail(Wrapf("funding: canonical seed scan: ", *e));
    const std::uint32_t index = kSeedFirstIndex + (start + offset) % kSeedCount;
    auto out = sdk::ReconstructSeedUTXO(*seed, index, {0, kSeedValue, {}});
    if (!out)
      return Fail(Wrapf(fmt::format("funding: reconstruct canonical seed index {}: ", index), out.error()));
    for (const AddrPort& node : ordered) {
      fixedRoster one({node});
      auto s = sdk::CheckSpendable(ctx, &one, out->utxo.hash);
      // A failed request at one node only moves on to the next node; the last such error is kept
      // for the final message.
      if (!s) {
        lastErr = s.error();
        continue;
      }
      // The first spendable (index, node) pair wins, and the intent records that node for the
      // push.
      if (*s == sdk::Spendable)
        return newFundingIntent(doc.identity.publisherPublicKey, node, index, out->utxo, kind, value, *values);
    }
  }
  if (lastErr) return Fail(Wrapf("funding: no spendable canonical seed output: ", *lastErr));
  return Fail("funding: no spendable canonical seed output");
}

Result<sdk::Transaction> fundingTransaction(const persistentState& doc, const fundingIntent& intent,
                                            const fundingEnv& env) {
  auto input = restoreUTXO(intent.input);
  if (!input) return Fail(input.error());
  auto seed = canonicalSeed(env);
  if (!seed) return Fail(seed.error());
  // The seed output is rebuilt from the stored index with the stored version, value and data. A
  // mismatch with the stored hash is refused before any key is used.
  auto rebuilt = sdk::ReconstructSeedUTXO(*seed, intent.index, {input->version, input->value, input->data});
  if (!rebuilt)
    return Fail(Wrapf(fmt::format("funding: reconstruct canonical seed index {}: ", intent.index),
                      rebuilt.error()));
  if (rebuilt->utxo.hash != input->hash) return Fail("funding: canonical seed input does not match its index");
  auto pk = sdkPublicKey(doc.identity.publisherPublicKey);
  if (!pk) return Fail(pk.error());
  sdk::Transaction tx;
  // The key pair from the rebuilt seed output goes with the input; each output is locked to the
  // identity's public key.
  tx.inputs.push_back({rebuilt->utxo, rebuilt->lockingScript, {rebuilt->keyPair}});
  for (std::uint64_t v : intent.outputValues.value_or(std::vector<std::uint64_t>{}))
    tx.outputs.push_back({v, sdk::LockByPublicKey(*pk), {}});
  return tx;
}

// ---- steps ----

Status completeFundingTransaction(sessionStore& store) {
  persistentState doc = store.Snapshot();
  if (!doc.funding.transaction) return Ok();
  // The expected hashes must still parse before the intent is dropped, so a corrupt intent stays
  // in the store with an error.
  if (auto h = fundingExpectedHashes(*doc.funding.transaction); !h)
    return Fail(Wrapf("funding: expected output: ", h.error()));
  const std::string kind = doc.funding.transaction->kind;
  Status s = store.Update([&](persistentState& d) {
    // Only an initial intent marks initial funding complete; a charge intent is just cleared.
    if (kind == kKindInitial) d.funding.initialFundingComplete = true;
    d.funding.transaction.reset();
    return Ok();
  });
  if (!s) return Fail(Wrapf(fmt::format("funding: persist completed {} transaction: ", kind), s.error()));
  return Ok();
}

Status waitExpectedOutputs(const Context& ctx, const AddrPort& node, const std::vector<sdk::Hash>& hashes,
                           const fundingEnv& env) {
  fixedRoster one({node});
  Observation o = Poll(ctx, one, hashes, env.pollInterval);
  if (o.spendable) return Ok();
  // Poll returns without success only after ctx ends, so ctxErr is set here and request errors are
  // never returned.
  return Fail(*o.ctxErr);
}

Status executeFundingTransaction(const Context& ctx, sessionStore& store,
                                 const std::vector<AddrPort>& nodes, const fundingEnv& env) {
  persistentState doc = store.Snapshot();
  if (!doc.funding.transaction) return Ok();
  fundingIntent intent = *doc.funding.transaction;
  // The flag is stored before the node is contacted, so a restart after the push still finds it
  // set. If storing it fails, nothing is pushed.
  if (!intent.pushStarted) {
    intent.pushStarted = true;
    if (Status s = SetIntent(store, intent); !s)
      return Fail(Wrapf(fmt::format("funding: persist {} push: ", intent.kind), s.error()));
  }
  auto node = findNode(nodes, intent.node);
  // The intent is left stored, so a later reconcile can replace it.
  if (!node) return Fail(NodeAbsent(intent.node));
  auto tx = fundingTransaction(doc, intent, env);
  if (!tx) return Fail(tx.error());

  fixedRoster one({*node});
  sdk::PushOutcome pushed = sdk::PushTransaction(ctx, &one, *tx);
  switch (decidePush(pushed.result, pushed.err.has_value())) {
    case PushVerdict::Pending:
      if (pushed.err)
        return Fail(Wrapf(fmt::format("funding: {} transaction pending: ", intent.kind), *pushed.err));
      return Fail(fmt::format("funding: {} transaction pending: no node accepted it", intent.kind));
    case PushVerdict::Rejected:
      return Fail(fmt::format("funding: {} transaction rejected with code {}", intent.kind,
                              static_cast<int>(pushed.result.rejection)));
    case PushVerdict::Confirm:
      break;
  }
  auto expected = fundingExpectedHashes(intent);
  if (!expected) return Fail(Wrapf(fmt::format("funding: {} transaction: ", intent.kind), expected.error()));
  const auto& outs = pushed.result.outputUTXOs;
  // The returned outputs must match the expected hashes in count and in position.
  if (outs.size() != expected->size())
    return Fail(Wrapf(fmt::format("funding: {} transaction: ", intent.kind),
                      Error::New("transaction returned an unexpected output count")));
  for (std::size_t i = 0; i < outs.size(); ++i)
    if (outs[i].hash != (*expected)[i])
      return Fail(Wrapf(fmt::format("funding: {} transaction: ", intent.kind),
                        Error::New("transaction returned an unexpected output")));
  // Can block until ctx ends if the outputs never show as spendable.
  if (Status s = waitExpectedOutputs(ctx, *node, *expected, env); !s)
    return Fail(Wrapf(fmt::format("funding: {} transaction confirmation: ", intent.kind), s.error()));
  return completeFundingTransaction(store);
}

Status startFundingTransaction(const Context& ctx, sessionStore& store, const std::vector<AddrPort>& nodes,
                               const std::string& kind, std::uint64_t value, const fundingEnv& env) {
  auto intent = selectFundingIntent(ctx, store.Snapshot(), nodes, kind, value, env);
  if (!intent) return Fail(intent.error());
  // The intent is stored before execution, so a failure or restart in between leaves it for
  // reconcileFundingTransaction.
  if (Status s = SetIntent(store, *intent); !s)
    return Fail(Wrapf(fmt::format("funding: persist {} transaction: ", kind), s.error()));
  return executeFundingTransaction(ctx, store, nodes, env);
}

Status reconcileFundingTransaction(const Context& ctx, sessionStore& store,
                                   const std::vector<AddrPort>& nodes, const fundingEnv& env) {
  persistentState doc = store.Snapshot();
  if (!doc.funding.transaction) return Ok();
  const fundingIntent intent = *doc.funding.transaction;
  auto expected = fundingExpectedHashes(intent);
  if (!expected) return Fail(Wrapf("funding: expected output: ", expected.error()));
  // A restore failure is reported only after the outputs have been checked, because spendable
  // outputs complete the intent without needing the input.
  auto input = restoreUTXO(intent.input);

  // Ask the intent's node; when it has left the roster, ask the roster's nodes instead.
  auto node = findNode(nodes, intent.node);
  ReconcileFacts facts;
  facts.nodeInRoster = node.has_value();
  // If the intent's node has left, every roster node is asked; an empty roster fails at once.
  std::vector<AddrPort> askNodes = node ? std::vector<AddrPort>{*node} : nodes;
  if (askNodes.empty()) return Fail(NodeAbsent(intent.node));
  fixedRoster ask(askNodes);
  {
    // The observation is bounded by observeWindow; only the spendable flag is kept, not the
    // request errors.
    auto [octx, cancel] = WithTimeout(ctx, env.observeWindow);
    facts.outputsSpendable = Poll(octx, ask, *expected, env.pollInterval).spendable;
    cancel();
  }
  if (facts.outputsSpendable) return completeFundingTransaction(store);
  if (!input) return Fail(Wrapf(fmt::format("funding: {} transaction input: ", intent.kind), input.error()));

  auto status = sdk::CheckSpendable(ctx, &ask, input->hash);
  std::optional<Error> statusErr;
  if (status) facts.inputStatus = *status;
  else statusErr = status.error();
  // The identity's outputs are looked up across the whole roster only when the input is known to
  // be unspendable, to tell a spent seed from a vanished one.
  if (status && *status != sdk::Spendable) {
    auto id = parseHash(doc.identity.hash);
    fixedRoster all(nodes);
    auto owned = id ? sdk::GetUTXOs(ctx, &all, *id, 0) : Result<sdk::UTXOSet>(Fail(id.error()));
    // Without a complete answer, assume the identity may own something: never drop on a guess.
    facts.identityHasOutputs = !owned || !owned->complete || !owned->utxos.empty();
  }

  switch (decideReconcile(facts)) {
    case ReconcileAction::Complete:
      return completeFundingTransaction(store);
    case ReconcileAction::Execute:
      return executeFundingTransaction(ctx, store, nodes, env);
    case ReconcileAction::Replace:
      // The old intent is cleared first and its kind and value carry over. If selecting a new one
      // then fails, no intent remains stored.
      if (Status s = SetIntent(store, std::nullopt); !s)
        return Fail(Wrapf(fmt::format("funding: persist {} transaction: ", intent.kind), s.error()));
      return startFundingTransaction(ctx, store, nodes, intent.kind, intent.value, env);
    case ReconcileAction::Pending:
      break;
  }
  // A failed input request accounts for every Pending case with no inputStatus, so the final
  // message is reached only with a known status and a node still present.
  if (statusErr) return Fail(Wrapf(fmt::format("funding: {} transaction pending: ", intent.kind), *statusErr));
  if (!node) return Fail(NodeAbsent(intent.node));
  return Fail(fmt::format("funding: {} transaction pending: canonical seed input status {}", intent.kind,
                          static_cast<int>(*facts.inputStatus)));
}

Status ensureInitialFundingWithProgress(const Context& ctx, sessionStore& store,
                                        const std::vector<AddrPort>& nodes, const ProgressFn& progress,
                                        const fundingEnv& env) {
  // A pending intent of any kind is reconciled first; initial funding starts only if it is still
  // incomplete afterwards.
  auto say = [&](const char* line) {
    if (progress) progress(line);
  };
  if (store.Snapshot().funding.transaction) {
    say("Resuming pending funding transaction...");
    if (Status s = reconcileFundingTransaction(ctx, store, nodes, env); !s) return s;
    say("Pending funding transaction complete");
  }
  if (!store.Snapshot().funding.initialFundingComplete) {
    say("Creating initial VorlaneNetwork ID UTXO...");
    if (Status s = startFundingTransaction(ctx, store, nodes, kKindInitial, kSeedValue, env); !s) return s;
    say("Initial VorlaneNetwork ID UTXO ready");
  }
  return Ok();
}

// Returns false and does nothing when the identity still has outputs. It returns true only after
// `step` succeeds on an empty set. An incomplete answer, or an entry with a different locking
// script or a state other than committed or frozen, fails.
Result<bool> recoverEmptyMain(const Context& ctx, const std::string& identityHash,
                              const std::vector<AddrPort>& nodes, const ProgressFn& warn,
                              const std::function<Status()>& step) {
  auto hash = parseHash(identityHash);
  if (!hash) return Fail(hash.error());
  fixedRoster all(nodes);
  auto set = sdk::GetUTXOs(ctx, &all, *hash, 0);
  if (!set) return Fail(Wrapf("funding: check main locking script UTXOs: ", set.error()));
  if (!set->complete) return Fail("funding: main locking script UTXO response is incomplete");
  for (const sdk::UTXO& u : set->utxos)
    if (u.lockingScriptHash != *hash || (u.state != sdk::UTXOCommitted && u.state != sdk::UTXOFrozen))
      return Fail("funding: invalid main locking script UTXO response");
  if (!set->utxos.empty()) return false;
  // The same header starts each of the three warnings, followed by the current stage of the
  // recovery.
  const std::string t = "UTXO DISAPPEARED\nMain locking script hash:\n" + identityHash +
                        "\nNo UTXOs returned. Possible Test Net reset or inconsistent node state.\n";
  auto say = [&](const std::string& s) {
    if (warn) warn(s);
  };
  say(t + "Restoring a UTXO from the canonical seed...");
  if (Status s = step(); !s) {
    say(t + "Seed funding is not confirmed.\n" + s.error().Message());
    return Fail(s.error());
  }
  say(t + "New seed-funded UTXO confirmed. ID and configured peers are unchanged.");
  return true;
}

namespace {
// The closure captures its arguments by reference, so it may run only while they are alive;
// recoverEmptyMain calls it synchronously. A pending intent is reconciled; otherwise a new charge
// is started.
std::function<Status()> FundingStep(const Context& ctx, sessionStore& store, const std::vector<AddrPort>& nodes,
                                    const fundingEnv& env) {
  return [&ctx, &store, &nodes, &env]() -> Status {
    if (store.Snapshot().funding.transaction) return reconcileFundingTransaction(ctx, store, nodes, env);
    return startFundingTransaction(ctx, store, nodes, kKindCharge, kSeedValue, env);
  };
}
}  // namespace

Status ensureDaemonFunding(const Context& ctx, sessionStore& store, const std::vector<AddrPort>& nodes,
                           const ProgressFn& progress, const ProgressFn& warn, const fundingEnv& env) {
  // Until initial funding is complete, only initial funding runs, with no emptiness check.
  if (!store.Snapshot().funding.initialFundingComplete)
    return ensureInitialFundingWithProgress(ctx, store, nodes, progress, env);
  if (progress) progress("Checking VorlaneNetwork ID UTXOs...");
  auto r = recoverEmptyMain(ctx, store.Snapshot().identity.hash, nodes, warn, FundingStep(ctx, store, nodes, env));
  if (!r) return Fail(r.error());
  // Reached when the main script still had outputs but an older intent is stored; it is resumed
  // here.
  if (store.Snapshot().funding.transaction) {
    if (Status s = ensureInitialFundingWithProgress(ctx, store, nodes, progress, env); !s) return s;
  }
  if (progress) progress("VorlaneNetwork ID UTXOs ready");
  return Ok();
}

Result<bool> recoverFundingInSession(const Context& ctx, sessionStore& store, sdk::Roster& roster,
                                     const fundingEnv& env) {
  // The nodes are pulled fresh each call and stay alive in this frame while the closure that
  // references them runs.
  auto nodes = roster.Pull(ctx);
  if (!nodes) return Fail(nodes.error());
  return recoverEmptyMain(ctx, store.Snapshot().identity.hash, *nodes, nullptr,
                          FundingStep(ctx, store, *nodes, env));
}

}  // namespace wd::session
