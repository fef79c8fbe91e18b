// A node whose behaviour a test or a picture script sets up: it records every call, answers
// with the errors it was given, and lets the script post records on its queues. Never linked
// into the application.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "dropnet/node_api.h"

namespace wd::dropnet {

class FakeNode final : public Node {
 public:
  explicit FakeNode(std::string ownID);

  std::string ID() const override { return id_; }
  Queue<Update>& Updates() override { return updates_; }
  Queue<FileUpdate>& Files() override { return files_; }
  Status AddPeer(const Context& ctx, std::string_view id) override;
  Status Disconnect(const Context& ctx) override;
  Status Send(const Context& ctx, const std::string& path) override;
  // Records the path and, unless the script refuses it, returns at once: one task of the
  // node's runs what Send does for each file lined up, in order, and hands its result to
  // `done`, as a node sending one file at a time would.
  Status LineUp(const Context& ctx, const std::string& path, SendDone done) override;
  Status SaveReceived(std::string_view transferID, const std::string& destPath) override;
  void ReleaseReceived() override;
  Status Wait(const Context& ctx) override;

  // Script: errors the next calls return (none by default).
  void FailAddPeer(std::optional<Error> err);
  void FailDisconnect(std::optional<Error> err);
  void FailSave(std::optional<Error> err);
  // Script: what Send does; by default it records the path and succeeds.
  void OnSend(std::function<Status(const Context&, const std::string&)> fn);
  // Script: LineUp refuses `path` with `err`, as a node refuses a file before announcing it.
  void RefuseLineUp(const std::string& path, Error err);
  // Script: a held received file with its content.
  void Hold(const std::string& transferID, std::string content);
  // Script: posting records as the node would. Blocks while the queue is full.
  void Post(Update u);
  void Post(FileUpdate f);
  // Script: the node has shut down.
  void Exit() { exited_.Close(); }
  // Script: the node never shuts down (Wait holds until its context ends).
  void Hang(bool hang) {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }

  // What the window did.
  struct Calls {
    std::vector<std::string> addPeer;
    int disconnect = 0;
    std::vector<std::string> sent;
    std::vector<std::string> saved;  // transfer IDs saved
    int released = 0;
  };
  Calls calls() const;
  bool Holds(const std::string& transferID) const;

 private:
  const std::string id_;
  Queue<Update> updates_{kUpdatesCapacity};
  Queue<FileUpdate> files_{kFilesCapacity};
  Signal exited_;
  mutable std::mutex mu_;
  Calls calls_;
  std::optional<Error> addErr_, disconnectErr_, saveErr_;
  std::function<Status(const Context&, const std::string&)> onSend_;
  std::map<std::string, std::string> held_;
  Status send(const Context& ctx, const std::string& path);

  std::map<std::string, Error> refused_;
  bool hang_ = false;
  struct lined {
    Context ctx;
    std::string path;
    SendDone done;
  };
  Queue<lined> line_{1 << 16};
  TaskGroup tasks_;  // last: its task uses the fields above
};

// A start function over a fake node: posts the given start-up lines through the progress
// function, waits `step` on the context's clock after each, then either fails with `err` or
// returns the node (posting the ready record on its queue first, as a real node does).
StartFunc FakeStart(std::shared_ptr<FakeNode> node, std::vector<std::string> lines,
                    Duration step = Duration(0), std::optional<Error> err = std::nullopt);

}  // namespace wd::dropnet
