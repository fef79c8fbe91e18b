/*
 * Turns the node's link and file records, the start-up's progress and the user's actions into the
 * fields that view() copies out. The constructor starts two repaint tickers and the node's start;
 * once the start returns a node, two readers drain its update and file queues into those fields.
 * Actions copy node_ under mu_, make the blocking node call without the lock, then record the
 * outcome. A selection generation keeps stale path lists from overwriting newer ones, and
 * activityClosed_ with activityEpoch_ decide whether file records still get cards across link
 * drops.
 */
#include "app/program.h"

#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "app/texts.h"
#include "base/timer.h"
#include "bundle/bundle.h"

namespace wd::app {

program::program(const Context& root, dropnet::StartFunc start)
    : ctx_(root), clock_(root.clock()), started_(root.clock().Now()), tasks_(root) {
  // ctx_ starts as root in the initializer list and is replaced by a cancellable child before any
  // task is spawned, so every task waits on the child.
  std::tie(ctx_, cancel_) = WithCancel(root);
  tasks_.Spawn([this] { tickUntilReady(); });
  tasks_.Spawn([this] { tickWhileWaiting(); });
  tasks_.Spawn([this, start = std::move(start)]() mutable { startNode(std::move(start)); });
}

program::~program() {
  // Cancelling ctx_ first makes blocking waits such as the queue Pops return, so the tasks can end
  // before the join.
  cancel_();
  tasks_.Cancel();
  (void)tasks_.Wait();
}

void program::Spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

void program::attach(std::function<void()> repaint) {
  std::lock_guard lock(mu_);
  win_ = std::move(repaint);
}

snapshot program::view() const {
  std::lock_guard lock(mu_);
  snapshot s;
  s.id = id_;
  s.status = status_;
  s.activity = activity_;
  s.problem = problem_;
  s.ready = ready_;
  s.peerID = peerID_;
  s.peerUp = peerUp_;
  s.linked = linked_;
  s.adding = adding_;
  s.copied = copied_;
  return s;
}

// The callback is copied under mu_ and called after releasing it, so a repaint that calls view()
// does not try to take the non-recursive mutex again.
void program::invalidate() {
  std::function<void()> win;
  {
    std::lock_guard lock(mu_);
    win = win_;
  }
  if (win) win();
}

std::chrono::nanoseconds program::elapsed() const { return clock_.Now() - started_; }

// A one-shot flag: true once after each returnHome, then false until the next.
bool program::consumeReset() {
  std::lock_guard lock(mu_);
  bool r = resetForm_;
  resetForm_ = false;
  return r;
}

void program::finishNote(const std::string& status, bool problem) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    problem_ = problem;
  }
  invalidate();
}

std::shared_ptr<dropnet::Node> program::node() const {
  std::lock_guard lock(mu_);
  return node_;
}

void program::startNode(dropnet::StartFunc start) {
  // Lines that arrive after ready are dropped so that late start-up text never replaces the node's
  // own status; empty lines are skipped.
  auto progress = [this](const std::string& line) {
    if (line.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (ready_) return;
      status_ = line;
      problem_ = problemStatus(line);
    }
    invalidate();
  };
  Result<std::shared_ptr<dropnet::Node>> node =
      start ? start(ctx_, progress) : Fail(Error::New("no transfer node in this build"));
  // Two failures share this path: a failed start keeps its error text, and a start that succeeded
  // with a null node says "no transfer node". startDone_ is closed on both paths.
  if (!node || !*node) {
    {
      std::lock_guard lock(mu_);
      status_ = node ? "no transfer node" : node.error().Message();
      problem_ = true;
    }
    startDone_.Close();
    invalidate();
    return;
  }
  std::shared_ptr<dropnet::Node> n = *node;
  {
    std::lock_guard lock(mu_);
    node_ = n;
  }
  // node_ is published before startDone_ closes, so WaitForShutdown, which waits on startDone_
  // first, then finds the node.
  startDone_.Close();
  tasks_.Spawn([this, n] { readUpdates(n); });
  tasks_.Spawn([this, n] { readFiles(n); });
  invalidate();
}

