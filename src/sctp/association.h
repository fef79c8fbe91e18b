// An SCTP association over a datagram connection (in this system the DTLS connection of a peer
// link), and its streams. A read task hands each packet to the protocol core; whichever thread
// leaves the core with something to send writes it, so no packet waits for a hand-off between
// threads; the core's timers run on a serial executor on the injected clock. Nothing holds the
// association lock while it does I/O or computes checksums.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log_leveled.h"
#include "sctp/core.h"

namespace wd::sctp {

struct Config {
  std::shared_ptr<LoggerFactory> loggerFactory;
  std::shared_ptr<DatagramConn> netConn;
  bool blockWrite = false;
  std::uint32_t mtu = 0;
  std::uint32_t maxReceiveBufferSize = 0;
  std::uint32_t maxMessageSize = 0;
  bool enableInterleaving = true;
  Clock* clock = nullptr;
  // See CoreConfig: zero turns either off.
  Duration probeAfter{};
  Duration probeInterval{};
  Duration silenceLimit{};
  Duration maxHandshakeRetransmit{};
};

// An option applies to the configuration being built; a refusal is returned before anything
// is created. Every option serves both the client and the server side.
using AssociationOption = std::function<Status(Config&)>;

AssociationOption WithNetConn(std::shared_ptr<DatagramConn> conn);
AssociationOption WithBlockWrite(bool block);
AssociationOption WithMTU(std::uint32_t mtu);
AssociationOption WithMaxMessageSize(std::uint32_t size);
AssociationOption WithMaxReceiveBufferSize(std::uint32_t size);
AssociationOption WithEnableInterleaving(bool enable);
AssociationOption WithLoggerFactory(std::shared_ptr<LoggerFactory> f);
AssociationOption WithClock(Clock& clock);
// Probes a peer not heard for `probeAfter`, and again every `probeInterval` (`probeAfter` when
// zero) while it stays unheard, and ends the association, its streams failing with
// ErrPeerSilent, once nothing was heard for `silenceLimit` (zero turns either off). The limit,
// when set, must exceed both probe times, or ErrLivenessOption.
AssociationOption WithLiveness(Duration probeAfter, Duration silenceLimit,
                               Duration probeInterval = {});
// INIT and COOKIE-ECHO are sent again after a wait doubled each time up to `longest`, for as
// long as ClientContext's context lets the handshake go on (see CoreConfig).
AssociationOption WithMaxHandshakeRetransmit(Duration longest);

class Stream;
class Association;

// Creates the association as the initiating side and completes the handshake, bounded by ctx.
Result<std::shared_ptr<Association>> ClientContext(const Context& ctx,
                                                   std::vector<AssociationOption> options);
// Creates the association as the accepting side and waits, without a time limit, for the
// handshake; closing the connection ends the wait.
Result<std::shared_ptr<Association>> ServerWithOptions(std::vector<AssociationOption> options);

struct ReadResult {
  std::size_t n = 0;
  PayloadProtocolIdentifier ppi = 0;
};
// The payload of a short-buffer read error: the length of the message that did not fit.
struct ShortBufferInfo {
  std::size_t messageLength = 0;
};

class Association {
 public:
  struct Impl;
  explicit Association(std::shared_ptr<Impl> impl);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Sends an ABORT with a User-Initiated Abort cause carrying `reason`, then ends the
  // association. Must not be called from the association's own threads.
  void Abort(std::string_view reason);
  // Ends the association at once, telling the peer nothing.
  Status Close();
  Result<std::shared_ptr<Stream>> OpenStream(std::uint16_t si, PayloadProtocolIdentifier ppi);
  // The next stream the peer opened; ErrEOF once the association has ended.
  Result<std::shared_ptr<Stream>> AcceptStream();
  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);

  AssociationState State() const;
  std::string Name() const;
  std::uint64_t BytesSent() const;
  std::uint64_t BytesReceived() const;
  AssociationCore::Stats Stats() const;
  std::uint32_t MaxMessageSize() const;
  // How often a blocked call (read, blocked write, accept, wait for the send buffer) was
  // woken to look again: shows whether inbound traffic wakes threads it does not concern.
  std::uint64_t Wakeups() const;
  // Blocking writes waiting for the association's write turn.
  std::size_t WritersWaiting() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  ~Stream();

  std::uint16_t StreamIdentifier() const;
  void SetReliabilityParams(bool unordered, std::uint8_t relType, std::uint32_t relVal);
  // The next whole message. ErrShortBuffer (payload ShortBufferInfo) when it does not fit;
  // it then stays queued.
  Result<ReadResult> ReadSCTP(std::span<std::uint8_t> buf);
  // nullopt clears the deadline.
  Status SetReadDeadline(std::optional<MonoTime> deadline);
  // Bounds a write that waits for an earlier write of the association (blocking writes).
  Status SetWriteDeadline(std::optional<MonoTime> deadline);
  Result<std::size_t> WriteSCTP(std::span<const std::uint8_t> payload,
                                PayloadProtocolIdentifier ppi);
  // Resets the outgoing stream after the data written before it, and ends reading: what is
  // queued unread and whatever still arrives on the stream is dropped. A read after it returns
  // only the end of the stream, once the peer resets its side, or the deadline's error.
  Status Close();
  // Whether the peer has reset its side of the stream; its reads end once drained.
  bool ResetByPeer() const;
  StreamStateKind State() const;
  // Bytes written on this stream and not yet acknowledged by the peer.
  std::uint64_t BufferedAmount() const;
  // Blocks until BufferedAmount() is at most `threshold`, the deadline passes (ErrTimeout) or
  // the association ends (ErrAssociationClosed, with the reason it ended itself if it did).
  Status WaitBufferedAmountAtMost(std::uint64_t threshold, std::optional<MonoTime> deadline);
  PayloadProtocolIdentifier DefaultPayloadType() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wd::sctp
