// Test support: child processes that tests drive (servers, independent peers, system tools),
// optionally inside a network namespace, with their standard input and output as pipes. Each is
// stopped by its own process id; nothing is found or killed by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wd::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // A named network namespace (as `ip netns` names it) the child runs in.
  std::optional<std::string> netns;
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool stderrToStdout = false;  // with pipeStdout: standard error goes into the same pipe
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(ChildOptions opts);
  // Kills the child (SIGKILL, by its pid) if it is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes `line` and a newline to the child's standard input.
  Status WriteLine(std::string_view line);
  // Closes the child's standard input (it then reads end of file).
  void CloseStdin();
  // The next line of the child's standard output without its newline: ErrTimeout when none
  // comes within `timeout`, ErrEOF when the child closed its output.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Every line read so far, for failure messages.
  std::string Transcript() const { return transcript_; }

  // Sends `sig` to the child's pid (nothing once it has been reaped).
  Status Signal(int sig);
  // Waits for the child to end: its wait status, or ErrTimeout.
  Result<int> Wait(std::chrono::milliseconds timeout);
  bool Exited() const { return reaped_; }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  bool reaped_ = false;
  std::string buffered_;
  std::string transcript_;
};

struct CommandResult {
  int status = 0;  // the wait status
  std::string output;  // standard output and standard error together
};

// Runs a command to its end (at most `timeout`), feeding it `input`. Fails only when it could
// not be started or did not end in time; a non-zero exit is in the result.
Result<CommandResult> RunCommand(std::vector<std::string> argv, std::string_view input = {},
                                 std::optional<std::string> netns = std::nullopt,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// As RunCommand, failing with the command line and its output unless it exits with status 0.
Result<std::string> RunChecked(std::vector<std::string> argv, std::string_view input = {},
                               std::optional<std::string> netns = std::nullopt);

}  // namespace wd::testing
