/*
 * Drives an OpenSSL DTLS 1.2 connection that owns no socket. A custom BIO sends each library write
 * into output_, or during Seal into the caller's buffer, and serves reads from the one datagram in
 * input_ while Receive runs. State moves from kNew through kHandshaking to kEstablished and ends
 * at kClosed or kFailed; Step advances the handshake, then reads application records. VerifyPeer
 * and ClientHello set flags that ErrorFromSSL turns into specific errors. Callers must collect
 * output with TakeOutput after each call and send it, since Core does no I/O and no locking.
 */
#include "dtls/core.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace wd::dtls {

namespace {

BIO_METHOD* DatagramMethod();

// Reports the oldest queued error, or its code in hex when it has no reason string, then empties
// the whole queue so later calls never see stale errors.
std::string ReasonText() {
  unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    text = r ? r : fmt::format("error {:#x}", e);
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Core::Core(Role role, const Config& cfg) : role_(role), cfg_(cfg) {}

// SSL_free also frees the BIO attached by SSL_set_bio.
Core::~Core() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Any early return destroys c, and its destructor frees whichever of ctx_ and ssl_ already exist.
Result<std::unique_ptr<Core>> Core::New(Role role, const Config& cfg) {
  if (!cfg.certificate.x509 || !cfg.certificate.key)
    return Fail("dtls: no certificate configured");
  std::unique_ptr<Core> c(new Core(role, cfg));
  ERR_clear_error();
  auto fail = [](const char* what) {
    return Fail(Error::New(fmt::format("dtls: {}: {}", what, ReasonText())));
  };
  c->ctx_ = SSL_CTX_new(DTLS_method());
  if (!c->ctx_) return fail("create context");
  SSL_CTX* ctx = c->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1)
    return fail("protocol version");
  // With SSL_OP_NO_QUERY_MTU, the library uses the MTU set below instead of asking the BIO for
  // one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU |
                               SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") != 1)
    return fail("cipher list");
  // Only Ed25519 signatures, in both directions: the Ed25519 certificate is the one chosen
  // and sent, and the peer must sign with its identity key.
  if (SSL_CTX_set1_sigalgs_list(ctx, "ed25519") != 1 ||
      SSL_CTX_set1_client_sigalgs_list(ctx, "ed25519") != 1)
    return fail("signature algorithms");
  // Loaded before the configured pair, so SSL_CTX_check_private_key below tests the configured
  // pair, the last one set.
  if (role == Role::kServer) {
    const Certificate& companion = detail::ServerCompanionCertificate();
    if (SSL_CTX_use_certificate(ctx, companion.x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, companion.key.get()) != 1)
      return fail("companion certificate");
  }
  if (SSL_CTX_use_certificate(ctx, cfg.certificate.x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cfg.certificate.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return fail("certificate");
  // The peer's certificate is judged by VerifyPeer alone (no chain to a trusted root exists);
  // a server requires one.
  SSL_CTX_set_verify(ctx,
                     SSL_VERIFY_PEER | (role == Role::kServer ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
  // Both callbacks get the raw Core pointer. This is sound because the Core owns ctx_ and ssl_ and
  // frees them first.
  SSL_CTX_set_cert_verify_callback(ctx, &Core::VerifyPeer, c.get());
  if (role == Role::kServer) SSL_CTX_set_client_hello_cb(ctx, &Core::ClientHello, c.get());

  c->ssl_ = SSL_new(ctx);
  if (!c->ssl_) return fail("create connection");
  // The BIO's data is this Core, which BioRead and BioWrite recover; the same BIO serves both
  // directions.
  BIO* bio = BIO_new(DatagramMethod());
  if (!bio) return fail("create bio");
  BIO_set_data(bio, c.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(c->ssl_, bio, bio);
  if (SSL_set_mtu(c->ssl_, cfg.mtu) <= 0) return fail("mtu");
  // The custom backoff applies only when one of the settings is positive; otherwise the library's
  // own timer schedule stays.
  if (cfg.initialRetransmit > Duration::zero() || cfg.maxRetransmit > Duration::zero()) {
    SSL_set_app_data(c->ssl_, c.get());
    DTLS_set_timer_cb(c->ssl_, &Core::NextTimeout);
  }
  if (role == Role::kClient)
    SSL_set_connect_state(c->ssl_);
  else
    SSL_set_accept_state(c->ssl_);
  return c;
}

// Runs once. A server waits for a ClientHello. A client's Step with no output buffer writes its
// ClientHello into output_, because sink_ is unset.
Status Core::Start() {
  if (state_ != State::kNew) return Ok();
  state_ = State::kHandshaking;
  if (role_ == Role::kServer) return Ok();
  auto r = Step({});
  if (!r) return Fail(r.error());
  return Ok();
}

// The failure is sticky: Step, Receive, ReadPending and Seal return failure_ from now on.
std::unexpected<Error> Core::FailWith(Error e) {
  state_ = State::kFailed;
  failure_ = e;
  return Fail(std::move(e));
}

Error Core::ErrorFromSSL(int ret, const Error& base) {
  int kind = SSL_get_error(ssl_, ret);
  // Read before ReasonText empties the queue. Otherwise the missing-certificate case could not be
  // told apart.
  unsigned long first = ERR_peek_error();
  bool noCert = role_ == Role::kServer && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
  std::string reason = ReasonText();
  // A rejected or missing peer certificate takes priority, then a hello without EMS; only then is
  // the library's reason wrapped.
  if (peerRejected_ || noCert) return ErrPeerCertificateRejected;
  if (helloWithoutEms_) return ErrNoExtendedMasterSecret;
  if (reason.empty()) reason = fmt::format("library error kind {}", kind);
  return Error::Wrap(fmt::format("{}: {}", base.Message(), reason), base);
}

// Runs once the library reports success, rechecking what the configuration demands: version,
// cipher suite, extended master secret, and the peer's key regardless of the verify callback.
Status Core::CheckEstablished() {
  if (SSL_version(ssl_) != DTLS1_2_VERSION) return Fail(Error::Wrap(
      "dtls: handshake failed: negotiated another protocol version", ErrHandshakeFailed));
  if (CipherId() != kCipherSuite)
    return Fail(Error::Wrap("dtls: handshake failed: negotiated another cipher suite",
                            ErrHandshakeFailed));
  // The library offers the extension but cannot insist on it: a peer that left it out is
  // refused here, before any application data moves.
  if (SSL_get_extms_support(ssl_) != 1) return Fail(ErrNoExtendedMasterSecret);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (!CertificateMatchesKey(peer, cfg_.peerKey)) return Fail(ErrPeerCertificateRejected);
  return Ok();
}

Result<std::size_t> Core::Step(std::span<std::uint8_t> out) {
  if (state_ == State::kHandshaking) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int kind = SSL_get_error(ssl_, r);
      // Waiting for the peer's next datagram is not an error, so Step returns 0.
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 0;
      }
      Error e = ErrorFromSSL(r, ErrHandshakeFailed);
      return FailWith(e);
    }
    if (auto s = CheckEstablished(); !s) {
      // Queues close_notify into output_, so the caller can tell the peer the link is refused.
      SSL_shutdown(ssl_);
      ERR_clear_error();
      return FailWith(s.error());
    }
    state_ = State::kEstablished;
    // The datagram that finished the handshake may carry application records; they are read only
    // when there is a buffer to take them.
    if (out.empty() || !HasPending()) return 0;
  }
  if (state_ == State::kEstablished) return ReadApp(out);
  // Closed or failed: a stored failure is reported, otherwise end of stream.
  if (failure_) return Fail(*failure_);
  return Fail(ErrEOF);
}

Result<std::size_t> Core::ReadApp(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  std::size_t n = 0;
  ERR_clear_error();
  int r = SSL_read_ex(ssl_, out.data(), out.size(), &n);
  if (r == 1) {
    // A record longer than `out` leaves its tail behind: drop it, as a datagram socket drops
    // what does not fit, and say so.
    if (n == out.size() && SSL_pending(ssl_) > 0) {
      // A 512-byte sink: the tail is read in chunks and discarded until nothing remains pending.
      std::uint8_t sink[512];
      std::size_t m = 0;
      while (SSL_pending(ssl_) > 0 && SSL_read_ex(ssl_, sink, sizeof sink, &m) == 1) {
      }
      ERR_clear_error();
      return Fail(ErrShortBuffer);
    }
    return n;
  }
  int kind = SSL_get_error(ssl_, r);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return 0;
    // The peer's close_notify. This is not stored as a failure, and the state becomes kClosed.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      state_ = State::kClosed;
      return Fail(ErrEOF);
    default:
      return FailWith(ErrorFromSSL(r, ErrConnectionFailed));
  }
}

Result<std::size_t> Core::Receive(std::span<const std::uint8_t> datagram,
                                  std::span<std::uint8_t> out) {
  if (state_ == State::kNew) {
    if (auto s = Start(); !s) return Fail(s.error());
  }
  if (Ended()) return failure_ ? Fail(*failure_) : Fail(ErrEOF);
  // The library still buffers records from the previous datagram; callers drain them with
  // ReadPending first.
  if (HasPending()) return Fail("dtls: a datagram still holds unread records");
  // input_ points at the caller's bytes only during Step. It is cleared afterwards so BioRead
  // never sees a stale span.
  input_ = datagram;
  auto r = Step(out);
  input_ = {};
  return r;
}

bool Core::HasPending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

Result<std::size_t> Core::ReadPending(std::span<std::uint8_t> out) {
  if (Ended()) return failure_ ? Fail(*failure_) : Fail(ErrEOF);
  return Step(out);
}

Result<std::size_t> Core::Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (state_ != State::kEstablished) {
    if (failure_) return Fail(*failure_);
    return Fail(state_ == State::kClosed ? ErrConnClosed : ErrNotEstablished);
  }
  // Oversize is checked first, so even a message larger than DataMTU that would be refused gets
  // ErrRecordTooLarge.
  if (plain.size() > DataMTU()) return Fail(ErrRecordTooLarge);
  // An empty message produces no record and writes nothing.
  if (plain.empty()) return 0;
  if (out.size() < plain.size() + kDatagramOverhead) return Fail(ErrShortBuffer);
  // While sink_ is set, BioWrite copies the record into out instead of queuing it in output_.
  sink_ = out;
  sinkLen_ = 0;
  sinkOverflow_ = false;
  std::size_t written = 0;
  ERR_clear_error();
  int r = SSL_write_ex(ssl_, plain.data(), plain.size(), &written);
  sink_ = {};
  if (r != 1) return FailWith(ErrorFromSSL(r, ErrConnectionFailed));
  // Not stored as a failure, so the connection stays usable.
  if (sinkOverflow_) return Fail(ErrShortBuffer);
  return sinkLen_;
}

// Only a running handshake timer counts, measured as time left. For example, tv {0, 250000} gives
// 250 ms.
std::optional<Duration> Core::TimeoutIn() const {
  if (state_ != State::kHandshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Status Core::HandleTimeout() {
  if (state_ != State::kHandshaking) return Ok();
  ERR_clear_error();
  // A retransmission goes through BioWrite into output_, and the caller sends it.
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    auto e = FailWith(ErrorFromSSL(-1, ErrHandshakeFailed));
    return e;
  }
  ERR_clear_error();
  return Ok();
}

void Core::Shutdown() {
  if (state_ == State::kHandshaking || state_ == State::kEstablished) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // kFailed is kept, so failure_ still explains later calls.
  if (state_ != State::kFailed) state_ = State::kClosed;
}

// The caller gets the queued datagrams, and output_ takes over the caller's emptied vector and its
// capacity.
void Core::TakeOutput(std::vector<std::vector<std::uint8_t>>& into) {
  into.clear();
  std::swap(into, output_);
}

// This is 0 until the handshake completes, which is why Conn reads it only afterwards.
std::size_t Core::DataMTU() const {
  if (state_ != State::kEstablished) return 0;
  return DTLS_get_data_mtu(ssl_);
}

// The suite's two-byte protocol id, or 0 before one is negotiated.
std::uint16_t Core::CipherId() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

// ---- the library's hooks ---------------------------------------------------------------------

int Core::VerifyPeer(X509_STORE_CTX* store, void* arg) {
  // The chain the peer presented must hold exactly one certificate, whose key is peerKey. Anything
  // else sets peerRejected_, so the handshake fails with ErrPeerCertificateRejected.
  auto* self = static_cast<Core*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  bool alone = chain != nullptr && sk_X509_num(chain) == 1;
  if (!alone || !CertificateMatchesKey(leaf, self->cfg_.peerKey)) {
    self->peerRejected_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

int Core::ClientHello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Core*>(arg);
  const unsigned char* ext = nullptr;
  std::size_t len = 0;
  // Server side only. A ClientHello without the extended master secret extension ends the
  // handshake with a handshake_failure alert, and ErrorFromSSL reports ErrNoExtendedMasterSecret.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_extended_master_secret, &ext, &len) != 1) {
    self->helloWithoutEms_ = true;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

Duration RetransmitTimeout(std::optional<Duration> previous, Duration initial, Duration max) {
  using namespace std::chrono_literals;
  // Non-positive settings fall back to 1 s initial and 60 s maximum.
  if (initial <= Duration::zero()) initial = 1s;
  if (max <= Duration::zero()) max = 60s;
  // The first timeout is capped by max too, so initial 1 s with max 500 ms gives 500 ms.
  if (!previous) return std::min(initial, max);
  return std::min(*previous * 2, max);
}

unsigned int Core::NextTimeout(SSL* ssl, unsigned int previousUs) {
  using std::chrono::microseconds;
  auto* self = static_cast<Core*>(SSL_get_app_data(ssl));
  std::optional<Duration> previous;
  // 0 µs means no timer has run yet, so the first timeout is chosen.
  if (previousUs != 0) previous = microseconds(previousUs);
  const Duration next =
      RetransmitTimeout(previous, self->cfg_.initialRetransmit, self->cfg_.maxRetransmit);
  const auto us = std::chrono::duration_cast<microseconds>(next).count();
  // Kept between 1 µs and 60 s in the unsigned microseconds the library expects. A 120 s result is
  // returned as 60,000,000.
  return static_cast<unsigned int>(std::clamp<long long>(us, 1, 60'000'000));
}

int Core::BioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<Core*>(BIO_get_data(b));
  // Writes complete at once and never ask the library to retry.
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto bytes = reinterpret_cast<const std::uint8_t*>(data);
  auto n = static_cast<std::size_t>(len);
  if (self->sink_.data() != nullptr) {
    // The full length is still claimed, so the library does not retry; Seal reports the overflow
    // as ErrShortBuffer.
    if (self->sinkLen_ + n > self->sink_.size()) {
      self->sinkOverflow_ = true;
      return len;
    }
    std::memcpy(self->sink_.data() + self->sinkLen_, bytes, n);
    self->sinkLen_ += n;
    return len;
  }
  // Each library write becomes one queued datagram.
  self->output_.emplace_back(bytes, bytes + n);
  return len;
}

int Core::BioRead(BIO* b, char* data, int len) {
  auto* self = static_cast<Core*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // With no datagram, a retry-read makes the library report WANT_READ, which Step and ReadApp turn
  // into 0.
  if (self->input_.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  // One read takes the whole datagram; what does not fit is dropped, as a datagram socket does.
  std::size_t n = std::min(self->input_.size(), static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(data, self->input_.data(), n);
  // One read per datagram, so a second read in the same Step finds nothing.
  self->input_ = {};
  return static_cast<int>(n);
}

// Flush succeeds trivially because writes finish at once; every other control request answers 0.
long Core::BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

namespace {

// Created once, under C++'s thread-safe static initialization, and kept for the life of the
// process; allocation failure aborts.
BIO_METHOD* DatagramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wd dtls datagrams");
    if (!m) std::abort();
    BIO_meth_set_write(m, &Core::BioWrite);
    BIO_meth_set_read(m, &Core::BioRead);
    BIO_meth_set_ctrl(m, &Core::BioCtrl);
    return m;
  }();
  return method;
}

}  // namespace
}  // namespace wd::dtls
