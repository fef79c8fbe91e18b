// The DTLS 1.2 protocol for one association, without I/O: the caller hands in each received
// datagram and takes the datagrams to send; it asks when the handshake's retransmission timer
// is due and tells the core when it fired. One profile only: ECDHE-ECDSA-AES128-GCM-SHA256
// with Ed25519 certificates on both sides, extended master secret, no tickets, renegotiation or
// session cache, records cut to the configured MTU. Not thread-safe: its owner serialises calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "base/clock.h"
#include "base/error.h"
#include "dtls/certificate.h"

namespace wd::dtls {

inline const Error ErrPeerCertificateRejected = Error::New("dtls: peer certificate rejected");
inline const Error ErrNoExtendedMasterSecret =
    Error::New("dtls: peer did not negotiate the extended master secret");
inline const Error ErrRecordTooLarge =
    Error::New("dtls: message is larger than one record's payload");
inline const Error ErrNotEstablished = Error::New("dtls: handshake not complete");
inline const Error ErrHandshakeFailed = Error::New("dtls: handshake failed");
inline const Error ErrConnectionFailed = Error::New("dtls: connection failed");

inline constexpr std::uint32_t kDefaultMTU = 1200;
inline constexpr std::uint16_t kCipherSuite = 0xC02B;  // ECDHE-ECDSA-AES128-GCM-SHA256

enum class Role { kClient, kServer };

struct Config {
  Certificate certificate;  // ours, Ed25519
  std::array<std::uint8_t, 32> peerKey{};  // the Ed25519 key the peer's certificate must carry
  std::uint32_t mtu = kDefaultMTU;         // largest datagram sent
  // The handshake's first retransmission timeout, doubled on each expiry up to
  // `maxRetransmit`; zero keeps the library's own (1 s).
  Duration initialRetransmit{0};
  // The longest wait between two retransmissions of a flight; zero keeps the library's own
  // (60 s).
  Duration maxRetransmit{0};
};

// The handshake's retransmission timeout after `previous` (none: the first one): `initial`,
// doubled on each expiry up to `max`; a zero `initial` is 1 s, a zero `max` 60 s.
Duration RetransmitTimeout(std::optional<Duration> previous, Duration initial, Duration max);

class Core {
 public:
  static Result<std::unique_ptr<Core>> New(Role role, const Config& cfg);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the handshake; a client's first flight goes to the output.
  Status Start();

  // Hands in one received datagram (read during the call, not kept). During the handshake it
  // advances it; afterwards it decrypts the datagram's first application record straight into
  // `out` (ErrShortBuffer, the record dropped, when it does not fit).
  // Returns the application bytes written to `out` (0 when there were none). Call only when
  // HasPending() is false. ErrEOF once the peer closed; a failure ends the core.
  Result<std::size_t> Receive(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // True while a datagram handed in earlier still holds records; ReadPending yields them.
  bool HasPending() const;
  Result<std::size_t> ReadPending(std::span<std::uint8_t> out);

  // Encrypts `plain` as one record straight into `out` (which must hold DatagramOverhead() more
  // bytes than plain) and returns the datagram's length. Refuses more than DataMTU() bytes.
  Result<std::size_t> Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

  // Time left on the handshake's retransmission timer, when one runs. The library measures
  // it on its own clock; the caller schedules the wake-up on its own and calls HandleTimeout.
  std::optional<Duration> TimeoutIn() const;
  Status HandleTimeout();

  // Sends close_notify (to the output) and ends the core.
  void Shutdown();

  // Datagrams waiting to be sent (handshake flights, retransmissions, alerts): swapped into
  // `into`, which is cleared first.
  void TakeOutput(std::vector<std::vector<std::uint8_t>>& into);
  bool HasOutput() const { return !output_.empty(); }

  bool Established() const { return state_ == State::kEstablished; }
  bool Ended() const { return state_ == State::kClosed || state_ == State::kFailed; }
  std::optional<Error> Failure() const { return failure_; }
  // Largest payload of one record; 0 before the handshake is done.
  std::size_t DataMTU() const;
  static constexpr std::size_t kDatagramOverhead = 13 + 8 + 16;  // header, explicit nonce, tag
  std::uint16_t CipherId() const;
  Role role() const { return role_; }

  // Hooks the library calls: the datagram BIO under the connection and the peer checks.
  static int BioWrite(BIO* b, const char* data, int len);
  static int BioRead(BIO* b, char* data, int len);
  static long BioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int VerifyPeer(X509_STORE_CTX* store, void* arg);
  static int ClientHello(SSL* ssl, int* alert, void* arg);
  static unsigned int NextTimeout(SSL* ssl, unsigned int previousUs);

 private:
  enum class State { kNew, kHandshaking, kEstablished, kClosed, kFailed };
  Core(Role role, const Config& cfg);
  Result<std::size_t> Step(std::span<std::uint8_t> out);
  Result<std::size_t> ReadApp(std::span<std::uint8_t> out);
  Status CheckEstablished();
  std::unexpected<Error> FailWith(Error e);
  Error ErrorFromSSL(int ret, const Error& base);

  Role role_;
  Config cfg_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  State state_ = State::kNew;
  std::optional<Error> failure_;
  bool peerRejected_ = false;
  bool helloWithoutEms_ = false;

  // The datagram being read, while Receive runs.
  std::span<const std::uint8_t> input_;
  // Where Seal's record goes, while Seal runs.
  std::span<std::uint8_t> sink_;
  std::size_t sinkLen_ = 0;
  bool sinkOverflow_ = false;
  std::vector<std::vector<std::uint8_t>> output_;
};

}  // namespace wd::dtls
