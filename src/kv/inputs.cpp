/*
 * Picks the outputs a transaction spends and predicts whether the ledger will take it, with no
 * I/O. Candidates are ranked greatest value first and taken greedily until Covers holds, then
 * deduplicated and sorted by hash. PreflightTransaction then applies the count, size and value
 * checks in that order. Sums go through AddValue, so an overflow becomes CodeValueOverflow instead
 * of wrapping.
 */
#include "kv/inputs.h"

#include <algorithm>
#include <limits>

namespace wd::kv {

namespace {

// Leaves total untouched when total + v would pass the largest u64.
bool AddValue(std::uint64_t& total, std::uint64_t v) {
  if (total > std::numeric_limits<std::uint64_t>::max() - v) return false;
  total += v;
  return true;
}

// The fee is tested first so total − fee cannot wrap; e.g. n = 200 and fee = 1 need 321, since 320
// leaves 319 < 320.
bool Covers(std::uint64_t total, std::size_t n, std::uint64_t fee) {
  return total >= fee && total - fee >= n + outputFloorBytes;
}

// The hash tie-break makes the order independent of the order the nodes listed equal values in.
void ByValueDescending(std::vector<sdk::UTXO>& v) {
  std::stable_sort(v.begin(), v.end(), [](const sdk::UTXO& a, const sdk::UTXO& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.hash < b.hash;
  });
}

}  // namespace

std::vector<sdk::UTXO> DistinctInputs(std::span<const sdk::UTXO> utxos) {
  std::vector<sdk::UTXO> out;
  HashSet seen;
  for (const sdk::UTXO& u : utxos)
    if (seen.insert(u.hash).second) out.push_back(u);
  std::sort(out.begin(), out.end(),
            [](const sdk::UTXO& a, const sdk::UTXO& b) { return a.hash < b.hash; });
  return out;
}

std::vector<sdk::UTXO> InitialPublicationInputs(std::span<const sdk::UTXO> funding) {
  std::vector<sdk::UTXO> frozen;
  for (const sdk::UTXO& u : funding)
    if (u.state == sdk::UTXOFrozen) frozen.push_back(u);
  return DistinctInputs(frozen);
}

// On overflow no inputs are returned; outputValue is set only when every check passes.
InputChoice PreflightTransaction(std::vector<sdk::UTXO> inputs, std::size_t n, std::uint64_t fee) {
  InputChoice c;
  std::uint64_t total = 0;
  for (const sdk::UTXO& u : inputs)
    if (!AddValue(total, u.value)) {
      c.code = CodeValueOverflow;
      return c;
    }
  c.inputs = std::move(inputs);
  // Count is checked before size and value, so 256 inputs report CodeTooManyInputs even if they
  // are also too large or short.
  if (c.inputs.size() >= 256) {
    c.code = CodeTooManyInputs;
  } else if (PackedBytes(c.inputs, n) > sdk::kMaxTransactionBytes) {
    c.code = CodeTransactionTooLarge;
  } else if (!Covers(total, n, fee)) {
    c.code = CodeInsufficientValue;
  } else {
    c.outputValue = total - fee;
  }
  return c;
}

InputChoice InitInputs(std::span<const sdk::UTXO> funding, std::uint64_t fee,
                       std::span<const HashSet> pendingInitInputs) {
  std::vector<sdk::UTXO> pending;
  std::vector<sdk::UTXO> rest;
  for (const sdk::UTXO& u : InitialPublicationInputs(funding)) {
    // Data-carrying outputs are skipped so they cannot make the transaction too large.
    if (!u.data.empty()) continue;
    // Outputs of any earlier pending push rank first, so this push overlaps that one.
    const bool earlier = std::any_of(pendingInitInputs.begin(), pendingInitInputs.end(),
                                     [&](const HashSet& s) { return s.contains(u.hash); });
    (earlier ? pending : rest).push_back(u);
  }
  ByValueDescending(pending);
  ByValueDescending(rest);
  pending.insert(pending.end(), rest.begin(), rest.end());
  std::vector<sdk::UTXO> chosen;
  std::uint64_t total = 0;
  for (const sdk::UTXO& u : pending) {
    // Tested before adding, so no input beyond the covering prefix is taken; e.g. 300 outputs of
    // 10 stop after 12.
    if (Covers(total, 0, fee)) break;
    if (!AddValue(total, u.value)) return InputChoice{{}, 0, CodeValueOverflow};
    chosen.push_back(u);
  }
  if (!Covers(total, 0, fee)) return InputChoice{DistinctInputs(chosen), 0, CodeInsufficientValue};
  return PreflightTransaction(DistinctInputs(chosen), 0, fee);
}

InputChoice PublicationValueInputs(std::span<const sdk::UTXO> carriers,
                                   std::span<const sdk::UTXO> funding, std::size_t n,
                                   std::uint64_t fee) {
  // Every carrier is spent whatever its value; funding is added only while the value falls short.
  std::vector<sdk::UTXO> chosen = DistinctInputs(carriers);
  std::uint64_t total = 0;
  for (const sdk::UTXO& u : chosen)
    if (!AddValue(total, u.value)) return InputChoice{{}, 0, CodeValueOverflow};
  std::vector<sdk::UTXO> frozen = InitialPublicationInputs(funding);
  ByValueDescending(frozen);
  for (const sdk::UTXO& u : frozen) {
    if (Covers(total, n, fee)) break;
    if (!AddValue(total, u.value)) return InputChoice{{}, 0, CodeValueOverflow};
    chosen.push_back(u);
  }
  return PreflightTransaction(DistinctInputs(chosen), n, fee);
}

bool FundingCanCover(std::span<const sdk::UTXO> carriers, std::span<const sdk::UTXO> funding,
                     std::size_t n, std::uint64_t fee) {
  std::uint64_t total = 0;
  // An overflowing sum already exceeds any fee + n + 120, hence true.
  for (auto list : {carriers, funding})
    for (const sdk::UTXO& u : list)
      if (!AddValue(total, u.value)) return true;  // more than any need
  return Covers(total, n, fee);
}

std::optional<std::uint64_t> NextIndex(std::uint64_t greatestCarrierIndex,
                                       std::optional<std::uint64_t> attemptedIndex) {
  std::uint64_t base = greatestCarrierIndex;
  if (attemptedIndex) base = std::max(base, *attemptedIndex);
  if (base == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return base + 1;
}

std::size_t PackedBytes(std::span<const sdk::UTXO> inputs, std::size_t n) {
  // 128 fixed bytes plus the value, then 185 plus its data per input; e.g. a 7-byte value and one
  // input with 77 data bytes give 397.
  std::size_t size = txHeaderBytes + outputOverheadBytes + recordHeaderBytes + n;
  for (const sdk::UTXO& u : inputs) size += inputOverheadBytes + u.data.size();
  return size;
}

bool InputsOverlap(std::span<const sdk::UTXO> inputs, const HashSet& set) {
  return std::any_of(inputs.begin(), inputs.end(),
                     [&](const sdk::UTXO& u) { return set.contains(u.hash); });
}

void RetainInitInputs(std::vector<HashSet>& pending, std::span<const sdk::UTXO> inputs) {
  HashSet fresh;
  for (const sdk::UTXO& u : inputs) fresh.insert(u.hash);
  // A kept subset of the new set, an equal one included, already forces overlap, so nothing
  // changes; std::includes relies on std::set's sorted order.
  for (const HashSet& s : pending)
    if (std::includes(fresh.begin(), fresh.end(), s.begin(), s.end())) return;
  // Kept supersets go; e.g. {a} replaces {a, b}.
  std::erase_if(pending, [&](const HashSet& s) {
    return std::includes(s.begin(), s.end(), fresh.begin(), fresh.end());
  });
  pending.push_back(std::move(fresh));
}

}  // namespace wd::kv
