/*
 * Checks the keeper's diagnostic logging. Below trace level it stays silent but still runs traced
 * operations. At trace level each traced call writes a start line and a result line with duration,
 * success and error kind. The multiplexer's logger forwards only the trace lines whose operation
 * it passes, and the probe, STUN, NAT and relay helpers write fixed key=value lines. Most tests
 * collect lines through a diagnosticLogger built from a callback, so they compare exact text; the
 * first two capture the process logger instead.
 */
#include "keeper/internal/diagnostics.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "keeper/internal/diagnostics_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

using testing::capturedDefaultLogger;

// At info level newDiagnosticLogger reports off, yet traceOperation must still run the body
// exactly once and hand back its error unchanged, with nothing reaching the captured output.
TEST(KeeperDiagnostics, OffAtTheDefaultLevel) {
  capturedDefaultLogger capture(Level::kInfo);
  EXPECT_FALSE(newDiagnosticLogger().on());
  const Error boom = Error::New("boom");
  int calls = 0;
  Status s = traceOperation("relay.Prepare", &calls, [&]() -> Status {
    ++calls;
    return Fail(boom);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(boom));
  EXPECT_EQ(calls, 1);
  // A multiplexer logger built over an off diagnostic logger stays silent even for a Tracef call.
  auto mux = transportLoggerFactory(newDiagnosticLogger())->NewLogger("ice");
  mux->Tracef("operation=udp-write bytes={}", 3);
  EXPECT_TRUE(capture.lines().empty());
}

// The fake clock is advanced inside the body, which fixes the reported duration: 1500ms prints as
// duration=1.5s.
TEST(KeeperDiagnostics, TracedCallsAtTraceLevel) {
  capturedDefaultLogger capture(Level::kTrace);
  const diagnosticLogger log = newDiagnosticLogger();
  ASSERT_TRUE(log.on());
  FakeClock clock;
  const int owner = 0;
  // A wrapped error is reported by its kind, error_type=wrapped, not by its message.
  const Error boom = Error::Wrap("prepare: boom", Error::New("boom"));
  Status failed = traceOperation(log, clock, "relay.Prepare", &owner, [&]() -> Status {
    clock.Advance(1500ms);
    return Fail(boom);
  });
  EXPECT_TRUE(failed.error().SameAs(boom));
  // The second call's start and result lines are the third and fourth, so four lines in all; only
  // the success marker of the last one is checked.
  EXPECT_TRUE(traceOperation(log, clock, "relay.Close", &owner, [] { return Ok(); }));

  // The owner is logged as the formatted address of the pointer, so the expectation builds the
  // same text.
  const std::string ptr = fmt::format("{}", static_cast<const void*>(&owner));
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The handler writes its own fields before msg=, so the comparison starts at msg= and
  // level=TRACE is checked separately on the full first line.
  auto msgOf = [](const std::string& line) { return line.substr(line.find("msg=")); };
  EXPECT_EQ(msgOf(lines[0]),
            "msg=\"keeper diagnostics: operation=relay.Prepare owner=" + ptr + " phase=start\"\n");
  EXPECT_EQ(msgOf(lines[1]), "msg=\"keeper diagnostics: operation=relay.Prepare owner=" + ptr +
                                 " phase=result duration=1.5s success=false error_type=wrapped\"\n");
  EXPECT_NE(lines[3].find("success=true error_type=<nil>"), std::string::npos);
  EXPECT_NE(lines[0].find("level=TRACE"), std::string::npos);
}

// A single logger is returned whatever the name given, and only Tracef lines whose operation it
// passes come out, each prefixed with "keeper diagnostics: ".
TEST(KeeperDiagnostics, MuxLoggerPassesOnlyItsTraceLines) {
  std::vector<std::string> got;
  auto mux = std::make_shared<muxDiagnosticLogger>(
      diagnosticLogger([&](std::string_view line) { got.emplace_back(line); }));
  auto log = mux->NewLogger("ice");
  EXPECT_EQ(log, mux->NewLogger("shared-relay"));
  log->Tracef("operation=udp-write-abort conn={}", 1);
  log->Tracef("operation=relay-health state={}", "ok");
  log->Tracef("operation=ice-restarting x={}", 1);  // no blank right after ice-restart
  log->Tracef("operation=ice-restart ufrag={}", "u");
  log->Tracef("operation=ice-candidate-write n={}", 2);
  // Neither the Infof line nor the untemplated Trace line appears in the expected output.
  log->Infof("operation=udp-write bytes={}", 1);
  log->Trace("operation=udp-write finished");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "keeper diagnostics: operation=udp-write-abort conn=1",
                     "keeper diagnostics: operation=relay-health state=ok",
                     "keeper diagnostics: operation=ice-restart ufrag=u",
                     "keeper diagnostics: operation=ice-candidate-write n=2",
                 }));
}

