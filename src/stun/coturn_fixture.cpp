/*
 * Starts a coturn server process for tests and tears it down again. Start calls startOnce up to
 * three times. Each try makes a private temporary folder and picks a listening port and a relay
 * base port. It then forks and execs turnserver, with its stdout and stderr sent to a log file in
 * that folder, and polls that log until the UDP-listener line appears. A Coturn object owns the
 * child's pid and the folder, and its destructor stops the child and deletes the folder. A try
 * that fails after the object was built therefore cleans up when the object goes out of scope.
 */
#include "stun/coturn_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/udp.h"

namespace wd::stun::testing {

// Binds port 0 so the kernel assigns a free port, reads that port and closes the socket again.
// Nothing reserves the port afterwards.
Result<uint16_t> FreeUdpPort(IPAddr ip) {
  auto s = UdpSocket::Listen(AddrPort(ip, 0));
  if (!s) return Fail(s.error());
  const uint16_t port = (*s)->LocalAddr().Port();
  (void)(*s)->Close();
  return port;
}

namespace {

// Reads the whole file on every call. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<Coturn>> Coturn::Start(const CoturnOptions& opts) {
  // A port taken between its choice and the server's bind leaves coturn retrying that bind for
  // ever without opening its listener: such a start is given up and made again on new ports.
  Result<std::unique_ptr<Coturn>> started = Fail("coturn: not started");
  // started begins as a failure so the loop runs at least once. The loop stops at the first
  // success or after the third try.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) started = startOnce(opts);
  return started;
}

Result<std::unique_ptr<Coturn>> Coturn::startOnce(const CoturnOptions& opts) {
  char tmpl[] = "/tmp/wd-coturn-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("coturn: mkdtemp failed");
  const std::string dir = tmpl;
  const IPAddr ip = opts.listeningIp;
  // Only 127.x.x.x IPv4 addresses pass this check.
  if (!ip.Is4() || ip.As4()[0] != 127) return Fail("coturn: tests listen on loopback only");
  const auto pick = opts.pickPort ? opts.pickPort : [](IPAddr a) { return FreeUdpPort(a); };
  auto port = pick(ip);
  auto relayBase = pick(ip);
  if (!port || !relayBase) {
    std::filesystem::remove_all(dir);
    return Fail("coturn: no free port");
  }
  // The relay range runs from the second picked port to 32 above it, capped at 65535. For example,
  // a base of 50000 gives 50000..50032.
  const int minPort = *relayBase;
  const int maxPort = std::min(minPort + 32, 65535);

  std::vector<std::string> args = {
      "turnserver",
      "-n",
      "-v",  // the line that says the UDP listener is open comes only in verbose mode
      fmt::format("--listening-ip={}", ip.String()),
      fmt::format("--relay-ip={}", ip.String()),
      fmt::format("--listening-port={}", *port),
      fmt::format("--min-port={}", minPort),
      fmt::format("--max-port={}", maxPort),
      "--lt-cred-mech",
      fmt::format("--user={}:{}", opts.user, opts.password),
      fmt::format("--realm={}", opts.realm),
      "--fingerprint",
      "--no-tls",
      "--no-dtls",
      "--no-tcp",
      "--no-tcp-relay",
      "--no-cli",
      "--no-rfc5780",
      "--allow-loopback-peers",
      "--no-software-attribute",
      fmt::format("--userdb={}/turndb", dir),
      fmt::format("--pidfile={}/turnserver.pid", dir),
      "--log-file=stdout",
      "--simple-log",
  };
  for (const auto& a : opts.extraArgs) args.push_back(a);
  std::vector<char*> argv;
  // string::data() gives the non-const char* that execvp takes. args must outlive argv until the
  // exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string logPath = dir + "/log";
  // O_CLOEXEC closes this descriptor at exec. The dup2 copies on 1 and 2 do not carry the flag, so
  // only they reach the server.
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) {
    std::filesystem::remove_all(dir);
    return Fail("coturn: cannot create its log file");
  }
  // Taken before fork so the child can tell whether the parent died before the death signal was
  // armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(logFd);
    std::filesystem::remove_all(dir);
    return Fail("coturn: fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The server dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that exited before prctl ran would never trigger PR_SET_PDEATHSIG, so the child
    // gives up here instead.
    if (getppid() != parent) _exit(127);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent no longer needs the descriptor; the child holds its own copies.
  close(logFd);
  std::unique_ptr<Coturn> server(
      new Coturn(opts, AddrPort(ip, *port), pid, dir));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = ReadFile(logPath);
    if (log.find("UDP listener opened on") != std::string::npos) return server;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so the destructor must neither signal nor wait on this pid.
      // It still removes the folder.
      server->pid_ = -1;
      return Fail(fmt::format("coturn: exited at start-up:\n{}", log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returning here destroys server, which kills the child and removes the folder before the next
  // try.
  return Fail(fmt::format("coturn: not ready within 10 s:\n{}", ReadFile(logPath)));
}

Coturn::Coturn(CoturnOptions opts, AddrPort addr, pid_t pid, std::string dir)
    : opts_(std::move(opts)), addr_(addr), pid_(pid), dir_(std::move(dir)) {}

Coturn::~Coturn() {
  if (pid_ > 0) {
    // After SIGTERM the child is polled 200 times at 10 ms, about 2 s in all. Only then does it
    // get SIGKILL and a blocking wait.
    kill(pid_, SIGTERM);
    // coturn normally ends at once on SIGTERM; do not hang a test on it if it does not.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::Log() const { return ReadFile(dir_ + "/log"); }

}  // namespace wd::stun::testing
