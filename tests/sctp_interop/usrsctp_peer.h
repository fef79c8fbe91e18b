// usrsctp as an independent SCTP peer over a DatagramConn (AF_CONN mode), configured the way the
// product's peers are: no AUTH, no ASCONF, no ECN, PR-SCTP and stream reset on, 65535 streams,
// path MTU 1150 with PMTU discovery off, 1 MiB socket buffers, CRC32c computed and checked.
// usrsctp keeps process-wide state: a process that uses this uses it for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace wd::interop {

inline const Error ErrUsrsctp = Error::New("usrsctp call failed");

struct UsrsctpOptions {
  std::uint16_t port = 5000;
  std::uint32_t mtu = 1150;
  int bufferBytes = 1 << 20;
  std::uint16_t streams = 65535;
};

struct UsrsctpMessage {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  std::vector<std::uint8_t> data;
};

struct UsrsctpEvent {
  enum class Kind {
    CommUp,
    CommLost,  // the association ended without a graceful shutdown (e.g. an ABORT came in)
    Restart,
    ShutdownComplete,
    CantStart,
    PeerShutdown,  // the peer sent SHUTDOWN
    StreamReset,
    SendFailed,
    PartialDeliveryAborted,
  };
  Kind kind;
  std::uint16_t flags = 0;
  std::uint32_t error = 0;
  std::vector<std::uint16_t> streams;  // StreamReset
  std::string reason;                  // CommLost: the ABORT's cause bytes, when carried
};
std::string KindName(UsrsctpEvent::Kind k);

struct UsrsctpSendOptions {
  bool unordered = false;
  std::uint16_t prPolicy = 0;  // SCTP_PR_SCTP_NONE, _TTL (ms) or _RTX (retransmissions)
  std::uint32_t prValue = 0;
};

// usrsctp's process-wide counters (a subset of struct sctpstat).
struct UsrsctpCounters {
  std::uint32_t checksumErrors = 0;
  std::uint32_t outPackets = 0;
  std::uint32_t inPackets = 0;
  std::uint32_t recvDupData = 0;
  std::uint32_t aborted = 0;
};
UsrsctpCounters ReadUsrsctpCounters();

// usrsctp's own CRC32c over a packet whose checksum field is zero, for checking ours.
std::uint32_t UsrsctpCrc32c(std::span<const std::uint8_t> packet);

class UsrsctpPeer {
 public:
  // The client connects at once; the server listens and takes the first association.
  static Result<std::unique_ptr<UsrsctpPeer>> Client(std::unique_ptr<DatagramConn> conn,
                                                     const UsrsctpOptions& opts = {});
  static Result<std::unique_ptr<UsrsctpPeer>> Server(std::unique_ptr<DatagramConn> conn,
                                                     const UsrsctpOptions& opts = {});
  // Aborts an association that is still up (quietly, without a reason) and stops the tasks.
  ~UsrsctpPeer();
  UsrsctpPeer(const UsrsctpPeer&) = delete;
  UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

  // Waits until the association is up (the CommUp event is also queued for NextEvent).
  Status WaitUp(const Context& ctx);
  // Queues one whole message, waiting for room in the send buffer.
  Status Send(const Context& ctx, std::uint16_t stream, std::uint32_t ppid,
              std::span<const std::uint8_t> data, const UsrsctpSendOptions& so = {});
  Result<UsrsctpMessage> Recv(const Context& ctx);
  Result<UsrsctpEvent> NextEvent(const Context& ctx);
  // Waits for an event of the given kind, dropping the others.
  Result<UsrsctpEvent> WaitEvent(const Context& ctx, UsrsctpEvent::Kind kind);
  // Resets the given outgoing streams (RFC 6525).
  Status ResetOutgoing(std::span<const std::uint16_t> streams);
  // Sends an ABORT whose user-initiated cause carries `reason`.
  Status Abort(std::string_view reason);
  // Starts a graceful SHUTDOWN once the queued data is acknowledged.
  Status Shutdown();

  struct Impl;

 private:
  explicit UsrsctpPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wd::interop