// probe_kind is empty for the first result and printed after operation once set; STUN call lines
// print generation as operation_id, together with owner, kind and phase.
TEST(KeeperDiagnostics, ProbeLines) {
  std::vector<std::string> got;
  healthcheckDiagnostic d;
  d.log = diagnosticLogger([&](std::string_view line) { got.emplace_back(line); });
  d.operation = "nat-attempt";
  d.generation = 7;
  d.owner = "nat";
  d.kind = "verify";
  d.phase = "attempt";
  probeLineResult ok;
  ok.Server = *AddrPort::Parse("192.0.2.1:3478");
  ok.Mapped = *AddrPort::Parse("203.0.113.4:40000");
  ok.RTT = 12ms;
  ok.OK = true;
  // The 120 ns remainder shows in the finished time as a fraction with trailing zeros trimmed,
  // while a whole second prints no fraction.
  ok.ObservedAt = WallTime(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(120));
  probeLineResult bad;
  bad.Server = ok.Server;
  // The failed result leaves Mapped unset and RTT zero, which print as mapped=- and rtt=0s, and
  // its cause is quoted.
  bad.Cause = Error::New("i/o timeout");
  bad.ObservedAt = WallTime(std::chrono::seconds(1767225601));

  // Two servers and a 4 s deadline print as server_count=2 deadline=4s.
  logParallelProbeStart(d.log, "nat-attempt", 7, 2, 4s);
  logHealthcheckResult(d, 4s, 13ms, ok);
  d.probeKind = "primary";
  logHealthcheckResult(d, 4s, 4s, bad);
  logSTUNCall(d, WallTime(std::chrono::seconds(1767225600)), ok);
  logSTUNCall(d, WallTime(std::chrono::seconds(1767225600)), bad);
  // With the owner cleared the STUN call line is skipped, so only five lines are expected.
  d.owner = {};
  logSTUNCall(d, WallTime(std::chrono::seconds(1767225600)), ok);  // no owner: no line

  const std::string p = "keeper diagnostics: ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     p + "operation=nat-attempt generation=7 phase=start server_count=2 deadline=4s",
                     p + "operation=nat-attempt generation=7 server=192.0.2.1:3478 deadline=4s "
                         "duration=13ms rtt=12ms mapped=203.0.113.4:40000 success=true error=-",
                     p + "operation=nat-attempt probe_kind=primary generation=7 server=192.0.2.1:3478 "
                         "deadline=4s duration=4s rtt=0s mapped=- success=false error=\"i/o timeout\"",
                     p + "operation=stun-call owner=nat kind=verify operation_id=7 phase=attempt "
                         "server=192.0.2.1:3478 started=2026-01-01T00:00:00Z "
                         "finished=2026-01-01T00:00:00.00000012Z success=true "
                         "mapped=203.0.113.4:40000 error=\"\"",
                     p + "operation=stun-call owner=nat kind=verify operation_id=7 phase=attempt "
                         "server=192.0.2.1:3478 started=2026-01-01T00:00:00Z "
                         "finished=2026-01-01T00:00:01Z success=false mapped=- "
                         "error=\"i/o timeout\"",
                 }));
}

