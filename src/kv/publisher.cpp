/*
 * Publishes a value as one authenticated carrier output of a key and waits until a quorum of nodes
 * shows it. Each Init or PublishIfDiffers goes through Execute, which bounds it with the
 * configured timeout, and a PublicationCall that holds the publisher's gate for its whole run. Run
 * calls Prepare to observe the nodes, choose inputs and check them spendable, then Push, then
 * Complete and Confirm. The Publisher keeps state across calls: the pending attempt, so a push
 * that may have been delivered can be confirmed instead of repeated, the highest attempted index,
 * the last confirmed value, and input sets of unsettled Init pushes.
 */
#include "kv/publisher.h"

#include <algorithm>

#include "kv/blob.h"
#include "kv/observation.h"
#include "kv/rosters.h"
#include "kv/selection.h"
#include "sdk/keys.h"
#include "sdk/script.h"

namespace wd::kv {

namespace {

// These names label log records and also tell the calls apart, since IsInit compares op_ with
// kOpInit.
constexpr const char* kOpInit = "Init";
constexpr const char* kOpPublish = "PublishIfDiffers";
constexpr const char* kOpNew = "NewPublisher";

// exists means Init found a carrier already; resume holds an earlier attempt to confirm instead of
// pushing; otherwise inputs, index and outputValue describe a new output.
struct PreparedPublication {
  PublicationRound round;
  std::vector<sdk::UTXO> inputs;
  std::uint64_t index = 0;
  std::uint64_t outputValue = 0;
  sdk::UTXO output;
  bool exists = false;
  std::optional<PublicationAttempt> resume;
};

// Unavailable counts nothing but lets the pass go on, a vote counts toward the quorum, retry
// abandons the pass for a new one, invalid fails the call.
enum ConfirmationOutcome : std::uint8_t {
  confirmationUnavailable = 0,
  confirmationVote = 1,
  confirmationRetry = 2,
  confirmationInvalid = 3,
};

struct ConfirmationAnswer {
  ConfirmationOutcome outcome = confirmationUnavailable;
  std::optional<wd::Error> err;
};

}  // namespace

// True when any node accepted or answered ambiguously, so the transaction may already be in the
// ledger and must not be treated as lost.
bool PossiblyDelivered(const sdk::TransactionResult& result) {
  if (result.accepted) return true;
  return std::any_of(result.attempts.begin(), result.attempts.end(), [](const sdk::NodeAttempt& a) {
    return a.stage == sdk::PushAccepted || a.stage == sdk::PushAmbiguous;
  });
}

PublisherOption WithLogger(Logger logger) {
  return [logger](PublisherConfig& c) { c.logger = logger; };
}
PublisherOption WithFee(std::uint64_t fee) {
  return [fee](PublisherConfig& c) { c.fee = fee; };
}
PublisherOption WithQuorum(std::uint64_t p, std::uint64_t q) {
  return [p, q](PublisherConfig& c) {
    c.fractionP = p;
    c.fractionQ = q;
  };
}
PublisherOption WithTimeout(Duration timeout) {
  return [timeout](PublisherConfig& c) { c.timeout = timeout; };
}
PublisherOption WithPollInterval(Duration interval) {
  return [interval](PublisherConfig& c) { c.pollInterval = interval; };
}

PublisherOption WithNodeAccess(NodeAccess nodes) {
  return [nodes](PublisherConfig& c) { c.nodes = nodes; };
}

Result<std::unique_ptr<Publisher>> NewPublisher(const sdk::PrivateKey& privateKey,
                                                std::shared_ptr<sdk::Roster> roster,
                                                std::vector<PublisherOption> options) {
  PublisherConfig config;
  // Null options are skipped and later options override earlier ones.
  for (const PublisherOption& o : options)
    if (o) o(config);
  // An invalid key is logged with an empty hash, since no locking script hash exists yet.
  const auto [publicKey, ok] = blob::DerivePublicKey(privateKey);
  if (!ok) {
    const wd::Error err = NewError(CodeInvalidPrivateKey, kOpNew);
    LogTerminalError(BackgroundContext(), config.logger, kOpNew, sdk::Hash{}, err, {});
    return Fail(err);
  }
  const sdk::Hash lock = blob::LockingScriptHash(publicKey);
  // The same quorum rules that NewPublicationRound enforces, checked here so a bad configuration
  // fails at construction.
  if (config.fractionP == 0 || config.fractionQ == 0 || config.fractionQ < config.fractionP ||
      config.timeout <= Duration::zero() || config.pollInterval <= Duration::zero()) {
    const wd::Error err = NewError(CodeInvalidArgument, kOpNew);
    LogTerminalError(BackgroundContext(), config.logger, kOpNew, lock, err, {});
    return Fail(err);
  }
  std::unique_ptr<Publisher> p(new Publisher());
  p->privateKey_ = privateKey;
  p->publicKey_ = publicKey;
  p->lockingScriptHash_ = lock;
  p->roster_ = std::move(roster);
  p->config_ = std::move(config);
  return p;
}

// Init has no value; Run then works with empty bytes.
Status Publisher::Init(const Context& ctx) { return Execute(ctx, kOpInit, std::nullopt); }

Status Publisher::PublishIfDiffers(const Context& ctx, std::span<const std::uint8_t> value) {
  return Execute(ctx, kOpPublish, value);
}

// The state of one Init or PublishIfDiffers call.
class PublicationCall final : public PublicationCallScope {
 public:
  // The caller's context is kept beside the timed one so Terminal can report the caller's own
  // cancellation instead of the timeout.
  PublicationCall(Publisher& p, const Context& caller, Context ctx, const char* op)
      : p_(p), caller_(caller), ctx_(std::move(ctx)), op_(op) {}

