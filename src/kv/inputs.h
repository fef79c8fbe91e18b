// The publisher's input choice and the checks that predict whether the ledger will take the
// transaction: pure functions over the outputs a pass observed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "kv/errors.h"
#include "sdk/types.h"

namespace wd::kv {

// Sizes of the packed transaction.
inline constexpr std::size_t txHeaderBytes = 8;
inline constexpr std::size_t inputOverheadBytes = 185;  // block header, owner lock, one unlock
inline constexpr std::size_t outputOverheadBytes = 43;
inline constexpr std::size_t recordHeaderBytes = 77;
inline constexpr std::size_t outputFloorBytes = 120;
inline constexpr std::size_t MaxValueBytes = 65415;

using HashSet = std::set<sdk::Hash>;

// The first output of each hash, sorted by hash.
std::vector<sdk::UTXO> DistinctInputs(std::span<const sdk::UTXO> utxos);
// The frozen funding outputs, distinct and sorted by hash.
std::vector<sdk::UTXO> InitialPublicationInputs(std::span<const sdk::UTXO> funding);

struct InputChoice {
  std::vector<sdk::UTXO> inputs;
  std::uint64_t outputValue = 0;
  Code code = CodeNone;
};

// The output value the inputs pay for a carrier of an n-byte value, or the code that refuses
// them: 2006 overflow, 2004 too many inputs, 2005 too large, 2002 short.
InputChoice PreflightTransaction(std::vector<sdk::UTXO> inputs, std::size_t n, std::uint64_t fee);

// The inputs of an initialization record: frozen funding without data, outputs of an earlier
// initialization push first, then greatest value first (equal values by hash), until the fee and
// the carrier's floor are covered. Anyone can send outputs to a key, so spending all of them
// would let dust or data-laden outputs block initialization for ever.
InputChoice InitInputs(std::span<const sdk::UTXO> funding, std::uint64_t fee,
                       std::span<const HashSet> pendingInitInputs);

// Every carrier, then frozen funding greatest value first until the value is covered.
InputChoice PublicationValueInputs(std::span<const sdk::UTXO> carriers,
                                   std::span<const sdk::UTXO> funding, std::size_t n,
                                   std::uint64_t fee);

// Whether all the given outputs, whatever their state, hold fee + n + 120 together.
bool FundingCanCover(std::span<const sdk::UTXO> carriers, std::span<const sdk::UTXO> funding,
                     std::size_t n, std::uint64_t fee);

// One above the greater of the greatest carrier index and the attempted index; nothing when
// that would pass the largest u64.
std::optional<std::uint64_t> NextIndex(std::uint64_t greatestCarrierIndex,
                                       std::optional<std::uint64_t> attemptedIndex);

// The packed transaction's size: header, output and every input with its data.
std::size_t PackedBytes(std::span<const sdk::UTXO> inputs, std::size_t n);

bool InputsOverlap(std::span<const sdk::UTXO> inputs, const HashSet& set);

// Keeps only minimal sets: a new set that contains a kept one changes nothing; kept sets that
// contain the new one go.
void RetainInitInputs(std::vector<HashSet>& pending, std::span<const sdk::UTXO> inputs);

}  // namespace wd::kv
