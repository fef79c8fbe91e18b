/*
 * Implements the keeper's trace channel. A diagnosticLogger either holds a sink or is off, and
 * newDiagnosticLogger gives it a sink only while the default logger is enabled at trace level.
 * Each helper that checks on() returns early when it is off, so no fields are formatted.
 * traceOperation wraps a call in start and result lines and passes its status back untouched.
 * muxDiagnosticLogger forwards a fixed set of transport trace formats into the same channel, and
 * rfc3339Nano and errorTypeName give times and errors a stable text form.
 */
#include "keeper/internal/diagnostics.h"

#include <array>
#include <ctime>

#include "base/log.h"
#include "base/net_error.h"
#include "base/text.h"

namespace wd::keeper::internal {

void diagnosticLogger::vprintf(fmt::string_view format, fmt::format_args args) const {
  // A default-constructed logger has no sink; returning here means neither the prefix nor the line
  // is built.
  if (!printf_) return;
  std::string line(kDiagnosticsPrefix);
  fmt::vformat_to(std::back_inserter(line), format, args);
  printf_(line);
}

diagnosticLogger newDiagnosticLogger() {
  Logger logger = DefaultLogger();
  // Checked on every call, so a logger built while trace is off stays off, and Printf on it
  // formats nothing.
  if (!logger.Enabled(Level::kTrace)) return diagnosticLogger();
  return diagnosticLogger([logger](std::string_view line) { logger.Log(Level::kTrace, line); });
}

std::string errorTypeName(const std::optional<Error>& err) {
  if (!err) return "<nil>";
  // A NetOpError is named before causes are counted; otherwise the number of direct causes
  // decides: none is plain, one is wrapped, more is joined.
  if (As<NetOpError>(*err)) return "NetOpError";
  switch (err->Causes().size()) {
    case 0: return "plain";
    case 1: return "wrapped";
    default: return "joined";
  }
}

std::string rfc3339Nano(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch borrow a second. Example: -1.5 s
  // gives secs=-1 and frac=-500000000, which become secs=-2 and frac=500000000, printing
  // 1969-12-31T23:59:58.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is padded to nine digits, then trailing zeros are dropped: 500000000 prints
    // ".5" and 1200 prints ".0000012"; a whole second prints no fraction.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Status traceOperation(std::string_view operation, const void* owner,
                      const std::function<Status()>& call) {
  return traceOperation(newDiagnosticLogger(), SystemClock(), operation, owner, call);
}

Status traceOperation(const diagnosticLogger& log, Clock& clock, std::string_view operation,
                      const void* owner, const std::function<Status()>& call) {
  // When off, the call runs alone, with no clock reads and no formatting.
  if (!log.on()) return call();
  const MonoTime start = clock.Now();
  log.Printf("operation={} owner={} phase=start", operation, owner);
  Status s = call();
  std::optional<Error> err;
  // A successful status leaves err empty, so error_type= prints "<nil>".
  if (!s) err = s.error();
  log.Printf("operation={} owner={} phase=result duration={} success={} error_type={}", operation,
             owner, FormatDuration(clock.Now() - start), s.has_value(), errorTypeName(err));
  return s;
}

namespace {

// An absent address prints "-", so every field in the line keeps a value.
std::string orDash(const std::optional<AddrPort>& a) { return a ? a->String() : "-"; }

}  // namespace

void logParallelProbeStart(const diagnosticLogger& log, std::string_view operation,
                           std::uint64_t generation, std::size_t servers, Duration deadline) {
  if (!log.on()) return;
  log.Printf("operation={} generation={} phase=start server_count={} deadline={}", operation,
             generation, servers, FormatDuration(deadline));
}

void logHealthcheckResult(const healthcheckDiagnostic& d, Duration deadline, Duration duration,
                          const probeLineResult& r) {
  if (!d.log.on()) return;
  // The message is quoted so that spaces in it cannot split the key=value line.
  const std::string error = r.Cause ? Quote(r.Cause->Message()) : "-";
  // Both branches print the same fields; the first also prints probe_kind= when the label is set.
  if (!d.probeKind.empty()) {
    d.log.Printf(
        "operation={} probe_kind={} generation={} server={} deadline={} duration={} rtt={} "
        "mapped={} success={} error={}",
        d.operation, d.probeKind, d.generation, r.Server, FormatDuration(deadline),
        FormatDuration(duration), FormatDuration(r.RTT), orDash(r.Mapped), r.OK, error);
  } else {
    d.log.Printf(
        "operation={} generation={} server={} deadline={} duration={} rtt={} mapped={} "
        "success={} error={}",
        d.operation, d.generation, r.Server, FormatDuration(deadline), FormatDuration(duration),
        FormatDuration(r.RTT), orDash(r.Mapped), r.OK, error);
  }
}

void logSTUNCall(const healthcheckDiagnostic& d, WallTime started, const probeLineResult& r) {
  // Without an owner, no stun-call line is written even when diagnostics are on.
  if (!d.log.on() || d.owner.empty()) return;
  // A failed probe prints mapped=- even when Mapped is set; a probe with no cause prints an empty
  // quoted error.
  const std::string mapped = r.OK && r.Mapped ? r.Mapped->String() : "-";
  d.log.Printf(
      "operation=stun-call owner={} kind={} operation_id={} phase={} server={} started={} "
      "finished={} success={} mapped={} error={}",
      d.owner, d.kind, d.generation, d.phase, r.Server, rfc3339Nano(started),
      rfc3339Nano(r.ObservedAt), r.OK, mapped, Quote(r.Cause ? r.Cause->Message() : ""));
}

void logNATAttempt(const diagnosticLogger& log, std::uint64_t operation, std::string_view reason,
                   std::uint64_t revision, WallTime started, WallTime deadline, WallTime completed,
                   std::size_t results) {
  if (!log.on()) return;
  log.Printf(
      "operation=nat-attempt operation_id={} kind={} revision={} started={} deadline={} "
      "completed={} results={}",
      operation, reason, revision, rfc3339Nano(started), rfc3339Nano(deadline),
      rfc3339Nano(completed), results);
}

void logNATState(const diagnosticLogger& log, std::uint64_t revision, std::uint64_t epoch,
                 bool defined, bool symmetric, const std::optional<AddrPort>& mapped,
                 const std::optional<WallTime>& decisiveAt,
                 const std::optional<WallTime>& livenessAt) {
  if (!log.on()) return;
  auto timeOrDash = [](const std::optional<WallTime>& t) { return t ? rfc3339Nano(*t) : "-"; };
  log.Printf(
      "operation=nat-state revision={} epoch={} defined={} symmetric={} mapped={} "
      "decisive_at={} liveness_at={}",
      revision, epoch, defined, symmetric, orDash(mapped), timeOrDash(decisiveAt),
      timeOrDash(livenessAt));
}

void logRelayOutcome(const diagnosticLogger& log, const void* owner, std::string_view state,
                     std::uint64_t generation, const std::optional<Error>& lastErr,
                     bool bindUnavailable, bool durableAckFailed,
                     const std::optional<WallTime>& retryAfter) {
  if (!log.on()) return;
  log.Printf(
      "operation=relay-outcome owner={} state={} generation={} error_type={} bind_unavailable={} "
      "durable_ack_failed={} anchored={} retry_after={}",
      owner, state, generation, errorTypeName(lastErr), bindUnavailable, durableAckFailed,
      retryAfter.has_value(), retryAfter ? rfc3339Nano(*retryAfter) : "-");
}

// There is no on() guard here; Printf writes nothing when off, but err.Message() is still
// evaluated as its argument.
void logRelayConstruction(const diagnosticLogger& log, const AddrPort& server, const Error& err) {
  log.Printf("operation=relay-construction server={} error={}", server, err.Message());
}

void logRelayNetworkRecovery(const diagnosticLogger& log, std::uint64_t generation) {
  log.Printf("operation=relay-network-recovery generation={} released=true", generation);
}

void logRelayPreparationRetry(const diagnosticLogger& log, const AddrPort& server,
                              std::string_view state, Duration retryIn) {
  if (!log.on()) return;
  log.Printf("operation=relay-preparation-retry server={} state={} retry_in={}", server, state,
             FormatDuration(retryIn));
}

bool muxDiagnosticLogger::passes(std::string_view format) {
  // "operation=udp-write" has no trailing space, so it also lets through longer operation names
  // that begin with it; the other three must be followed by a space.
  return format.starts_with("operation=udp-write") || format.starts_with("operation=ice-restart ") ||
         format.starts_with("operation=ice-candidate-write ") ||
         format.starts_with("operation=relay-health ");
}

void muxDiagnosticLogger::WriteFormatted(Level level, std::string_view format,
                                         fmt::format_args args) {
  // Only trace-level formatted lines can pass; Write drops unformatted lines at every level.
  if (level != Level::kTrace || !passes(format)) return;
  log_.vprintf(format, args);
}

std::shared_ptr<LoggerFactory> transportLoggerFactory(const diagnosticLogger& log) {
  // When off, the transport components get the silent factory and never call into this channel.
  if (!log.on()) return SilentLoggerFactory();
  return std::make_shared<muxDiagnosticLogger>(log);
}

}  // namespace wd::keeper::internal