  const Context& CallContext() const override { return ctx_; }
  const sdk::PublicKey& PublicKey() const override { return p_.publicKey_; }
  const sdk::Hash& LockingScriptHash() const override { return p_.lockingScriptHash_; }
  const NodeAccess& Nodes() const override { return p_.config_.nodes; }
  void RecordNodeCount(int n) override {
    nodeCount_ = n;
    acquired_ = true;
  }

  bool Active() override {
    if (caller_.IsDone() || ctx_.IsDone()) return false;
    const auto deadline = ctx_.Deadline();
    if (deadline && ctx_.clock().Now() >= *deadline) {
      // The context ends at its deadline on the clock's timer; wait for that rather than
      // answering before it has.
      ctx_.Wait();
      return false;
    }
    return true;
  }

  // Warns at most once until Complete resets warned_, so retry loops do not flood the log.
  void Warn(const std::optional<wd::Error>& err) override {
    if (!err || warned_) return;
    warned_ = true;
    std::vector<Attr> attrs = Attrs();
    attrs.push_back(Attr{"error", Value(err->Message())});
    Emit(ctx_, p_.config_.logger, Level::kWarn, "publication observation failed", op_,
         p_.lockingScriptHash_, std::move(attrs));
  }

  // Attributes appear only once known: node count after a roster pull, fee, size and index after
  // Push.
  std::vector<Attr> Attrs() const {
    std::vector<Attr> attrs;
    if (acquired_) attrs.push_back(Attr{"node_count", Value(nodeCount_)});
    if (prepared_) {
      attrs.push_back(Attr{"fee", Value(p_.config_.fee)});
      attrs.push_back(Attr{"packed_bytes", Value(packed_)});
      attrs.push_back(Attr{"index", Value(index_)});
    }
    return attrs;
  }

  Status Run(std::optional<std::span<const std::uint8_t>> valueIn);

 private:
  bool IsInit() const { return std::string_view(op_) == kOpInit; }

