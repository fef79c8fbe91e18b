/*
 * Gives the node's tests streams over in-memory pipes and a session they script. PipeConn wraps
 * one end of a MemoryStream, records each deadline and, once given a clock, closes the stream when
 * a deadline passes, so that reads and writes failing after it report ErrTimeout. ScriptedSession
 * hands itself out through Starter, keeps the admitted peer and the link callback under its mutex,
 * and makes its pipe pairs through pair(), which applies its deadline clock and tracks both ends
 * for Wait to close. OpenSend passes the far end to a connected session's accepted queue or to
 * Outgoing; Incoming queues the near end on its own accepted queue.
 */
#include "dropnet/scripted_session_testing.h"

#include <cstring>

namespace wd::dropnet {

// The timer is read under the lock but cancelled outside it, since its callback takes mu_;
// cancelling here keeps the callback from running on a destroyed object.
PipeConn::~PipeConn() {
  std::optional<Clock::TimerId> t;
  {
    std::lock_guard lock(mu_);
    t = timer_;
  }
  if (t) clock_->CancelAndWait(*t);
}

bool PipeConn::timedOut() const {
  std::lock_guard lock(mu_);
  return timedOut_;
}

Result<std::size_t> PipeConn::Read(std::span<std::uint8_t> buf) {
  auto n = s_->Read(buf);
  // The timer ends the stream by closing it, so a failure after it fired reports ErrTimeout
  // instead of the pipe's own error.
  if (!n && timedOut()) return Fail(ErrTimeout);
  return n;
}

Status PipeConn::Write(std::span<const std::uint8_t> data) {
  Status s = s_->Write(data);
  if (!s && timedOut()) return Fail(ErrTimeout);
  return s;
}

// Every call is recorded, even without a clock; with one, the previous timer is taken out and
// cancelled outside the lock, and a nullopt deadline only cancels.
Status PipeConn::SetDeadline(std::optional<MonoTime> t) {
  std::optional<Clock::TimerId> old;
  Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    deadlines_.push_back(t);
    clock = clock_;
    old = std::exchange(timer_, std::nullopt);
  }
  if (!clock) return Ok();
  if (old) clock->CancelAndWait(*old);
  if (!t) return Ok();
  // The flag is set before the close, so a read woken by the close already sees it.
  Clock::TimerId id = clock->Schedule(*t, [this] {
    {
      std::lock_guard lock(mu_);
      timedOut_ = true;
    }
    s_->Close();  // wakes a read or write waiting in the pipe
  });
  std::lock_guard lock(mu_);
  timer_ = id;
  return Ok();
}

void PipeConn::EnforceDeadlines(Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

Status PipeConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  s_->Close();
  return Ok();
}

