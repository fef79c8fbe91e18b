// The keeper's optional trace channel ("keeper diagnostics") and the leveled loggers it hands the
// transport components. Diagnostics are on only while the process's structured logger is
// enabled at trace level (-8); they never change behaviour: a traced call runs and returns
// exactly as an untraced one, and with diagnostics off nothing is formatted or written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"

namespace wd::keeper::internal {

inline constexpr std::string_view kDiagnosticsPrefix = "keeper diagnostics: ";

class diagnosticLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  diagnosticLogger() = default;  // off
  explicit diagnosticLogger(Sink printf) : printf_(std::move(printf)) {}

  bool on() const { return static_cast<bool>(printf_); }
  // "keeper diagnostics: " and the formatted line, when on; nothing (no formatting) when off.
  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) const {
    if (on()) vprintf(format, fmt::make_format_args(args...));
  }
  void vprintf(fmt::string_view format, fmt::format_args args) const;

 private:
  Sink printf_;
};

// On when the process's default structured logger is enabled at level -8; its lines go there
// at that level, without attributes. Asked afresh wherever it is needed, so it follows the
// process's logger at that moment.
diagnosticLogger newDiagnosticLogger();

// A short, stable name of an error's kind for error_type=; "<nil>" for none.
std::string errorTypeName(const std::optional<Error>& err);
// UTC, RFC 3339 with up to nine fractional digits (trailing zeros dropped).
std::string rfc3339Nano(WallTime t);

// Runs `call`; when diagnostics are on, logs a start line and a result line around it. The
// call's status comes back unchanged either way.
Status traceOperation(std::string_view operation, const void* owner,
                      const std::function<Status()>& call);
Status traceOperation(const diagnosticLogger& log, Clock& clock, std::string_view operation,
                      const void* owner, const std::function<Status()>& call);

// Labels of probe lines (filled by the NAT detector and the server selector). The texts are
// fixed names that outlive every probe, so labelling a batch copies nothing.
struct healthcheckDiagnostic {
  diagnosticLogger log;
  std::string_view operation;
  std::uint64_t generation = 0;
  std::string_view probeKind;  // may be empty
  std::string_view owner;      // may be empty: then no stun-call line
  std::string_view kind;
  std::string_view phase;
};

// What one probe found, as the probe lines print it.
struct probeLineResult {
  AddrPort Server = AddrPort(IPAddr::V4Unspecified(), 0);
  std::optional<AddrPort> Mapped;
  Duration RTT{};
  bool OK = false;
  std::optional<Error> Cause;
  WallTime ObservedAt{};
};

void logParallelProbeStart(const diagnosticLogger& log, std::string_view operation,
                           std::uint64_t generation, std::size_t servers, Duration deadline);
void logHealthcheckResult(const healthcheckDiagnostic& d, Duration deadline, Duration duration,
                          const probeLineResult& r);
void logSTUNCall(const healthcheckDiagnostic& d, WallTime started, const probeLineResult& r);

// The NAT detector's summary of one attempt: its operation number, reason name, the selection
// revision it ran under, when it started, its deadline, when it completed and how many results
// it gathered.
void logNATAttempt(const diagnosticLogger& log, std::uint64_t operation, std::string_view reason,
                   std::uint64_t revision, WallTime started, WallTime deadline, WallTime completed,
                   std::size_t results);
// The NAT fact as the NAT owner publishes it, with the state behind it: the revision and epoch,
// the time of the batch that gave the last verdict and of the primary's last accepted answer
// (which keeps the evidence live); unset times print "-".
void logNATState(const diagnosticLogger& log, std::uint64_t revision, std::uint64_t epoch,
                 bool defined, bool symmetric, const std::optional<AddrPort>& mapped,
                 const std::optional<WallTime>& decisiveAt,
                 const std::optional<WallTime>& livenessAt);

// The relay owner's lines. `state` is the manager's generation state text; `lastErr` is the
// target snapshot's last error, with the two facts the line reports about it; `retryAfter` is the
// give-up time found for the target, when one was.
void logRelayOutcome(const diagnosticLogger& log, const void* owner, std::string_view state,
                     std::uint64_t generation, const std::optional<Error>& lastErr,
                     bool bindUnavailable, bool durableAckFailed,
                     const std::optional<WallTime>& retryAfter);
void logRelayConstruction(const diagnosticLogger& log, const AddrPort& server, const Error& err);
void logRelayNetworkRecovery(const diagnosticLogger& log, std::uint64_t generation);
void logRelayPreparationRetry(const diagnosticLogger& log, const AddrPort& server,
                              std::string_view state, Duration retryIn);

// Discards everything except Tracef lines whose format starts with "operation=udp-write",
// "operation=ice-restart ", "operation=ice-candidate-write " or "operation=relay-health ", which
// go through the diagnostic logger (and so only when it is on). Its own factory: every scope
// gets the same logger.
class muxDiagnosticLogger final : public LeveledLogger,
                                  public LoggerFactory,
                                  public std::enable_shared_from_this<muxDiagnosticLogger> {
 public:
  explicit muxDiagnosticLogger(diagnosticLogger log) : log_(std::move(log)) {}
  bool Enabled(Level level) const override { return level == Level::kTrace && log_.on(); }
  void Write(Level, std::string_view) override {}
  void WriteFormatted(Level level, std::string_view format, fmt::format_args args) override;
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view) override { return shared_from_this(); }

  static bool passes(std::string_view format);

 private:
  diagnosticLogger log_;
};

// What the ICE agents and the shared relay manager get: the mux logger when diagnostics are
// on, the silent factory otherwise.
std::shared_ptr<LoggerFactory> transportLoggerFactory(const diagnosticLogger& log);

}  // namespace wd::keeper::internal
