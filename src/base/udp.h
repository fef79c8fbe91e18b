// UDP sockets with deadlines. Deadlines are absolute times on the socket's Clock; a call blocked
// past its deadline, or when the deadline is moved to a passed time, fails with ErrTimeout.
// Close is idempotent and thread-safe; blocked and later calls fail with ErrConnClosed.
// No address-reuse option is ever set, so binding a taken port fails (IsAddrInUse).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace wd {

class NetFd;

struct UdpOptions {
  Clock* clock = nullptr;  // SystemClock() when null
  // Runs on the raw socket before bind (e.g. to set a socket option); its error fails the call
  // unchanged.
  std::function<Status(int fd)> control;
};

struct UdpPacket {
  std::size_t n;
  AddrPort from;
};

// One datagram a batched read took: its bytes, within one of the read's buffers, and its sender.
struct UdpDatagram {
  std::span<std::uint8_t> data;
  AddrPort from;
};

// An unconnected socket bound to a local address.
class UdpSocket {
 public:
  // Binds `local` (port 0 picks a free port). An IPv4 address makes an IPv4 socket; an IPv6
  // one (including "::") makes an IPv6 socket that also receives IPv4 in mapped form.
  static Result<std::unique_ptr<UdpSocket>> Listen(AddrPort local, const UdpOptions& opts = {});
  ~UdpSocket();

  // Waits for one datagram. A datagram longer than buf is dropped and the wait goes on, so a
  // caller never sees a cut packet.
  Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf);
  // Sends one datagram. An IPv4 destination on an IPv6 socket is sent in mapped form; a mapped
  // destination on an IPv4 socket is unmapped.
  Status WriteTo(std::span<const std::uint8_t> data, AddrPort to);

  // One system call reads up to kMaxBatch datagrams.
  static constexpr std::size_t kMaxBatch = 64;
  // Waits for one datagram as ReadFrom does, then takes, without waiting, those already there,
  // one per buffer, up to bufs.size(); out (cleared first) describes each, in order. Datagrams
  // longer than their buffer are dropped, as ReadFrom drops them. Returns how many were read,
  // at least one.
  Result<std::size_t> ReadBatchFrom(std::span<const std::span<std::uint8_t>> bufs,
                                    std::vector<UdpDatagram>& out);
  // Sends the datagrams to `to`, in order, each as one datagram, in as few system calls as
  // the kernel allows: sendmmsg batches, and runs of datagrams of one size sent as one
  // segmented send (UDP GSO) where the kernel segments them (else sendmmsg alone, from the
  // first refusal on). `written` is how many went out before a failure.
  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> packets, AddrPort to,
                      std::size_t& written);

  void SetReadDeadline(std::optional<MonoTime> t);
  void SetWriteDeadline(std::optional<MonoTime> t);
  void SetDeadline(std::optional<MonoTime> t);
  Status Close();

  AddrPort LocalAddr() const { return local_; }
  Clock& clock() const;
  // The descriptor, for socket options (multicast membership and the like); valid until Close.
  int NativeHandle() const;

 private:
  UdpSocket(std::unique_ptr<NetFd> fd, AddrPort local, int family);
  std::unique_ptr<NetFd> fd_;
  AddrPort local_;
  int family_;
  std::atomic<bool> gso_{true};  // segmented sends have not been refused
};

// A socket connected to one remote address: it sends only there and receives only from there.
class UdpConn final : public DatagramConn {
 public:
  ~UdpConn() override;

  // io.h's contract: a packet longer than buf is consumed and reported as ErrShortBuffer.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  Status WritePacket(std::span<const std::uint8_t> packet) override;
  // One system call reads or writes up to kMaxBatch datagrams.
  static constexpr std::size_t kMaxBatch = 64;
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> lengths) override;
  Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                      std::size_t& written) override;
  void SetReadDeadline(std::optional<MonoTime> t) override;
  void SetWriteDeadline(std::optional<MonoTime> t) override;
  Status Close() override;

  AddrPort LocalAddr() const { return local_; }
  AddrPort RemoteAddr() const { return remote_; }

 private:
  friend Result<std::unique_ptr<UdpConn>> DialUdp(AddrPort, std::optional<AddrPort>,
                                                  const UdpOptions&);
  UdpConn(std::unique_ptr<NetFd> fd, AddrPort local, AddrPort remote);
  std::unique_ptr<NetFd> fd_;
  AddrPort local_;
  AddrPort remote_;
  std::atomic<bool> gso_{true};  // segmented sends have not been refused
  // A batch read that met a datagram longer than its buffer after others keeps what it read
  // from there on, in order, for the next reads (nullopt: the long one, reported as
  // ErrShortBuffer). Guarded by the read direction of fd_.
  std::deque<std::optional<std::vector<std::uint8_t>>> held_;
};

// Connects a UDP socket to `remote`, bound to `local` when given (else the kernel picks the
// local address and port). No datagram is sent.
Result<std::unique_ptr<UdpConn>> DialUdp(AddrPort remote, std::optional<AddrPort> local = {},
                                         const UdpOptions& opts = {});

// The local address the kernel would send from toward `target`, found by connecting a UDP socket
// (nothing is sent), unmapped.
Result<IPAddr> RouteLookup(AddrPort target);

}  // namespace wd
