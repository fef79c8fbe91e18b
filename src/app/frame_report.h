// For drivers of the real window in tests: where things were drawn, as lines a script can read.
//   area NAME X Y W H     a named area, a button label tests click ("Connect to peer",
//                         "Disconnect", "Cancel"), a save button ("Save NAME") or the copy
//                         button ("copy"); printed once per change
//   first-frame-ns T      the wall-clock time (ns since 1970) when the first frame was drawn
#pragma once

#include <functional>
#include <string>

#include "app/gtk_window.h"

namespace wd::app {

// Window options that pass each of those lines to `say`, on the frame task.
WindowOptions ReportFrames(std::function<void(const std::string&)> say);

}  // namespace wd::app