  // Caller cancellation takes precedence, then the given cause, then a plain not-confirmed error.
  wd::Error Terminal(std::optional<wd::Error> fallback = std::nullopt) const {
    if (caller_.IsDone()) return CauseOf(caller_);
    if (fallback) return *fallback;
    return NewError(CodeNotConfirmed, op_);
  }
  // Once the call has waited for inputs, the cause is marked carrier-not-ready unless it already
  // is.
  wd::Error PreparationTerminal(std::optional<wd::Error> cause) const {
    if (waitedForInputs_ && !(cause && Is(*cause, ErrCarrierNotReady)))
      cause = JoinErrors(NewError(CodeCarrierNotReady, op_), cause);
    return Terminal(cause);
  }
  wd::Error NotConfirmedWith(std::optional<wd::Error> err) const {
    return *JoinErrors(NewError(CodeNotConfirmed, op_), std::move(err));
  }

  // The first failure in a call invalidates the roster and retries at once; every other retry
  // sleeps the poll interval. False means the call has ended.
  bool Retry(bool failed) {
    if (!Active()) return false;
    if (failed && !refreshed_ && p_.roster_) {
      refreshed_ = true;
      p_.roster_->Invalidate();
      return Active();
    }
    if (!ctx_.Sleep(p_.config_.pollInterval)) return false;
    if (caller_.IsDone()) return false;
    return Active();
  }

  Result<PreparedPublication> Prepare(const sdk::Bytes& value);
  Status Push(const sdk::Bytes& value, const PreparedPublication& prepared);
  Status Complete(const PublicationAttempt& attempt);
  Status Confirm(const PublicationAttempt& attempt);
  ConfirmationAnswer ConfirmAt(const AddrPort& node, std::size_t nodesLeft,
                               const sdk::Hash& expected, const HashSet& spent);
  wd::Error Wrapped(const sdk::TransactionResult& result, PublicationStage stage,
                    wd::Error err) const {
    // With no node attempts there is nothing to attach, so the bare error is returned.
    if (result.attempts.empty()) return err;
    return NewPublicationError(op_, stage, result, std::move(err));
  }

