// The frame handler: on every frame it takes one snapshot of the view model, acts on the clicks
// and drops that arrived since the last frame, and draws the screen the snapshot calls for.
// It knows nothing of the windowing system: the window hands it clicks, drops and a layout
// context, and gives it the clipboard and the two dialogs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/drop.h"
#include "app/paint.h"
#include "app/program.h"
#include "app/screens.h"

namespace wd::app {

class Platform {
 public:
  virtual ~Platform() = default;
  // Writes the own ID to the clipboard as "application/text". On the frame task.
  virtual void WriteClipboard(const std::string& text) = 0;
  virtual PathPicker& picker() = 0;
  virtual SaveDialog& saver() = 0;
};

class Ui {
 public:
  Ui(program& prog, Platform& platform, PeerEditor& editor);

  // One frame, on the frame task.
  void layout(Gtx& gtx);

  // Data dropped through the toolkit onto the panel, taken on the next frame.
  void DeliverTransfer(Transfer t);
  Widgets& widgets() { return w_; }
  DropState& drops() { return drops_; }

 private:
  std::vector<std::string> droppedPaths();
  program& prog_;
  Platform& platform_;
  DropState drops_;
  Widgets w_;
  std::mutex transfersMu_;
  std::vector<Transfer> transfers_;
};

}  // namespace wd::app
