// Leveled loggers for the transport components: each takes one from a LoggerFactory by scope
// ("ice", "sctp", "shared-relay", ...). Every operation checks Enabled first, so a disabled
// level costs one virtual call and formats nothing.
//
//   log->Tracef("operation=udp-write bytes={} to={}", n, addr);   // fmt-style formats
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"

namespace wd {

class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;

  virtual bool Enabled(Level level) const = 0;
  // A finished line (Trace, Debug, ...). Called only when Enabled(level).
  virtual void Write(Level level, std::string_view line) = 0;
  // A format and its arguments (Tracef, Debugf, ...). Called only when Enabled(level). The
  // default formats and calls Write; an implementation may look at the format first and drop
  // the line without formatting it.
  virtual void WriteFormatted(Level level, std::string_view format, fmt::format_args args);

  void Trace(std::string_view line) { Line(Level::kTrace, line); }
  void Debug(std::string_view line) { Line(Level::kDebug, line); }
  void Info(std::string_view line) { Line(Level::kInfo, line); }
  void Warn(std::string_view line) { Line(Level::kWarn, line); }
  void Error(std::string_view line) { Line(Level::kError, line); }

  template <class... A>
  void Tracef(fmt::format_string<A...> format, A&&... args) {
    Formatted(Level::kTrace, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    Formatted(Level::kDebug, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) {
    Formatted(Level::kInfo, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) {
    Formatted(Level::kWarn, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) {
    Formatted(Level::kError, format, fmt::make_format_args(args...));
  }

 private:
  void Line(Level level, std::string_view line) {
    if (Enabled(level)) Write(level, line);
  }
  void Formatted(Level level, fmt::string_view format, fmt::format_args args) {
    if (Enabled(level)) WriteFormatted(level, std::string_view(format.data(), format.size()), args);
  }
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) = 0;
};

// Discards everything; Enabled is always false.
std::shared_ptr<LeveledLogger> SilentLogger();
// Returns SilentLogger() for every scope.
std::shared_ptr<LoggerFactory> SilentLoggerFactory();

// Leveled loggers that pass lines at or above `floor` on, with their scope: either as entries
// on a structured logger (message = the line, attribute "scope"; the structured logger's own
// level also applies), or to a sink function.
class DiagnosticLoggerFactory : public LoggerFactory {
 public:
  using Sink = std::function<void(Level level, std::string_view scope, std::string_view line)>;

  explicit DiagnosticLoggerFactory(Logger target, Level floor = Level::kTrace);
  // The sink may be called from several threads at once. `enabled`, when given, is asked too
  // before anything is formatted.
  explicit DiagnosticLoggerFactory(Sink sink, Level floor = Level::kTrace,
                                   std::function<bool(Level)> enabled = {});

  std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) override;

 private:
  std::function<bool(Level)> enabled_;
  Sink sink_;
  Level floor_;
};

// For components given no factory: warnings and errors go to the process's structured logger
// as it is at the time of each line (DefaultLogger()); lower levels are dropped unformatted.
std::shared_ptr<LoggerFactory> DefaultLoggerFactory();

}  // namespace wd
