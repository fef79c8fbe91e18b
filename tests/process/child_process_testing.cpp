/*
 * Runs external commands as child processes, optionally inside a named network namespace, with
 * pipes for stdin and for stdout, to which stderr can be joined. ChildProcess::Start forks and
 * execs, and the child reports any setns, dup2 or exec failure through a close-on-exec status
 * pipe. The object then owns the pid and the parent's pipe ends; if the child is still unreaped
 * when the object is destroyed, it is killed and reaped. ReadLine splits buffered output into
 * lines under a deadline, and Wait polls waitpid. RunCommand drives a child to its end, and
 * RunChecked turns a failing exit status into an error carrying the output.
 */
#include "process/child_process_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wd::testing {
namespace {

using Clock = std::chrono::steady_clock;

Error Errno(std::string_view what) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Resets to -1, so a second call or the destructor does not close the descriptor again.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildOptions opts) {
  if (opts.argv.empty()) return Fail("no command");
  std::vector<char*> argv;
  // The pointers point into opts.argv, which lives until Start returns; the child passes them to
  // execvp.
  for (std::string& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  int nsFd = -1;
  if (opts.netns) {
    const std::string path = "/var/run/netns/" + *opts.netns;
    // Opened in the parent before fork, so the child only needs setns.
    nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return Fail(Errno("opening " + path));
  }
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  auto cleanup = [&] {
    CloseFd(nsFd);
    CloseFd(inPipe[0]);
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    CloseFd(outPipe[1]);
  };
  // O_CLOEXEC keeps these ends out of the exec'd program. Only the ends dup2'd onto 0, 1 and 2
  // survive, because dup2 does not copy the flag.
  if ((opts.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (opts.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
    Error e = Errno("pipe");
    cleanup();
    return Fail(e);
  }
  // An exec failure is reported through this pipe; it closes on a successful exec.
  int status[2] = {-1, -1};
  if (::pipe2(status, O_CLOEXEC) != 0) {
    Error e = Errno("pipe");
    cleanup();
    return Fail(e);
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    Error e = Errno("fork");
    cleanup();
    CloseFd(status[0]);
    CloseFd(status[1]);
    return Fail(e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int err = 0;
    // setns here changes only the child's namespace.
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) err = errno;
    if (!err && inPipe[0] >= 0 && ::dup2(inPipe[0], 0) < 0) err = errno;
    if (!err && outPipe[1] >= 0 && ::dup2(outPipe[1], 1) < 0) err = errno;
    // stderr is redirected only when stdout is piped and stderrToStdout is set.
    if (!err && outPipe[1] >= 0 && opts.stderrToStdout && ::dup2(outPipe[1], 2) < 0) err = errno;
    if (!err) {
      ::execvp(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(status[1], &err, sizeof err);
    ::_exit(127);
  }
  // The parent must close its own write end first; otherwise read never sees end of file after a
  // successful exec.
  CloseFd(status[1]);
  int childErr = 0;
  const ssize_t n = ::read(status[0], &childErr, sizeof childErr);
  CloseFd(status[0]);
  CloseFd(nsFd);
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  // A full int means the child reported an error and is exiting with 127, so it is reaped here and
  // the parent's pipe ends are closed. Zero bytes means exec succeeded.
  if (n == sizeof childErr) {
    ::waitpid(pid, nullptr, 0);
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    return Fail(fmt::format("starting {}: {}", opts.argv[0], std::strerror(childErr)));
  }
  // in_ or out_ is -1 for a stream that was not piped.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, inPipe[1], outPipe[0]));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseFd(in_);
  CloseFd(out_);
}

Status ChildProcess::WriteLine(std::string_view line) {
  // After CloseStdin every write fails with ErrConnClosed.
  if (in_ < 0) return Fail(ErrConnClosed);
  std::string data(line);
  data.push_back('\n');
  std::size_t done = 0;
  // Loops over partial writes and retries after EINTR.
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("writing to the child"));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

void ChildProcess::CloseStdin() { CloseFd(in_); }

// Returns lines without their newline. The timeout covers the whole call, not each poll. At end of
// file, unterminated remaining text is returned as a last line, and later calls give ErrEOF.
// Example: output "a\nb" then EOF gives "a", then "b", then ErrEOF. Each returned line is added to
// transcript_.
Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (out_ < 0) return Fail(ErrEOF);
  const auto until = Clock::now() + timeout;
  while (true) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      transcript_ += line + "\n";
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Fail(ErrTimeout);
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    if (r == 0) return Fail(ErrTimeout);
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("reading from the child"));
    }
    if (n == 0) {
      CloseFd(out_);
      if (buffered_.empty()) return Fail(ErrEOF);
      std::string last = std::move(buffered_);
      buffered_.clear();
      transcript_ += last + "\n";
      return last;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

Status ChildProcess::Signal(int sig) {
  if (reaped_) return Fail("the child has ended");
  if (::kill(pid_, sig) != 0) return Fail(Errno("kill"));
  return Ok();
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so the loop checks every 5 ms until the deadline.
    // The raw status is returned for WIFEXITED and related macros.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0) return Fail(Errno("waitpid"));
    if (Clock::now() >= until) return Fail(ErrTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<CommandResult> RunCommand(std::vector<std::string> argv, std::string_view input,
                                 std::optional<std::string> netns,
                                 std::chrono::milliseconds timeout) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.netns = std::move(netns);
  o.pipeStdin = true;
  o.pipeStdout = true;
  o.stderrToStdout = true;
  auto child = ChildProcess::Start(o);
  if (!child) return Fail(child.error());
  if (!input.empty()) {
    // The commands run here read small inputs; a failed write shows up as their failure.
    std::string text(input);
    // WriteLine adds a newline, so a trailing one is removed first: both "x" and "x\n" are sent as
    // "x\n". Empty input writes nothing.
    if (text.back() == '\n') text.pop_back();
    (void)(*child)->WriteLine(text);
  }
  (*child)->CloseStdin();
  CommandResult result;
  const auto until = Clock::now() + timeout;
  // Reads lines until end of file under one shared deadline, appending each line with its newline.
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Fail(ErrTimeout);
    auto line = (*child)->ReadLine(left);
    if (!line) {
      if (Is(line.error(), ErrEOF)) break;
      return Fail(line.error());
    }
    result.output += *line + "\n";
  }
  // Wait gets whatever time remains, but at least 100 ms, so a child that closed its output right
  // at the deadline can still be reaped.
  auto st = (*child)->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - Clock::now(), Clock::duration(std::chrono::milliseconds(100)))));
  if (!st) return Fail(st.error());
  result.status = *st;
  return result;
}

Result<std::string> RunChecked(std::vector<std::string> argv, std::string_view input,
                               std::optional<std::string> netns) {
  const std::string where = netns ? " (in " + *netns + ")" : "";
  // argv is passed as a copy because it is needed again for the error messages.
  auto r = RunCommand(argv, input, netns);
  if (!r) return Fail(Error::Wrap(fmt::format("{}{}: {}", fmt::join(argv, " "), where, r.error()),
                            r.error()));
  // A child killed by a signal also counts as failure; the message carries the raw status and the
  // output.
  if (!WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0)
    return Fail(fmt::format("{}{} failed (status {}): {}", fmt::join(argv, " "), where, r->status,
                            r->output));
  return r->output;
}

}  // namespace wd::testing
