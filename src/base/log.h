// Structured logging: a Logger hands records (time, level, message, ordered key/value
// attributes) to a Handler. The level is checked before anything is formatted: attribute
// values are built only for enabled levels, and rendered only by the handler.
//
//   logger.Warn("publication observation failed", "operation", op, "error", err);
//   auto scoped = logger.With("operation", "read");   // leading attributes, kept in order
//
// Arguments after the message are either Attr values or key, value pairs, in any mix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace wd {

// Levels are integers; the named ones are four apart so that others fit between them.
enum class Level : int {
  kTrace = -8,
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
  kFatal = 12,  // above error (a corrupted record); logging at it does not stop anything
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"; other values relative to the nearest named level
// below ("ERROR+4", "INFO+1", "TRACE-2").
std::string LevelName(Level level);

// A value that renders itself only when a handler needs its text.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual std::string LogText() const = 0;
};

class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kBool, kDouble, kDuration, kError, kBytes, kLazy };

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const wd::Error& e) : v_(e) {}
  Value(std::shared_ptr<const LogValuer> lazy) : v_(std::move(lazy)) {}

  // Bytes render as lowercase hex.
  static Value Bytes(std::span<const std::uint8_t> b) {
    Value v;
    v.v_ = ByteString{std::vector<std::uint8_t>(b.begin(), b.end())};
    return v;
  }

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  // Accessors; each requires the matching kind.
  const std::string& String() const { return std::get<std::string>(v_); }
  std::int64_t Int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t Uint64() const { return std::get<std::uint64_t>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  double Double() const { return std::get<double>(v_); }
  std::chrono::nanoseconds Duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const wd::Error& Err() const { return std::get<wd::Error>(v_); }
  std::span<const std::uint8_t> ByteSpan() const { return std::get<ByteString>(v_).bytes; }

  // The value's text: strings as they are, numbers in decimal, durations as "1.5s", errors as
  // their message, bytes in hex, lazy values by asking them (each call asks again).
  std::string Text() const;

 private:
  struct ByteString {
    std::vector<std::uint8_t> bytes;
  };
  // The order matches Kind.
  std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::chrono::nanoseconds,
               wd::Error, ByteString, std::shared_ptr<const LogValuer>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  WallTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;  // the logger's leading attributes first, then the call's

  // The first attribute with this key, or nullptr.
  const Value* Find(std::string_view key) const;
};

// Receives records. Implementations must be safe to call from several threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Called only for records whose level was enabled.
  virtual void Handle(const Record& record) = 0;
};

namespace log_detail {
inline void Collect(std::vector<Attr>&) {}
template <class First, class... Rest>
void Collect(std::vector<Attr>& out, First&& first, Rest&&... rest);
template <class Key, class V, class... Rest>
void CollectPair(std::vector<Attr>& out, Key&& key, V&& value, Rest&&... rest) {
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<V>(value))});
  Collect(out, std::forward<Rest>(rest)...);
}
template <class First, class... Rest>
void Collect(std::vector<Attr>& out, First&& first, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<First>, Attr>) {
    out.push_back(std::forward<First>(first));
    Collect(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) >= 1, "a log attribute key needs a value after it");
    CollectPair(out, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
}
}  // namespace log_detail

// A cheap-to-copy handle. A default-constructed Logger discards everything.
class Logger {
 public:
  Logger() = default;
  // Times come from `clock` when given (tests), else from the system clock.
  explicit Logger(std::shared_ptr<Handler> handler, const Clock* clock = nullptr)
      : handler_(std::move(handler)), clock_(clock) {}

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  template <class... Args>
  void Log(Level level, std::string_view message, Args&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(Args));
    log_detail::Collect(attrs, std::forward<Args>(args)...);
    Emit(level, message, std::move(attrs));
  }
  // For callers that build the attribute list themselves.
  void LogAttrs(Level level, std::string_view message, std::vector<Attr> attrs) const {
    if (Enabled(level)) Emit(level, message, std::move(attrs));
  }

  template <class... Args>
  void Trace(std::string_view message, Args&&... args) const {
    Log(Level::kTrace, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(std::string_view message, Args&&... args) const {
    Log(Level::kDebug, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(std::string_view message, Args&&... args) const {
    Log(Level::kInfo, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(std::string_view message, Args&&... args) const {
    Log(Level::kWarn, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(std::string_view message, Args&&... args) const {
    Log(Level::kError, message, std::forward<Args>(args)...);
  }

  // A logger whose records start with these attributes (after any this one already has).
  template <class... Args>
  Logger With(Args&&... args) const {
    std::vector<Attr> attrs;
    log_detail::Collect(attrs, std::forward<Args>(args)...);
    return WithAttrs(std::move(attrs));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;

  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  void Emit(Level level, std::string_view message, std::vector<Attr> attrs) const;

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> leading_;
  const Clock* clock_ = nullptr;
};

// Renders records as one line each: time=2026-01-02T15:04:05.000Z level=INFO msg=hello k=v
// Times are UTC with milliseconds. Keys and values are quoted (see Quote in text.h) when empty
// or when they hold a space, '=', '"', a non-printable character or invalid UTF-8.
class TextHandler : public Handler {
 public:
  using Sink = std::function<void(std::string_view line)>;  // gets the line with its '\n'
  explicit TextHandler(Sink sink, Level minLevel = Level::kInfo);
  // Writes to standard error.
  static std::shared_ptr<TextHandler> Stderr(Level minLevel = Level::kInfo);

  bool Enabled(Level level) const override;
  void Handle(const Record& record) override;
  void SetLevel(Level level);

 private:
  Sink sink_;
  std::atomic<int> minLevel_;
  std::mutex mu_;  // keeps lines whole and in order
};

// Appends " key=value" for each attribute, quoting as TextHandler does; for handlers of other
// line layouts.
void AppendAttrsText(std::string& out, std::span<const Attr> attrs);

// The process-wide structured logger. Until one is set it writes entries at Info and above,
// as "INFO msg k=v" lines, through the process's plain line logger (DefaultLineLogger), so they
// land wherever that logger points.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace wd
