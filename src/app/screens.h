// The five screens, drawn from a snapshot of the view model, and the widget state they keep
// between frames (click state, the peer-ID editor, the file list's scroll position).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/drop.h"
#include "app/paint.h"
#include "app/view_state.h"

namespace wd::app {

// The peer-ID editor. The window places a native entry over the field's area; without a
// display the field draws the editor's text itself.
class PeerEditor {
 public:
  virtual ~PeerEditor() = default;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual bool ReadOnly() const = 0;
  // True when a native widget shows the text over the field.
  virtual bool Native() const = 0;
};

// An editor that is only a string: for drawing without a display.
class PlainEditor final : public PeerEditor {
 public:
  std::string Text() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  void SetReadOnly(bool ro) override { readOnly_ = ro; }
  bool ReadOnly() const override { return readOnly_; }
  bool Native() const override { return false; }

 private:
  std::string text_;
  bool readOnly_ = false;
};

// A vertically scrolling list that lays out only the rows in view.
struct ListState {
  int first = 0;    // the top row shown
  int offset = 0;   // px of that row scrolled out above the top
  int scrollBy = 0; // px asked for since the last frame (positive: down)
};

inline constexpr const char* kEditorArea = "peer-id-editor";
inline constexpr const char* kDropPanelArea = "drop-panel";

struct Widgets {
  Clickable copy, upload, addPeer, cancel, disconnect, home;
  std::map<std::string, std::unique_ptr<Clickable>> saves;
  ListState actScroll;
  PeerEditor* recipient = nullptr;
  DropState* drops = nullptr;
  Clickable& Save(const std::string& id);
};

Size loading(Gtx& gtx, const snapshot& s, std::chrono::nanoseconds elapsed);
Size establishScreen(Gtx& gtx, Widgets& ui, const snapshot& s);
Size waitingScreen(Gtx& gtx, Widgets& ui, const snapshot& s);
Size lostScreen(Gtx& gtx, Widgets& ui, const snapshot& s);
Size shareScreen(Gtx& gtx, Widgets& ui, const snapshot& s);
Size dropPanel(Gtx& gtx, Widgets& ui, const snapshot& s);
Size fileGrid(Gtx& gtx, Widgets& ui, const snapshot& s);
int gridColumns(const Gtx& gtx, int availableWidth);
Size fileCard(Gtx& gtx, Widgets& ui, const activityItem& it);

// The background and the screen the snapshot calls for, over the whole window.
void DrawWindow(Gtx& gtx, Widgets& ui, const snapshot& s, std::chrono::nanoseconds elapsed);

}  // namespace wd::app
