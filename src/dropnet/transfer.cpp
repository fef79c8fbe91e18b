// The node's transfers: Send, the receiving task, and saving or releasing held files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/reply.h"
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
      if (n == 0) {
        ended_ = true;
        return Fail(ErrEOF);
      }
      if (errno != EINTR) return Fail(dropcfg::SysError("read", path_, errno));
    }
  }
  // The file has ended under a read.
  bool ended() const { return ended_; }

 private:
  int fd_;
  const std::string& path_;
  bool ended_ = false;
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

Result<std::shared_ptr<transferNode::linedFile>> transferNode::lineUp(const Context& ctx,
                                                                      const std::string& path,
                                                                      SendDone done) {
  auto f = std::make_shared<linedFile>();
  {
    std::lock_guard lock(mu_);
    if (peerID_.empty() || !peerUp_) return Fail(ErrNotEstablished);
    f->peer = peerID_;
    f->epoch = linkEpoch_;
  }
  if (auto e = ctx_.Err()) return Fail(As(ErrLinkLost, *e));  // the program is closing
  // Only a regular file is sent. Its type is read without opening it: a file waiting its turn
  // holds no descriptor, and opening a named pipe would wait for a writer. The file is opened,
  // and its type checked again, when its turn comes.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(dropcfg::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrChooseFile);
  Result<std::string> name = dropfile::CleanName(BaseName(path));
  if (!name) return Fail(name.error());
  f->ctx = ctx;
  f->path = path;
  f->name = std::move(*name);
  // All that is known of the file until its turn, when it goes as it is then.
  f->size = st.st_size;
  f->done = std::move(done);

  // The file shows as announced, with nothing sent, while it waits its turn.
  std::lock_guard order(lineUpMu_);
  f->id = nextID();
  post(FileUpdate{.ID = f->id, .Name = f->name, .Size = f->size});
  std::lock_guard lock(mu_);
  line_.push_back(f);
  return f;
}

void transferNode::startSender() {
  {
    std::lock_guard lock(mu_);
    if (senders_ >= sendsAtOnce_ || line_.empty()) return;
    ++senders_;
  }
  Status started = transfers_.TrySpawn([this] { sendFromLine(); });
  if (started) return;
  std::deque<std::shared_ptr<linedFile>> orphans;
  {
    std::lock_guard lock(mu_);
    --senders_;
    // The senders that run take the line in their turn; with none, nothing would.
    if (senders_ == 0) orphans.swap(line_);
  }
  for (const auto& f : orphans) f->done(sendFailed(*f, started.error()));
}

void transferNode::sendFromLine() {
  // Files sent whose completions have not run: they run once this task holds no place. A
  // completion may wait for a file lined up after its own, so they run the latest first: each
  // finds the completions of the later files this task sent called, and the files still in
  // line, if any, are served by other tasks meanwhile.
  std::vector<std::pair<std::shared_ptr<linedFile>, Status>> sent;
  auto complete = [&sent] {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) it->first->done(std::move(it->second));
    sent.clear();
  };
  for (;;) {
    std::shared_ptr<linedFile> f;
    {
      std::lock_guard lock(mu_);
      if (line_.empty()) {
        --senders_;
        break;
      }
      f = std::move(line_.front());
      line_.pop_front();
    }
    Status s = sendInTurn(*f);
    sent.emplace_back(std::move(f), std::move(s));
    // A completion may wait for the node: for a file it sends, or for one further back in
    // line. So the completions run on a task that holds no place, while others serve the line:
    // the senders still running, or, when this was the last one and files wait, a new sender
    // to which this one hands its place. Should no task start, this one keeps its place and
    // sends on, and the completions wait until the line is empty or a later hand-over succeeds.
    bool handOver;
    {
      std::lock_guard lock(mu_);
      handOver = senders_ == 1 && !line_.empty();
      if (!handOver) --senders_;
    }
    if (handOver && !transfers_.TrySpawn([this] { sendFromLine(); })) continue;
    complete();
    // Back to the line while it has a free place; otherwise the senders that run serve it.
    {
      std::lock_guard lock(mu_);
      if (senders_ >= sendsAtOnce_ || line_.empty()) return;
      ++senders_;
    }
  }
  complete();
}

bool transferNode::withdraw(const std::shared_ptr<linedFile>& f) {
  std::lock_guard lock(mu_);
  auto it = std::find(line_.begin(), line_.end(), f);
  if (it == line_.end()) return false;
  line_.erase(it);
  return true;
}

Status transferNode::sendFailed(const linedFile& f, const Error& err) {
  const Error why = reason(err);
  post(FileUpdate{.ID = f.id, .Name = f.name, .Size = f.size, .Failed = true,
                  .Err = why.Message()});
  return Fail(why);
}

