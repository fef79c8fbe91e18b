/*
 * Provides UDP sockets over NetFd: UdpSocket, made by Listen, is an unconnected socket whose reads
 * and writes carry the peer address, and UdpConn, made by DialUdp, is a connected socket. Both are
 * opened by OpenBound and SockName before NetFd adopts the descriptor. Each read and write asks
 * NetFd with Check before every system call and waits on it with Wait when the non-blocking call
 * returns EAGAIN, retrying at once on EINTR. Batched sends go through SendBatch, which packs runs
 * of datagrams into one segmented message while the shared gso_ flag holds. A datagram longer than
 * the reader's buffer is dropped by UdpSocket and held back by UdpConn for a later read to report.
 */
#include "base/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/net_error.h"
#include "base/net_fd.h"

namespace wd {
namespace {

// IPv4 addresses get an AF_INET socket; every other address gets AF_INET6.
int FamilyOf(const IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The destination as the socket's family needs it, or nothing when it cannot be expressed.
std::optional<AddrPort> ForFamily(AddrPort to, int family) {
  // An IPv6 socket reaches an IPv4 peer through the 16-byte form of its address.
  if (family == AF_INET6 && to.Addr().Is4())
    return AddrPort(IPAddr::V6(to.Addr().As16()), to.Port());
  if (family == AF_INET && to.Addr().Is6()) {
    // An IPv4 socket can reach an IPv6 address only if it is IPv4-mapped, and then it is unmapped
    // to plain IPv4. Any other IPv6 address yields nothing, which callers report as a family
    // mismatch.
    if (!to.Addr().Is4In6()) return std::nullopt;
    return to.Unmap();
  }
  return to;
}

// Reads back the address the kernel bound, which carries the actual port when port 0 was asked
// for.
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
  // The hook runs before bind, so options it sets are in place when the socket is bound. If the
  // hook fails, the descriptor is closed and the hook's error is returned.
  if (opts.control) {
    if (auto st = opts.control(*fd); !st) {
      ::close(*fd);
      return Fail(st.error());
    }
  }
  // Without a local address the socket stays unbound, and the kernel picks the address and port at
  // connect or at the first send.
  if (local) {
    sockaddr_storage ss;
    const socklen_t len = local->ToSockaddr(ss);
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      // errno is saved first, because close may overwrite it.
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
    // Asked before every attempt, so a refusal from NetFd ends the loop before another recvmsg.
    if (auto st = fd.Check(NetFd::kRead); !st) return Fail(st.error());
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    // Set on each pass, because recvmsg writes the sender's address length back into it.
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd.fd(), &msg, 0);
    if (n >= 0) {
      // MSG_TRUNC means the datagram was longer than buf, and n then counts only the bytes copied.
      // The sender is empty when its address is not an IP address.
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

// Sends one datagram in the same retry loop as RecvOne. A null `to` sends on a connected socket
// with a zero address length. MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
template <class MakeContext>
Status SendOne(NetFd& fd, std::span<const std::uint8_t> data, const sockaddr_storage* to,
               socklen_t toLen, MakeContext context) {
  for (;;) {
    if (auto st = fd.Check(NetFd::kWrite); !st) return st;
    const ssize_t n = ::sendto(fd.fd(), data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to), to ? toLen : 0);
    // A datagram socket sends the whole datagram or nothing, so any non-negative count means done.
    if (n >= 0) return Ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(context(), "write", err));
    if (auto st = fd.Wait(NetFd::kWrite, POLLOUT); !st) return st;
  }
}

// A destination as a socket of `family` sends to it.
struct Destination {
  sockaddr_storage ss;
  socklen_t len;
};
template <class MakeContext>
Result<Destination> ToDestination(AddrPort to, int family, MakeContext context) {
  auto dest = ForFamily(to, family);
  if (!dest) return Fail(Error::New(fmt::format("{}: address family mismatch", context())));
  Destination d{};
  d.len = dest->ToSockaddr(d.ss);
  return d;
}

// Segmented sends: how many datagrams one may carry and how many bytes (a UDP payload's limit,
// with room for headers); how many datagrams one system call takes in all.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxRound = 256;

// Sends `packets` in order (to `to`, or on a connected socket when it is null): up to kMaxBatch
// messages per sendmmsg, each message one datagram or, while `gso` holds, a run of datagrams of
// one size (the last may be shorter) that the kernel cuts apart (UDP_SEGMENT). A kernel that
// refuses a segmented send turns `gso` off and the round goes again without it.
template <class MakeContext>
Status SendBatch(NetFd& fd, std::span<const std::span<const std::uint8_t>> packets,
                 const sockaddr_storage* to, socklen_t toLen, std::atomic<bool>& gso,
                 std::size_t& written, MakeContext context) {
  // counts[k] holds how many packets message k carries, so a partial sendmmsg advances written by
  // packets, not by messages.
  constexpr std::size_t kMsgs = UdpConn::kMaxBatch;
  // The union gives the buffer cmsghdr's alignment, which CMSG_FIRSTHDR relies on; it has room for
  // one control message holding a 16-bit segment size.
  union Control {
    char buf[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
  };
  std::array<iovec, kMaxRound> iov{};
  std::array<mmsghdr, kMsgs> msgs{};
  std::array<std::size_t, kMsgs> counts{};
  std::array<Control, kMsgs> control{};
  written = 0;
  while (written < packets.size()) {
    // Read once per round so every message in the round agrees; a store made by another sender
    // takes effect from the next round.
    const bool segment = gso.load(std::memory_order_relaxed);
    std::size_t nmsg = 0, niov = 0;
    // Builds one round, stopping at the message limit, at the iovec limit or at the end of
    // packets.
    for (std::size_t i = written; i < packets.size() && nmsg < kMsgs && niov < kMaxRound;) {
      const std::size_t size = packets[i].size();
      std::size_t run = 1, bytes = size;
      // A run grows while each next datagram is non-empty, no longer than the first, and keeps the
      // total within kMaxSegmentedBytes. For example, sizes 1200, 1200, 800, 1200 give a run of
      // three ending at the 800, and the last 1200 starts a new message. An empty first datagram
      // always stands alone.
      while (segment && size > 0 && i + run < packets.size() && run < kMaxSegments &&
             niov + run < kMaxRound) {
        const std::size_t next = packets[i + run].size();
        if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
        bytes += next;
        ++run;
        if (next < size) break;  // a shorter datagram ends a run
      }
      mmsghdr& m = msgs[nmsg];
      m = {};
      for (std::size_t k = 0; k < run; ++k) {
        auto p = packets[i + k];
        // sendmmsg takes non-const iovec pointers, but only reads through them on a send.
        iov[niov + k] = {const_cast<std::uint8_t*>(p.data()), p.size()};
      }
      // Each message points at its own slice of the shared iov array, so its run is gathered into
      // one payload.
      m.msg_hdr.msg_iov = &iov[niov];
      m.msg_hdr.msg_iovlen = run;
      if (to) {
        m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(to);
        m.msg_hdr.msg_namelen = toLen;
      }
      // Only a run of two or more gets UDP_SEGMENT, whose value is the first datagram's size. The
      // kernel cuts the payload every that many bytes, and the last piece takes the remainder.
      if (run > 1) {
        m.msg_hdr.msg_control = control[nmsg].buf;
        m.msg_hdr.msg_controllen = sizeof control[nmsg].buf;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // In a run, size plus at least one more datagram stays within 65000 bytes, so the cast
        // cannot lose bits.
        const auto seg = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      counts[nmsg++] = run;
      niov += run;
      i += run;
    }
    if (auto st = fd.Check(NetFd::kWrite); !st) return st;
    const int n = ::sendmmsg(fd.fd(), msgs.data(), static_cast<unsigned>(nmsg), MSG_NOSIGNAL);
    // sendmmsg may accept fewer messages than offered. written then advances past their packets,
    // and the next round is rebuilt from there.
    if (n > 0) {
      for (int k = 0; k < n; ++k) written += counts[static_cast<std::size_t>(k)];
      continue;
    }
    // A zero count is handled like EAGAIN: wait for writability, then try again.
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    // niov > nmsg means some message carried a run, and only then is a refusal blamed on
    // segmentation. The flag is cleared for every later send that shares it, and the round is
    // rebuilt with one datagram per message.
    if (segment && niov > nmsg &&
        (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      gso.store(false, std::memory_order_relaxed);
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(context(), "write", err));
    if (auto st = fd.Wait(NetFd::kWrite, POLLOUT); !st) return st;
  }
  return Ok();
}

}  // namespace

// Until NetFd adopts the descriptor, each failure closes the raw descriptor here.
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
  // NetFd gets the options' clock when one is set, and the system clock otherwise.
  auto fd = NetFd::Adopt(*raw, opts.clock ? *opts.clock : SystemClock());
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(*fd), *bound, family));
}

UdpSocket::UdpSocket(std::unique_ptr<NetFd> fd, AddrPort local, int family)
    : fd_(std::move(fd)), local_(local), family_(family) {}

UdpSocket::~UdpSocket() = default;

Result<UdpPacket> UdpSocket::ReadFrom(std::span<std::uint8_t> buf) {
  // The operation from Begin is held in op for the whole call, retries included.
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
  // The peer is converted to the socket's family before any send, so an IPv6 peer that is not
  // IPv4-mapped fails on an IPv4 socket with a family mismatch.
  auto dest = ToDestination(to, family_, context);
  if (!dest) return Fail(dest.error());
  return SendOne(*fd_, data, &dest->ss, dest->len, context);
}

Result<std::size_t> UdpSocket::ReadBatchFrom(std::span<const std::span<std::uint8_t>> bufs,
                                             std::vector<UdpDatagram>& out) {
  // out is cleared first, so after an error it is empty. At most kMaxBatch buffers are used, and
  // empty bufs returns 0 without touching the socket.
  out.clear();
  const std::size_t want = std::min(bufs.size(), kMaxBatch);
  if (want == 0) return std::size_t{0};
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<sockaddr_storage, kMaxBatch> names{};
  for (;;) {
    if (auto st = fd_->Check(NetFd::kRead); !st) return Fail(st.error());
    // Rebuilt on every pass, because recvmmsg writes name lengths and flags back into the headers.
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes the call non-blocking whatever the descriptor's mode, and the null
    // timeout leaves all waiting to NetFd::Wait.
    const int n = ::recvmmsg(fd_->fd(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT,
                             nullptr);
    if (n > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        auto& h = msgs[i].msg_hdr;
        auto from = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(h.msg_name),
                                           h.msg_namelen);
        // A cut datagram would be misparsed by every protocol above: it is dropped.
        if ((h.msg_flags & MSG_TRUNC) || !from) continue;
        // Each datagram is a view of its caller buffer cut to the received length, so out refers
        // into bufs and is only usable while they are.
        out.push_back(UdpDatagram{bufs[i].first(msgs[i].msg_len), *from});
      }
      // When every datagram received was dropped, the loop reads again instead of returning zero,
      // so zero only ever means no buffers.
      if (!out.empty()) return out.size();
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return Fail(SysError(fmt::format("read udp {}", local_), "read", err));
    if (auto st = fd_->Wait(NetFd::kRead, POLLIN); !st) return Fail(st.error());
  }
}

Status UdpSocket::WriteBatchTo(std::span<const std::span<const std::uint8_t>> packets,
                               AddrPort to, std::size_t& written) {
  // Zeroed before any failure, so a caller reading written after an error sees what was sent.
  written = 0;
  if (packets.empty()) return Ok();
  auto op = fd_->Begin(NetFd::kWrite);
  if (!op) return Fail(op.error());
  auto context = [&] { return fmt::format("write udp {}->{}", local_, to); };
  auto dest = ToDestination(to, family_, context);
  if (!dest) return Fail(dest.error());
  return SendBatch(*fd_, packets, &dest->ss, dest->len, gso_, written, context);
}

void UdpSocket::SetReadDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kRead, t); }
void UdpSocket::SetWriteDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kWrite, t); }
// Applies one deadline to both directions.
void UdpSocket::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

