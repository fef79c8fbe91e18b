/*
 * Opens TCP connections and listeners over the socket API. DialTcp creates a socket of the
 * address's family, adopts it into a NetFd on the context's clock, connects, then reads both
 * addresses and wraps the descriptor as a TcpConn. Listen binds, listens and reads back the bound
 * address before wrapping the socket in a StreamListener; Accept adopts and wraps each accepted
 * descriptor the same way as a dial.
 */
#include "base/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/net_error.h"
#include "base/net_fd.h"

namespace wd {
namespace {

// Returns nullopt when the lookup fails, leaving errno for the caller to report.
std::optional<AddrPort> Name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return std::nullopt;
  return AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Wraps a connected descriptor, reading both of its addresses.
Result<std::unique_ptr<TcpConn>> Wrap(std::unique_ptr<NetFd> fd, std::string_view context) {
  auto local = Name(fd->fd(), false);
  auto remote = Name(fd->fd(), true);
  if (!local || !remote) return Fail(SysError(context, "getpeername", errno));
  return std::make_unique<TcpConn>(std::move(fd), *local, *remote);
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<NetFd> fd, AddrPort local, AddrPort remote)
    : StreamConn(std::move(fd), fmt::format("tcp {}->{}", local, remote)),
      local_(local),
      remote_(remote) {}

Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, AddrPort remote) {
  const std::string context = fmt::format("dial tcp {}", remote);
  // An IPv4 address gets an AF_INET socket; any other gets AF_INET6.
  auto raw = NewSocket(remote.Addr().Is4() ? AF_INET : AF_INET6, SOCK_STREAM, context);
  if (!raw) return Fail(raw.error());
  auto fd = NetFd::Adopt(*raw, ctx.clock());
  if (!fd) return Fail(fd.error());
  sockaddr_storage ss;
  const socklen_t len = remote.ToSockaddr(ss);
  if (auto st = ConnectStream(ctx, **fd, reinterpret_cast<const sockaddr*>(&ss), len, context);
      !st)
    return Fail(st.error());
  return Wrap(std::move(*fd), context);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(AddrPort local,
                                                         const TcpListenOptions& opts) {
  const std::string context = fmt::format("listen tcp {}", local);
  auto raw = NewSocket(local.Addr().Is4() ? AF_INET : AF_INET6, SOCK_STREAM, context);
  if (!raw) return Fail(raw.error());
  auto fail = [&](std::string op) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(*raw);
    return Fail(SysError(context, std::move(op), err));
  };
  sockaddr_storage ss;
  const socklen_t len = local.ToSockaddr(ss);
  if (::bind(*raw, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(*raw, opts.backlog) != 0) return fail("listen");
  // Read back after bind, so a requested port of zero reports the port the system chose.
  auto bound = Name(*raw, false);
  if (!bound) return fail("getsockname");
  // Uses the options' clock when one is given, the system clock otherwise.
  auto fd = NetFd::Adopt(*raw, opts.clock ? *opts.clock : SystemClock());
  if (!fd) return Fail(fd.error());
  auto l = std::make_unique<StreamListener>(std::move(*fd), fmt::format("tcp {}", *bound));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(l), *bound));
}

TcpListener::TcpListener(std::unique_ptr<StreamListener> l, AddrPort local)
    : listener_(std::move(l)), local_(local) {}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  for (;;) {
    auto raw = listener_->AcceptFd(ctx);
    if (!raw) return Fail(raw.error());
    auto fd = NetFd::Adopt(*raw, listener_->clock());
    if (!fd) return Fail(fd.error());
    // A descriptor whose addresses cannot be read is discarded and the loop accepts again;
    // failures of AcceptFd or Adopt end the call instead.
    auto conn = Wrap(std::move(*fd), fmt::format("accept tcp {}", local_));
    // A peer that reset before we asked its name is gone; wait for the next one.
    if (conn) return conn;
  }
}

Status TcpListener::Close() { return listener_->Close(); }

}  // namespace wd
