// The component's structured log entries. Every entry starts with "operation" and
// "locking_script_hash"; the entry's own attributes follow in the order each caller gives.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "kv/selection.h"
#include "sdk/types.h"

namespace wd::kv {

// A corrupted key-value pair, four above Error.
inline constexpr Level kLevelFatal = Level::kFatal;

// The logger of a publisher or receiver: the one it was given, else the process default.
using OptionalLogger = std::optional<Logger>;

void Emit(const Context& ctx, const OptionalLogger& logger, Level level, std::string_view message,
          std::string_view op, const sdk::Hash& lockingScriptHash, std::vector<Attr> attrs);

// The level of an operation's "operation failed" entry.
Level TerminalLevel(const wd::Error& err);

// The "operation failed" entry: the caller's attributes, then "error", "code" when the chain
// holds a coded error, and "rejection" for code 2000.
void LogTerminalError(const Context& ctx, const OptionalLogger& logger, std::string_view op,
                      const sdk::Hash& lockingScriptHash, const wd::Error& err,
                      std::vector<Attr> attrs);

// List values for attributes: rendered as "[a b c]" only when a handler asks.
Value HashList(std::span<const sdk::Hash> hashes);
Value Uint64List(std::span<const std::uint64_t> values);
Value IntList(std::span<const int> values);

// One entry per diagnostic: "condition", "count", "utxo_hashes", "utxo_values",
// "value_length" and "index" when it has one.
void LogDiagnostics(const Context& ctx, const OptionalLogger& logger, std::string_view op,
                    const sdk::Hash& lockingScriptHash,
                    const std::vector<selection::Diagnostic>& diagnostics);

// A background context for failures that have none of their own.
const Context& BackgroundContext();

}  // namespace wd::kv
