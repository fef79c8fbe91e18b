// Test helpers: a handler that keeps the records it is given, and a guard that installs a
// process-wide structured logger for the length of a scope.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace wd {

class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(Level minLevel = Level::kTrace) : minLevel_(static_cast<int>(minLevel)) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= minLevel_.load(); }
  void Handle(const Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  void SetLevel(Level level) { minLevel_.store(static_cast<int>(level)); }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  // The attribute keys of a record, in order.
  static std::vector<std::string> Keys(const Record& r) {
    std::vector<std::string> keys;
    for (const Attr& a : r.attrs) keys.push_back(a.key);
    return keys;
  }

 private:
  std::atomic<int> minLevel_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs `logger` as DefaultLogger() and puts the previous one back on destruction.
class ScopedDefaultLogger {
 public:
  explicit ScopedDefaultLogger(Logger logger) : previous_(DefaultLogger()) {
    SetDefaultLogger(std::move(logger));
  }
  ~ScopedDefaultLogger() { SetDefaultLogger(std::move(previous_)); }
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;

 private:
  Logger previous_;
};

}  // namespace wd
