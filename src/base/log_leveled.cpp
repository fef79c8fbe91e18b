/*
 * Implements the leveled loggers. The base WriteFormatted formats the arguments and calls Write.
 * Silent loggers and factories are shared singletons. A Diagnostic logger is created per scope,
 * checks a level floor and an optional enabled predicate, and passes each line with its scope to a
 * sink. DiagnosticLoggerFactory builds that sink either from a structured Logger or from a given
 * function. DefaultLoggerFactory looks up the process logger on every check and every line.
 */
#include "base/log_leveled.h"

#include <string>

namespace wd {

void LeveledLogger::WriteFormatted(Level level, std::string_view format, fmt::format_args args) {
  Write(level, fmt::vformat(format, args));
}

namespace {

class Silent final : public LeveledLogger {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view) override {}
  // WriteFormatted is overridden as well, so even a direct call formats nothing.
  void WriteFormatted(Level, std::string_view, fmt::format_args) override {}
};

class SilentFactory final : public LoggerFactory {
 public:
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view) override { return SilentLogger(); }
};

class Diagnostic final : public LeveledLogger {
 public:
  Diagnostic(std::string scope, std::function<bool(Level)> enabled,
             DiagnosticLoggerFactory::Sink sink, Level floor)
      : scope_(std::move(scope)), enabled_(std::move(enabled)), sink_(std::move(sink)),
        floor_(floor) {}

  bool Enabled(Level level) const override {
    // The floor is checked first, so enabled_ is never asked about lower levels. For example, with
    // floor kWarn, kInfo fails because 0 < 4.
    return static_cast<int>(level) >= static_cast<int>(floor_) && (!enabled_ || enabled_(level));
  }
  void Write(Level level, std::string_view line) override { sink_(level, scope_, line); }

 private:
  std::string scope_;
  std::function<bool(Level)> enabled_;
  DiagnosticLoggerFactory::Sink sink_;
  Level floor_;
};

}  // namespace

std::shared_ptr<LeveledLogger> SilentLogger() {
  // A function-local static is initialized once, even with concurrent first calls, and every
  // caller shares it.
  static const std::shared_ptr<LeveledLogger> silent = std::make_shared<Silent>();
  return silent;
}

std::shared_ptr<LoggerFactory> SilentLoggerFactory() {
  static const std::shared_ptr<LoggerFactory> factory = std::make_shared<SilentFactory>();
  return factory;
}

// target is a copy held by both lambdas, so the factory keeps its handler alive, and the
// structured logger's own level filter applies.
DiagnosticLoggerFactory::DiagnosticLoggerFactory(Logger target, Level floor)
    : enabled_([target](Level level) { return target.Enabled(level); }),
      sink_([target](Level level, std::string_view scope, std::string_view line) {
        // The line becomes the record's message and the scope becomes a "scope" attribute.
        target.Log(level, line, "scope", scope);
      }),
      floor_(floor) {}

DiagnosticLoggerFactory::DiagnosticLoggerFactory(Sink sink, Level floor,
                                                 std::function<bool(Level)> enabled)
    : enabled_(std::move(enabled)), sink_(std::move(sink)), floor_(floor) {}

std::shared_ptr<LeveledLogger> DiagnosticLoggerFactory::NewLogger(std::string_view scope) {
  // Each logger gets copies of the functions, so every logger from one factory reaches the same
  // target.
  return std::make_shared<Diagnostic>(std::string(scope), enabled_, sink_, floor_);
}

std::shared_ptr<LoggerFactory> DefaultLoggerFactory() {
  static const std::shared_ptr<LoggerFactory> factory = std::make_shared<DiagnosticLoggerFactory>(
      DiagnosticLoggerFactory::Sink(
          [](Level level, std::string_view scope, std::string_view line) {
            // DefaultLogger() is read at each line, so a later SetDefaultLogger also redirects
            // loggers created earlier.
            DefaultLogger().Log(level, line, "scope", scope);
          }),
      Level::kWarn, [](Level level) { return DefaultLogger().Enabled(level); });
  return factory;
}

}  // namespace wd
