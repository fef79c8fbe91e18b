// Test support for the keeper's diagnostics: the process's structured logger captured.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "keeper/internal/diagnostics.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

// Points the process's structured logger at a capture for the test's life.
class capturedDefaultLogger {
 public:
  explicit capturedDefaultLogger(Level level) : saved_(DefaultLogger()) {
    auto handler = std::make_shared<TextHandler>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        level);
    SetDefaultLogger(Logger(handler));
  }
  ~capturedDefaultLogger() { SetDefaultLogger(saved_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  Logger saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace wd::keeper::testing