void program::tickUntilReady() {
  // Repaints once a second while starting, and returns at the first tick after ready.
  Ticker t(clock_, std::chrono::seconds(1));
  while (t.Wait(ctx_)) {
    {
      std::lock_guard lock(mu_);
      if (ready_) return;
    }
    invalidate();
  }
}

void program::tickWhileWaiting() {
  Ticker t(clock_, std::chrono::milliseconds(80));
  while (t.Wait(ctx_)) {
    bool waiting;
    {
      std::lock_guard lock(mu_);
      // Fast repaints only while a peer is set but its link is not up.
      waiting = ready_ && !peerID_.empty() && !peerUp_;
    }
    if (waiting) invalidate();
  }
}

void program::readUpdates(std::shared_ptr<dropnet::Node> node) {
  for (;;) {
    Result<dropnet::Update> got = node->Updates().Pop(ctx_);
    if (!got) return;
    const dropnet::Update& u = *got;
    bool linkEnded = false;
    {
      std::lock_guard lock(mu_);
      if (!u.ID.empty()) id_ = u.ID;
      if (u.Ready) ready_ = true;
      if (u.Link) {
        bool wasUp = peerUp_;
        // linked_ survives only a record for the same non-empty peer. For example, kPeer up then
        // kOther down leaves linked_ false, while kPeer down after kPeer up keeps it true.
        if (u.Link->ID != peerID_ || u.Link->ID.empty()) linked_ = false;
        peerID_ = u.Link->ID;
        peerUp_ = u.Link->Up;
        if (u.Link->Up) {
          linked_ = true;
          // Reopening a list that a down record closed counts as an epoch change too.
          if (activityClosed_) activityEpoch_++;
          activityClosed_ = false;
        }
        // Only an up-to-down change empties the cards and closes the list; the node is told to
        // release received files after mu_ is dropped.
        if (wasUp && !peerUp_) {
          activity_.clear();
          activityClosed_ = true;
          activityEpoch_++;
          linkEnded = true;
        }
      }
      if (!u.Status.empty()) {
        status_ = u.Status;
        problem_ = problemStatus(u.Status);
      }
    }
    if (linkEnded) node->ReleaseReceived();
    invalidate();
  }
}

void program::readFiles(std::shared_ptr<dropnet::Node> node) {
  for (;;) {
    Result<dropnet::FileUpdate> got = node->Files().Pop(ctx_);
    if (!got) return;
    mergeFile(*got);
    invalidate();
  }
}

void program::mergeFile(const dropnet::FileUpdate& f) {
  std::lock_guard lock(mu_);
  // While the list is closed, records of transfers still in flight are dropped rather than turned
  // into cards.
  if (activityClosed_) return;
  for (activityItem& it : activity_) {
    if (it.id != f.ID) continue;
    if (!f.Name.empty()) it.name = f.Name;
    if (f.Size > 0) it.size = f.Size;
    // Progress never goes back: Done 60 then Done 40 keeps 60.
    it.done = std::max(it.done, f.Done);
    if (f.Incoming) it.incoming = true;
    if (f.Ready) {
      // A success record states what was moved, none included: a file emptied while it waited
      // its turn went as the empty file it was then.
      it.ready = true;
      it.size = f.Size;
      it.done = it.size;
    }
    if (f.Failed) {
      it.failed = true;
      it.detail = f.Err;
    }
    return;
  }
  activityItem it;
  it.id = f.ID;
  it.name = f.Name;
  it.size = f.Size;
  // A file first seen finished with a size counts as fully done: Size 7 with Ready gives done 7;
  // with Size 0 the record's Done is kept.
  it.done = f.Ready && f.Size > 0 ? f.Size : f.Done;
  it.incoming = f.Incoming;
  it.ready = f.Ready;
  it.failed = f.Failed;
  it.detail = f.Err;
  activity_.push_back(std::move(it));
}

