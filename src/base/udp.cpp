#include "base/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/net_error.h"
#include "base/net_fd.h"

namespace wd {
namespace {

int FamilyOf(const IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The destination as the socket's family needs it, or nothing when it cannot be expressed.
std::optional<AddrPort> ForFamily(AddrPort to, int family) {
  if (family == AF_INET6 && to.Addr().Is4())
    return AddrPort(IPAddr::V6(to.Addr().As16()), to.Port());
  if (family == AF_INET && to.Addr().Is6()) {
    if (!to.Addr().Is4In6()) return std::nullopt;
    return to.Unmap();
  }
  return to;
}

Result<AddrPort> SockName(int fd, std::string_view context) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail(SysError(context, "getsockname", errno));
  auto ap = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!ap) return Fail(Error::New(fmt::format("{}: getsockname: not an IP address", context)));
  return *ap;
}

// Creates, runs the control hook on, and binds a UDP socket; returns the descriptor.
Result<int> OpenBound(std::optional<AddrPort> local, int family, const UdpOptions& opts,
                      std::string_view context) {
  auto fd = NewSocket(family, SOCK_DGRAM, context);
  if (!fd) return fd;
  if (opts.control) {
    if (auto st = opts.control(*fd); !st) {
      ::close(*fd);
      return Fail(st.error());
    }
  }
  if (local) {
    sockaddr_storage ss;
    const socklen_t len = local->ToSockaddr(ss);
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      const int err = errno;
      ::close(*fd);
      return Fail(SysError(context, "bind", err));
    }
  }
  return fd;
}

// One datagram, and whether it was longer than the buffer it was read into.
struct RecvResult {
  std::size_t n;
  std::optional<AddrPort> from;
  bool truncated;
};

// `context` makes the error's context text; it runs only on failure, keeping the packet path free
// of formatting.
template <class MakeContext>
Result<RecvResult> RecvOne(NetFd& fd, std::span<std::uint8_t> buf, MakeContext context) {
  for (;;) {
    if (auto st = fd.Check(NetFd::kRead); !st) return Fail(st.error());
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd.fd(), &msg, 0);
    if (n >= 0) {
      return RecvResult{static_cast<std::size_t>(n),
                        AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss),
                                               msg.msg_namelen),
                        (msg.msg_flags & MSG_TRUNC) != 0};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(context(), "read", err));
    if (auto st = fd.Wait(NetFd::kRead, POLLIN); !st) return Fail(st.error());
  }
}

template <class MakeContext>
Status SendOne(NetFd& fd, std::span<const std::uint8_t> data, const sockaddr_storage* to,
               socklen_t toLen, MakeContext context) {
  for (;;) {
    if (auto st = fd.Check(NetFd::kWrite); !st) return st;
    const ssize_t n = ::sendto(fd.fd(), data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to), to ? toLen : 0);
    if (n >= 0) return Ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(context(), "write", err));
    if (auto st = fd.Wait(NetFd::kWrite, POLLOUT); !st) return st;
  }
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(AddrPort local, const UdpOptions& opts) {
  const std::string context = fmt::format("listen udp {}", local);
  const int family = FamilyOf(local.Addr());
  auto raw = OpenBound(local, family, opts, context);
  if (!raw) return Fail(raw.error());
  auto bound = SockName(*raw, context);
  if (!bound) {
    ::close(*raw);
    return Fail(bound.error());
  }
  auto fd = NetFd::Adopt(*raw, opts.clock ? *opts.clock : SystemClock());
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(*fd), *bound, family));
}

UdpSocket::UdpSocket(std::unique_ptr<NetFd> fd, AddrPort local, int family)
    : fd_(std::move(fd)), local_(local), family_(family) {}

UdpSocket::~UdpSocket() = default;

Result<UdpPacket> UdpSocket::ReadFrom(std::span<std::uint8_t> buf) {
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  for (;;) {
    auto r = RecvOne(*fd_, buf, [&] { return fmt::format("read udp {}", local_); });
    if (!r) return Fail(r.error());
    // A cut packet would be misparsed by every protocol above; treat it as never received.
    if (r->truncated || !r->from) continue;
    return UdpPacket{r->n, *r->from};
  }
}

Status UdpSocket::WriteTo(std::span<const std::uint8_t> data, AddrPort to) {
  auto op = fd_->Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  auto context = [&] { return fmt::format("write udp {}->{}", local_, to); };
  auto dest = ForFamily(to, family_);
  if (!dest) return Fail(Error::New(fmt::format("{}: address family mismatch", context())));
  sockaddr_storage ss;
  const socklen_t len = dest->ToSockaddr(ss);
  return SendOne(*fd_, data, &ss, len, context);
}

void UdpSocket::SetReadDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kRead, t); }
void UdpSocket::SetWriteDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kWrite, t); }
void UdpSocket::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

Status UdpSocket::Close() {
  fd_->Close();
  return Ok();
}

