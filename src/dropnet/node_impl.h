// The node behind the Node interface; shared by its start-up (node.cpp) and its transfers
// (transfer.cpp). Not for other components.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "dropnet/folders.h"
#include "dropnet/node_api.h"
#include "session/file_session.h"

namespace wd::dropnet {

class transferNode final : public Node {
 public:
  transferNode(const Context& root, Clock& clock, std::string incoming);
  ~transferNode() override;

  std::string ID() const override;
  Queue<Update>& Updates() override { return updates_; }
  Queue<FileUpdate>& Files() override { return files_; }
  Status AddPeer(const Context& ctx, std::string_view id) override;
  Status Disconnect(const Context& ctx) override;
  Status Send(const Context& ctx, const std::string& path) override;
  Status SaveReceived(std::string_view transferID, const std::string& destPath) override;
  void ReleaseReceived() override;
  Status Wait(const Context& ctx) override;

  // Start-up, in this order.
  void guard(std::unique_ptr<InstanceGuard> g);
  void logOpened() { logOpen_ = true; }
  // The session runs under the node's context, which ends with the root context or the node.
  const Context& context() const { return ctx_; }
  void onProgress(const std::string& line);
  void onLink(const std::string& peerID, bool up);
  // Takes the session, starts the shut-down watcher, the acceptor and the link publisher, and
  // posts the ready record.
  void run(std::shared_ptr<session::FileSession> s);

 private:
  transferNode(std::pair<Context, CancelFunc> ctx, Clock& clock, std::string incoming);
  void post(Update u);
  void post(FileUpdate f);
  std::string nextID();
  void watchShutdown();
  void acceptFiles();
  // A place for one more reception, unless kReceptionsAtOnce run; endReception gives it back.
  bool takeReception();
  void endReception();
  void answerBusy(session::FileConn& conn);
  void publishProgress();
  void receive(std::shared_ptr<session::FileConn> conn);
  void closeLog();

  Context ctx_;
  CancelFunc cancel_;
  Clock& clock_;
  const std::string incoming_;
  std::shared_ptr<session::FileSession> session_;
  std::unique_ptr<InstanceGuard> guard_;
  std::atomic<bool> logOpen_{false};
  std::atomic<bool> running_{false};  // Start has returned the node
  Queue<Update> updates_{kUpdatesCapacity};
  Queue<FileUpdate> files_{kFilesCapacity};
  Signal exited_;

  std::mutex mu_;  // guards the fields below; never held while posting or using a file or stream
  std::uint64_t seq_ = 0;
  std::string peerID_;
  std::map<std::string, std::string> held_;  // transfer ID -> received file
  bool peerUp_ = false;
  bool healthDirty_ = false;
  std::size_t receptions_ = 0;  // receptions whose stream is not yet closed

  // The acceptor and the receiving tasks it starts: the node has exited only once they have
  // ended, so no half-received file outlives it.
  TaskGroup transfers_;
  TaskGroup tasks_;  // last: its tasks use everything above
};

}  // namespace wd::dropnet