void program::addPeer(const std::string& trimmedID) {
  std::shared_ptr<dropnet::Node> node;
  {
    std::lock_guard lock(mu_);
    // adding_ is set before the blocking call, so a second addPeer arriving meanwhile returns at
    // once.
    if (!node_ || !ready_ || !peerID_.empty() || adding_) return;
    node = node_;
    adding_ = true;
  }
  invalidate();
  Status s = node->AddPeer(ctx_, trimmedID);
  {
    std::lock_guard lock(mu_);
    adding_ = false;
  }
  if (!s) {
    finishNote(s.error().Message(), true);
  } else {
    invalidate();
  }
}

void program::disconnect() {
  std::shared_ptr<dropnet::Node> node;
  bool wasClosed;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (!node_ || peerID_.empty()) return;
    node = node_;
    // Cards are cleared and the list closed before the call, so records arriving during it are
    // already ignored.
    activity_.clear();
    wasClosed = activityClosed_;
    epoch = activityEpoch_;
    activityClosed_ = true;
  }
  Status s = node->Disconnect(ctx_);
  if (!s) {
    {
      // The peer is still there: transfers that follow must get their cards again.
      std::lock_guard lock(mu_);
      // Restored only if no link record changed the list during the call; otherwise the link
      // record's state stands.
      if (activityEpoch_ == epoch) activityClosed_ = wasClosed;
    }
    finishNote(s.error().Message(), true);
  } else {
    invalidate();
  }
}

void program::returnHome() {
  disconnect();
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // The generation read here lets clearSelection skip if a new selection was set in between.
    gen = selectionGen_;
  }
  clearSelection(gen);
  {
    std::lock_guard lock(mu_);
    resetForm_ = true;
  }
  invalidate();
}

void program::clearSelection(std::uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    // Clears only the selection that the caller saw; a newer one is left alone.
    if (selectionGen_ != gen) return;
    selectionGen_++;
    paths_.clear();
    problem_ = false;
  }
  invalidate();
}

void program::sharePaths(const std::vector<std::string>& paths) {
  addPaths(paths);
  send();
}

void program::addPaths(const std::vector<std::string>& paths) {
  // selectMu_ makes the read of paths_ and the later setPaths one step, so two concurrent adds
  // cannot drop each other's paths, while mu_ stays free during the file checks.
  std::lock_guard select(selectMu_);
  std::vector<std::string> all;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    all = paths_;
    gen = selectionGen_;
  }
  all.insert(all.end(), paths.begin(), paths.end());
  setPaths(all, gen);
}

void program::setPaths(const std::vector<std::string>& paths, std::uint64_t gen) {
  // Deduplication and the check run without mu_; if the check fails the whole list is refused and
  // the previous paths_ stay.
  std::vector<std::string> list = bundle::dedupePaths(paths);
  auto checked = bundle::CheckSelection(list);
  {
    std::lock_guard lock(mu_);
    if (selectionGen_ != gen) return;
    if (!checked) {
      status_ = checked.error().Message();
      problem_ = true;
    } else {
      selectionGen_++;
      paths_ = std::move(list);
      problem_ = false;
    }
  }
  invalidate();
}

void program::send() {
  std::shared_ptr<dropnet::Node> node;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    // When the link is down or nothing is chosen, paths_ is kept and goes with the next share once
    // the peer is up.
    if (!node_ || !ready_ || !peerUp_ || paths_.empty()) return;
    node = node_;
    paths.swap(paths_);
    selectionGen_++;
    problem_ = false;
  }
  // One task for the whole drop, whatever its size: it prepares each path in turn and lines it
  // up in the node, which sends a few at a time and holds nothing for the others meanwhile.
  if (Status s = tasks_.TrySpawn([this, node, paths] { sendPaths(node, paths); }); !s) {
    // If no task could be started, each path gets its own failed card.
    for (const std::string& p : paths) failedCard(p, s.error());
    invalidate();
  }
}

