/*
 * Turns a snapshot of the view model and the clicks and drops since the last frame into actions,
 * then draws the frame. Toolkit transfers arrive on any thread into a mutex-guarded queue and are
 * drained once per frame together with OS drops. Slow work (dialogs, node calls) is handed to
 * `prog_.Spawn`, so the frame task never waits on it.
 */
#include "app/ui.h"

#include <cctype>

namespace wd::app {

// The widgets hold the editor and the drop state by pointer, so both must outlive this Ui.
Ui::Ui(program& prog, Platform& platform, PeerEditor& editor) : prog_(prog), platform_(platform) {
  w_.recipient = &editor;
  w_.drops = &drops_;
}

void Ui::DeliverTransfer(Transfer t) {
  std::lock_guard lock(transfersMu_);
  transfers_.push_back(std::move(t));
}

// The queue is swapped out under the lock and parsed after it is released, so a delivery never
// waits on path parsing.
std::vector<std::string> Ui::droppedPaths() {
  std::vector<Transfer> taken;
  {
    std::lock_guard lock(transfersMu_);
    taken.swap(transfers_);
  }
  return PathsFromTransfers(taken);
}

namespace {
std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}
}  // namespace

void Ui::layout(Gtx& gtx) {
  PeerEditor& editor = *w_.recipient;
  // The reset is consumed before the snapshot is taken, so the editor is cleared on the same frame
  // the view reports home.
  if (prog_.consumeReset()) editor.SetText("");
  const snapshot s = prog_.view();
  editor.SetReadOnly(s.adding);
  const bool pick = canPick(s);
  // Drops that arrive while blocked are refused at once rather than kept for later.
  drops_.setDropBlocked(!pick);

  if (w_.copy.Clicked() && !s.id.empty()) {
    platform_.WriteClipboard(s.id);
    prog_.markCopied();
  }
  if (w_.upload.Clicked() && pick) {
    prog_.Spawn([this] { prog_.choose(platform_.picker()); });
  }

  std::vector<std::string> paths = droppedPaths();
  std::vector<std::string> os = drops_.takeOSDrops();
  paths.insert(paths.end(), os.begin(), os.end());
  // Dropped paths are taken every frame even when picking is not allowed, so a drop made before
  // connecting is discarded and never sent later.
  if (!paths.empty() && pick) prog_.sharePaths(paths);

  for (const activityItem& it : s.activity) {
    if (!w_.Save(it.id).Clicked()) continue;
    prog_.Spawn([this, id = it.id, name = it.name] {
      prog_.saveReceived(platform_.saver(), id, name);
    });
    // At most one save dialog is started per frame.
    break;
  }

  if (w_.addPeer.Clicked() && s.ready && s.peerID.empty() && !s.adding) {
    // The ID is trimmed and copied on the frame task, so the spawned task never touches the
    // editor.
    prog_.Spawn([this, id = TrimSpace(editor.Text())] { prog_.addPeer(id); });
  }
  if (w_.cancel.Clicked() && !s.peerID.empty() && !s.peerUp && !s.adding) {
    prog_.Spawn([this] { prog_.disconnect(); });
  }
  if (w_.disconnect.Clicked() && s.peerUp && !s.adding) {
    prog_.Spawn([this] { prog_.disconnect(); });
  }
  if (w_.home.Clicked() && s.linked && !s.peerUp && !s.adding) {
    prog_.Spawn([this] { prog_.returnHome(); });
  }
  // Clicks on buttons not drawn on this screen are stale: drop them.
  for (Clickable* c : {&w_.copy, &w_.upload, &w_.addPeer, &w_.cancel, &w_.disconnect, &w_.home})
    while (c->Clicked()) {
    }

  DrawWindow(gtx, w_, s, prog_.elapsed());
}

}  // namespace wd::app
