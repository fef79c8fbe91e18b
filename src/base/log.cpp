/*
 * Implements structured logging. Levels become names relative to the nearest named level, and
 * values become text by kind. A Logger merges its shared leading attributes with the attributes of
 * each call into a Record and hands that Record to its handler. TextHandler renders a line with a
 * UTC millisecond timestamp, quotes keys and values only where needed, and passes the finished
 * line to its sink under a mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.h"

namespace wd {

std::string LevelName(Level level) {
  struct Named {
    int value;
    const char* name;
  };
  // Ordered from highest to lowest, so the loop stops at the first named level at or below v.
  static constexpr Named kNamed[] = {
      {8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}, {-8, "TRACE"}};
  int v = static_cast<int>(level);
  for (const Named& n : kNamed) {
    if (v < n.value) continue;
    if (v == n.value) return n.name;
    // For example, v=9 gives "ERROR+1", v=12 gives "ERROR+4", and v=1 skips 8 and 4, then gives
    // "INFO+1".
    return fmt::format("{}+{}", n.name, v - n.value);
  }
  return fmt::format("TRACE{}", v + 8);  // below trace: "TRACE-2"
}

std::string Value::Text() const {
  switch (GetKind()) {
    case Kind::kString:
      return String();
    case Kind::kInt64:
      return FormatInt(Int64());
    case Kind::kUint64:
      return FormatUint(Uint64());
    case Kind::kBool:
      return Bool() ? "true" : "false";
    case Kind::kDouble:
      return fmt::format("{}", Double());
    case Kind::kDuration:
      return FormatDuration(Duration());
    case Kind::kError:
      return Err().Message();
    case Kind::kBytes:
      return HexEncode(ByteSpan());
    case Kind::kLazy: {
      // A null lazy pointer renders as "<nil>" and is not dereferenced.
      const auto& lazy = std::get<std::shared_ptr<const LogValuer>>(v_);
      return lazy ? lazy->LogText() : std::string("<nil>");
    }
  }
  return {};
}

const Value* Record::Find(std::string_view key) const {
  // The scan is linear and the first match wins, so a call attribute that repeats a leading key is
  // hidden by the leading one.
  for (const Attr& a : attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  Logger out = *this;
  if (attrs.empty()) return out;
  // The merge goes into a new vector because leading_ is shared with other copies of this Logger.
  // Appending in place would change their records too.
  auto merged = std::make_shared<std::vector<Attr>>();
  if (leading_) *merged = *leading_;
  for (Attr& a : attrs) merged->push_back(std::move(a));
  out.leading_ = std::move(merged);
  return out;
}

void Logger::Emit(Level level, std::string_view message, std::vector<Attr> attrs) const {
  Record rec;
  rec.time = clock_ ? clock_->WallNow() : std::chrono::system_clock::now();
  rec.level = level;
  rec.message = std::string(message);
  if (leading_ && !leading_->empty()) {
    rec.attrs.reserve(leading_->size() + attrs.size());
    // The shared leading attributes are copied and the call's attributes are moved in after them,
    // so leading attributes always come first.
    rec.attrs = *leading_;
    for (Attr& a : attrs) rec.attrs.push_back(std::move(a));
  } else {
    rec.attrs = std::move(attrs);
  }
  // handler_ is not checked here. Emit is reached only through Log and LogAttrs after Enabled
  // returns true, and Enabled is false for a null handler.
  handler_->Handle(rec);
}

// ---- Text rendering ----
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRuneUTF8(s.substr(i));
    // A size of 1 marks an invalid byte. An encoded kRuneError character has a larger size and is
    // judged by IsPrintRune like any other rune.
    if ((d.rune == kRuneError && d.size == 1) || !IsPrintRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendUTCTime(std::string& out, WallTime t) {
  // floor rounds times before the epoch downward, toward earlier times.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // For times before the epoch, % yields a negative remainder. For example, ms=-1500 gives secs=-1
  // and millis=-500, which becomes secs=-2 and millis=500, still 1.5s before the epoch.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

void AppendAttrsText(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    AppendMaybeQuoted(out, a.key);
    out += '=';
    AppendMaybeQuoted(out, a.value.Text());
  }
}

TextHandler::TextHandler(Sink sink, Level minLevel)
    : sink_(std::move(sink)), minLevel_(static_cast<int>(minLevel)) {}

std::shared_ptr<TextHandler> TextHandler::Stderr(Level minLevel) {
  return std::make_shared<TextHandler>(
      [](std::string_view line) {
        // One write per line keeps concurrent writers' lines whole.
        const char* p = line.data();
        std::size_t left = line.size();
        // Partial writes advance p and continue, and EINTR retries. Any other error, or a write of
        // zero bytes, drops the rest of the line.
        while (left > 0) {
          ssize_t n = ::write(STDERR_FILENO, p, left);
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      },
      minLevel);
}

bool TextHandler::Enabled(Level level) const {
  // A relaxed load is enough because only the threshold itself is read; no other data depends on
  // it.
  return static_cast<int>(level) >= minLevel_.load(std::memory_order_relaxed);
}

void TextHandler::SetLevel(Level level) { minLevel_.store(static_cast<int>(level)); }

void TextHandler::Handle(const Record& record) {
  std::string line = "time=";
  AppendUTCTime(line, record.time);
  line += " level=";
  line += LevelName(record.level);
  line += " msg=";
  AppendMaybeQuoted(line, record.message);
  AppendAttrsText(line, record.attrs);
  line += '\n';
  // The line is built before the lock is taken, so only the sink call is serialized. Lines from
  // concurrent Handle calls stay whole and in order.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace wd