Status transferNode::LineUp(const Context& ctx, const std::string& path, SendDone done) {
  Result<std::shared_ptr<linedFile>> f = lineUp(ctx, path, std::move(done));
  if (!f) return Fail(f.error());
  startSender();
  return Ok();
}

Status transferNode::Send(const Context& ctx, const std::string& path) {
  auto outcome = std::make_shared<Reply<Status>>();
  Result<std::shared_ptr<linedFile>> f =
      lineUp(ctx, path, [outcome](Status s) { outcome->Set(std::move(s)); });
  if (!f) return Fail(f.error());
  startSender();
  if (Result<Status> s = outcome->Wait(ctx)) return *s;
  // A caller that gives up while its file waits takes it out of line; a file already in its
  // turn ends by itself, its opening bounded by the same context.
  if (withdraw(*f)) return sendFailed(**f, *ctx.Err());
  Result<Status> s = outcome->Wait(Context::Background());
  return s ? *s : Status(Fail(s.error()));
}

Status transferNode::sendInTurn(linedFile& f) {
  auto fail = [&](const Error& err) { return sendFailed(f, err); };
  if (linkChangedSince(f.epoch)) return fail(ErrLinkLost);
  if (auto e = ctx_.Err()) return fail(As(ErrLinkLost, *e));  // the program is closing
  if (auto e = f.ctx.Err()) return fail(*e);

  // Opened only now, so that a drop holds a few descriptors whatever its size. The open neither
  // waits nor takes a terminal, and anything but a regular file is refused: the path may name
  // something else by now.
  fdHolder file(::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENXIO) return fail(ErrChooseFile);  // a socket, or a device with nothing behind it
    return fail(dropcfg::SysError("open", f.path, errno));
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(dropcfg::SysError("stat", f.path, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrChooseFile);
  // The file goes as it is now: it may have been replaced or cut short while it waited. Only this
  // size is offered and sent, and the records from here on carry it.
  f.size = st.st_size;
  // The copy reads a regular file as usual, waiting on the disk.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(dropcfg::SysError("fcntl", f.path, errno));

  // The limits below count from the file's turn.
  Result<std::shared_ptr<session::FileConn>> opened = [&] {
    auto [openCtx, cancel] = WithTimeout(f.ctx, kOpenLimit);
    auto r = session_->OpenSend(openCtx, f.peer);
    cancel();
    return r;
  }();
  if (!opened) {
    // The link went down or the peer was removed while the stream was opening. The session
    // may say so before its report of the link has reached the node.
    if (linkChangedSince(f.epoch) || Is(opened.error(), session::ErrPeerNotReady) ||
        Is(opened.error(), session::ErrPeerNotAdmitted))
      return fail(As(ErrLinkLost, opened.error()));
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

  const std::int64_t size = f.size;
  deadline(kOfferLimit);
  if (Status s = dropfile::WriteHeader(*conn, {.From = ID(), .Name = f.name, .Size = size}); !s)
    return fail(s.error());
  deadline(kReplyLimit);
  Result<std::string> reply = dropfile::ReadReply(*conn);
  if (!reply) return fail(As(ErrNoAnswer, reply.error()));
  if (*reply == dropfile::kDecline) return fail(ErrDeclined);
  if (*reply == dropfile::kBusy) return fail(ErrBusy);

  fdReader src(file.get(), f.path);
  pace p;
  auto report = [&](std::int64_t done) {
    paceStep step = paceCopy(p, done, size, clock_.Now());
    p = step.next;
    if (step.pass) post(FileUpdate{.ID = f.id, .Name = f.name, .Size = size, .Done = done});
  };
  stallBound out(*conn, clock_);
  if (Status s = dropfile::CopyExact(out, src, size, report); !s) {
    // A receiver closes the stream before the end of the bytes only when it cannot store them.
    if (Is(s.error(), session::ErrClosedByPeer)) return fail(As(ErrNotStored, s.error()));
    // Closing the stream short of the offered size tells the receiver that the file did not come.
    if (src.ended()) return fail(As(ErrFileShrank, s.error()));
    return fail(s.error());
  }

  deadline(kResultLimit);
  if (Status s = dropfile::ReadResult(*conn); !s) {
    Error err = As(ErrNotConfirmed, s.error());
    // The stream ended without a result: the receiver gave up on storing the file.
    if (Is(s.error(), ErrUnexpectedEOF)) return fail(As(ErrNotStored, err));
    return fail(err);
  }
  post(FileUpdate{.ID = f.id, .Name = f.name, .Size = size, .Done = size, .Ready = true});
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
