// The node behind the Node interface; shared by its start-up (node.cpp) and its transfers
// (transfer.cpp). Not for other components.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // At most `sendsAtOnce` files sent and `receptionsAtOnce` received at once.
  transferNode(const Context& root, Clock& clock, std::string incoming, std::size_t sendsAtOnce,
               std::size_t receptionsAtOnce);
  ~transferNode() override;

  std::string ID() const override;
  Queue<Update>& Updates() override { return updates_; }
  Queue<FileUpdate>& Files() override { return files_; }
  Status AddPeer(const Context& ctx, std::string_view id) override;
  Status Disconnect(const Context& ctx) override;
  Status Send(const Context& ctx, const std::string& path) override;
  Status LineUp(const Context& ctx, const std::string& path, SendDone done) override;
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
  transferNode(std::pair<Context, CancelFunc> ctx, Clock& clock, std::string incoming,
               std::size_t sendsAtOnce, std::size_t receptionsAtOnce);
  // The line of files to send. LineUp announces a file and places it at the end; sender tasks,
  // at most sendsAtOnce_ of them, take files from the front one at a time and end once the line
  // is empty. A file in line holds no task and no open file: it is opened when its turn comes.
  // A sender gives its place up while its file's completion runs; the last one hands it to a
  // new sender when files wait, and keeps it, holding the completions back, when none starts.
  // Those held run the latest first, as a completion may wait for a later file's.
  struct linedFile {
    Context ctx = Context::Background();  // the caller's: bounds the wait and the opening
    std::string peer, path, id, name;
    // As announced; from its turn on, the size of the file as opened then, which is what is
    // offered and sent.
    std::int64_t size = 0;
    std::uint64_t epoch = 0;  // the link's when the file was lined up
    SendDone done;
  };
  // Checks and announces a file and places it at the end of the line; a refusal comes before
  // any record. The caller then starts a sender.
  Result<std::shared_ptr<linedFile>> lineUp(const Context& ctx, const std::string& path,
                                           SendDone done);
  // Starts a sender task unless sendsAtOnce_ run. A task that cannot start leaves the files in
  // line to those running; with none running, they fail with the reason.
  void startSender();
  void sendFromLine();
  // One file's transfer in its turn, from opening the file to the result; posts its records.
  Status sendInTurn(linedFile& f);
  // Posts a lined-up file's failure record and returns the failure as the caller is told it.
  Status sendFailed(const linedFile& f, const Error& err);
  // Takes a file out of line unless a sender has taken it.
  bool withdraw(const std::shared_ptr<linedFile>& f);
  bool linkChangedSince(std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    return linkEpoch_ != epoch;
  }
  void post(Update u);
  void post(FileUpdate f);
  std::string nextID();
  std::string nextIDLocked();
  void watchShutdown();
  void acceptFiles();
  // A place for one more reception, unless receptionsAtOnce_ run; endReception gives it back.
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
  const std::size_t sendsAtOnce_;
  const std::size_t receptionsAtOnce_;
  std::shared_ptr<session::FileSession> session_;
  std::unique_ptr<InstanceGuard> guard_;
  std::atomic<bool> logOpen_{false};
  std::atomic<bool> running_{false};  // Start has returned the node
  Queue<Update> updates_{kUpdatesCapacity};
  Queue<FileUpdate> files_{kFilesCapacity};
  Signal exited_;

  // Held by one lineUp from its transfer ID to its place in line, across the announcement, so
  // that the line keeps the order of the announcements and no record of a file comes before
  // its announcement. Never taken while mu_ is held.
  std::mutex lineUpMu_;
  std::mutex mu_;  // guards the fields below; never held while posting or using a file or stream
  std::uint64_t seq_ = 0;
  std::string peerID_;
  std::map<std::string, std::string> held_;  // transfer ID -> received file
  bool peerUp_ = false;
  bool healthDirty_ = false;
  std::size_t receptions_ = 0;  // receptions whose stream is not yet closed
  std::deque<std::shared_ptr<linedFile>> line_;  // files waiting their turn, oldest first
  std::size_t senders_ = 0;  // sender tasks started and not yet ended
  // Grows each time the link goes down or the peer changes: a file lined up before fails
  // when its turn comes.
  std::uint64_t linkEpoch_ = 0;

  // The acceptor, the receiving tasks it starts and the sender tasks: the node has exited only
  // once they have ended, so no half-received file outlives it and no file waits in line.
  TaskGroup transfers_;
  TaskGroup tasks_;  // last: its tasks use everything above
};

}  // namespace wd::dropnet
