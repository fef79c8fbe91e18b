// The plain line logger: each line is stamped with the local date and time
// ("2026/01/02 15:04:05 text") and written whole, with one write, to standard error, a file
// opened for appending, any Writer, or nowhere. Safe to use from several threads; lines never
// interleave.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"

namespace wd {

class LineLogger {
 public:
  // Starts out writing to standard error. Times come from `clock` when given, else from the
  // system clock.
  explicit LineLogger(const Clock* clock = nullptr);
  ~LineLogger();
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  // From now on appends to the file at `path`, creating it with mode 0600 when missing. On
  // failure the output stays as it was.
  Status OpenFile(const std::string& path);
  // From now on writes to `out`; nullptr discards.
  void SetOutput(std::shared_ptr<Writer> out);
  void UseStderr();
  void Discard();
  // Stamps in UTC instead of local time.
  void SetUTC(bool utc) { utc_.store(utc); }

  // True when lines go nowhere; Printf skips formatting then.
  bool Discarding() const { return discard_.load(std::memory_order_relaxed); }

  // Writes one line; a missing final newline is added.
  void Print(std::string_view text);
  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) {
    if (Discarding()) return;
    Print(fmt::vformat(format, fmt::make_format_args(args...)));
  }

 private:
  enum class Mode { kStderr, kFile, kWriter, kDiscard };
  void CloseFileLocked();

  const Clock* clock_;
  std::atomic<bool> discard_{false};
  std::atomic<bool> utc_{false};
  std::mutex mu_;
  Mode mode_ = Mode::kStderr;
  int fd_ = -1;  // owned when mode_ == kFile
  std::shared_ptr<Writer> writer_;
};

// The process's line logger (standard error until pointed elsewhere).
LineLogger& DefaultLineLogger();

// A structured-log handler writing "LEVEL message key=value ..." through a line logger, which
// adds the time.
class LineHandler : public Handler {
 public:
  explicit LineHandler(LineLogger& out, Level minLevel = Level::kInfo)
      : out_(out), minLevel_(static_cast<int>(minLevel)) {}
  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= minLevel_.load(std::memory_order_relaxed) &&
           !out_.Discarding();
  }
  void Handle(const Record& record) override;
  void SetLevel(Level level) { minLevel_.store(static_cast<int>(level)); }

 private:
  LineLogger& out_;
  std::atomic<int> minLevel_;
};

}  // namespace wd
