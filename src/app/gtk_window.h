// The one window on GTK: a drawing area painted each frame from the frame handler, the peer-ID
// editor as a GtkEntry placed over its field, drags and drops, the clipboard and the two native
// file dialogs. GTK's main loop is the frame task; the view model's tasks reach it only
// through repaint requests and the dialogs' hand-overs, so nothing blocks it.
#pragma once

#include <functional>
#include <string>

#include "app/paint.h"
#include "app/program.h"
#include "app/screens.h"

namespace wd::app {

struct WindowOptions {
  // Called on the frame task after each frame with the named areas drawn (for test drivers).
  std::function<void(const ReplayInfo&)> onFrame;
  // Called once with the window's widget state, before the first frame.
  std::function<void(Widgets&)> onWidgets;
};

// Opens the window, attaches it to the view model and runs GTK's main loop until the window is
// closed. gtk_init must have been called.
void RunWindow(program& prog, const WindowOptions& opt = {});

}  // namespace wd::app
