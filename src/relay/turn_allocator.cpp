// The manager's allocator over the TURN client: one client on one UDP socket bound to one bind.
#include <fmt/format.h>

#include "relay/allocator.h"
#include "relay/classify.h"
#include "relay/config.h"
#include "turn/udp_conn.h"

namespace wd::relay {
namespace {

// Every scope the TURN client asks a logger for, whatever its name, gets the one logger.
class singleScopeFactory final : public LoggerFactory {
 public:
  explicit singleScopeFactory(std::shared_ptr<LeveledLogger> l) : log_(std::move(l)) {}
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view) override { return log_; }

 private:
  std::shared_ptr<LeveledLogger> log_;
};

// Forwards each call unchanged to the TURN client's relayed UDP connection.
class turnRelayConn final : public sharedRelayConn {
 public:
  explicit turnRelayConn(std::shared_ptr<turn::UDPConn> c) : c_(std::move(c)) {}
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, AddrPort peer) override {
    return c_->WriteTo(payload, peer);
  }
  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPort peer,
                      std::size_t& written) override {
    return c_->WriteBatchTo(payloads, peer, written);
  }
  Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf) override { return c_->ReadFrom(buf); }
  Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                std::vector<UdpDatagram>& out, std::size_t& oversize) override {
    return c_->ReadBatch(bufs, out, oversize);
  }
  // Always reports the receiver as installed.
  bool Receive(const Receiver& receive) override {
    c_->Receive(receive);
    return true;
  }
  Status Close() override { return c_->Close(); }
  std::optional<AddrPort> LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<turn::UDPConn> c_;
};

// Owns the client and the socket it runs on, and closes the client before the socket.
class sharedRelayTURNAllocator final : public sharedRelayAllocator {
 public:
  sharedRelayTURNAllocator(std::shared_ptr<turn::Client> client, std::shared_ptr<UdpSocket> socket)
      : client_(std::move(client)), socket_(std::move(socket)) {}
  // Closing on destruction releases the socket even when Close was never called.
  ~sharedRelayTURNAllocator() override { Close(); }

  Result<std::shared_ptr<sharedRelayConn>> AdoptAllocation(AddrPort relayedAddr) override {
    auto c = client_->AdoptAllocation(relayedAddr);
    if (!c) return Fail(c.error());
    return std::make_shared<turnRelayConn>(*c);
  }
  Result<std::shared_ptr<sharedRelayConn>> Allocate() override {
    auto c = client_->Allocate();
    if (!c) return Fail(c.error());
    return std::make_shared<turnRelayConn>(*c);
  }
  std::optional<turn::AllocationHealth> AllocationHealth() override {
    return client_->AllocationHealth();
  }
  void Close() override {
    client_->Close();
    (void)socket_->Close();  // closing twice is harmless; nothing else can fail here
  }
  // Unlike Close, leaves the socket bound.
  void CloseClient() override { client_->Close(); }
  Result<turn::DetachedAllocation> DetachAllocation() override {
    return client_->DetachAllocation();
  }
  Status ProbeAllocation() override { return client_->ProbeAllocation(); }

 private:
  std::shared_ptr<turn::Client> client_;
  std::shared_ptr<UdpSocket> socket_;
};

}  // namespace

Result<std::shared_ptr<sharedRelayAllocator>> newTURNAllocator(
    const sharedRelayTargetState& target, int ordinal, const SharedRelayProfile& profile,
    Clock& clock, std::shared_ptr<LeveledLogger> log) {
  // Unmap turns an IPv4-mapped bind address into plain IPv4 before listening.
  const AddrPort bind = target.binds[static_cast<std::size_t>(ordinal)].Unmap();
  UdpOptions opts;
  opts.clock = &clock;
  auto sock = UdpSocket::Listen(bind, opts);
  // Wrapped so callers can match ErrSharedRelayBindUnavailable while the socket error stays
  // attached and appears in the message.
  if (!sock)
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrSharedRelayBindUnavailable.Message(),
                                        sock.error()),
                            ErrSharedRelayBindUnavailable, sock.error()));
  std::shared_ptr<UdpSocket> socket = std::move(*sock);
  turn::ClientConfig cfg;
  const URI& u = target.url;
  // A host containing a colon is an IPv6 literal and gets brackets: host 2001:db8::1 with port
  // 3478 becomes "[2001:db8::1]:3478", while a name or IPv4 host becomes "host:3478".
  cfg.turnServerAddr = u.host.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", u.host, u.port)
                           : fmt::format("{}:{}", u.host, u.port);
  cfg.username = u.username;
  cfg.password = u.password;
  cfg.realm = target.realm;
  cfg.rto = profile.RTO;
  // The client sends and receives over this socket. The allocator keeps it too, so it can close it
  // itself.
  cfg.conn = socket;
  cfg.clock = &clock;
  cfg.loggerFactory = std::make_shared<singleScopeFactory>(std::move(log));
  cfg.permissionIdleTimeout = profile.PermissionIdleTimeout;
  cfg.allocationRefreshInterval = profile.AllocationRefreshInterval;
  auto client = turn::NewClient(std::move(cfg));
  if (!client) {
    (void)socket->Close();  // the build failure is what the caller needs
    return Fail(client.error());
  }
  // Listen must succeed before the allocator is handed out. On failure both the client and the
  // socket are closed, and only the listen error is returned.
  if (Status s = (*client)->Listen(); !s) {
    (*client)->Close();
    (void)socket->Close();  // as above
    return Fail(s.error());
  }
  return std::shared_ptr<sharedRelayAllocator>(
      std::make_shared<sharedRelayTURNAllocator>(std::move(*client), std::move(socket)));
}

}  // namespace wd::relay