// Unset optionals print as "-", times in UTC with a fraction only when one is present; a
// default-built diagnosticLogger writes nothing.
TEST(KeeperDiagnostics, NATLines) {
  std::vector<std::string> got;
  const diagnosticLogger log([&](std::string_view line) { got.emplace_back(line); });
  const WallTime t0(std::chrono::seconds(1767225600));
  logNATAttempt(log, 3, "ordinary", 2, t0, t0 + 4s, t0 + 1500ms, 4);
  logNATState(log, 2, 5, true, false, *AddrPort::Parse("203.0.113.4:40000"), t0 + 1500ms, t0);
  logNATState(log, 3, 6, false, false, std::nullopt, std::nullopt, std::nullopt);
  logNATAttempt(diagnosticLogger(), 3, "ordinary", 2, t0, t0, t0, 1);  // off: nothing
  const std::string p = "keeper diagnostics: ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     p + "operation=nat-attempt operation_id=3 kind=ordinary revision=2 "
                         "started=2026-01-01T00:00:00Z deadline=2026-01-01T00:00:04Z "
                         "completed=2026-01-01T00:00:01.5Z results=4",
                     p + "operation=nat-state revision=2 epoch=5 defined=true symmetric=false "
                         "mapped=203.0.113.4:40000 decisive_at=2026-01-01T00:00:01.5Z "
                         "liveness_at=2026-01-01T00:00:00Z",
                     p + "operation=nat-state revision=3 epoch=6 defined=false symmetric=false "
                         "mapped=- decisive_at=- liveness_at=-",
                 }));
}

// anchored is not an argument; it is true only in the first case, the one given a retry time, and
// a missing error prints error_type=<nil>.
TEST(KeeperDiagnostics, RelayLines) {
  std::vector<std::string> got;
  const diagnosticLogger log([&](std::string_view line) { got.emplace_back(line); });
  const int owner = 0;
  const std::string ptr = fmt::format("{}", static_cast<const void*>(&owner));
  const AddrPort turn = *AddrPort::Parse("203.0.113.5:3478");
  logRelayOutcome(log, &owner, "lost", 4, Error::Wrap("x: y", Error::New("y")), true, false,
                  WallTime(std::chrono::seconds(1767225720)));
  logRelayOutcome(log, &owner, "active", 5, std::nullopt, false, false, std::nullopt);
  // The construction line prints the error message unquoted, unlike the probe lines.
  logRelayConstruction(log, turn, Error::New("dial failed"));
  logRelayNetworkRecovery(log, 4);
  logRelayPreparationRetry(log, turn, "none", 1s);
  const std::string p = "keeper diagnostics: ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     p + "operation=relay-outcome owner=" + ptr +
                         " state=lost generation=4 error_type=wrapped bind_unavailable=true "
                         "durable_ack_failed=false anchored=true retry_after=2026-01-01T00:02:00Z",
                     p + "operation=relay-outcome owner=" + ptr +
                         " state=active generation=5 error_type=<nil> bind_unavailable=false "
                         "durable_ack_failed=false anchored=false retry_after=-",
                     p + "operation=relay-construction server=203.0.113.5:3478 error=dial failed",
                     p + "operation=relay-network-recovery generation=4 released=true",
                     p + "operation=relay-preparation-retry server=203.0.113.5:3478 state=none "
                         "retry_in=1s",
                 }));
}

// errorTypeName sorts errors by shape: none, a leaf, one wrapping another, and a join of several.
TEST(KeeperDiagnostics, ErrorTypeNames) {
  EXPECT_EQ(errorTypeName(std::nullopt), "<nil>");
  EXPECT_EQ(errorTypeName(Error::New("x")), "plain");
  EXPECT_EQ(errorTypeName(Error::Wrap("x: y", Error::New("y"))), "wrapped");
  EXPECT_EQ(errorTypeName(Error::Join({Error::New("a"), Error::New("b")})), "joined");
}

}  // namespace
}  // namespace wd::keeper::internal
