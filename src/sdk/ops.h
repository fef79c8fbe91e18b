// The three operations through which the system uses the ledger: read the outputs of a lock,
// ask whether one output can be spent, and build, sign and push a transaction. Each asks the
// roster's nodes one at a time in random order, gives each node a share of the remaining time,
// and names every node that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "sdk/roster.h"
#include "sdk/round_trip.h"
#include "sdk/transaction.h"
#include "sdk/types.h"

namespace wd::sdk {

struct UTXOSet {
  std::vector<UTXO> utxos;  // committed ones first, then frozen ones
  std::uint32_t committedCount = 0;
  std::uint32_t frozenCount = 0;
  bool complete = false;
};

enum Spendability : std::uint8_t {
  SpendabilityUnknown = 0,  // node status 12
  Spendable = 1,            // 10
  NotSpendable = 2,         // 11
  NotFound = 3,             // -3
};

// The outcome of one push attempt.
enum PushStage : std::uint8_t {
  PushNotSent = 0,    // no connection was made
  PushRejected = 1,   // a listed rejection status
  PushAccepted = 2,
  PushAmbiguous = 3,  // the connection stood but no valid answer came: the node may have it
};

enum TransactionRejection : std::uint8_t {
  NotRejected = 0,
  RejectedMalformed = 1,                // -2
  RejectedInvalidArguments = 2,         // -10
  RejectedWouldNotFit = 3,              // -4
  RejectedThresholdBreached = 4,        // -5
  RejectedDuplicate = 5,                // -11
  RejectedInsufficientFunds = 6,        // -31
  RejectedDifferentLockingScript = 7,   // -32
  RejectedInvalidUnlockingScript = 8,   // -33
  RejectedUTXONotSpendable = 9,         // -34
  RejectedUTXOTooSmall = 10,            // -20
  RejectedUnsupported = 11,             // -128
  RejectedUnknown = 12,                 // an unlisted negative status, on an attempt only
};

// The rejection a push status stands for; RejectedUnknown for a status not listed (0 and
// positive statuses included, which callers handle before asking).
TransactionRejection MapRejection(std::int8_t status);

struct NodeAttempt {
  AddrPort address;
  PushStage stage = PushNotSent;
  TransactionRejection rejection = NotRejected;
  std::optional<Error> err;
};

struct TransactionResult {
  bool accepted = false;
  TransactionRejection rejection = NotRejected;  // the latest listed rejection
  std::vector<UTXO> outputUTXOs;  // filled once an attempt may have delivered the transaction
  std::vector<NodeAttempt> attempts;  // in the order tried
};

// A push reports a result and an error; both may be set at once.
struct PushOutcome {
  TransactionResult result;
  std::optional<Error> err;
};

// The shuffles of the node lists draw from a RandomSource; the process's shared one is the
// system's CSPRNG, safe from any thread.
RandomSource& SharedRandom();
void ShuffleNodes(std::vector<AddrPort>& nodes, RandomSource& random);

inline constexpr std::uint32_t kDefaultMaxBytes = 1048576;

// Every output locked to `lockingScriptHash`. maxBytes 0 means 1048576; larger fails at once.
Result<UTXOSet> GetUTXOs(const Context& ctx, Roster* roster, const Hash& lockingScriptHash,
                         std::uint32_t maxBytes, std::span<const AddrPort> exclude = {});

Result<Spendability> CheckSpendable(const Context& ctx, Roster* roster, const Hash& utxoHash,
                                    std::span<const AddrPort> exclude = {});

// Builds the transaction (lock times evaluated at the context clock's wall time), invalidates
// and pulls the roster, and pushes to one node after another until one accepts, three first
// nodes agree on a rejection that cannot change, or the nodes run out.
PushOutcome PushTransaction(const Context& ctx, Roster* roster, const Transaction& tx);

// The same operations over a given exchange and random source (the ones above use RoundTrip
// and SharedRandom()).
Result<UTXOSet> GetUTXOsWith(const Context& ctx, Roster* roster, const Hash& lockingScriptHash,
                             std::uint32_t maxBytes, std::span<const AddrPort> exclude,
                             const NodeExchange& exchange, RandomSource& random);
Result<Spendability> CheckSpendableWith(const Context& ctx, Roster* roster, const Hash& utxoHash,
                                        std::span<const AddrPort> exclude,
                                        const NodeExchange& exchange, RandomSource& random);
PushOutcome PushTransactionWith(const Context& ctx, Roster* roster, const Transaction& tx,
                                const NodeExchange& exchange, RandomSource& random);

// The pulled list after the node list rules, less the excluded addresses (ErrNoEligibleNode
// when none is left).
Result<std::vector<AddrPort>> ReadCandidates(const Context& ctx, Roster* roster,
                                             std::span<const AddrPort> exclude);

}  // namespace wd::sdk
