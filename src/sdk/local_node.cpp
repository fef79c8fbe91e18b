/*
 * Starts the ledger node script as a child process, with its stdout redirected into a pipe. It
 * reads one "ready" line from that pipe, listing the endpoint addresses and a "control=" address.
 * Control and Set then send one JSON line per command over a fresh TCP connection to that control
 * address. The destructor sends SIGTERM and reaps the child.
 */
#include "sdk/local_node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/tcp.h"

namespace wd::sdk {

namespace {

using namespace std::chrono_literals;

// Reads one line from fd within `limit`.
Result<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time, so nothing after the newline is consumed.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return Fail("ledger node: no ready line in time");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A poll timeout or an interrupted poll loops back, and the deadline check above then ends the
    // wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    // End of file means every write end is closed: the child exited, or exec failed and the child
    // called _exit.
    if (n <= 0) return Fail("ledger node: exited before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string LocalNode::SourceDir() {
  // An empty WD_SOURCE_DIR counts as unset.
  if (const char* dir = std::getenv("WD_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return WD_SDK_SOURCE_DIR;
}

Result<std::unique_ptr<LocalNode>> LocalNode::Start(const LocalNodeOptions& options) {
  std::vector<std::string> args = {"/usr/bin/python3",
                                   SourceDir() + "/tools/ledger-node/ledger_node.py",
                                   "--endpoints", std::to_string(options.endpoints),
                                   "--freeze-delay", options.freezeDelay};
  for (const std::string& l : options.listen) args.insert(args.end(), {"--listen", l});
  if (!options.seedHex.empty()) args.insert(args.end(), {"--seed", options.seedHex});
  if (!options.cacheDir.empty()) args.insert(args.end(), {"--cache-dir", options.cacheDir});
  for (const std::string& s : options.settings) args.insert(args.end(), {"--set", s});
  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay unchanged until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 below clears that flag on the
  // new stdout, so only stdout stays open in the child.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail("ledger node: pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return Fail("ledger node: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The node dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent exited before prctl took effect, no death signal would ever arrive, so the
    // child quits instead.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end so that ReadLine sees end of file when the child dies.
  close(out[1]);
  auto line = ReadLine(out[0], 60s);
  close(out[0]);
  // Every failure after a successful fork kills and reaps the child, so no process is left
  // running.
  auto fail = [&](Error e) -> Result<std::unique_ptr<LocalNode>> {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return Fail(std::move(e));
  };
  if (!line) return fail(line.error());
  std::istringstream words(*line);
  std::string word;
  words >> word;
  if (word != "ready") return fail(Error::New("ledger node: unexpected line: " + *line));
  std::vector<AddrPort> endpoints;
  std::optional<AddrPort> control;
  while (words >> word) {
    const bool isControl = word.starts_with("control=");
    auto a = AddrPort::Parse(isControl ? std::string_view(word).substr(8) : std::string_view(word));
    if (!a) return fail(Error::New("ledger node: bad address in ready line: " + word));
    if (isControl)
      control = *a;
    else
      endpoints.push_back(*a);
  }
  if (!control) return fail(Error::New("ledger node: no control address"));
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<LocalNode>(new LocalNode(pid, std::move(endpoints), *control));
}

LocalNode::~LocalNode() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

Result<nlohmann::json> LocalNode::Control(const nlohmann::json& command) {
  // The 30 s bound covers the dial, the write and every read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto conn = DialTcp(ctx, control_);
  if (!conn) {
    cancel();
    return Fail(conn.error());
  }
  const std::string line = command.dump() + "\n";
  std::string answer;
  auto st = (*conn)->Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  // Reads until the first newline; any bytes after it are dropped by the substr below.
  while (st && answer.find('\n') == std::string::npos) {
    std::array<std::uint8_t, 4096> buf;
    auto n = (*conn)->Read(buf);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    answer.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  cancel();
  if (!st) return Fail(st.error());
  // Parses with exceptions disabled. Invalid JSON, a non-object, or a missing or false "ok" all
  // become an error carrying the raw answer.
  auto json = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.value("ok", false) != true)
    return Fail("ledger node: control command failed: " + answer);
  return json;
}

Status LocalNode::Set(int endpoint, const std::string& key, const std::string& value) {
  nlohmann::json cmd = {{"cmd", "set"}, {"key", key}, {"value", value}};
  // A negative endpoint index is sent as "all".
  if (endpoint < 0)
    cmd["endpoint"] = "all";
  else
    cmd["endpoint"] = endpoint;
  auto r = Control(cmd);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace wd::sdk
