#include "app/app_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/program.h"

namespace wd::app {

namespace {
// How long the process waits for the node to shut down after the window has closed: a node
// that hangs must not leave an invisible process holding the single-instance socket.
constexpr auto kShutdownLimit = std::chrono::seconds(10);
}  // namespace

void RunApp(int argc, char** argv, dropnet::StartFunc start, const WindowOptions& opt) {
  ::signal(SIGPIPE, SIG_IGN);
  gtk_init(&argc, &argv);
  auto [root, stop] = WithCancel(Context::Background());
  // The signals end the root context only; the window stays until the user closes it.
  auto* stopOnSignal = new CancelFunc(stop);
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          (*static_cast<CancelFunc*>(p))();
          return G_SOURCE_CONTINUE;
        },
        stopOnSignal);
  }
  // The window opens first; the node starts on a task of the view model's, and the loading
  // screen shows its progress.
  auto* prog = new program(root, std::move(start));
  RunWindow(*prog, opt);
  stop();
  if (!prog->WaitForShutdown(kShutdownLimit)) {
    std::fprintf(stderr, "the transfer node did not shut down within %lld seconds\n",
                 static_cast<long long>(kShutdownLimit.count()));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks that are still blocked are not waited for: the process ends here.
  std::_Exit(0);
}

}  // namespace wd::app