// Always reports success, whatever NetFd's close does.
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
  // The family follows the local address when one is given, else the remote's. For example, an
  // IPv4 local address with an IPv4-mapped remote gives an IPv4 socket, and the remote is
  // unmapped.
  const int family = local ? FamilyOf(local->Addr()) : FamilyOf(remote.Addr());
  // Checked before the socket is opened, so a mismatch costs no descriptor.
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
  // Read after connect, so an unbound socket reports the address and port the chosen route gave
  // it.
  auto bound = SockName(*raw, context);
  if (!bound) {
    ::close(*raw);
    return Fail(bound.error());
  }
  auto fd = NetFd::Adopt(*raw, opts.clock ? *opts.clock : SystemClock());
  if (!fd) return Fail(fd.error());
  // remote_ keeps the address as the caller gave it, not the family-converted form used for
  // connect.
  return std::unique_ptr<UdpConn>(new UdpConn(std::move(*fd), *bound, remote));
}

Result<std::size_t> UdpConn::ReadPacket(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  // A one-buffer ReadPackets, so held datagrams and truncation are handled in one place.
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
  // The batch is capped by both spans and by kMaxBatch.
  const std::size_t want = std::min({bufs.size(), lengths.size(), kMaxBatch});
  if (want == 0) return std::size_t{0};
  auto op = fd_->Begin(NetFd::kRead);
  if (!op) return Fail(op.error());
  // Datagrams held from an earlier truncated batch are served first, in arrival order and with no
  // system call. An entry that was truncated, or that does not fit its buffer, fails with
  // ErrShortBuffer and is discarded, but only when it comes first. Later in the batch it ends the
  // batch so the next call reports it.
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
  // Built once, outside the retry loop; no sender name is asked for on a connected socket.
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
        // At the first truncated datagram i, datagrams i to n-1 move into held_, truncated ones as
        // empty entries. With good datagrams before it the call returns those i. Otherwise its own
        // entry is dropped and ErrShortBuffer returned. For example, n=3 with the second truncated
        // returns 1 and holds an empty entry and the third.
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
    // A zero count is handled like EAGAIN.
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
  // A connected socket sends with no destination, so SendBatch gets a null address.
  return SendBatch(*fd_, packets, nullptr, 0, gso_, written,
                   [&] { return fmt::format("write udp {}->{}", local_, remote_); });
}

void UdpConn::SetReadDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kRead, t); }
void UdpConn::SetWriteDeadline(std::optional<MonoTime> t) { fd_->SetDeadline(NetFd::kWrite, t); }

Status UdpConn::Close() {
  fd_->Close();
  return Ok();
}

// Finds the local address the kernel would use to reach target by connecting a UDP socket, which
// sends nothing, and reading its bound address. The result is unmapped, so an IPv4 route reports a
// plain IPv4 address even from an IPv6 socket.
Result<IPAddr> RouteLookup(AddrPort target) {
  auto conn = DialUdp(target);
  if (!conn) return Fail(conn.error());
  const IPAddr local = (*conn)->LocalAddr().Addr().Unmap();
  (void)(*conn)->Close();  // the local address is known; closing a UDP socket has nothing to report
  return local;
}

}  // namespace wd
