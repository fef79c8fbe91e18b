// Funding of the identity from the shared pool of seed outputs: the intent stored before any
// push, its decision rules, the funding transaction, confirmation and reconciliation after a
// crash, the start-up funding and the recovery when the ledger shows no output of the identity.
// Every write goes through the session store as a mutation of the funding section, so keeper
// records written meanwhile are never dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/ops.h"
#include "sdk/transaction.h"
#include "session/state.h"
#include "session/store.h"

namespace wd::session {

inline constexpr std::uint64_t kSeedValue = 92233720368547;
inline constexpr std::uint32_t kSeedFirstIndex = 1000;
inline constexpr std::uint32_t kSeedCount = 99000;
inline constexpr const char* kKindInitial = "initial";
inline constexpr const char* kKindCharge = "charge";

using ProgressFn = std::function<void(const std::string&)>;

struct fundingEnv {
  // The canonical seed as hexadecimal text, read each time it is needed.
  std::function<Result<std::string>()> canonicalSeed;
  Duration pollInterval = std::chrono::milliseconds(100);
  Duration observeWindow = std::chrono::seconds(2);
};

// ---- The intent's decision rules (pure) ----

enum class IntentStage { None, Chosen, Pushing };
IntentStage StageOf(const fundingState& f);

// What a reconciliation learned about a stored intent.
struct ReconcileFacts {
  bool nodeInRoster = true;
  bool outputsSpendable = false;                  // every expected output, at the node or anywhere
  std::optional<sdk::Spendability> inputStatus;   // nothing when the question failed
  bool identityHasOutputs = false;                // any output of the identity across the roster
};
enum class ReconcileAction {
  Complete,  // the transaction took effect: remove the intent
  Execute,   // it never took effect: push it (again)
  Replace,   // it can never complete: drop it and choose a seed output afresh
  Pending,   // undecided: keep it and report the transaction as pending
};
ReconcileAction decideReconcile(const ReconcileFacts& facts);

// What a push's result means. The intent stays stored on every outcome but Confirm: a push once
// started may have been applied, whatever a node answers to this one (a refusal as already
// applied, -11, is the answer to exactly that), so only the outputs' showing ends it.
enum class PushVerdict { Confirm, Pending, Rejected };
PushVerdict decidePush(const sdk::TransactionResult& result, bool pushError);

// ---- Pieces ----
Result<sdk::Seed> canonicalSeed(const fundingEnv& env);
persistedUTXO persistUTXO(const sdk::UTXO& u);
Result<sdk::UTXO> restoreUTXO(const persistedUTXO& p);
Result<std::vector<std::uint64_t>> fundingOutputValues(std::uint64_t seedValue, const std::string& kind,
                                                       std::uint64_t value);
Result<fundingIntent> newFundingIntent(const std::string& publicKey, const AddrPort& node,
                                       std::uint32_t index, const sdk::UTXO& seedOutput,
                                       const std::string& kind, std::uint64_t value,
                                       const std::vector<std::uint64_t>& outputValues);
// The index the seed scan starts at for an identity hash.
std::uint32_t SeedScanStart(const sdk::Hash& identityHash);
Result<fundingIntent> selectFundingIntent(const Context& ctx, const persistentState& doc,
                                          const std::vector<AddrPort>& nodes, const std::string& kind,
                                          std::uint64_t value, const fundingEnv& env);
Result<sdk::Transaction> fundingTransaction(const persistentState& doc, const fundingIntent& intent,
                                            const fundingEnv& env);

// ---- Steps (each writes through the store) ----
Status startFundingTransaction(const Context& ctx, sessionStore& store, const std::vector<AddrPort>& nodes,
                               const std::string& kind, std::uint64_t value, const fundingEnv& env);
Status executeFundingTransaction(const Context& ctx, sessionStore& store,
                                 const std::vector<AddrPort>& nodes, const fundingEnv& env);
Status reconcileFundingTransaction(const Context& ctx, sessionStore& store,
                                   const std::vector<AddrPort>& nodes, const fundingEnv& env);
Status completeFundingTransaction(sessionStore& store);
Status waitExpectedOutputs(const Context& ctx, const AddrPort& node, const std::vector<sdk::Hash>& hashes,
                           const fundingEnv& env);

Status ensureInitialFundingWithProgress(const Context& ctx, sessionStore& store,
                                        const std::vector<AddrPort>& nodes, const ProgressFn& progress,
                                        const fundingEnv& env);
// Whether the identity still owns outputs; when it owns none, runs `step` (reconcile the stored
// intent, else a "charge") and reports whether a new output was funded.
Result<bool> recoverEmptyMain(const Context& ctx, const std::string& identityHash,
                              const std::vector<AddrPort>& nodes, const ProgressFn& warn,
                              const std::function<Status()>& step);
// The start-up funding.
Status ensureDaemonFunding(const Context& ctx, sessionStore& store, const std::vector<AddrPort>& nodes,
                           const ProgressFn& progress, const ProgressFn& warn, const fundingEnv& env);
// The running session's recovery, called inside a signaling publication.
Result<bool> recoverFundingInSession(const Context& ctx, sessionStore& store, sdk::Roster& roster,
                                     const fundingEnv& env);

}  // namespace wd::session