  Publisher& p_;
  Context caller_;
  Context ctx_;
  const char* op_;
  bool refreshed_ = false;
  int nodeCount_ = 0;
  bool acquired_ = false;
  int packed_ = 0;
  std::uint64_t index_ = 0;
  bool prepared_ = false;
  bool warned_ = false;
  bool waitedForInputs_ = false;
};

Status Publisher::Execute(const Context& caller, const char* op,
                          std::optional<std::span<const std::uint8_t>> value) {
  // An invalid caller context cannot carry the log, so the background context is used.
  if (!caller.Valid()) {
    const wd::Error err = NewError(CodeInvalidArgument, op);
    LogTerminalError(BackgroundContext(), config_.logger, op, lockingScriptHash_, err, {});
    return Fail(err);
  }
  auto [ctx, cancel] = WithTimeout(caller, config_.timeout);
  PublicationCall call(*this, caller, ctx, op);
  Status s = call.Run(value);
  // Failures are logged with whatever attributes the call gathered before it ended.
  if (!s) LogTerminalError(caller, config_.logger, op, lockingScriptHash_, s.error(), call.Attrs());
  cancel();
  return s;
}

Status PublicationCall::Run(std::optional<std::span<const std::uint8_t>> valueIn) {
  // Size is checked before waiting on the gate, so an oversized value fails without queuing.
  if (valueIn && valueIn->size() > MaxValueBytes) return Fail(NewError(CodeValueTooLarge, op_));
  if (!Active()) return Fail(Terminal());
  // A failed acquire is reported through Terminal; the acquire error itself is dropped.
  if (Status s = p_.gate_.Acquire(ctx_); !s) return Fail(Terminal());
  GateHold hold(p_.gate_);
  if (!Active()) return Fail(Terminal());

  const sdk::Bytes value = valueIn ? sdk::Bytes(valueIn->begin(), valueIn->end()) : sdk::Bytes();
  // A repeat of the last confirmed value returns at once; Init always runs.
  if (!IsInit() && p_.lastValue_ && *p_.lastValue_ == value) return Ok();

  auto prepared = Prepare(value);
  if (!prepared) return Fail(Terminal(prepared.error()));
  // Only a fresh push needs a new output; an existing carrier or a resumed attempt reuses what is
  // there.
  if (!prepared->exists && !prepared->resume) {
    auto output = blob::EncodeOutput(p_.privateKey_, prepared->index, prepared->outputValue, value);
    if (!output) return Fail(Terminal(output.error()));
    prepared->output = std::move(*output);
  }
  if (!Active()) return Fail(Terminal());
  if (prepared->exists) return Ok();
  if (prepared->resume) return Complete(*prepared->resume);
  return Push(value, *prepared);
}

Result<PreparedPublication> PublicationCall::Prepare(const sdk::Bytes& value) {
  std::optional<wd::Error> lastErr;
  while (true) {
    if (!Active()) return Fail(PreparationTerminal(lastErr));

    auto round = NewCallRound(*this, p_.roster_.get(), p_.config_.fractionP, p_.config_.fractionQ);
    if (!round) {
      // If the call ended during the pull, the pull error becomes a not-confirmed error unless an
      // earlier error is kept.
      if (!Active())
        return Fail(PreparationTerminal(lastErr ? lastErr : NotConfirmedWith(round.error())));
      Warn(round.error());
      if (!Retry(true)) return Fail(PreparationTerminal(round.error()));
      lastErr = round.error();
      continue;
    }
    if (!Active()) return Fail(PreparationTerminal(lastErr));

    ObservationResult observed = ObservePublicationRound(*this, *round, IsInit());
    if (!Active()) return Fail(PreparationTerminal(lastErr ? lastErr : observed.err));
    // Conflicting reports of one output end the call without retrying.
    if (observed.code == CodeInvalidUTXOSet) return Fail(NewError(CodeInvalidUTXOSet, op_));
    // An incomplete pass or failed reads retry; the roster is refreshed only when some read
    // failed.
    if (observed.code != CodeNone || observed.err) {
      lastErr = observed.code != CodeNone ? NewError(observed.code, op_) : *observed.err;
      if (!Retry(observed.observation.failed)) return Fail(PreparationTerminal(lastErr));
      continue;
    }

    const PublicationView::Classified view = observed.observation.view.Classify(p_.publicKey_);
    // Init is idempotent: any carrier means the key is initialized.
    if (IsInit() && !view.carriers.empty()) {
      PreparedPublication prepared;
      prepared.exists = true;
      return prepared;
    }
    if (!IsInit() && view.carriers.empty()) return Fail(NewError(CodeNotInitialized, op_));

    sdk::UTXOSet all;
    all.utxos = view.carriers;
    all.utxos.insert(all.utxos.end(), view.funding.begin(), view.funding.end());
    all.complete = true;
    // Selection runs here only for its diagnostics; inputs are chosen below.
    LogDiagnostics(ctx_, p_.config_.logger, op_, p_.lockingScriptHash_,
                   selection::Select(all, p_.publicKey_).diagnostics);

    // An earlier publish that may have been delivered is resumed when its expected output is now
    // the only carrier and the value is unchanged, so the same value is not published twice.
    if (!IsInit() && p_.pending_ && !p_.pending_->initialize &&
        PossiblyDelivered(p_.pending_->result) && view.carriers.size() == 1 &&
        view.carriers[0].hash == p_.pending_->expected && p_.pending_->value == value) {
      PreparedPublication prepared;
      prepared.round = *round;
      prepared.resume = *p_.pending_;
      return prepared;
    }

    InputChoice choice;
    std::uint64_t index = 0;
    if (IsInit()) {
      choice = InitInputs(view.funding, p_.config_.fee, p_.pendingInitInputs_);
      // Insufficient value becomes a wait when outputs with no data alone could cover the fee.
      if (choice.code == CodeInsufficientValue) {
        std::vector<sdk::UTXO> dataless;
        for (const sdk::UTXO& u : view.funding)
          if (u.data.empty()) dataless.push_back(u);
        if (FundingCanCover({}, dataless, 0, p_.config_.fee)) choice.code = CodeCarrierNotReady;
      }
    } else {
      // The index is derived from both the greatest index seen and the highest index already
      // attempted.
      auto next = NextIndex(view.greatestIndex, p_.attemptedIndex_);
      if (!next) return Fail(NewError(CodeIndexExhausted, op_));
      index = *next;
      choice = PublicationValueInputs(view.carriers, view.funding, value.size(), p_.config_.fee);
      // Likewise a shortfall that carriers plus funding could cover means waiting, not failing.
      if (choice.code == CodeInsufficientValue &&
          FundingCanCover(view.carriers, view.funding, value.size(), p_.config_.fee))
        choice.code = CodeCarrierNotReady;
    }
    if (choice.code != CodeNone && choice.code != CodeCarrierNotReady)
      return Fail(NewError(choice.code, op_));
    // A new Init proceeds only if its inputs share at least one input with every unsettled earlier
    // Init push; otherwise it waits.
    if (IsInit() && choice.code == CodeNone) {
      for (const HashSet& s : p_.pendingInitInputs_)
        if (!InputsOverlap(choice.inputs, s)) choice.code = CodeCarrierNotReady;
    }
    // Waiting for inputs does not refresh the roster; waitedForInputs_ marks later errors as
    // carrier-not-ready.
    if (choice.code == CodeCarrierNotReady) {
      lastErr = NewError(CodeCarrierNotReady, op_);
      if (!Retry(false)) return Fail(Terminal(lastErr));
      waitedForInputs_ = true;
      continue;
    }

    // Readiness: every chosen input spendable on the pass's nodes.
    sdk::FixedRoster passNodes(round->addresses);
    bool ready = true;
    std::optional<wd::Error> readinessErr;
    // The first input that is not spendable, or whose check fails, stops the checks.
    for (const sdk::UTXO& in : choice.inputs) {
      if (!Active()) {
        ready = false;
        break;
      }
      auto s = p_.config_.nodes.CheckSpendable(ctx_, &passNodes, in.hash);
      if (!s) {
        readinessErr = s.error();
        Warn(readinessErr);
        ready = false;
        break;
      }
      if (*s != sdk::Spendable) {
        ready = false;
        break;
      }
    }
    if (ready) {
      PreparedPublication prepared;
      prepared.round = *round;
      prepared.inputs = std::move(choice.inputs);
      prepared.index = index;
      prepared.outputValue = choice.outputValue;
      return prepared;
    }
    lastErr = JoinErrors(NewError(CodeCarrierNotReady, op_), readinessErr);
    if (!Active()) return Fail(Terminal(lastErr));
    // The roster is refreshed only if a spendability check errored, not when an input was merely
    // unspendable.
    if (!Retry(readinessErr.has_value())) return Fail(Terminal(lastErr));
    waitedForInputs_ = true;
  }
}

Status PublicationCall::Push(const sdk::Bytes& value, const PreparedPublication& prepared) {
  // Every input and the output use the key's own locking script and sign with the key pair.
  const sdk::LockingScript lock = sdk::LockByPublicKey(p_.publicKey_);
  const sdk::KeyPair keys{p_.publicKey_, p_.privateKey_};
  sdk::Transaction tx;
  for (const sdk::UTXO& in : prepared.inputs)
    tx.inputs.push_back(sdk::TransactionInput{in, lock, {keys}});
  tx.outputs.push_back(sdk::TransactionOutput{prepared.output.value, lock, prepared.output.data});
  if (!Active()) return Fail(Terminal());

  // From here log attributes carry the fee, packed size and index.
  index_ = prepared.index;
  packed_ = static_cast<int>(PackedBytes(prepared.inputs, value.size()));
  prepared_ = true;

  PublicationAttempt attempt;
  attempt.initialize = IsInit();
  attempt.value = value;
  attempt.inputs = DistinctInputs(prepared.inputs);
  attempt.expected = prepared.output.hash;
  // The attempt is recorded before the push, so a push that ends the call can still be resumed by
  // the next call.
  p_.pending_ = attempt;
  if (!p_.attemptedIndex_ || *p_.attemptedIndex_ < prepared.index)
    p_.attemptedIndex_ = prepared.index;
  // Clearing the last value makes a later call with the same value publish again if this one is
  // not confirmed.
  p_.lastValue_.reset();

  sdk::FixedRoster passNodes(prepared.round.addresses);
  sdk::PushOutcome pushed = p_.config_.nodes.Push(ctx_, &passNodes, tx);
  p_.pending_->result = pushed.result;
  attempt.result = pushed.result;

  const bool delivered = PossiblyDelivered(pushed.result);
  if (attempt.initialize) {
    const bool rejectedSomewhere =
        std::any_of(pushed.result.attempts.begin(), pushed.result.attempts.end(),
                    [](const sdk::NodeAttempt& a) { return a.stage == sdk::PushRejected; });
    // Init inputs are kept as unsettled when the push may have landed or a node rejected it.
    if (delivered || rejectedSomewhere) RetainInitInputs(p_.pendingInitInputs_, attempt.inputs);
  }
  if (Active()) {
    if (delivered) return Complete(attempt);
    // With no transport error, the node's rejection becomes the cause.
    const wd::Error cause = pushed.err ? *pushed.err
                                       : NewError(CodeTransactionRejected, op_,
                                                  pushed.result.rejection);
    return Fail(Wrapped(pushed.result, PublicationPush, cause));
  }
  // If the call ended after acceptance the failure belongs to confirmation, otherwise to the push.
  return Fail(Wrapped(pushed.result,
                      pushed.result.accepted ? PublicationConfirmation : PublicationPush,
                      Terminal(pushed.err)));
}

Status PublicationCall::Complete(const PublicationAttempt& attempt) {
  // A fresh warning budget lets confirmation report its own first failure.
  warned_ = false;
  const auto& outs = attempt.result.outputUTXOs;
  Status confirmed = Ok();
  // Confirmation starts only when the result lists exactly one output and it is the expected one.
  if (outs.size() == 1 && outs[0].hash != sdk::Hash{} && outs[0].hash == attempt.expected)
    confirmed = Confirm(attempt);
  else
    confirmed = Fail(NewError(CodeNotConfirmed, op_));
  if (!confirmed)
    return Fail(Wrapped(attempt.result, PublicationConfirmation, confirmed.error()));
  if (!Active()) return Fail(Wrapped(attempt.result, PublicationConfirmation, Terminal()));
  // Only publishes set the last value, so a later same-value publish can skip.
  if (!IsInit()) p_.lastValue_ = attempt.value;
  // Unsettled Init input sets sharing an input with this attempt are now settled and dropped.
  std::erase_if(p_.pendingInitInputs_,
                [&](const HashSet& s) { return InputsOverlap(attempt.inputs, s); });
  p_.pending_.reset();
  std::vector<Attr> attrs = Attrs();
  attrs.push_back(Attr{"value_length", Value(static_cast<int>(attempt.value.size()))});
  Emit(ctx_, p_.config_.logger, Level::kDebug, "publication confirmed", op_,
       p_.lockingScriptHash_, std::move(attrs));
  return Ok();
}

Status PublicationCall::Confirm(const PublicationAttempt& attempt) {
  HashSet spent;
  // Hashes of this attempt's inputs; carriers among them are old records this push spends.
  for (const sdk::UTXO& u : attempt.inputs) spent.insert(u.hash);
  while (Active()) {
    auto round = NewCallRound(*this, p_.roster_.get(), p_.config_.fractionP, p_.config_.fractionQ);
    if (!round) {
      if (!Active()) return Fail(Terminal(NotConfirmedWith(round.error())));
      Warn(round.error());
      if (!Retry(true)) return Fail(Terminal(NotConfirmedWith(round.error())));
      continue;
    }
    // The expected output must first be spendable across the pass before each node is asked.
    sdk::FixedRoster passNodes(round->addresses);
    auto check =
        p_.config_.nodes.CheckSpendable(ctx_, &passNodes, attempt.expected);
    const std::optional<wd::Error> checkErr =
        check ? std::nullopt : std::optional<wd::Error>(check.error());
    if (!Active()) return Fail(Terminal(NotConfirmedWith(checkErr)));
    if (!check || *check != sdk::Spendable) {
      Warn(checkErr);
      if (!Retry(checkErr.has_value())) return Fail(Terminal(NotConfirmedWith(checkErr)));
      continue;
    }
    int votes = 0;
    bool failure = false;
    bool retryAsked = false;
    const std::size_t n = round->addresses.size();
    // Each node answers in turn; enough votes confirm, and one retry answer abandons the pass.
    for (std::size_t i = 0; i < n; ++i) {
      ConfirmationAnswer a = ConfirmAt(round->addresses[i], n - i, attempt.expected, spent);
      if (!Active()) return Fail(Terminal(NotConfirmedWith(a.err)));
      if (a.outcome == confirmationInvalid) return Fail(*a.err);
      if (a.outcome == confirmationVote) {
        if (++votes >= round->required) return Ok();
        continue;
      }
      if (a.outcome == confirmationRetry) {
        retryAsked = true;
        break;
      }
      if (a.err) {
        failure = true;
        Warn(a.err);
      }
    }
    // The roster is refreshed only if a node failed and none asked for a retry.
    if (!Retry(failure && !retryAsked)) return Fail(Terminal());
  }
  return Fail(Terminal());
}

// A node votes only when the expected output is spendable there, no spent input is still listed,
// its set is complete, and the expected output is the only carrier and is frozen. Another carrier
// that is neither expected nor spent fails the call.
ConfirmationAnswer PublicationCall::ConfirmAt(const AddrPort& node, std::size_t nodesLeft,
                                              const sdk::Hash& expected, const HashSet& spent) {
  auto [nctx, cancel] = sdk::NodeAttemptContext(ctx_, nodesLeft);
  // The guard runs cancel on every return path.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  sdk::FixedRoster one({node});
  auto check = p_.config_.nodes.CheckSpendable(nctx, &one, expected);
  if (!Active() || !check)
    return {confirmationUnavailable, check ? std::nullopt : std::optional<wd::Error>(check.error())};
  if (*check != sdk::Spendable) return {confirmationRetry, std::nullopt};
  auto set = p_.config_.nodes.GetUTXOs(nctx, &one, p_.lockingScriptHash_);
  if (!Active() || !set)
    return {confirmationUnavailable, set ? std::nullopt : std::optional<wd::Error>(set.error())};
  PublicationView view;
  if (Code c = view.Add(*set, p_.lockingScriptHash_); c != CodeNone)
    return {confirmationInvalid, NewError(c, op_)};
  const PublicationView::Classified cls = view.Classify(p_.publicKey_);
  for (const sdk::UTXO& c : cls.carriers)
    if (c.hash != expected && !spent.contains(c.hash))
      return {confirmationInvalid, NewError(CodeNotConfirmed, op_)};
  for (const auto& [hash, u] : view.Outputs())
    if (spent.contains(hash)) return {confirmationRetry, std::nullopt};
  if (!set->complete) return {confirmationUnavailable, std::nullopt};
  if (cls.carriers.size() == 1 && cls.carriers[0].hash == expected &&
      cls.carriers[0].state == sdk::UTXOFrozen)
    return {confirmationVote, std::nullopt};
  return {confirmationRetry, std::nullopt};
}

}  // namespace wd::kv