Status PipeConn::WriteText(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One byte at a time, so nothing past the LF is consumed; any read error, such as the stream's
// end, fails the line.
Result<std::string> PipeConn::ReadLine() {
  std::string line;
  for (;;) {
    std::uint8_t c = 0;
    Result<std::size_t> n = Read(std::span(&c, 1));
    if (!n) return Fail(n.error());
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

Result<std::string> PipeConn::ReadBytes(std::size_t n) {
  std::string out(n, '\0');
  ReadFullResult r = ReadFull(*this, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  if (r.err) return Fail(*r.err);
  return out;
}

std::vector<std::optional<MonoTime>> PipeConn::Deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

bool PipeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> PipeConnPair(
    std::size_t capacity) {
  auto [a, b] = dropfile::MemoryStreamPair(capacity);
  return {std::make_shared<PipeConn>(std::move(a)), std::make_shared<PipeConn>(std::move(b))};
}

ScriptedSession::ScriptedSession(std::string id, std::size_t pipeCapacity)
    : id_(std::move(id)), capacity_(pipeCapacity) {}

session::SessionStarter ScriptedSession::Starter(std::vector<std::string> lines,
                                                 std::optional<Error> err) {
  std::weak_ptr<ScriptedSession> weak = weak_from_this();
  // The state path is recorded before the error check, so a failed start still shows it; root and
  // link are kept only on success.
  return [weak, lines, err](const Context& root, const std::string& statePath,
                            session::ProgressFunc progress, session::LinkFunc link)
             -> Result<std::shared_ptr<session::FileSession>> {
    auto self = weak.lock();
    {
      std::lock_guard lock(self->mu_);
      self->statePath_ = statePath;
    }
    for (const std::string& line : lines)
      if (progress) progress(line);
    if (err) return Fail(*err);
    std::lock_guard lock(self->mu_);
    self->root_ = root;
    self->link_ = std::move(link);
    return std::shared_ptr<session::FileSession>(self);
  };
}

void ScriptedSession::Wait() {
  // Waits on the root given at start, Background until one is, then takes the stream list out
  // under the lock and closes each end still alive.
  Context root = Context::Missing();
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  root.Wait();
  std::vector<std::weak_ptr<PipeConn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock()) (void)c->Close();  // a pipe's close cannot fail
}

Status ScriptedSession::AddPeer(const Context& ctx, std::string_view id) {
  if (ctx.IsDone()) return Fail(*ctx.Err());
  session::LinkFunc link;
  {
    std::lock_guard lock(mu_);
    added_.emplace_back(id);
    // Every attempt is recorded before the check; the same ID again succeeds, a different one
    // fails.
    if (!peer_.empty() && peer_ != id) return Fail(session::ErrOtherPeerAdmitted);
    peer_ = id;
    link = link_;
  }
  // The callback runs outside mu_, which is not recursive, so it may call back into the session.
  if (link) link(std::string(id), false);
  return Ok();
}

Status ScriptedSession::RemovePeer(const Context& ctx, std::string_view id) {
  if (ctx.IsDone()) return Fail(*ctx.Err());
  session::LinkFunc link;
  {
    std::lock_guard lock(mu_);
    removed_.emplace_back(id);
    // Removing an ID other than the admitted peer is recorded and succeeds without reporting the
    // link.
    if (peer_ != id) return Ok();
    peer_.clear();
    link = link_;
  }
  if (link) link("", false);
  return Ok();
}

// Only pairs made after EnforceDeadlines get the clock; both ends are tracked weakly, so Wait
// closes them without keeping them alive.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> ScriptedSession::pair() {
  auto p = PipeConnPair(capacity_);
  std::lock_guard lock(mu_);
  if (deadlineClock_) {
    p.first->EnforceDeadlines(*deadlineClock_);
    p.second->EnforceDeadlines(*deadlineClock_);
  }
  conns_.push_back(p.first);
  conns_.push_back(p.second);
  return p;
}

Result<std::shared_ptr<session::FileConn>> ScriptedSession::OpenSend(const Context& ctx,
                                                                    std::string_view id) {
  std::function<Status(const Context&)> onOpen;
  std::shared_ptr<ScriptedSession> other;
  {
    std::lock_guard lock(mu_);
    // The admission check comes before the OnOpen hook, which therefore never runs for an
    // unadmitted ID.
    if (peer_ != id) return Fail(session::ErrPeerNotAdmitted);
    onOpen = onOpen_;
    other = other_.lock();
  }
  if (onOpen) {
    if (Status s = onOpen(ctx); !s) return Fail(s.error());
  }
  auto [mine, theirs] = pair();
  {
    std::lock_guard lock(mu_);
    opened_.push_back(mine);
  }
  if (other) {
    // The far end goes to the connected session's queue labelled with this session's ID and joins
    // its streams, so its Wait closes it; a failed push fails the open.
    if (Status s = other->accepted_.Push(ctx, session::IncomingFile{id_, theirs}); !s)
      return Fail(s.error());
    std::lock_guard lock(other->mu_);
    other->conns_.push_back(theirs);
  } else if (Status s = outgoing_.Push(ctx, theirs); !s) {
    return Fail(s.error());
  }
  return std::shared_ptr<session::FileConn>(mine);
}

std::vector<std::optional<MonoTime>> ScriptedSession::OpenedDeadlines(std::size_t n) const {
  std::shared_ptr<PipeConn> conn;
  {
    std::lock_guard lock(mu_);
    // An index past the opened streams, or a stream already freed, gives an empty list.
    if (n < opened_.size()) conn = opened_[n].lock();
  }
  return conn ? conn->Deadlines() : std::vector<std::optional<MonoTime>>{};
}

void ScriptedSession::Connect(std::shared_ptr<ScriptedSession> other) {
  std::lock_guard lock(mu_);
  other_ = other;
}

void ScriptedSession::ReportLink(const std::string& peerID, bool up) {
  session::LinkFunc link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (link) link(peerID, up);
}

void ScriptedSession::Up() {
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  ReportLink(peer, true);
}

std::shared_ptr<PipeConn> ScriptedSession::Incoming(std::string_view sent) {
  auto [mine, theirs] = pair();
  // The text is written before the near end is queued, so the node finds it waiting when it reads.
  if (!sent.empty() && !theirs->WriteText(sent)) return nullptr;
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  // The stream is labelled with the admitted peer, an empty ID when there is none.
  if (!accepted_.Push(Context::Background(), session::IncomingFile{peer, mine})) return nullptr;
  return theirs;
}

void ScriptedSession::OnOpen(std::function<Status(const Context&)> fn) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(fn);
}

void ScriptedSession::EnforceDeadlines(Clock& clock) {
  std::lock_guard lock(mu_);
  deadlineClock_ = &clock;
}

std::string ScriptedSession::statePath() const {
  std::lock_guard lock(mu_);
  return statePath_;
}
std::vector<std::string> ScriptedSession::added() const {
  std::lock_guard lock(mu_);
  return added_;
}
std::vector<std::string> ScriptedSession::removed() const {
  std::lock_guard lock(mu_);
  return removed_;
}

}  // namespace wd::dropnet
