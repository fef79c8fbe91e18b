/*
 * Tests the structured logger, its text handler, the line logger that writes stamped lines to a
 * file or writer, the process-wide default loggers and the leveled-logger factories. Several tests
 * pass values that count how often their own text is produced: Counted through fmt and
 * CountingValuer through LogText. That lets them assert that a disabled level or a filtered format
 * never formats its arguments. A fixed wall clock makes time stamps exact, and temporary
 * directories hold the files the line logger writes. Tests that replace the default logger switch
 * it back to stderr or confine the replacement to a ScopedDefaultLogger.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "base/log_leveled.h"
#include "base/log_line.h"

namespace {
// A value whose text form counts how often it is produced.
struct Counted {
  // Points at a counter owned by the test, so every copy of a Counted made while formatting bumps
  // the same count.
  std::atomic<int>* calls;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Each call adds one to the counter and then writes the fixed text "counted", so a formatted
  // message shows "counted" in the value's place and the count equals how many times formatting
  // happened.
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace wd {
namespace {

using namespace std::chrono_literals;

// Counts how often the logger asks it for text; the counter is mutable because LogText is const.
class CountingValuer : public LogValuer {
 public:
  std::string LogText() const override {
    ++calls;
    return "lazy text";
  }
  mutable std::atomic<int> calls{0};
};

// Wall time fixed at 2026-01-02 15:04:05.123 UTC; only WallNow is used by the loggers.
class FixedClock : public Clock {
 public:
  MonoTime Now() const override { return MonoTime{}; }
  WallTime WallNow() const override {
    // The millisecond part shows up as ".123Z" in the text handler's stamp and is dropped by the
    // line logger's whole-second stamp.
    return WallTime{std::chrono::seconds(1767366245) + std::chrono::milliseconds(123)};
  }
  // Hands out timer 0 and never runs the callback, and Cancel reports nothing cancelled, so no
  // timer ever fires under this clock.
  TimerId Schedule(MonoTime, std::function<void()>) override { return 0; }
  bool Cancel(TimerId) override { return false; }
  bool CancelAndWait(TimerId) override { return false; }
};

// Creates a fresh directory from the template at construction, with mkdtemp replacing the trailing
// X's. It removes the directory and its contents on destruction, so each test's files go away even
// when an assertion fails.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wd-log-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  // Copies the whole stream buffer, so the result is the file's complete contents at this moment.
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogTest, AttributesKeepTheirOrder) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger base(capture);
  const std::vector<std::uint8_t> hash{0xAB, 0x01};
  // Each With returns a new logger carrying the earlier attributes plus the new one, so scoped
  // holds two attributes before the call adds its own.
  Logger scoped =
      base.With("operation", "read").With(Attr{"locking_script_hash", Value::Bytes(hash)});
  const Error boom = Error::New("kv: boom");
  // Arguments alternate key and value, except that an Attr stands for a whole pair; the value
  // types pick the kinds asserted below, e.g. 3 becomes kInt64, 2000u kUint64 and 1500ms a
  // duration.
  scoped.Warn("operation failed", "node_count", 3, Attr{"error", boom}, "code", 2000u,
              "zeta", true, "alpha", 1.5, "took", 1500ms);
  base.Info("plain");

  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, Level::kWarn);
  EXPECT_EQ(r.message, "operation failed");
  // With attributes come first in the order added, then the call's in argument order; nothing is
  // sorted, as "zeta" before "alpha" shows.
  EXPECT_EQ(CaptureHandler::Keys(r),
            (std::vector<std::string>{"operation", "locking_script_hash", "node_count", "error",
                                      "code", "zeta", "alpha", "took"}));
  EXPECT_EQ(r.attrs[0].value.String(), "read");
  // Bytes render as lower-case hex, two digits per byte, so {0xAB, 0x01} reads "ab01".
  EXPECT_EQ(r.attrs[1].value.Text(), "ab01");
  EXPECT_EQ(r.attrs[2].value.GetKind(), Value::Kind::kInt64);
  EXPECT_TRUE(r.attrs[3].value.Err().SameAs(boom));
  EXPECT_EQ(r.attrs[4].value.GetKind(), Value::Kind::kUint64);
  EXPECT_EQ(r.attrs[5].value.GetKind(), Value::Kind::kBool);
  EXPECT_EQ(r.attrs[6].value.GetKind(), Value::Kind::kDouble);
  EXPECT_EQ(r.attrs[7].value.Duration(), 1500ms);
  ASSERT_NE(r.Find("code"), nullptr);
  EXPECT_EQ(r.Find("code")->Uint64(), 2000u);
  // With does not change the logger it came from.
  EXPECT_TRUE(records[1].attrs.empty());
}

// The handler's floor is kWarn, so every call below it must return before the CountingValuer is
// asked for text; Level(3), one step under kWarn (4), is the case nearest the edge.
TEST(LogTest, DisabledLevelsFormatNothing) {
  auto counter = std::make_shared<CountingValuer>();
  std::vector<std::string> lines;
  auto text = std::make_shared<TextHandler>(
      [&](std::string_view line) { lines.emplace_back(line); }, Level::kWarn);
  Logger logger(text);

  logger.Trace("t", "v", counter);
  logger.Debug("d", "v", counter);
  logger.Info("i", "v", counter);
  logger.Log(Level(3), "just below warn", "v", counter);
  EXPECT_EQ(counter->calls.load(), 0);
  EXPECT_TRUE(lines.empty());

  logger.Warn("w", "v", counter);
  logger.Log(Level::kFatal, "f", "v", counter);
  // Exactly two lookups happen, because kWarn and kFatal pass the floor and each formats the
  // valuer once.
  EXPECT_EQ(counter->calls.load(), 2);
  ASSERT_EQ(lines.size(), 2u);

  // The logger reports the handler's new floor at once, without being rebuilt.
  text->SetLevel(Level::kTrace);
  EXPECT_TRUE(logger.Enabled(Level::kTrace));
  EXPECT_FALSE(Logger().Enabled(Level::kFatal));  // the empty logger discards everything
}

TEST(LogTest, TextHandlerLine) {
  FixedClock clock;
  std::string out;
  Logger logger(std::make_shared<TextHandler>([&](std::string_view l) { out += l; }), &clock);
  logger.With("scope", "ice")
      .Warn("disk full", "path", "/tmp/a b", "n", -3, "u", std::uint64_t{7}, "ok", true, "ratio",
            0.5, "took", 1500ms, "err", Error::New("kv: boom"), "empty", "", "quote", "say \"x\"",
            "hash", Value::Bytes(std::vector<std::uint8_t>{0x00, 0xFF}), "lazy",
            std::make_shared<CountingValuer>());
  // Time, level and msg come first, then the With attribute, then the call's attributes, all
  // separated by spaces and ending in a newline. Values with a space, empty values and values with
  // quotes are quoted, with inner quotes escaped. Durations print as 1.5s, and the lazy valuer
  // prints its LogText.
  EXPECT_EQ(out,
            "time=2026-01-02T15:04:05.123Z level=WARN msg=\"disk full\" scope=ice "
            "path=\"/tmp/a b\" n=-3 u=7 ok=true ratio=0.5 took=1.5s err=\"kv: boom\" empty=\"\" "
            "quote=\"say \\\"x\\\"\" hash=00ff lazy=\"lazy text\"\n");
}

TEST(LogTest, LevelNames) {
  const std::pair<int, std::string_view> cases[] = {
      {-8, "TRACE"}, {-4, "DEBUG"}, {0, "INFO"},    {4, "WARN"},    {8, "ERROR"},
      {12, "ERROR+4"}, {-6, "TRACE+2"}, {-10, "TRACE-2"}, {1, "INFO+1"}, {-1, "DEBUG+3"},
  };
  // Named levels sit four apart, and any other value takes the nearest named level below it plus
  // the difference. For example, -1 is DEBUG (-4) + 3, 12 is ERROR (8) + 4, and -10, which lies
  // under TRACE, is written TRACE-2.
  for (auto [level, name] : cases) EXPECT_EQ(LevelName(Level(level)), name) << level;
}

TEST(LineLoggerTest, AppendsStampedLinesToAFile) {
  TempDir dir;
  const std::string path = dir.File("wendrall.log");
  {
    // Writes a line first so the test can show that OpenFile appends rather than truncating.
    std::ofstream pre(path);
    pre << "earlier run\n";
  }
  FixedClock clock;
  LineLogger log(&clock);
  // UTC stamps keep the expected lines independent of the machine's time zone.
  log.SetUTC(true);
  ASSERT_TRUE(log.OpenFile(path).has_value());
  log.Printf("peer signaling failed: {}", Error::New("boom"));
  // Print adds a newline only when the text lacks one, so this line ends with a single newline.
  log.Print("already ended\n");
  EXPECT_EQ(ReadFile(path),
            "earlier run\n"
            "2026/01/02 15:04:05 peer signaling failed: boom\n"
            "2026/01/02 15:04:05 already ended\n");

  log.Discard();
  std::atomic<int> calls{0};
  // After Discard the line must be dropped without formatting its arguments, which the zero count
  // checks.
  log.Printf("dropped {}", Counted{&calls});
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(ReadFile(path).find("dropped"), std::string::npos);

  // A new file is private to the user.
  const std::string fresh = dir.File("fresh.log");
  ASSERT_TRUE(log.OpenFile(fresh).has_value());
  log.Print("x");
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Only the permission bits are compared; a file the logger creates gets owner read and write
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent directory does not exist, so opening fails and the logger must keep writing to
  // fresh.log.
  EXPECT_FALSE(log.OpenFile(dir.File("missing/dir.log")).has_value());
  log.Print("still here");  // a failed open keeps the previous output
  EXPECT_NE(ReadFile(fresh).find("still here"), std::string::npos);
}

TEST(LineLoggerTest, LocalTimeStampShape) {
  TempDir dir;
  LineLogger log;
  ASSERT_TRUE(log.OpenFile(dir.File("a.log")).has_value());
  log.Print("hello");
  // Local time can be anything, so only the stamp's shape is matched.
  EXPECT_TRUE(std::regex_match(ReadFile(dir.File("a.log")),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)")));
}

TEST(LineLoggerTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  const std::string path = dir.File("c.log");
  LineLogger log;
  ASSERT_TRUE(log.OpenFile(path).has_value());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log.Printf("thread={} line={} {}", t, i, std::string(100, 'x'));
      // Thread 0 discards only after writing all its lines, so at least its 200 lines reach the
      // file; lines that other threads write after the switch may be dropped, so at most all 1600
      // appear.
      if (t == 0) log.Discard();  // switching outputs while others write
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path));
  std::string line;
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread=\d line=\d+ x{100})");
  int count = 0;
  while (std::getline(in, line)) {
    // Every line must match the whole pattern, so two writes interleaving within one line fail
    // here.
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_GE(count, kLines);
  EXPECT_LE(count, kThreads * kLines);
}

// A Writer that keeps what it is given.
class StringWriter : public Writer {
 public:
  // Appends every byte it is given and never fails, so the test reads back exactly what the line
  // logger wrote.
  Status Write(std::span<const std::uint8_t> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  std::string text;
};

TEST(LogTest, DefaultLoggerWritesInfoThroughTheLineLogger) {
  auto sink = std::make_shared<StringWriter>();
  DefaultLineLogger().SetOutput(sink);
  // Debug is under the default logger's level, so "hidden" never reaches the sink.
  DefaultLogger().Debug("hidden");
  DefaultLogger().Info("publication confirmed", "operation", "publish", "index", 4);
  // Switches output back to stderr before checking, so later tests do not write into this sink.
  DefaultLineLogger().UseStderr();
  EXPECT_EQ(sink->text.find("hidden"), std::string::npos);
  // A default-logger record comes out as the line logger's stamp, the level name, the message and
  // then key=value pairs.
  EXPECT_TRUE(std::regex_match(
      sink->text,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                 R"(INFO publication confirmed operation=publish index=4\n)")))
      << sink->text;

  auto capture = std::make_shared<CaptureHandler>();
  {
    // While scoped lives, the capture logger is the default and sees even Trace; once scoped ends,
    // "not seen" does not reach capture, which leaves exactly one record.
    ScopedDefaultLogger scoped{Logger(capture)};
    DefaultLogger().Trace("now seen");
  }
  DefaultLogger().Trace("not seen");
  ASSERT_EQ(capture->Records().size(), 1u);
}

TEST(LeveledLoggerTest, SilentFormatsNothing) {
  std::atomic<int> calls{0};
  // Loggers from the silent factory report no level enabled and format nothing, not even for
  // errors.
  auto log = SilentLoggerFactory()->NewLogger("ice");
  log->Tracef("a {}", Counted{&calls});
  log->Errorf("b {}", Counted{&calls});
  log->Error("c");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(log->Enabled(Level::kError));
}

TEST(LeveledLoggerTest, DiagnosticWritesToAStructuredLogger) {
  auto capture = std::make_shared<CaptureHandler>(Level::kDebug);
  DiagnosticLoggerFactory factory{Logger(capture)};
  auto log = factory.NewLogger("sctp");
  std::atomic<int> calls{0};
  // The capture handler's floor is kDebug, so this Trace line is dropped before Counted is
  // formatted.
  log->Tracef("dropped {}", Counted{&calls});  // below the structured logger's level
  EXPECT_EQ(calls.load(), 0);
  log->Debugf("kept {} {}", Counted{&calls}, 7);
  log->Warn("plain line");
  EXPECT_EQ(calls.load(), 1);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  // The line is formatted into the record's message, and the logger's name becomes a "scope"
  // attribute.
  EXPECT_EQ(records[0].message, "kept counted 7");
  EXPECT_EQ(records[0].level, Level::kDebug);
  EXPECT_EQ(records[0].Find("scope")->String(), "sctp");
  EXPECT_EQ(records[1].message, "plain line");
  EXPECT_EQ(records[1].level, Level::kWarn);
}

TEST(LeveledLoggerTest, DiagnosticSinkWithFloor) {
  std::vector<std::string> got;
  // A factory built from a callback and a floor passes each line at or above kInfo to the callback
  // with its level, the logger's scope and the formatted text.
  DiagnosticLoggerFactory factory(
      [&](Level level, std::string_view scope, std::string_view line) {
        got.push_back(fmt::format("{} {} {}", LevelName(level), scope, line));
      },
      Level::kInfo);
  auto log = factory.NewLogger("ice");
  log->Debugf("no {}", 1);
  log->Infof("yes {}", 2);
  log->Errorf("yes {}", 3);
  EXPECT_EQ(got, (std::vector<std::string>{"INFO ice yes 2", "ERROR ice yes 3"}));
}

// A logger that picks lines by their format before formatting them, as a component that
// forwards only certain trace lines does.
class PrefixFilter : public LeveledLogger {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(Level, std::string_view) override {}
  // Receives the format string with unformatted arguments, so the filter can reject a line by its
  // format alone and format only the lines it keeps.
  void WriteFormatted(Level, std::string_view format, fmt::format_args args) override {
    if (format.starts_with("operation=udp-write")) lines.push_back(fmt::vformat(format, args));
  }
  std::vector<std::string> lines;
};

TEST(LeveledLoggerTest, FormatHookSeesTheFormatFirst) {
  PrefixFilter log;
  std::atomic<int> calls{0};
  log.Tracef("operation=ice-check {}", Counted{&calls});
  log.Tracef("operation=udp-write-abort {}", Counted{&calls});
  // Only the udp-write line is formatted; the ice-check line is rejected by its format, so Counted
  // runs once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"operation=udp-write-abort counted"}));
}

TEST(LeveledLoggerTest, DefaultFactoryPassesWarningsToTheDefaultLogger) {
  auto capture = std::make_shared<CaptureHandler>();
  ScopedDefaultLogger scoped{Logger(capture)};
  auto log = DefaultLoggerFactory()->NewLogger("datachannel");
  std::atomic<int> calls{0};
  // Infof is under the default factory's floor, so nothing is formatted or captured; only the
  // Warnf passes.
  log->Infof("no {}", Counted{&calls});
  log->Warnf("yes {}", Counted{&calls});
  EXPECT_EQ(calls.load(), 1);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "yes counted");
  EXPECT_EQ(records[0].Find("scope")->String(), "datachannel");

  // Raising the capture handler to kError makes the default logger drop this Warnf too, still
  // before formatting.
  capture->SetLevel(Level::kError);  // the default logger's own level applies too
  log->Warnf("dropped {}", Counted{&calls});
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace wd