void program::sendPaths(const std::shared_ptr<dropnet::Node>& node,
                        const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    // Stops between paths once the view model's context has ended.
    if (ctx_.IsDone()) return;
    sendPath(node, p);
  }
}

void program::failedCard(const std::string& path, const Error& err) {
  std::lock_guard lock(mu_);
  if (activityClosed_) return;
  activityItem it;
  // The "w" prefix and a counter give each failed card its own id.
  it.id = "w" + std::to_string(++refusedSeq_);
  it.name = std::filesystem::path(path).filename().string();
  it.failed = true;
  it.detail = err.Message();
  activity_.push_back(std::move(it));
}

void program::sendPath(const std::shared_ptr<dropnet::Node>& node, const std::string& path) {
  struct stat st;
  // "Preparing…" is shown only for folders and for paths stat cannot read.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    {
      std::lock_guard lock(mu_);
      status_ = "Preparing…";
    }
    invalidate();
  }
  Result<bundle::prepared> prep = bundle::prepareSend(ctx_, path);
  if (!prep) {
    if (Is(prep.error(), ErrCanceled)) {
      finishNote("Canceled", false);
    } else {
      failedCard(path, prep.error());
      finishNote(prep.error().Message(), true);
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Cleared only when it still reads "Preparing", so a newer status set meanwhile is kept.
    if (status_.starts_with("Preparing")) {
      status_.clear();
      problem_ = false;
    }
  }
  invalidate();
  // The node reports the transfer, and every failure after its first record, on the card; a
  // file it refuses before that gets a failed card here. A bundle goes once its transfer ends.
  std::function<void()> cleanup = prep->cleanup;
  // The prepared cleanup runs from the completion callback; when LineUp itself fails it is run
  // here instead.
  Status s = node->LineUp(ctx_, prep->path, [cleanup](const Status&) {
    if (cleanup) cleanup();
  });
  if (!s) {
    if (cleanup) cleanup();
    failedCard(path, s.error());
    invalidate();
  }
}

void program::choose(PathPicker& picker) {
  Result<std::vector<std::string>> paths = picker.choosePaths();
  if (!paths) {
    // A decline is silent; any other picker error becomes a problem status.
    if (!Is(paths.error(), errPickDecline)) finishNote(paths.error().Message(), true);
    return;
  }
  sharePaths(*paths);
}

void program::saveReceived(SaveDialog& dialog, const std::string& id, const std::string& name) {
  Result<std::string> dest = dialog.AskSavePath(name);
  if (!dest) {
    if (!Is(dest.error(), errSaveCanceled)) finishNote(dest.error().Message(), true);
    return;
  }
  std::shared_ptr<dropnet::Node> node = this->node();
  if (!node) return;
  Status s = node->SaveReceived(id, *dest);
  if (!s) {
    finishNote(s.error().Message(), true);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Every card with this id is marked saved.
    for (activityItem& it : activity_)
      if (it.id == id) it.saved = true;
  }
  invalidate();
}

void program::markCopied() {
  {
    std::lock_guard lock(mu_);
    copied_ = true;
  }
  invalidate();
  // Armed before the call returns, so the 1.2 s run from the copy, not from whenever the task
  // starts.
  auto timer = std::make_shared<Timer>(clock_, std::chrono::milliseconds(1200));
  tasks_.Spawn([this, timer] {
    if (!timer->Wait(ctx_)) return;
    {
      std::lock_guard lock(mu_);
      copied_ = false;
    }
    invalidate();
  });
}

bool program::WaitForShutdown(std::chrono::nanoseconds limit) {
  // One deadline covers both waits; it hangs off a fresh background context because ctx_ may
  // already have ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), limit);
  bool ok = startDone_.Wait(ctx).has_value();
  if (ok) {
    if (std::shared_ptr<dropnet::Node> n = node()) ok = n->Wait(ctx).has_value();
  }
  cancel();
  return ok;
}

}  // namespace wd::app
