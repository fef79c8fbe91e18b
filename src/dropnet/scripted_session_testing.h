// A file session for the node's tests: streams over in-memory pipes, a peer that is admitted and
// reported up or down as the test says, and streams the test drives by hand or that reach a
// second scripted session, so that two nodes can send to each other without a network.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "dropfile/memory_pipe_testing.h"
#include "session/file_session.h"

namespace wd::dropnet {

// One end of an in-memory duplex stream as a file stream. Deadlines are recorded, and enforced
// on a clock once EnforceDeadlines has given one: a deadline that passes ends the stream, and its
// reads and writes then fail with ErrTimeout.
class PipeConn final : public session::FileConn {
 public:
  explicit PipeConn(std::unique_ptr<dropfile::MemoryStream> s) : s_(std::move(s)) {}
  ~PipeConn() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Status Write(std::span<const std::uint8_t> data) override;
  Status SetDeadline(std::optional<MonoTime> t) override;
  Status Close() override;
  void EnforceDeadlines(Clock& clock);

  // Test side: whole lines and bytes.
  Status WriteText(std::string_view text);
  // Reads up to and without the next LF; ErrEOF when the stream ends first.
  Result<std::string> ReadLine();
  // Reads exactly n bytes.
  Result<std::string> ReadBytes(std::size_t n);
  std::vector<std::optional<MonoTime>> Deadlines() const;
  bool Closed() const;

 private:
  bool timedOut() const;

  std::unique_ptr<dropfile::MemoryStream> s_;
  mutable std::mutex mu_;
  std::vector<std::optional<MonoTime>> deadlines_;
  bool closed_ = false;
  Clock* clock_ = nullptr;
  std::optional<Clock::TimerId> timer_;
  bool timedOut_ = false;
};

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> PipeConnPair(
    std::size_t capacity = 256 * 1024);

class ScriptedSession final : public session::FileSession,
                              public std::enable_shared_from_this<ScriptedSession> {
 public:
  explicit ScriptedSession(std::string id, std::size_t pipeCapacity = 256 * 1024);

  // The starter that hands out this session: it records the state file's path, reports
  // `lines` through the progress function, then fails with `err` when given.
  session::SessionStarter Starter(std::vector<std::string> lines = {},
                                  std::optional<Error> err = std::nullopt);

  std::string ID() const override { return id_; }
  Queue<session::IncomingFile>& Accepted() override { return accepted_; }
  // Returns once the root context has ended, after closing every stream made so far, as the
  // session's links close when it shuts down.
  void Wait() override;
  // Admitting reports the peer with the link down; removing reports no peer.
  Status AddPeer(const Context& ctx, std::string_view id) override;
  Status RemovePeer(const Context& ctx, std::string_view id) override;
  // A stream whose other end goes to the connected session's accepted queue, or, without one,
  // to Outgoing() for the test.
  Result<std::shared_ptr<session::FileConn>> OpenSend(const Context& ctx,
                                                      std::string_view id) override;

  // Script.
  void Connect(std::shared_ptr<ScriptedSession> other);
  // Reports the link as the session would (from the test's thread).
  void ReportLink(const std::string& peerID, bool up);
  // The admitted peer reported up.
  void Up();
  // A stream the peer opens, with `sent` already written on it: its far end, which the test
  // drives. A node that answers and closes at once finds what the peer sent first all the same.
  std::shared_ptr<PipeConn> Incoming(std::string_view sent = {});
  // Far ends of the streams the node opened, in order.
  Queue<std::shared_ptr<PipeConn>>& Outgoing() { return outgoing_; }
  // The deadlines the node set on the n-th stream it opened (from 0), so far.
  std::vector<std::optional<MonoTime>> OpenedDeadlines(std::size_t n) const;
  // What OpenSend does before answering, e.g. fail or wait.
  void OnOpen(std::function<Status(const Context&)> fn);
  // Streams made from now on enforce their deadlines on `clock`.
  void EnforceDeadlines(Clock& clock);

  std::string statePath() const;
  std::vector<std::string> added() const;
  std::vector<std::string> removed() const;

 private:
  std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> pair();

  const std::string id_;
  const std::size_t capacity_;
  Queue<session::IncomingFile> accepted_{session::kAcceptedCapacity};
  Queue<std::shared_ptr<PipeConn>> outgoing_{64};
  mutable std::mutex mu_;
  Context root_ = Context::Background();
  session::LinkFunc link_;
  std::string statePath_;
  std::string peer_;
  std::vector<std::string> added_, removed_;
  std::weak_ptr<ScriptedSession> other_;
  std::function<Status(const Context&)> onOpen_;
  Clock* deadlineClock_ = nullptr;
  std::vector<std::weak_ptr<PipeConn>> conns_;
  std::vector<std::weak_ptr<PipeConn>> opened_;  // the node's ends of the streams it opened
};

}  // namespace wd::dropnet
