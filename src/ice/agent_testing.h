// Test helpers for the agent: a leveled logger that keeps its lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_leveled.h"

namespace wd::ice::testing {

class CaptureLogger : public LeveledLogger {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when a line begins with `prefix`.
  bool Has(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class CaptureLoggerFactory : public LoggerFactory {
 public:
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view) override { return logger; }
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
};

}  // namespace wd::ice::testing
