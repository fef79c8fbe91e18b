/*
 * Runs coturn's turnserver as a child process for tests. Start picks a free listening port and a
 * free run of relay ports on loopback, makes a temporary folder for the user database and pid
 * file, and spawns turnserver with stdout and stderr on a pipe. It then waits up to 10 s for the
 * ready line and tries again on new ports, up to three times. A Reader thread drains that pipe
 * into a log guarded by a mutex and signals when the server is ready or its output has ended. Stop
 * kills and reaps the process, joins the reader, closes the pipe and removes the folder, and the
 * destructor calls it.
 */
#include "turn/coturn_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/udp.h"
#include "crypto/random.h"

// Passed to posix_spawnp so turnserver inherits the test's environment, PATH included.
extern char** environ;

namespace wd::turn::testing {

namespace {

// Found anywhere in the log read so far, this substring marks the server as ready.
constexpr std::string_view kReadyLine = "UDP listener opened on";

// Binding port 0 lets the kernel pick a free port. The socket is closed before returning, so the
// port is only known to have been free at that moment.
Result<std::uint16_t> FreeLoopbackPort() {
  auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  if (!s) return Fail(s.error());
  std::uint16_t port = (*s)->LocalAddr().Port();
  (void)(*s)->Close();
  return port;
}

// A run of `n` consecutive UDP ports on loopback that are free now, away from the kernel's
// ephemeral range so that sockets other tests open do not land in it.
Result<std::uint16_t> FreeLoopbackRange(int n) {
  // Each of up to 200 attempts adds a random RandomBelow(12000) to 20000 to get a base, then tries
  // to bind base through base+n-1, and any bind failure discards the attempt. With n = 16 and base
  // 25000, ports 25000–25015 must all bind.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(20000 + crypto::RandomBelow(12000));
    std::vector<std::unique_ptr<UdpSocket>> held;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), static_cast<std::uint16_t>(base + i)));
      if (s) {
        held.push_back(std::move(*s));
      } else {
        ok = false;
      }
    }
    // All n sockets are held at once, so the ports are proven free together. They are released
    // before returning so the server can bind them.
    for (auto& s : held) (void)s->Close();
    if (ok) return base;
  }
  return Fail("coturn: no free relay port range on loopback");
}

}  // namespace

// Drains the server's output so it never blocks on a full pipe, and says when it is ready.
struct Coturn::Reader {
  int fd = -1;
  // Guards only `log`, which Log() reads from other threads while Run appends.
  mutable std::mutex mu;
  std::string log;
  Signal ready;
  // Closed when the read end reaches EOF or fails, which happens once the server's output is
  // closed, for example when it exits.
  Signal exited;
  std::jthread thread;

  // Reads until EOF or error, retrying reads interrupted by EINTR. Searching the whole accumulated
  // log, rather than just the latest chunk, finds the ready line even when it is split across two
  // reads.
  void Run() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bool found;
      {
        std::lock_guard lock(mu);
        log.append(buf, static_cast<std::size_t>(n));
        found = log.find(kReadyLine) != std::string::npos;
      }
      if (found) ready.Close();
    }
    exited.Close();
  }
};

Coturn::Coturn(CoturnOptions opts, AddrPort addr, std::uint16_t minPort, std::uint16_t maxPort)
    : opts_(std::move(opts)), addr_(addr), minPort_(minPort), maxPort_(maxPort) {}

Result<std::unique_ptr<Coturn>> Coturn::Start(CoturnOptions opts) {
  std::optional<Error> last;
  // Ports were free when chosen; another process may take one before the server binds it, so a
  // server that does not come up is tried again on new ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    auto base = FreeLoopbackRange(opts.relayPorts);
    if (!base) return Fail(base.error());
    // The relay range is [base, base + relayPorts − 1], so the default 16 ports at base 25000 give
    // 25000–25015. The constructor is private, hence the plain new.
    std::unique_ptr<Coturn> c(new Coturn(opts, AddrPort(IPAddr::V4Loopback(), *port), *base,
                                         static_cast<std::uint16_t>(*base + opts.relayPorts - 1)));
    // mkdtemp rewrites the XXXXXX in place, so `tmpl` then holds the created folder's path.
    char tmpl[] = "/tmp/wd-coturn-XXXXXX";
    if (!::mkdtemp(tmpl)) return Fail(fmt::format("coturn: mkdtemp: {}", std::strerror(errno)));
    c->dir_ = tmpl;

    // -n runs turnserver without a configuration file. Logging to stdout sends the ready line into
    // the pipe. The user database and pid file sit in the private folder, so concurrent servers do
    // not share them.
    std::vector<std::string> args = {
        "turnserver",
        "-n",
        "-v",  // the listener line that says it is ready is logged only in verbose mode
        "--listening-ip=127.0.0.1",
        "--relay-ip=127.0.0.1",
        fmt::format("--listening-port={}", *port),
        fmt::format("--min-port={}", c->minPort_),
        fmt::format("--max-port={}", c->maxPort_),
        "--lt-cred-mech",
        fmt::format("--user={}:{}", opts.username, opts.password),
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
        fmt::format("--userdb={}/turndb", c->dir_),
        fmt::format("--pidfile={}/turnserver.pid", c->dir_),
        "--log-file=stdout",
        "--simple-log",
    };
    for (const auto& a : opts.extraArgs) args.push_back(a);
    std::vector<char*> argv;
    // argv points into the strings in `args`, so `args` must stay alive until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Both ends are close-on-exec, so the child gets the write end only through the dup2 actions
    // below. The parent closes its own write end right after the spawn, so EOF reaches the reader
    // once the child's copies are closed.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return Fail(fmt::format("coturn: pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH for turnserver and returns an error number instead of setting
    // errno, hence strerror(rc).
    int rc = ::posix_spawnp(&pid, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The write end is already closed whatever the outcome. On failure the read end is closed too,
    // since no reader takes it.
    if (rc != 0) {
      ::close(fds[0]);
      return Fail(fmt::format("coturn: spawn turnserver: {}", std::strerror(rc)));
    }
    c->pid_ = pid;
    c->reader_ = std::make_unique<Reader>();
    c->reader_->fd = fds[0];
    // The thread holds a raw pointer. That is sound because Stop joins the thread before reader_
    // can be destroyed.
    Reader* r = c->reader_.get();
    r->thread = std::jthread([r] { r->Run(); });

    // Waits for the first of three events: the ready line, the end of the server's output, or 10
    // s. Only the ready line counts as success.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    bool ready = false;
    Select sel;
    sel.OnSignal(r->ready, [&] { ready = true; });
    sel.OnSignal(r->exited, [] {});
    sel.OnDone(ctx, [] {});
    sel.Wait();
    cancel();
    if (ready) return c;
    // The error carries the server's log, and Stop cleans up before the next attempt. After three
    // failures, the last error is returned.
    last = Error::New(fmt::format("coturn: not ready on port {}; log:\n{}", *port, c->Log()));
    c->Stop();
  }
  return Fail(*last);
}

// Returns a copy taken under the reader's mutex, so it is consistent while the thread keeps
// appending.
std::string Coturn::Log() const {
  if (!reader_) return {};
  std::lock_guard lock(reader_->mu);
  return reader_->log;
}

// SIGKILL then waitpid reaps the child. Killing it first closes its end of the pipe, so the reader
// hits EOF and the join returns. Resetting pid_ and clearing dir_ make repeated calls do nothing.
void Coturn::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_ && reader_->thread.joinable()) {
    reader_->thread.join();
    ::close(reader_->fd);
    reader_->fd = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Coturn::~Coturn() { Stop(); }

}  // namespace wd::turn::testing
