// The process around the window: the root context that interrupt and terminate signals end,
// the view model, the window, and the bounded wait for the node after the window has closed.
#pragma once

#include "app/gtk_window.h"
#include "dropnet/node_api.h"

namespace wd::app {

// Never returns: exits the process with status 0 once the window has closed.
[[noreturn]] void RunApp(int argc, char** argv, dropnet::StartFunc start,
                         const WindowOptions& opt = {});

}  // namespace wd::app
