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
  // Turns to send: at most sendsAtOnce_ files move at once, and the others wait, in the order
  // of their transfer IDs, for one to end. lineUp takes a file's transfer ID and its place in
  // that line at once. awaitTurn returns once the file has its turn; it fails with the link
  // lost when the link to the peer goes down or the peer changes (`epoch` is the link's when
  // Send began) or when the node ends, and with ctx's error when the caller gives up; a failed
  // wait has given its place up. endTurn gives a turn back, to the next file in line.
  struct sendTurn {
    Signal go;             // closed once the turn is granted
    bool granted = false;  // under mu_
  };
  std::shared_ptr<sendTurn> lineUp(std::string& id);
  Status awaitTurn(const Context& ctx, const std::shared_ptr<sendTurn>& turn, std::uint64_t epoch);
  void endTurn();
  bool linkChangedSince(std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    return linkEpoch_ != epoch;
  }
  // Grants free turns to the files waiting longest; their signals are closed once mu_ is let go.
  void grantTurnsLocked(std::vector<std::shared_ptr<sendTurn>>& granted);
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

  std::mutex mu_;  // guards the fields below; never held while posting or using a file or stream
  std::uint64_t seq_ = 0;
  std::string peerID_;
  std::map<std::string, std::string> held_;  // transfer ID -> received file
  bool peerUp_ = false;
  bool healthDirty_ = false;
  std::size_t receptions_ = 0;  // receptions whose stream is not yet closed
  std::size_t sending_ = 0;     // files that have their turn
  std::deque<std::shared_ptr<sendTurn>> waiting_;  // files waiting their turn, oldest first
  // Grows each time the link goes down or the peer changes; linkChanged_ is closed and
  // replaced then, which wakes every file waiting its turn.
  std::uint64_t linkEpoch_ = 0;
  std::shared_ptr<Signal> linkChanged_ = std::make_shared<Signal>();

  // The acceptor and the receiving tasks it starts: the node has exited only once they have
  // ended, so no half-received file outlives it.
  TaskGroup transfers_;
  TaskGroup tasks_;  // last: its tasks use everything above
};

}  // namespace wd::dropnet