Clock& UdpSocket::clock() const { return fd_->clock(); }
int UdpSocket::NativeHandle() const { return fd_->fd(); }

UdpConn::UdpConn(std::unique_ptr<NetFd> fd, AddrPort local, AddrPort remote)
    : fd_(std::move(fd)), local_(local), remote_(remote) {}

UdpConn::~UdpConn() = default;

Result<std::unique_ptr<UdpConn>> DialUdp(AddrPort remote, std::optional<AddrPort> local,
                                         const UdpOptions& opts) {
  const std::string context = fmt::format("dial udp {}", remote);
  const int family = local ? FamilyOf(local->Addr()) : FamilyOf(remote.Addr());
  auto dest = ForFamily(remote, family);
  if (!dest) return Fail(Error::New(fmt::format("{}: address family mismatch", context)));
  auto raw = OpenBound(local, family, opts, context);
  if (!raw) return Fail(raw.error());
  sockaddr_storage ss;
  const socklen_t len = dest->ToSockaddr(ss);
  // A UDP connect only records the peer and picks a route, so it completes at once.
  if (::connect(*raw, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(*raw);
    return Fail(SysError(context, "connect", err));
  }
  auto bound = SockName(*raw, context);
  if (!bound) {
    ::close(*raw);
    return Fail(bound.error());
  }
  auto fd = NetFd::Adopt(*raw, opts.clock ? *opts.clock : SystemClock());
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<UdpConn>(new UdpConn(std::move(*fd), *bound, remote));
}

Result<std::size_t> UdpConn::ReadPacket(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  auto r = ReadPackets(std::span<const std::span<std::uint8_t>>(&buf, 1), std::span(&n, 1));
  if (!r) return Fail(r.error());
  return n;
}

Status UdpConn::WritePacket(std::span<const std::uint8_t> packet) {
  auto op = fd_->Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  return SendOne(*fd_, packet, nullptr, 0,
                 [&] { return fmt::format("write udp {}->{}", local_, remote_); });
}

Result<std::size_t> UdpConn::ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<std::size_t> lengths) {
  const std::size_t want = std::min({bufs.size(), lengths.size(), kMaxBatch});
  if (want == 0) return std::size_t{0};
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  if (!held_.empty()) {
    std::size_t got = 0;
    while (got < want && !held_.empty()) {
      auto& h = held_.front();
      if (!h || h->size() > bufs[got].size()) {
        if (got > 0) break;
        held_.pop_front();
        return Fail(ErrShortBuffer);
      }
      std::copy(h->begin(), h->end(), bufs[got].begin());
      lengths[got++] = h->size();
      held_.pop_front();
    }
    return got;
  }
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (auto st = fd_->Check(NetFd::kRead); !st) return Fail(st.error());
    const int n = ::recvmmsg(fd_->fd(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT,
                             nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          // The datagrams from here on were taken from the socket: the next reads hand them
          // out, the long ones as errors.
          for (int j = i; j < n; ++j) {
            if (msgs[j].msg_hdr.msg_flags & MSG_TRUNC)
              held_.emplace_back(std::nullopt);
            else
              held_.emplace_back(std::vector<std::uint8_t>(
                  bufs[j].begin(), bufs[j].begin() + static_cast<std::ptrdiff_t>(msgs[j].msg_len)));
          }
          if (i > 0) return static_cast<std::size_t>(i);
          held_.pop_front();
          return Fail(ErrShortBuffer);
        }
        lengths[i] = msgs[i].msg_len;
      }
      return static_cast<std::size_t>(n);
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return Fail(SysError(fmt::format("read udp {}->{}", local_, remote_), "read", err));
    if (auto st = fd_->Wait(NetFd::kRead, POLLIN); !st) return Fail(st.error());
  }
}

Status UdpConn::WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                             std::size_t& written) {
  written = 0;
  auto op = fd_->Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  while (written < packets.size()) {
    const std::size_t count = std::min(packets.size() - written, kMaxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      auto p = packets[written + i];
      iov[i] = {const_cast<std::uint8_t*>(p.data()), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    if (auto st = fd_->Check(NetFd::kWrite); !st) return st;
    const int n = ::sendmmsg(fd_->fd(), msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return Fail(SysError(fmt::format("write udp {}->{}", local_, remote_), "write", err));
    if (auto st = fd_->Wait(NetFd::kWrite, POLLOUT); !st) return st;
  }
  return Ok();
}

void UdpConn::SetReadDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kRead, t); }
void UdpConn::SetWriteDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kWrite, t); }

Status UdpConn::Close() {
  fd_->Close();
  return Ok();
}

Result<IPAddr> RouteLookup(AddrPort target) {
  auto conn = DialUdp(target);
  if (!conn) return Fail(conn.error());
  const IPAddr local = (*conn)->LocalAddr().Addr().Unmap();
  (void)(*conn)->Close();  // the local address is known; closing a UDP socket has nothing to report
  return local;
}

}  // namespace wd
