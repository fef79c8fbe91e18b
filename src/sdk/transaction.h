// Transactions: output building, the target every key signs, and the checked, signed, packed
// form that a node accepts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "sdk/script.h"
#include "sdk/types.h"
#include "sdk/utxo.h"

namespace wd::sdk {

inline const Error ErrInputCount = Error::New("sdk: transaction input count out of range");
inline const Error ErrOutputCount = Error::New("sdk: transaction output count out of range");
inline const Error ErrKeyCount = Error::New("sdk: input key count exceeds maximum");
inline const Error ErrInputDataTooLarge = Error::New("sdk: input utxo data exceeds maximum size");
inline const Error ErrOutputValueTooSmall = Error::New("sdk: output value below packed utxo size");
inline const Error ErrValueOverflow = Error::New("sdk: value sum overflows uint64");
inline const Error ErrLockingScriptMismatch = Error::New("sdk: input locking script hash mismatch");
inline const Error ErrInsufficientFunds =
    Error::New("sdk: total output value exceeds total input value");
inline const Error ErrUnsatisfiable =
    Error::New("sdk: input locking script is not satisfiable with supplied keys");
inline const Error ErrBadKey =
    Error::New("sdk: supplied key pair cannot sign the transaction target");
inline const Error ErrTransactionTooLarge =
    Error::New("sdk: packed transaction exceeds client size limit");

// An output being spent, the script that locks it and the keys that unlock it. The input's hash
// is always recomputed from the UTXO's version, value, lock hash and data; its stored hash and
// state are not used.
struct TransactionInput {
  UTXO utxo;
  LockingScript lockingScript;
  std::vector<KeyPair> keys;
};

struct TransactionOutput {
  std::uint64_t value = 0;
  LockingScript lockingScript;
  Bytes data;
};

struct Transaction {
  std::vector<TransactionInput> inputs;
  std::vector<TransactionOutput> outputs;
};

// An output a transaction will create, as it will be hashed (always version 0).
using OutputUTXO = Decoded;

struct BuiltOutput {
  OutputUTXO utxo;
  Bytes packed;
};
// Checks and packs one output: ErrInvalid, ErrTooLarge, then ErrOutputValueTooSmall.
Result<BuiltOutput> BuildOutput(const TransactionOutput& out);

// Folds input hashes, then output hashes, into a 32-byte accumulator that starts at zero:
// acc = H(hash || acc).
Hash TargetHash(std::span<const Hash> inputHashes, std::span<const Hash> outputHashes);

struct BuiltTransaction {
  Bytes packed;
  std::vector<OutputUTXO> outputs;  // in output order
};
// Checks, signs and packs a transaction, evaluating lock times at `now` (Unix seconds). The
// first failing check ends the build with its sentinel; a failed build yields nothing.
Result<BuiltTransaction> Build(const Transaction& tx, std::int64_t now);

// The UTXO an output will create, with state UTXOStateUnknown. Errors are BuildOutput's.
Result<UTXO> DeriveOutputUTXO(const TransactionOutput& out);

struct SeedUTXOParams {
  std::uint8_t version = 0;
  std::uint64_t value = 0;
  Bytes data;
};
struct SeedUTXO {
  KeyPair keyPair;
  LockingScript lockingScript;
  Hash lockingScriptHash{};
  UTXO utxo;
};
// Rebuilds seed-funding output `index` of the shared seed: its derived key pair, owner lock,
// lock hash and UTXO. ErrTooLarge for data over 65492 bytes; a value below the packed length
// fails too.
Result<SeedUTXO> ReconstructSeedUTXO(const Seed& seed, std::uint32_t index,
                                     const SeedUTXOParams& params);

}  // namespace wd::sdk
