// The secure link to the admitted peer: DTLS over the peer's ICE connection, an SCTP
// association over DTLS, and one data channel per file, each read and written as a byte stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "datachannel/datachannel.h"
#include "dtls/certificate.h"
#include "dtls/conn.h"
#include "sctp/association.h"
#include "session/file_conn.h"

namespace wd::session {

inline const Error ErrPeerAddressNotSelected =
    Error::New("file channel: peer address is not selected");
inline const Error ErrPeerCertificateRejected =
    Error::New("file channel: peer certificate rejected");
inline const Error ErrShortWrite = Error::New("short write");

inline constexpr const char* kFileChannelLabel = "wendrall-drop";
inline constexpr std::size_t kFilePieceSize = 16384;
inline constexpr std::size_t kFileMessageBuffer = 65536;

// The certificate the session presents, made from the identity's 64-byte private key.
Result<dtls::Certificate> fileCertificate(
    std::span<const std::uint8_t, crypto::kEd25519PrivateKeySize> privateKey,
    Clock& clock = SystemClock());

// The ICE connection as DTLS's transport. Closing it never closes the ICE connection (the
// keeper owns that): it ends this link's use of it and wakes a read blocked in it.
class icePacket final : public DatagramConn {
 public:
  icePacket(std::shared_ptr<DatagramConn> conn, Clock& clock);
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  Status WritePacket(std::span<const std::uint8_t> packet) override;
  // Batches pass through to the ICE connection whole.
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> lengths) override;
  Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                      std::size_t& written) override;
  void SetReadDeadline(std::optional<MonoTime> t) override;
  void SetWriteDeadline(std::optional<MonoTime> t) override;
  Status Close() override;

 private:
  std::shared_ptr<DatagramConn> conn_;
  Clock& clock_;
  std::mutex mu_;
  bool closed_ = false;
};

class fileStack;

// Takes the stream ID for the next outgoing channel from `next` and advances it by two,
// wrapping, never handing out 65535 (no valid stream ID with 65,535 streams negotiated).
std::uint16_t takeStreamID(std::uint16_t& next);

class fileLink : public std::enable_shared_from_this<fileLink> {
 public:
  ~fileLink();
  // An outgoing data channel on the next stream ID.
  Result<std::shared_ptr<fileStack>> Dial(const Context& ctx);
  // The next data channel the peer opens.
  Result<std::shared_ptr<fileStack>> Accept(const Context& ctx);
  // The file stream over one of this link's data channels.
  std::shared_ptr<fileStack> Stream(std::shared_ptr<datachannel::DataChannel> channel);
  // Aborts the association ("close") and closes DTLS, once. Every file stream fails after.
  Status Close();

  bool client() const { return client_; }
  sctp::Association& association() { return *association_; }

  fileLink(std::shared_ptr<dtls::Conn> dtls, std::shared_ptr<sctp::Association> association,
           bool client);

 private:
  std::optional<std::uint16_t> alloc();  // under mu_; none once closed

  std::shared_ptr<dtls::Conn> dtls_;
  std::shared_ptr<sctp::Association> association_;
  bool client_;
  std::mutex mu_;
  std::uint16_t next_;
  bool closed_ = false;
};

struct LinkOptions {
  Clock* clock = nullptr;  // SystemClock() when null; the ICE connection's deadlines run on it
  Duration initialRetransmit{0};  // the DTLS handshake's first retransmission; 0: 1 s
  // The peer's end of a link can go without a word reaching this side (its goodbye lost in the
  // very outage that made it let go, while this side's ICE session kept hearing the peer): an
  // association that hears nothing from the peer for `probeAfter` probes it, again every
  // `probeInterval` while it stays unheard, and one that has heard nothing for `silenceLimit`
  // ends, and the link with it. The limit is longer than the ICE session takes to go
  // Disconnected (3 s), so a loss both sides ride out keeps the link; and it spans some forty
  // probes, each lost or answered on its own, so that a path losing even 40 % each way at
  // random does not lose them all (0.64^38 for one silence: less than once in two thousand
  // hours of such a path).
  Duration probeAfter = std::chrono::seconds(1);
  Duration probeInterval = std::chrono::milliseconds(100);
  Duration silenceLimit = std::chrono::seconds(5);
};

// Opens DTLS then SCTP over `ice` in the given role; ctx bounds both handshakes. The side whose
// key is lower is the client of both.
Result<std::shared_ptr<fileLink>> openFileLink(const Context& ctx,
                                               std::shared_ptr<DatagramConn> ice,
                                               std::optional<AddrPort> remote,
                                               const dtls::Certificate& certificate,
                                               const std::array<std::uint8_t, 32>& peerPublic,
                                               bool client, const LinkOptions& opts = {});

class fileStack final : public FileConn {
 public:
  // `association` is the link's, which the stream does not keep alive (fileLink::Stream).
  fileStack(std::shared_ptr<datachannel::DataChannel> channel,
            std::weak_ptr<sctp::Association> association);
  ~fileStack() override;

  // A message at a time: an empty message is skipped, never taken as the end of the stream.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Pieces of at most 16,384 bytes, each one binary message, in order.
  Status Write(std::span<const std::uint8_t> data) override;
  Status SetDeadline(std::optional<MonoTime> t) override;
  Status Close() override;

  datachannel::DataChannel& channel() { return *channel_; }

 private:
  Error failed(const Error& err) const;

  std::shared_ptr<datachannel::DataChannel> channel_;
  std::weak_ptr<sctp::Association> association_;
  std::mutex mu_;  // guards the members below but never the channel read
  std::vector<std::uint8_t> buf_;  // one message's bytes, [off_, off_ + len_) not yet handed out
  std::size_t off_ = 0, len_ = 0;
  std::optional<Error> pending_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace wd::session
