// The node's transfers: Send, the receiving task, and saving or releasing held files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/text.h"
#include "dropcfg/files.h"
#include "dropfile/dropfile.h"
#include "dropnet/node.h"
#include "dropnet/node_impl.h"
#include "dropnet/pace.h"

namespace wd::dropnet {

namespace {

constexpr auto kOpenLimit = std::chrono::seconds(30);
constexpr auto kOfferLimit = std::chrono::seconds(30);
constexpr auto kReplyLimit = std::chrono::seconds(180);
constexpr auto kResultLimit = std::chrono::seconds(30);
// How long the bytes of a transfer may stand still: twice the longest SCTP retransmission
// timeout. A copy has no deadline as a whole, but one that stopped moving fails after this.
constexpr auto kStallLimit = std::chrono::seconds(120);

// A descriptor closed on every path out of a scope, unless taken.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  ~fdHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  Status Close(const std::string& path) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(dropcfg::SysError("close", path, errno));
    return Ok();
  }

 private:
  int fd_;
};

class fdReader final : public Reader {
 public:
  fdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(ErrEOF);
      if (errno != EINTR) return Fail(dropcfg::SysError("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

class fdWriter final : public Writer {
 public:
  fdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Status Write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(dropcfg::SysError("write", path_, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
  const std::string& path_;
};

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stream as a copy uses it: each read and write must get somewhere within the stall limit.
// A peer that stops answering does not always end the stream: one whose program restarted
// within the few seconds the ICE session takes to notice its absence is reachable again, and
// its new link does not know the old one, so the bytes of a transfer on that one would wait
// for ever.
class stallBound final : public Reader, public Writer {
 public:
  stallBound(session::FileConn& conn, Clock& clock) : conn_(conn), clock_(clock) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    extend();
    return conn_.Read(buf);
  }
  Status Write(std::span<const std::uint8_t> data) override {
    extend();
    return conn_.Write(data);
  }

 private:
  // Moves the deadline to the stall limit from now, at most once a second: a copy makes tens of
  // thousands of calls per gigabyte, and each move takes the association's lock and a timer.
  void extend() {
    const MonoTime now = clock_.Now();
    if (armed_ && now - *armed_ < std::chrono::seconds(1)) return;
    armed_ = now;
    (void)conn_.SetDeadline(now + kStallLimit);  // a failed stream fails the read or write
  }

  session::FileConn& conn_;
  Clock& clock_;
  std::optional<MonoTime> armed_;
};

// A failure that keeps its cause but reads, and tests, as `as`.
Error As(const Error& as, const Error& cause) { return Error::Wrap(as.Message(), as, cause); }

// A transfer's failure as a person is told it. When the link to the other computer ended under
// the file's stream (either user disconnected, a program closed, was killed or lost its
// network), that is the reason, at whatever step it came; the transport's words for it ("abort
// chunk, with following errors: ...", "use of closed network connection") stay beneath.
Error reason(const Error& err) {
  return Is(err, session::ErrLinkEnded) ? As(ErrLinkLost, err) : err;
}

}  // namespace

std::shared_ptr<transferNode::sendTurn> transferNode::lineUp(std::string& id) {
  auto turn = std::make_shared<sendTurn>();
  std::lock_guard lock(mu_);
  id = nextIDLocked();
  if (waiting_.empty() && sending_ < sendsAtOnce_) {
    turn->granted = true;
    ++sending_;
  } else {
    waiting_.push_back(turn);
  }
  return turn;
}

Status transferNode::awaitTurn(const Context& ctx, const std::shared_ptr<sendTurn>& turn,
                               std::uint64_t epoch) {
  std::shared_ptr<Signal> changed;  // closed when the link this file began on goes
  {
    std::lock_guard lock(mu_);
    if (linkEpoch_ == epoch && !turn->granted) changed = linkChanged_;
  }
  if (changed) {
    Select sel;
    sel.OnSignal(turn->go, [] {});
    sel.OnSignal(*changed, [] {});
    sel.OnDone(ctx, [] {});
    sel.OnDone(ctx_, [] {});
    sel.Wait();
  }
  std::optional<Error> err;
  std::vector<std::shared_ptr<sendTurn>> granted;
  {
    std::lock_guard lock(mu_);
    if (linkEpoch_ != epoch) {
      err = ErrLinkLost;
    } else if (auto e = ctx_.Err()) {
      err = As(ErrLinkLost, *e);  // the program is closing: its links end with it
    } else if (auto e = ctx.Err()) {
      err = *e;
    }
    // Without an error the wait ended on the turn's signal, closed once it was granted.
    if (!err) return Ok();
    if (turn->granted) {
      --sending_;  // the next file has it
      grantTurnsLocked(granted);
    } else {
      std::erase(waiting_, turn);
    }
  }
  for (auto& t : granted) t->go.Close();
  return Fail(*err);
}

void transferNode::endTurn() {
  std::vector<std::shared_ptr<sendTurn>> granted;
  {
    std::lock_guard lock(mu_);
    --sending_;
    grantTurnsLocked(granted);
  }
  for (auto& t : granted) t->go.Close();
}

void transferNode::grantTurnsLocked(std::vector<std::shared_ptr<sendTurn>>& granted) {
  while (sending_ < sendsAtOnce_ && !waiting_.empty()) {
    granted.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    granted.back()->granted = true;
    ++sending_;
  }
}

Status transferNode::Send(const Context& ctx, const std::string& path) {
  std::string peer;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (!peerID_.empty() && peerUp_) peer = peerID_;
    epoch = linkEpoch_;
  }
  if (peer.empty()) return Fail(ErrNotEstablished);

  // Only a regular file is sent. Its type is known only once it is open, and opening a named
  // pipe waits for a writer, for ever if none comes, and a terminal could become this process's
  // own: the open neither waits nor takes a terminal, and anything else is refused at once.
  fdHolder file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENXIO) return Fail(ErrChooseFile);  // a socket, or a device with nothing behind it
    return Fail(dropcfg::SysError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return Fail(dropcfg::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrChooseFile);
  // The copy reads a regular file as usual, waiting on the disk.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Fail(dropcfg::SysError("fcntl", path, errno));
  Result<std::string> name = dropfile::CleanName(BaseName(path));
  if (!name) return Fail(name.error());
  // Only this size is offered and sent, whatever happens to the file meanwhile.
  const std::int64_t size = st.st_size;

  std::string id;
  std::shared_ptr<sendTurn> turn = lineUp(id);
  post(FileUpdate{.ID = id, .Name = *name, .Size = size});
  auto fail = [&](const Error& err) -> Status {
    const Error why = reason(err);
    post(FileUpdate{.ID = id, .Name = *name, .Size = size, .Failed = true, .Err = why.Message()});
    return Fail(why);
  };

  // The file shows as announced, with nothing sent, while it waits its turn; the limits below
  // count from its turn.
  if (Status s = awaitTurn(ctx, turn, epoch); !s) return fail(s.error());
  struct turnHolder {
    transferNode& n;
    ~turnHolder() { n.endTurn(); }
  } holdsTurn{*this};

  Result<std::shared_ptr<session::FileConn>> opened = [&] {
    auto [openCtx, cancel] = WithTimeout(ctx, kOpenLimit);
    auto r = session_->OpenSend(openCtx, peer);
    cancel();
    return r;
  }();
  if (!opened) {
    // The link went down or the peer was removed while the stream was opening.
    if (linkChangedSince(epoch)) return fail(As(ErrLinkLost, opened.error()));
    if (Is(opened.error(), ErrDeadlineExceeded)) return fail(As(ErrChannelNotOpen, opened.error()));
    return fail(opened.error());
  }
  std::shared_ptr<session::FileConn> conn = std::move(*opened);
  struct closer {
    session::FileConn& c;
    ~closer() { (void)c.Close(); }  // the transfer's outcome is already decided
  } closeConn{*conn};
  // A deadline that cannot be set belongs to a stream that has failed; the next call says how.
  auto deadline = [&](std::optional<Duration> d) {
    (void)conn->SetDeadline(d ? std::optional(clock_.Now() + *d) : std::nullopt);
  };

  deadline(kOfferLimit);
  if (Status s = dropfile::WriteHeader(*conn, {.From = ID(), .Name = *name, .Size = size}); !s)
    return fail(s.error());
  deadline(kReplyLimit);
  Result<std::string> reply = dropfile::ReadReply(*conn);
  if (!reply) return fail(As(ErrNoAnswer, reply.error()));
  if (*reply == dropfile::kDecline) return fail(ErrDeclined);
  if (*reply == dropfile::kBusy) return fail(ErrBusy);

  fdReader src(file.get(), path);
  pace p;
  auto report = [&](std::int64_t done) {
    paceStep step = paceCopy(p, done, size, clock_.Now());
    p = step.next;
    if (step.pass) post(FileUpdate{.ID = id, .Name = *name, .Size = size, .Done = done});
  };
  stallBound out(*conn, clock_);
  if (Status s = dropfile::CopyExact(out, src, size, report); !s) {
    // A receiver closes the stream before the end of the bytes only when it cannot store them.
    if (Is(s.error(), session::ErrClosedByPeer)) return fail(As(ErrNotStored, s.error()));
    return fail(s.error());
  }

  deadline(kResultLimit);
  if (Status s = dropfile::ReadResult(*conn); !s) {
    Error err = As(ErrNotConfirmed, s.error());
    // The stream ended without a result: the receiver gave up on storing the file.
    if (Is(s.error(), ErrUnexpectedEOF)) return fail(As(ErrNotStored, err));
    return fail(err);
  }
  post(FileUpdate{.ID = id, .Name = *name, .Size = size, .Done = size, .Ready = true});
  return Ok();
}

void transferNode::receive(std::shared_ptr<session::FileConn> conn) {
  struct closer {
    session::FileConn& c;
    ~closer() { (void)c.Close(); }  // the reception's outcome is already decided
  } closeConn{*conn};
  (void)conn->SetDeadline(clock_.Now() + kOfferLimit);  // a failed stream fails the read below
  Result<dropfile::Header> h = dropfile::ReadHeader(*conn);
  if (!h) return;  // not an offer: no reply, no record
  (void)conn->SetDeadline(std::nullopt);
  // The offer's sender ID is not used: the stream can only come from the admitted peer.
  const std::string id = nextID();
  const std::string& name = h->Name;
  const std::int64_t size = h->Size;
  post(FileUpdate{.ID = id, .Name = name, .Size = size, .Incoming = true});
  auto failed = [&](const Error& err) {
    post(FileUpdate{.ID = id, .Name = name, .Size = size, .Incoming = true, .Failed = true,
                    .Err = reason(err).Message()});
  };

  std::string path = incoming_ + "/" + std::string(kIncomingPrefix) + "XXXXXX";
  fdHolder file(::mkostemp(path.data(), O_CLOEXEC));  // 0600
  if (file.get() < 0) {
    Error err = dropcfg::SysError("open", path, errno);
    (void)dropfile::WriteReply(*conn, dropfile::kDecline);  // the failure record says it all
    failed(err);
    return;
  }
  // From here on a failure leaves nothing half-written behind.
  auto fail = [&](const Error& err) {
    (void)file.Close(path);  // deleted next; its close error changes nothing
    ::unlink(path.c_str());
    failed(err);
  };
  if (Status s = dropfile::WriteReply(*conn, dropfile::kAccept); !s) return fail(s.error());
  fdWriter dst(file.get(), path);
  pace p;
  auto report = [&](std::int64_t done) {
    paceStep step = paceCopy(p, done, size, clock_.Now());
    p = step.next;
    if (step.pass)
      post(FileUpdate{.ID = id, .Name = name, .Size = size, .Done = done, .Incoming = true});
  };
  stallBound in(*conn, clock_);
  if (Status s = dropfile::CopyExact(dst, in, size, report); !s) {
    // Only the sender's close ends the stream: it stopped before the end of the file.
    if (Is(s.error(), ErrUnexpectedEOF)) return fail(As(ErrSenderStopped, s.error()));
    return fail(s.error());
  }
  (void)conn->SetDeadline(std::nullopt);  // the flush may take long; a failed stream fails below
  if (::fsync(file.get()) != 0) return fail(dropcfg::SysError("sync", path, errno));
  if (Status s = file.Close(path); !s) {
    ::unlink(path.c_str());
    return failed(s.error());
  }
  if (Status s = dropfile::WriteResult(*conn); !s) {
    ::unlink(path.c_str());
    return failed(s.error());
  }
  {
    std::lock_guard lock(mu_);
    held_[id] = path;
  }
  post(FileUpdate{.ID = id, .Name = name, .Size = size, .Done = size, .Incoming = true, .Ready = true});
}

namespace {

// A failed save as the user reads it: the destination they chose and, in a few words, why. The
// window shows it on one line cut at its end, so the reason comes before the whole path:
// "couldn't save a.txt: permission denied (/home/me/a.txt)".
Error saveFailed(const std::string& dest, const Error& cause) {
  std::string why = cause.Message();
  if (const auto* fe = As<dropcfg::FileError>(cause)) {
    why = ToLowerASCII(std::strerror(fe->code));
    if (fe->path != dest) {
      why = fmt::format("the received file could not be read ({})", why);
    } else if (fe->code == EISDIR) {
      why = "is a folder";
    } else if (fe->code == EACCES || fe->code == EPERM) {
      why = "permission denied";
    } else if (fe->code == ENOENT || fe->code == ENOTDIR) {
      why = "no such folder";  // the file itself is new: what is missing is its folder
    }
  }
  std::string name = BaseName(dest);
  if (name.empty()) name = dest;
  return Error::Wrap(fmt::format("couldn't save {}: {} ({})", name, why, dest), cause);
}

}  // namespace

Status transferNode::SaveReceived(std::string_view transferID, const std::string& destPath) {
  std::string held;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(std::string(transferID));
    if (it == held_.end()) return Fail(ErrNotHeld);
    held = it->second;
  }
  // A folder chosen as the destination is named as such before anything is made beside it:
  // its parent, where the new file would be written first, is no concern of the user's.
  if (struct stat st{}; ::lstat(destPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Fail(saveFailed(destPath, dropcfg::SysError("rename", destPath, EISDIR)));
  fdHolder src(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return Fail(saveFailed(destPath, dropcfg::SysError("open", held, errno)));

  // The destination changes only by the rename at the end: a failure before it leaves whatever
  // was there as it was, and the held copy stays so that saving can be tried again.
  std::vector<std::uint8_t> buf(dropfile::kCopyBufferSize);
  Status s = dropcfg::ReplaceFile(destPath, ".wendrall-save-", std::nullopt, [&](int fd) -> Status {
    fdReader in(src.get(), held);
    fdWriter out(fd, destPath);
    for (;;) {
      Result<std::size_t> n = in.Read(buf);
      if (!n) return Is(n.error(), ErrEOF) ? Ok() : Status(Fail(n.error()));
      if (Status w = out.Write(std::span(buf).first(*n)); !w) return w;
    }
  });
  if (!s) return Fail(saveFailed(destPath, s.error()));

  {
    std::lock_guard lock(mu_);
    auto it = held_.find(std::string(transferID));
    if (it != held_.end() && it->second == held) held_.erase(it);
  }
  ::unlink(held.c_str());  // a held file that cannot be deleted is only wasted space
  return Ok();
}

void transferNode::ReleaseReceived() {
  std::map<std::string, std::string> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (const auto& [id, path] : held) ::unlink(path.c_str());  // failures are ignored
}

}  // namespace wd::dropnet
