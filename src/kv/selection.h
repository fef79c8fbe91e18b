// The choice of a key's current record among every output the ledger returns for it, with the
// diagnostics that explain each output passed over.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "kv/blob.h"
#include "sdk/ops.h"

namespace wd::kv::selection {

enum Kind : std::uint8_t { KindNoCandidate = 0, KindSelected = 1, KindCorrupted = 2 };

enum DiagnosticKind : std::uint8_t {
  DiagnosticForeignLockingScriptHash = 1,
  DiagnosticMalformed = 2,
  DiagnosticSignature = 4,
  DiagnosticDuplicateHash = 6,
  DiagnosticIdenticalGreatestIndex = 7,
  DiagnosticDifferingGreatestIndex = 8,
};

inline constexpr std::size_t MaxDiagnosticHashes = 8;

struct Diagnostic {
  DiagnosticKind kind = DiagnosticMalformed;
  int count = 0;
  std::vector<sdk::Hash> hashes;
  std::vector<std::uint64_t> values;
  std::vector<int> valueLengths;
  std::uint64_t index = 0;
  bool hasIndex = false;
  bool operator==(const Diagnostic&) const = default;
};

struct Outcome {
  Kind kind = KindNoCandidate;
  sdk::UTXO utxo;
  blob::Record record;
  std::uint64_t index = 0;
  std::vector<Diagnostic> diagnostics;
};

Outcome Select(const sdk::UTXOSet& set, const sdk::PublicKey& publicKey);

// The log message and level of a diagnostic kind.
std::string_view DiagnosticMessage(DiagnosticKind kind);
Level DiagnosticLevel(DiagnosticKind kind);

}  // namespace wd::kv::selection
