// The view model: everything the screens show, kept under one lock. It reads the node's two
// queues on tasks of its own, carries out each user action on a task of its own, and asks the
// window to repaint after every change. The window reads it only through view(), a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/view_state.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "dropnet/node_api.h"

namespace wd::app {

// The open dialog's contract: the chosen paths; errPickDecline when the user cancelled or a
// dialog is already showing; errChooserFailed when it could not be shown.
inline const Error errPickDecline = Error::New("declined");
inline const Error errChooserFailed = Error::New("couldn't open the file chooser");
class PathPicker {
 public:
  virtual ~PathPicker() = default;
  virtual Result<std::vector<std::string>> choosePaths() = 0;
};

// The save dialog: a path for a new file, suggesting a name; errSaveCanceled when the user
// cancelled.
inline const Error errSaveCanceled = Error::New("save canceled");
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual Result<std::string> AskSavePath(const std::string& suggestedName) = 0;
};

inline constexpr const char* kStartingStatus = "Starting Wendrall…";


class program {
 public:
  // Builds the record, starts the repaint tickers and starts the node on a task of its own, so
  // that the window can show the start-up's progress. Every task runs under `root`; its clock
  // is the view model's.
  program(const Context& root, dropnet::StartFunc start);
  // Cancels and joins the view model's own tasks. The root context should have ended first.
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Where repaint requests go; before this they are ignored. Called from any task.
  void attach(std::function<void()> repaint);
  snapshot view() const;
  void invalidate();
  std::chrono::nanoseconds elapsed() const;
  bool consumeReset();
  void finishNote(const std::string& status, bool problem);
  // The node once started; null before and after a failed start.
  std::shared_ptr<dropnet::Node> node() const;
  // Closed once the node's start has returned, whatever its outcome.
  Signal& startDone() { return startDone_; }

  // Actions. The window runs each on a task of its own (Spawn), except markCopied and
  // sharePaths for dropped paths, which it calls on its frame task.
  void addPeer(const std::string& trimmedID);
  void disconnect();
  void returnHome();
  void choose(PathPicker& picker);
  void sharePaths(const std::vector<std::string>& paths);
  void saveReceived(SaveDialog& dialog, const std::string& id, const std::string& name);
  void markCopied();

  // Runs fn on a new task of the view model's.
  void Spawn(std::function<void()> fn);

  // After the root context has ended: waits for the start to return and then for the node to
  // shut down, at most `limit` in all; false when the limit ran out.
  bool WaitForShutdown(std::chrono::nanoseconds limit);

 private:
  void startNode(dropnet::StartFunc start);
  void tickUntilReady();
  void tickWhileWaiting();
  void readUpdates(std::shared_ptr<dropnet::Node> node);
  void readFiles(std::shared_ptr<dropnet::Node> node);
  void mergeFile(const dropnet::FileUpdate& f);
  void addPaths(const std::vector<std::string>& paths);
  void setPaths(const std::vector<std::string>& paths, std::uint64_t gen);
  void clearSelection(std::uint64_t gen);
  void send();
  void sendPaths(const std::shared_ptr<dropnet::Node>& node, const std::vector<std::string>& paths);
  void sendPath(const std::shared_ptr<dropnet::Node>& node, const std::string& path);
  // A card for a file that failed before the node announced it (its preparation failed, or
  // the node refused it), so that every file given shows.
  void failedCard(const std::string& path, const Error& err);

  // A child of the root context that the destructor also ends, so that no task outlives the
  // view model.
  Context ctx_;
  CancelFunc cancel_;
  Clock& clock_;
  Signal startDone_;

  mutable std::mutex mu_;
  std::shared_ptr<dropnet::Node> node_;
  std::function<void()> win_;
  std::string id_;
  std::string status_ = kStartingStatus;
  bool problem_ = false;
  bool ready_ = false;
  std::string peerID_;
  bool peerUp_ = false;
  bool linked_ = false;
  bool adding_ = false;
  std::vector<std::string> paths_;
  std::uint64_t selectionGen_ = 0;
  std::vector<activityItem> activity_;
  std::uint64_t refusedSeq_ = 0;  // behind the IDs of failedCard's cards ("w1", "w2", ...)
  bool activityClosed_ = false;
  // Counts link records that opened or closed the activity list, so that a failed disconnect
  // restores the flag only when nothing else changed it meanwhile.
  std::uint64_t activityEpoch_ = 0;
  bool copied_ = false;
  MonoTime started_;
  bool resetForm_ = false;

  std::mutex selectMu_;  // taken before mu_, held over a whole addPaths
  // Last: destroyed first, so that its tasks are joined while the fields above still exist.
  TaskGroup tasks_;
};

}  // namespace wd::app
