#include "base/log_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <ctime>
#include <vector>

namespace wd {
namespace {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write log: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

LineLogger::LineLogger(const Clock* clock) : clock_(clock) {}

LineLogger::~LineLogger() {
  std::lock_guard lock(mu_);
  CloseFileLocked();
}

void LineLogger::CloseFileLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status LineLogger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::lock_guard lock(mu_);
  CloseFileLocked();
  fd_ = fd;
  writer_.reset();
  mode_ = Mode::kFile;
  discard_.store(false);
  return Ok();
}

void LineLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  CloseFileLocked();
  writer_ = std::move(out);
  mode_ = writer_ ? Mode::kWriter : Mode::kDiscard;
  discard_.store(mode_ == Mode::kDiscard);
}

void LineLogger::UseStderr() {
  std::lock_guard lock(mu_);
  CloseFileLocked();
  writer_.reset();
  mode_ = Mode::kStderr;
  discard_.store(false);
}

void LineLogger::Discard() { SetOutput(nullptr); }

void LineLogger::Print(std::string_view text) {
  if (Discarding()) return;
  WallTime now = clock_ ? clock_->WallNow() : std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  if (utc_.load()) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += text;
  if (line.back() != '\n') line += '\n';

  // Writing under the lock keeps lines whole and ordered, and keeps a file from being closed
  // under a write. A failing log output has nowhere to report to, so failures are dropped.
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Mode::kStderr:
      (void)WriteAll(STDERR_FILENO, line);
      break;
    case Mode::kFile:
      (void)WriteAll(fd_, line);
      break;
    case Mode::kWriter: {
      auto bytes = std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
      (void)writer_->Write(bytes);
      break;
    }
    case Mode::kDiscard:
      break;
  }
}

LineLogger& DefaultLineLogger() {
  // Never destroyed: other components may log from their static destructors.
  static LineLogger* logger = new LineLogger();
  return *logger;
}

void LineHandler::Handle(const Record& record) {
  std::string line = LevelName(record.level);
  line += ' ';
  line += record.message;
  AppendAttrsText(line, record.attrs);
  out_.Print(line);
}

// The process-wide logger starts as a handler over the plain line logger on standard error.
namespace {

struct DefaultState {
  std::mutex mu;
  Logger logger;
};

DefaultState& Default() {
  // Never destroyed, so logging from other static destructors stays safe.
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->logger = Logger(std::make_shared<LineHandler>(DefaultLineLogger(), Level::kInfo));
    return s;
  }();
  return *state;
}

}  // namespace

Logger DefaultLogger() {
  DefaultState& s = Default();
  std::lock_guard lock(s.mu);
  return s.logger;
}

void SetDefaultLogger(Logger logger) {
  DefaultState& s = Default();
  std::lock_guard lock(s.mu);
  s.logger = std::move(logger);
}

}  // namespace wd
