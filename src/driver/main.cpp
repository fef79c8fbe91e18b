// drop_driver: one transfer node driven by line commands on standard input, its records and
// results as lines on standard output (driver.h lists both). The node finds its folders as the
// program does (the application-data folder under XDG_DATA_HOME, received files in a folder of
// its own under TMPDIR or under XDG_CACHE_HOME), so each copy runs with its own environment.
//
//   drop_driver [--save-dir DIR]
//
// Prints "starting ..." lines while the node starts, then "ready ID startup_ms=MS t=MS" (start-up
// measured from the process's first instruction of main), or "start-failed TEXT" and exits with
// status 1. End of input, "quit", SIGINT or SIGTERM end the node; "exited" follows once it has
// shut down, and the process exits with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/queue.h"
#include "base/task_group.h"
#include "driver/driver.h"
#include "dropnet/node.h"

using namespace wd;

namespace {

int wakeWrite = -1;

void OnSignal(int) {
  const char c = 's';
  (void)!::write(wakeWrite, &c, 1);
}

std::mutex outMu;
void Emit(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Starts the node, then runs the commands from `lines` until "quit" or the root's end; ends the
// node and waits for it. Whether the node started.
bool Run(const Context& root, const CancelFunc& stop, Queue<std::string>& lines,
         const driver::Options& opt, MonoTime began) {
  auto node = dropnet::NodeStart()(root, [](const std::string& line) { Emit("starting " + line); });
  if (!node) {
    Emit("start-failed " + node.error().Message());
    return false;
  }
  const MonoTime ready = root.clock().Now();
  Emit(fmt::format("ready {} startup_ms={} t={}", (*node)->ID(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(ready - began).count(),
                   driver::MonoMillis(ready)));
  {
    driver::Driver d(root, *node, opt, Emit);
    while (true) {
      auto line = lines.Pop(root);
      if (!line || !d.Handle(*line)) break;
    }
    stop();
  }
  auto [waitCtx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (auto st = (*node)->Wait(waitCtx); !st)
    Emit("exit-timeout the node did not shut down within 30 s");
  else
    Emit("exited");
  cancel();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const MonoTime began = SystemClock().Now();
  driver::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--save-dir" && i + 1 < argc) {
      opt.saveDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: drop_driver [--save-dir DIR]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  wakeWrite = wake[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  auto [root, stop] = WithCancel(Context::Background());
  Queue<std::string> lines(1024);
  bool started = false;
  TaskGroup tasks;
  tasks.Spawn([&] {
    started = Run(root, stop, lines, opt, began);
    const char c = 'd';
    (void)!::write(wake[1], &c, 1);
  });

  // This thread reads standard input and the wake pipe (signals, the end of Run).
  std::string pending;
  bool input = true;
  bool done = false;
  while (!done) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      char c;
      while (::read(wake[0], &c, 1) == 1) {
        if (c == 's') stop();
        if (c == 'd') done = true;
      }
    }
    if (input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        input = false;
        (void)lines.Push(root, "quit");
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        (void)lines.Push(root, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  stop();
  (void)tasks.Wait();
  return started ? 0 : 1;
}
