/*
 * Builds the component's structured log entries. Emit resolves the logger, drops the entry when
 * its level is disabled, and puts "operation" and "locking_script_hash" ahead of the caller's
 * attributes. LogTerminalError and LogDiagnostics assemble their own attributes and then go
 * through Emit. List values hold their own copy of the items and turn into text only when a
 * handler calls LogText.
 */
#include "kv/entries.h"

#include <string>

#include "base/text.h"
#include "kv/errors.h"

namespace wd::kv {

namespace {

// Owns a vector copy of the items and renders them as "[a b c]". An empty list renders as "[]".
template <class T, class Render>
class ListValuer final : public LogValuer {
 public:
  ListValuer(std::vector<T> items, Render render)
      : items_(std::move(items)), render_(std::move(render)) {}
  std::string LogText() const override {
    std::string out = "[";
    for (std::size_t i = 0; i < items_.size(); ++i) {
      // Puts a space before every item except the first, so there is no leading or trailing space.
      if (i > 0) out += ' ';
      out += render_(items_[i]);
    }
    out += ']';
    return out;
  }

 private:
  std::vector<T> items_;
  Render render_;
};

template <class T, class Render>
Value MakeList(std::span<const T> items, Render render) {
  // The items are copied out of the span, so the value stays valid after the caller's storage is
  // gone, even when it is rendered later.
  return Value(std::shared_ptr<const LogValuer>(std::make_shared<ListValuer<T, Render>>(
      std::vector<T>(items.begin(), items.end()), std::move(render))));
}

}  // namespace

Value HashList(std::span<const sdk::Hash> hashes) {
  return MakeList(hashes, [](const sdk::Hash& h) { return HexEncode(h); });
}
Value Uint64List(std::span<const std::uint64_t> values) {
  return MakeList(values, [](std::uint64_t v) { return std::to_string(v); });
}
Value IntList(std::span<const int> values) {
  return MakeList(values, [](int v) { return std::to_string(v); });
}

const Context& BackgroundContext() {
  // A function-local static, built once on the first call; C++ makes that first initialization
  // thread-safe.
  static const Context ctx = Context::Background();
  return ctx;
}

void Emit(const Context& /*ctx*/, const OptionalLogger& logger, Level level,
          std::string_view message, std::string_view op, const sdk::Hash& lockingScriptHash,
          std::vector<Attr> attrs) {
  // A logger the caller passed in wins; otherwise the process default is used.
  const Logger l = logger ? *logger : DefaultLogger();
  // Returns before any attribute is built when the level is off, so disabled entries cost only
  // this check.
  if (!l.Enabled(level)) return;
  std::vector<Attr> all;
  // The extra 2 make room for the two leading attributes.
  all.reserve(attrs.size() + 2);
  all.push_back(Attr{"operation", Value(std::string(op))});
  all.push_back(Attr{"locking_script_hash", Value::Bytes(lockingScriptHash)});
  for (Attr& a : attrs) all.push_back(std::move(a));
  l.LogAttrs(level, message, std::move(all));
}

Level TerminalLevel(const wd::Error& err) {
  // Corruption is checked first, so an error chain that matches both sentinels is logged as fatal.
  // Not-found logs at Info, and everything else, including uncoded lower-layer errors, logs at
  // Error.
  if (Is(err, ErrKVPairCorrupted)) return kLevelFatal;
  if (Is(err, ErrNotFound)) return Level::kInfo;
  return Level::kError;
}

void LogTerminalError(const Context& ctx, const OptionalLogger& logger, std::string_view op,
                      const sdk::Hash& lockingScriptHash, const wd::Error& err,
                      std::vector<Attr> attrs) {
  // The error goes after the caller's attributes, giving the order: caller's attributes, "error",
  // then "code" and "rejection".
  attrs.push_back(Attr{"error", Value(err)});
  // As searches the chain for the first coded kv::Error, so a code wrapped in a publication error
  // or a join is still found.
  if (const Error* coded = As<Error>(err)) {
    attrs.push_back(Attr{"code", Value(static_cast<int>(coded->code))});
    if (coded->code == CodeTransactionRejected)
      attrs.push_back(Attr{"rejection", Value(static_cast<int>(coded->rejection))});
  }
  Emit(ctx, logger, TerminalLevel(err), "operation failed", op, lockingScriptHash,
       std::move(attrs));
}

void LogDiagnostics(const Context& ctx, const OptionalLogger& logger, std::string_view op,
                    const sdk::Hash& lockingScriptHash,
                    const std::vector<selection::Diagnostic>& diagnostics) {
  // Emits one entry per diagnostic, in the order given; an empty vector emits nothing.
  for (const selection::Diagnostic& d : diagnostics) {
    std::vector<Attr> attrs;
    attrs.push_back(Attr{"condition", Value(static_cast<int>(d.kind))});
    attrs.push_back(Attr{"count", Value(d.count)});
    attrs.push_back(Attr{"utxo_hashes", HashList(d.hashes)});
    attrs.push_back(Attr{"utxo_values", Uint64List(d.values)});
    attrs.push_back(Attr{"value_length", IntList(d.valueLengths)});
    // The "index" key appears only when hasIndex is set; otherwise the entry has no such key at
    // all.
    if (d.hasIndex) attrs.push_back(Attr{"index", Value(d.index)});
    Emit(ctx, logger, selection::DiagnosticLevel(d.kind), selection::DiagnosticMessage(d.kind), op,
         lockingScriptHash, std::move(attrs));
  }
}

}  // namespace wd::kv
