#include "dropnet/node.h"

#include <algorithm>

#include "base/log_line.h"
#include "base/timer.h"
#include "dropcfg/files.h"
#include "dropcfg/forget_peers.h"
#include "dropfile/dropfile.h"
#include "dropnet/node_impl.h"
#include "session/file_session_start.h"
#include "session/state.h"

namespace wd::dropnet {

namespace {

constexpr auto kLinkTick = std::chrono::milliseconds(100);
constexpr const char* kReadyStatus = "Add a peer to connect";
// How long the acceptor waits for a BUSY answer to go out behind the link's other writes. The
// answer is a few bytes; a link that cannot take them within this fails the sender's wait for
// a reply instead, and the acceptor goes on to the next stream.
constexpr auto kBusyLimit = std::chrono::seconds(2);

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// One reception's stream. Its place among the receptions is given back when the stream is
// closed, before the peer sees it end, so that what the peer offers after that end finds it
// free; a stream dropped unclosed gives it back too.
class receptionConn final : public session::FileConn {
 public:
  receptionConn(std::shared_ptr<session::FileConn> conn, std::function<void()> release)
      : conn_(std::move(conn)), release_(std::move(release)) {}
  ~receptionConn() override { releaseOnce(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_->Read(buf); }
  Status Write(std::span<const std::uint8_t> data) override { return conn_->Write(data); }
  Status SetDeadline(std::optional<MonoTime> t) override { return conn_->SetDeadline(t); }
  Status Close() override {
    releaseOnce();
    return conn_->Close();
  }

 private:
  void releaseOnce() {
    if (!released_.exchange(true)) release_();
  }

  std::shared_ptr<session::FileConn> conn_;
  std::function<void()> release_;
  std::atomic<bool> released_{false};
};

}  // namespace

transferNode::transferNode(const Context& root, Clock& clock, std::string incoming,
                           std::size_t sendsAtOnce, std::size_t receptionsAtOnce)
    : transferNode(WithCancel(root), clock, std::move(incoming), sendsAtOnce, receptionsAtOnce) {}

transferNode::transferNode(std::pair<Context, CancelFunc> ctx, Clock& clock, std::string incoming,
                           std::size_t sendsAtOnce, std::size_t receptionsAtOnce)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      clock_(clock),
      incoming_(std::move(incoming)),
      sendsAtOnce_(std::max<std::size_t>(sendsAtOnce, 1)),
      receptionsAtOnce_(receptionsAtOnce),
      transfers_(ctx_),
      tasks_(ctx_) {}

transferNode::~transferNode() {
  cancel_();
  if (session_) exited_.Wait();  // the watcher runs once a session exists
  tasks_.Cancel();
  (void)tasks_.Wait();  // tasks return nothing that could fail
  transfers_.Cancel();
  (void)transfers_.Wait();
  if (guard_) guard_->Close();
  closeLog();
}

std::string transferNode::ID() const { return session_ ? session_->ID() : std::string(); }

void transferNode::guard(std::unique_ptr<InstanceGuard> g) {
  guard_ = std::move(g);
  tasks_.Spawn([this](const Context& c) { guard_->Serve(c); });
}

void transferNode::closeLog() {
  if (logOpen_.exchange(false)) DefaultLineLogger().UseStderr();
}

void transferNode::post(Update u) {
  // Until Start has returned nobody reads the queue: start-up lines that do not fit are
  // dropped (the window saw each one as it happened), so start-up never waits on the window.
  if (!running_.load()) {
    (void)updates_.TryPush(std::move(u));  // a full queue drops the line; see above
    return;
  }
  (void)updates_.Push(ctx_, std::move(u));  // fails only once the node is ending: dropped
}

void transferNode::post(FileUpdate f) {
  (void)files_.Push(ctx_, std::move(f));  // fails only once the node is ending: dropped
}

std::string transferNode::nextID() {
  std::lock_guard lock(mu_);
  return nextIDLocked();
}

std::string transferNode::nextIDLocked() { return "f" + std::to_string(++seq_); }

void transferNode::onProgress(const std::string& line) {
  if (line.empty()) return;
  post(Update{.Status = line});
}

void transferNode::onLink(const std::string& peerID, bool up) {
  std::lock_guard lock(mu_);
  // Files waiting their turn go with the link, as the ones moving on it do.
  if (!up || peerID != peerID_) ++linkEpoch_;
  peerID_ = peerID;
  peerUp_ = up;
  healthDirty_ = true;
}

void transferNode::run(std::shared_ptr<session::FileSession> s) {
  session_ = std::move(s);
  tasks_.Spawn([this] { watchShutdown(); });
  transfers_.Spawn([this] { acceptFiles(); });
  tasks_.Spawn([this] { publishProgress(); });
  Update ready{.Status = kReadyStatus, .ID = session_->ID(), .Ready = true};
  // The ready record must reach the window: room is made by dropping the oldest start-up line.
  while (!updates_.TryPush(ready)) (void)updates_.TryPop();
  running_.store(true);
}

void transferNode::watchShutdown() {
  ctx_.Wait();
  session_->Wait();
  // The session's streams have failed: each reception ends, deleting its unfinished file.
  (void)transfers_.Wait();  // the transfer tasks return nothing that could fail
  if (guard_) guard_->Close();
  closeLog();
  exited_.Close();
}

void transferNode::acceptFiles() {
  for (;;) {
    Result<session::IncomingFile> in = session_->Accepted().Pop(ctx_);
    if (!in) return;
    if (!takeReception()) {
      answerBusy(*in->Conn);
      continue;
    }
    auto conn = std::make_shared<receptionConn>(std::move(in->Conn), [this] { endReception(); });
    // A process out of threads refuses this one file, as the bound does, and goes on.
    if (Status s = transfers_.TrySpawn([this, conn] { receive(conn); }); !s) {
      DefaultLineLogger().Printf("incoming file answered busy: {}", s.error().Message());
      answerBusy(*conn);
    }
  }
}

bool transferNode::takeReception() {
  std::lock_guard lock(mu_);
  if (receptions_ >= receptionsAtOnce_) return false;
  ++receptions_;
  return true;
}

void transferNode::endReception() {
  std::lock_guard lock(mu_);
  --receptions_;
}

// The answer goes before the offer is read: waiting for an offer a peer may never send would
// hold the acceptor, or a task, for each such stream. The sender reads it after its offer all
// the same. No record: nothing of the file is known.
void transferNode::answerBusy(session::FileConn& conn) {
  (void)conn.SetDeadline(clock_.Now() + kBusyLimit);  // a failed stream fails the write below
  (void)dropfile::WriteReply(conn, dropfile::kBusy);  // unanswered, the sender's wait fails
  (void)conn.Close();
}

void transferNode::publishProgress() {
  Ticker tick(clock_, kLinkTick);
  while (tick.Wait(ctx_)) {
    std::optional<Link> link;
    {
      std::lock_guard lock(mu_);
      if (healthDirty_) {
        link = Link{peerID_, peerUp_};
        healthDirty_ = false;
      }
    }
    if (link) post(Update{.Link = std::move(link)});
  }
}

Status transferNode::Wait(const Context& ctx) { return exited_.Wait(ctx); }

Status transferNode::AddPeer(const Context& ctx, std::string_view id) {
  Result<std::string> norm = dropfile::NormalizeID(id);
  if (!norm) return Fail(norm.error());
  if (*norm == ID()) return Fail(ErrOwnID);
  return session_->AddPeer(ctx, *norm);
}

Status transferNode::Disconnect(const Context& ctx) {
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = peerID_;
  }
  Status s = Ok();
  if (!peer.empty() && session_) s = session_->RemovePeer(ctx, peer);
  ReleaseReceived();
  return s;
}

Result<std::shared_ptr<Node>> Start(const Context& root, const StartProgress& progress,
                                    Options opt) {
  Clock& clock = opt.clock ? *opt.clock : root.clock();
  std::string appDir = opt.appDir;
  if (appDir.empty()) {
    Result<std::string> dir = dropcfg::AppDir();
    if (!dir) return Fail(dir.error());
    appDir = *dir;
  }
  if (Status s = dropcfg::CreateDirAll(appDir); !s) return Fail(s.error());
  const std::string statePath = Join(appDir, "state.json");

  FolderEnv env = currentFolderEnv();
  if (opt.runtimeDir) {
    env.runtimeDir = opt.runtimeDir->empty() ? std::nullopt : opt.runtimeDir;
  }
  const std::string incoming = opt.incomingDir.empty() ? incomingDir(env) : opt.incomingDir;

  // Nothing of the state, the log or the folders is touched before this copy knows it is the
  // only one: a second copy must leave the running copy's files alone.
  Result<std::unique_ptr<InstanceGuard>> guard =
      InstanceGuard::Acquire(singleInstancePath(appDir, env));
  if (!guard) return Fail(guard.error());
  auto node = std::make_shared<transferNode>(root, clock, incoming, opt.sendsAtOnce,
                                             opt.receptionsAtOnce);
  node->guard(std::move(*guard));

  if (Status s = dropcfg::ForgetPeers(statePath); !s) return Fail(s.error());
  removeLeftovers(appDir, session::kStateTempPrefix);
  if (Status s = prepareIncoming(incoming); !s) return Fail(s.error());
  removeLeftovers(incoming, kIncomingPrefix);

  if (Status s = DefaultLineLogger().OpenFile(Join(appDir, "wendrall.log")); !s)
    return Fail(s.error());
  node->logOpened();

  session::SessionStarter start = opt.startSession ? opt.startSession : session::StartFileSession;
  transferNode* n = node.get();
  auto onProgress = [n, progress](const std::string& line) {
    if (line.empty()) return;
    if (progress) progress(line);
    n->onProgress(line);
  };
  auto onLink = [n](const std::string& peerID, bool up) { n->onLink(peerID, up); };
  Result<std::shared_ptr<session::FileSession>> s =
      start(node->context(), statePath, onProgress, onLink);
  if (!s) return Fail(s.error());
  if (!*s) return Fail("no file session");
  node->run(std::move(*s));
  return std::shared_ptr<Node>(std::move(node));
}

StartFunc NodeStart(Options opt) {
  return [opt = std::move(opt)](const Context& root, const StartProgress& progress) {
    return Start(root, progress, opt);
  };
}

}  // namespace wd::dropnet
