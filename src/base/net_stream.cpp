/*
 * Implements stream connections, connecting and accepting on top of NetFd. Each call first takes a
 * NetFd Op: Begin for a direction, or Enter for calls that never wait. The Op keeps the descriptor
 * open and runs calls of one direction one at a time. Blocking calls then loop: Check for close or
 * deadline, try the non-blocking system call, and on EAGAIN wait on the NetFd before retrying.
 * EINTR is retried and other errors become a SysError labelled with the connection's name.
 */
#include "base/net_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/net_error.h"
#include "base/net_fd.h"

namespace wd {
namespace {

// A local socket whose backlog is full refuses a non-blocking connect with EAGAIN at once; there
// is nothing to poll for, so the attempt is repeated at this pace until the context ends.
constexpr auto kBacklogRetry = std::chrono::milliseconds(5);

Error ContextError(const Context& ctx, std::string_view context) {
  // Uses ErrCanceled when the ended context reports no error of its own, and prefixes the message
  // with the caller's text.
  const Error err = ctx.Err().value_or(ErrCanceled);
  return Error::Wrap(fmt::format("{}: {}", context, err.Message()), err);
}

}  // namespace

StreamConn::StreamConn(std::unique_ptr<NetFd> fd, std::string name)
    : fd_(std::move(fd)), name_(std::move(name)) {}

StreamConn::~StreamConn() = default;

Result<std::size_t> StreamConn::Read(std::span<std::uint8_t> buf) {
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  for (;;) {
    // Check comes before the empty-buffer case, so a closed or expired connection fails even for
    // an empty read.
    if (auto st = fd_->Check(NetFd::kRead); !st) return Fail(st.error());
    if (buf.empty()) return 0;
    const ssize_t n = ::recv(fd_->fd(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returning 0 means the peer has finished writing.
    if (n == 0) return Fail(ErrEOF);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return Fail(SysError(fmt::format("read {}", name_), "recv", err));
    if (auto st = fd_->Wait(NetFd::kRead, POLLIN); !st) return Fail(st.error());
  }
}

Status StreamConn::Write(std::span<const std::uint8_t> data) {
  auto op = fd_->Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  // Counts bytes sent so far; send may take only part of the data, so the loop resumes from here
  // until done reaches the size.
  std::size_t done = 0;
  for (;;) {
    if (auto st = fd_->Check(NetFd::kWrite); !st) return st;
    if (done == data.size()) return Ok();
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
    const ssize_t n = ::send(fd_->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return Fail(SysError(fmt::format("write {}", name_), "send", err));
    if (auto st = fd_->Wait(NetFd::kWrite, POLLOUT); !st) return st;
  }
}

Status StreamConn::CloseWrite() {
  // Uses Enter without the write lock, so shutdown does not queue behind a Write blocked in Wait.
  auto op = fd_->Enter();
  if (!op) return Fail(op.error());
  if (::shutdown(fd_->fd(), SHUT_WR) != 0)
    return Fail(SysError(fmt::format("close write {}", name_), "shutdown", errno));
  return Ok();
}

Status StreamConn::Close() {
  fd_->Close();
  return Ok();
}

void StreamConn::SetReadDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kRead, t); }
void StreamConn::SetWriteDeadline(std::optional<MonoTime> t) {
  fd_->SetDeadline(NetFd::kWrite, t);
}
void StreamConn::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

Clock& StreamConn::clock() const { return fd_->clock(); }

Status ConnectStream(const Context& ctx, NetFd& fd, const sockaddr* addr, socklen_t len,
                     std::string_view context) {
  // Takes the write direction because a finished connect shows up as writability, which is what
  // Wait polls for below.
  auto op = fd.Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  for (;;) {
    if (ctx.IsDone()) return Fail(ContextError(ctx, context));
    if (::connect(fd.fd(), addr, len) == 0) return Ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // Sleeping on ctx ends the retry loop as soon as ctx ends.
      if (auto st = ctx.Sleep(kBacklogRetry); !st) return Fail(ContextError(ctx, context));
      continue;
    }
    if (err != EINPROGRESS) return Fail(SysError(context, "connect", err));
    break;
  }
  // In progress: writable means finished, one way or the other; SO_ERROR says which.
  if (auto st = fd.Wait(NetFd::kWrite, POLLOUT, &ctx); !st) {
    // A context that ended is reported with its own error; a close or deadline failure is returned
    // as Wait gave it.
    if (ctx.IsDone()) return Fail(ContextError(ctx, context));
    return st;
  }
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd.fd(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0)
    return Fail(SysError(context, "getsockopt", errno));
  // SO_ERROR holds the asynchronous connect's failure, reported as a connect error.
  if (soErr != 0) return Fail(SysError(context, "connect", soErr));
  return Ok();
}

StreamListener::StreamListener(std::unique_ptr<NetFd> fd, std::string name)
    : fd_(std::move(fd)), name_(std::move(name)) {}

StreamListener::~StreamListener() = default;

Result<int> StreamListener::AcceptFd(const Context& ctx) {
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  const std::string context = fmt::format("accept {}", name_);
  for (;;) {
    if (auto st = fd_->Check(NetFd::kRead); !st) return Fail(st.error());
    if (ctx.IsDone()) return Fail(ContextError(ctx, context));
    // accept4 makes the new descriptor non-blocking and close-on-exec in the same call.
    const int conn = ::accept4(fd_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return conn;
    const int err = errno;
    // A connection that was reset while queued is not this listener's failure.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(context, "accept", err));
    if (auto st = fd_->Wait(NetFd::kRead, POLLIN, &ctx); !st) {
      // When Close ended the wait, Wait's ErrConnClosed is returned even if ctx is also done, so a
      // closed listener reads as closed rather than cancelled.
      if (ctx.IsDone() && !fd_->IsClosed()) return Fail(ContextError(ctx, context));
      return Fail(st.error());
    }
  }
}

Status StreamListener::Close() {
  fd_->Close();
  return Ok();
}

Clock& StreamListener::clock() const { return fd_->clock(); }

}  // namespace wd
