/*
 * A TURN client over one UDP socket: it resolves the server once, runs a receive task that reads
 * datagrams in batches and sorts them into STUN messages and ChannelData, and matches each
 * response to a pending transaction by its transaction ID. PerformTransaction inserts a
 * transaction into trMap_, sends it, rearms a retransmission timer and, unless the result is
 * ignored, blocks until the receive task, the timer or Close delivers an outcome. Allocate and
 * AdoptAllocation send an unauthenticated request, take the nonce and realm from the challenge,
 * send the authenticated request and commit a relayed connection. Transactions sit under trMapMu_,
 * the relayed connection under mu_ and realm and key under credMu_; Close and DetachAllocation
 * close transactions first and join the listener last.
 */
#include "turn/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

#include "turn/schedule.h"
#include "turn/udp_conn.h"

namespace wd::turn {

namespace {

// Each receive buffer holds any datagram a 16-bit UDP length can describe, so no read is cut
// short.
constexpr std::size_t kReceiveBufferSize = 65535;

// Big-endian read; the caller makes sure four bytes are there, e.g. 00 00 01 02 gives 258.
std::uint32_t ReadU32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
// Big-endian read of two bytes the caller has checked, e.g. 01 02 gives 258.
std::uint16_t ReadU16(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// "host:port" to an address: a literal directly, a name through the system resolver (IPv4).
Result<AddrPort> ResolveUdp(const std::string& text) {
  if (auto literal = AddrPort::Parse(text)) return *literal;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return Fail(fmt::format("turn: resolve {}: missing port", text));
  std::string host = text.substr(0, colon);
  // Brackets are stripped only when something sits between them, so "[]" stays as it is and goes
  // to the resolver unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string portText = text.substr(colon + 1);
  // The whole port text must be digits: "80x" fails on the end check, an empty port fails on the
  // error code, and "70000" fails the range check. Port 0 passes.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return Fail(fmt::format("turn: resolve {}: invalid port", text));
  addrinfo hints{};
  // IPv4 only; a name with only IPv6 addresses fails in getaddrinfo or with "no IPv4 address".
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return Fail(fmt::format("turn: resolve {}: {}", text, ::gai_strerror(rc)));
  std::optional<AddrPort> found;
  // The first entry that converts wins. Its port is replaced by the parsed one, since no service
  // was passed to the resolver.
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next)
    if (auto a = AddrPort::FromSockaddr(ai->ai_addr, ai->ai_addrlen))
      found = AddrPort(a->Addr().Unmap(), static_cast<std::uint16_t>(port));
  ::freeaddrinfo(res);
  if (!found) return Fail(fmt::format("turn: resolve {}: no IPv4 address", text));
  return *found;
}

// The long-term key depends on the realm, so it is derived again whenever a challenge brings a
// realm.
std::vector<std::uint8_t> KeyBytes(const std::string& user, const std::string& realm,
                                   const std::string& password) {
  auto key = stun::LongTermKey(user, realm, password);
  return {key.begin(), key.end()};
}

}  // namespace

// Non-blocking: the compare-exchange moves 0 to 1, and a second Lock while the first still holds
// fails with ErrDoubleLock instead of waiting.
Status TryLock::Lock() {
  std::uint32_t expected = 0;
  if (!n_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return Fail(ErrDoubleLock);
  return Ok();
}

// The client lives in a shared_ptr because PerformTransaction and Commit call weak_from_this and
// shared_from_this. A missing conn fails before any name lookup, and the server address resolved
// here stays fixed for the client's life.
Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg) {
  auto log = (cfg.loggerFactory ? cfg.loggerFactory : SilentLoggerFactory())->NewLogger("turnc");
  if (!cfg.conn) return Fail(ErrNilConn);
  auto addr = ResolveUdp(cfg.turnServerAddr);
  if (!addr) return Fail(addr.error());
  log->Debugf("Resolved TURN server {} to {}", cfg.turnServerAddr, *addr);
  return std::shared_ptr<Client>(new Client(std::move(cfg), *addr));
}

// Defaults: the system clock, an RTO of 200 ms when the configured one is zero or negative, and a
// silent logger factory.
Client::Client(ClientConfig cfg, AddrPort serverAddr)
    : conn_(cfg.conn),
      clock_(cfg.clock ? *cfg.clock : SystemClock()),
      serverAddr_(serverAddr),
      username_(cfg.username),
      password_(cfg.password),
      rto_(cfg.rto > Duration::zero() ? cfg.rto : std::chrono::milliseconds(200)),
      loggerFactory_(cfg.loggerFactory ? cfg.loggerFactory : SilentLoggerFactory()),
      log_(loggerFactory_->NewLogger("turnc")),
      settings_(cfg),
      realm_(cfg.realm) {}

// Close returns at once when closed_ is already set, and JoinListener returns when no listener
// runs, so this also works after an earlier Close or DetachAllocation.
Client::~Client() {
  Close();
  // A client that was never closed by DetachAllocation or Close still has its task joined.
  JoinListener();
}

std::string Client::Realm() const {
  std::shared_lock lock(credMu_);
  return realm_;
}

std::shared_ptr<UDPConn> Client::RelayedConn() const {
  std::shared_lock lock(mu_);
  return relayedConn_;
}

// ---- Receive task

Status Client::Listen() {
  // The try-lock makes a second Listen fail while a loop runs; the loop releases it when it exits,
  // so Listen can run again after a read failure.
  if (closed_.load()) return Fail(ErrClientClosed);
  if (Status st = listenTryLock_.Lock(); !st) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrAlreadyListening.Message(),
                                        st.error().Message()),
                            ErrAlreadyListening, st.error()));
  }
  // listening_ is set under listenerMu_ so that JoinListener, which checks it under the same lock,
  // knows there is a task to wait for.
  std::lock_guard lock(listenerMu_);
  listening_ = true;
  listener_.Spawn([this] { ReceiveLoop(); });
  return Ok();
}

void Client::ReceiveLoop() {
  // One read takes what is waiting, up to a batch, each datagram in a whole buffer of its own;
  // left uninitialised, so the pages no datagram reaches are never touched.
  constexpr std::size_t kBatch = UdpSocket::kMaxBatch;
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kBatch * kReceiveBufferSize]);
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < kBatch; ++i)
    bufs.emplace_back(storage.get() + i * kReceiveBufferSize, kReceiveBufferSize);
  std::vector<UdpDatagram> got;
  for (;;) {
    // Any read error ends the loop, including the one caused by the deadline JoinListener sets.
    auto n = conn_->ReadBatchFrom(bufs, got);
    if (!n) {
      log_->Debugf("Failed to read: {}. Exiting loop", n.error());
      break;
    }
    for (const UdpDatagram& d : got) {
      // A datagram that fails to be handled is only logged; the loop goes on with the next one.
      auto handled = HandleInbound(d.data, d.from);
      if (!handled) log_->Debugf("Dropping inbound datagram: {}", handled.error());
    }
  }
  // Released only after the last datagram is handled, so a new Listen cannot overlap this loop.
  listenTryLock_.Unlock();
}

// Only the caller that finds listening_ set waits; any later caller returns at once.
void Client::JoinListener() {
  std::lock_guard lock(listenerMu_);
  if (!listening_) return;
  listening_ = false;
  // The deadline ends the blocked read; the socket stays open for its owner.
  conn_->SetReadDeadline(conn_->clock().Now());
  (void)listener_.Wait();  // the receive task returns nothing to report
  conn_->SetReadDeadline(std::nullopt);
}

Result<bool> Client::HandleInbound(std::span<const std::uint8_t> data, AddrPort from) {
  // Unmapped so an IPv4-mapped IPv6 source compares equal to serverAddr_ and to transaction
  // destinations.
  from = from.Unmap();
  // A STUN message needs a full header and the magic cookie in bytes 4 to 7.
  if (data.size() >= stun::kHeaderSize && ReadU32(data.subspan(4)) == stun::kMagicCookie) {
    if (Status st = HandleStun(data, from); !st) return Fail(st.error());
    return true;
  }
  // ChannelData carries a channel number and then a length that must fit in the bytes after the
  // first four, e.g. a 10-byte datagram with length 6 passes. Only numbers in the TURN channel
  // range 0x4000 to 0x7FFF are taken as ChannelData; everything else is ignored without an error.
  if (data.size() >= 4 && ReadU16(data.subspan(2)) <= data.size() - 4) {
    const std::uint16_t channel = ReadU16(data);
    if (channel >= 0x4000 && channel <= 0x7FFF) {
      if (Status st = HandleChannelData(data, from); !st) return Fail(st.error());
      return true;
    }
  }
  log_->Trace("Ignoring non-STUN/TURN packet");
  return false;
}

Status Client::HandleChannelData(std::span<const std::uint8_t> data, AddrPort from) {
  // The source is checked before decoding, so bytes from anyone but the server are never parsed as
  // channel data.
  if (from != serverAddr_)
    return Fail(Error::Wrap(fmt::format("{}: ChannelData from {}, expected {}",
                                        ErrInboundWrongSource.Message(), from, serverAddr_),
                            ErrInboundWrongSource));
  auto cd = stun::DecodeChannelData(data);
  if (!cd) return Fail(cd.error());
  // No channel is ever bound, so no number maps to a peer.
  if (!RelayedConn()) {
    log_->Debug("No relayed conn allocated");
    return Ok();
  }
  return Fail(Error::Wrap(fmt::format("{}: {}", ErrChannelBindNotFound.Message(), cd->channel),
                          ErrChannelBindNotFound));
}

Status Client::HandleStun(std::span<const std::uint8_t> data, AddrPort from) {
  // The length field excludes the 20-byte header and must match exactly, e.g. 8 attribute bytes
  // need a 28-byte datagram.
  const std::size_t length = ReadU16(data.subspan(2));
  if (length + stun::kHeaderSize != data.size()) {
    return Fail(Error::Wrap(fmt::format("{}: {} bytes for length {}",
                                        ErrInexactStunMessage.Message(), data.size(), length),
                            ErrInexactStunMessage));
  }
  auto decoded = stun::Message::Decode(data);
  if (!decoded) {
    return Fail(Error::Wrap(
        fmt::format("{}: {}", ErrFailedToDecodeStun.Message(), decoded.error().Message()),
        ErrFailedToDecodeStun, decoded.error()));
  }
  stun::Message& m = *decoded;
  const stun::Class cls = m.Type().cls;

  // The client serves no requests, so any request it receives is refused.
  if (cls == stun::Class::kRequest) {
    return Fail(Error::Wrap(fmt::format("{} : {}", ErrUnexpectedStunRequest.Message(), m.String()),
                            ErrUnexpectedStunRequest));
  }

  if (cls == stun::Class::kIndication) {
    // Only the server relays: an indication from anyone else could pose as any peer's data.
    if (from != serverAddr_) {
      return Fail(Error::Wrap(fmt::format("{}: {} from {}, expected {}",
                                          ErrInboundWrongSource.Message(), m.Type().String(),
                                          from, serverAddr_),
                              ErrInboundWrongSource));
    }
    switch (m.Type().method) {
      case stun::Method::kData: {
        // A Data indication needs both the peer address and the payload; the peer is unmapped
        // before the relayed connection sees it.
        auto peer = m.GetXorAddress(stun::AttrType::kXorPeerAddress);
        if (!peer) return Fail(peer.error());
        auto payload = m.Get(stun::AttrType::kData);
        if (!payload) return Fail(payload.error());
        log_->Tracef("Data indication received from {}", *peer);
        if (auto rc = RelayedConn()) {
          rc->HandleInbound(*payload, peer->Unmap());
        } else {
          log_->Debug("No relayed conn allocated");
        }
        return Ok();
      }
      // Both attributes are checked so a malformed attempt reports an error, but nothing is acted
      // on.
      case stun::Method::kConnectionAttempt: {
        auto peer = m.GetXorAddress(stun::AttrType::kXorPeerAddress);
        if (!peer) return Fail(peer.error());
        auto id = m.GetUint32(stun::AttrType::kConnectionId);
        if (!id) return Fail(id.error());
        log_->Debugf("Connection attempt from {}", *peer);
        log_->Debug("No TCP allocation exists");
        return Ok();
      }
      default:
        log_->Debug("Received unsupported STUN method");
        return Ok();
    }
  }

  // A success or error response.
  const std::string key = TransactionKey(m.Id());
  std::shared_ptr<Transaction> tr;
  {
    std::lock_guard lock(trMapMu_);
    tr = trMap_.Find(key);
    if (!tr) {
      log_->Debugf("No transaction for {}", m.String());
      return Ok();
    }
    // Validation and removal happen under trMapMu_, where OnRtxTimeout also checks membership, so
    // only one of them ever ends a given transaction.
    if (auto reason = ValidateResponse(*tr, m, from)) {
      // The transaction stays live: a later valid answer or the time-out still ends it.
      log_->Debugf("Discarding response for {}: {}", key, *reason);
      return Ok();
    }
    // DeleteIf removes the key only while it still maps to this same transaction.
    tr->StopRtxTimer();
    trMap_.DeleteIf(key, tr);
  }
  // With no result queue nobody waits, so the answer is dropped once the transaction has been
  // removed.
  if (!tr->Results()) {
    log_->Debugf("No listener for {}", key);
    return Ok();
  }
  // Delivered after trMapMu_ is released, so the waiting caller never wakes while this thread
  // still holds the map lock.
  Deliver(*tr, TransactionOutcome{TransactionResult{std::move(m), from, tr->Retries()}, {}});
  return Ok();
}

// Integrity rules: an authenticated request needs integrity on a success response, while its error
// responses may lack it and are then accepted unverified. An unauthenticated request is verified
// only when the answer carries integrity and a key was captured at send time.
std::optional<Error> Client::ValidateResponse(const Transaction& tr, const stun::Message& m,
                                              AddrPort from) const {
  if (from != tr.to.Unmap()) {
    return Error::Wrap(fmt::format("{}: from {}, expected {}", ErrResponseWrongSource.Message(),
                                   from, tr.to),
                       ErrResponseWrongSource);
  }
  if (m.Type().method != tr.method) {
    return Error::Wrap(fmt::format("{}: got {}, expected {}", ErrResponseWrongMethod.Message(),
                                   stun::MethodString(m.Type().method),
                                   stun::MethodString(tr.method)),
                       ErrResponseWrongMethod);
  }
  if (m.Has(stun::AttrType::kFingerprint)) {
    if (Status st = m.VerifyFingerprint(); !st) {
      return Error::Wrap(
          fmt::format("{}: {}", ErrResponseBadFingerprint.Message(), st.error().Message()),
          ErrResponseBadFingerprint);
    }
  }
  const bool hasIntegrity = m.Has(stun::AttrType::kMessageIntegrity);
  bool verify = false;
  if (tr.authenticated) {
    if (m.Type().cls == stun::Class::kSuccess && !hasIntegrity) return ErrResponseMissingIntegrity;
    verify = hasIntegrity;
  } else {
    verify = hasIntegrity && !tr.integrity.empty();
  }
  if (verify) {
    if (Status st = m.VerifyIntegrity(tr.integrity); !st) {
      return Error::Wrap(
          fmt::format("{}: {}", ErrResponseBadIntegrity.Message(), st.error().Message()),
          ErrResponseBadIntegrity);
    }
  }
  return std::nullopt;
}

// Shared by the response path and the timeout path; the push never blocks the receive task or the
// timer.
void Client::Deliver(Transaction& tr, TransactionOutcome outcome) {
  if (auto* q = tr.Results()) {
    (void)q->TryPush(std::move(outcome));
  } else {
    log_->Debug("No listener for transaction");
  }
}

// ---- Transactions

Result<TransactionResult> Client::PerformTransaction(const stun::Message& msg, AddrPort to,
                                                     bool ignoreResult) {
  // A closed client still sends what nobody waits for: the deallocating Refresh of a relayed
  // connection closed after its client.
  if (closed_.load() && !ignoreResult) return Fail(ErrClientClosed);
  // The bytes are copied into the transaction so retransmissions resend exactly what went out
  // first.
  const auto bytes = msg.Bytes();
  std::vector<std::uint8_t> integrity;
  {
    std::shared_lock lock(credMu_);
    // The key is captured at send time, so the response is verified with the key in force when the
    // request left, even if a challenge replaces it in the meantime.
    integrity = integrity_;
  }
  auto tr = std::make_shared<Transaction>(
      clock_, TransactionKey(msg.Id()), std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
      to.Unmap(), msg.Type().method, msg.Has(stun::AttrType::kMessageIntegrity),
      std::move(integrity), rto_, !ignoreResult);
  {
    std::lock_guard lock(trMapMu_);
    // Inserted before the write so that even a response that arrives at once finds its
    // transaction; a duplicate ID fails before anything is sent.
    if (!trMap_.Insert(tr->key, tr)) return Fail(ErrDuplicateTransactionID);
  }
  log_->Tracef("Start {} transaction {} to {}", msg.Type().String(), tr->key, to);
  // A failed first write removes the transaction again, so no timer is ever started for it.
  if (Status st = conn_->WriteTo(tr->raw, to); !st) {
    std::lock_guard lock(trMapMu_);
    trMap_.DeleteIf(tr->key, tr);
    return Fail(st.error());
  }
  // The timer holds the client weakly; once the client is gone, a firing timer does nothing.
  std::weak_ptr<Client> weak = weak_from_this();
  tr->StartRtxTimer([weak](const std::shared_ptr<Transaction>& t, int n) {
    if (auto self = weak.lock()) self->OnRtxTimeout(t, n);
  });
  // The transaction stays in the map until it is answered or times out; only the caller stops
  // waiting.
  if (ignoreResult) return TransactionResult{};

  // The wait has no deadline of its own. It ends by a response, by retransmissions running out, by
  // a write failure, or when the queue closes, which is reported as ErrTransactionClosed.
  auto outcome = tr->Results()->Pop(Context::Background());
  if (!outcome) return Fail(ErrTransactionClosed);
  if (outcome->err) return Fail(*outcome->err);
  return std::move(outcome->result);
}

// A timer for a transaction already answered or removed finds a different entry, or none, and
// stops here. After kMaxRtxTimeouts the transaction is removed and fails with
// ErrAllRetransmissionsFailed.
void Client::OnRtxTimeout(const std::shared_ptr<Transaction>& tr, int nRtx) {
  {
    std::unique_lock lock(trMapMu_);
    if (trMap_.Find(tr->key) != tr) return;
    if (nRtx >= kMaxRtxTimeouts) {
      trMap_.DeleteIf(tr->key, tr);
      lock.unlock();
      Deliver(*tr, TransactionOutcome{
                       {}, Error::Wrap(fmt::format("{} {}", ErrAllRetransmissionsFailed.Message(),
                                                   tr->key),
                                       ErrAllRetransmissionsFailed)});
      return;
    }
  }
  log_->Tracef("Retransmitting transaction {} to {} (nRtx={})", tr->key, tr->to, nRtx);
  // Resent outside trMapMu_. On a failed write the error is delivered only when this call removed
  // the entry, so a response that raced in never gets a second outcome.
  if (Status st = conn_->WriteTo(tr->raw, tr->to); !st) {
    bool removed;
    {
      std::lock_guard lock(trMapMu_);
      removed = trMap_.DeleteIf(tr->key, tr);
    }
    if (removed) {
      Deliver(*tr, TransactionOutcome{
                       {}, Error::Wrap(fmt::format("{} {}: {}",
                                                   ErrFailedToRetransmitTransaction.Message(),
                                                   tr->key, st.error().Message()),
                                       ErrFailedToRetransmitTransaction, st.error())});
    }
    return;
  }
  std::weak_ptr<Client> weak = weak_from_this();
  tr->StartRtxTimer([weak](const std::shared_ptr<Transaction>& t, int n) {
    if (auto self = weak.lock()) self->OnRtxTimeout(t, n);
  });
}

// On success the whole input counts as written.
Result<std::size_t> Client::WriteTo(std::span<const std::uint8_t> data, AddrPort to) {
  if (Status st = conn_->WriteTo(data, to); !st) return Fail(st.error());
  return data.size();
}

Status Client::WriteBatchTo(std::span<const std::span<const std::uint8_t>> data, AddrPort to,
                            std::size_t& written) {
  return conn_->WriteBatchTo(data, to, written);
}

// The address is ignored, so whatever relayed connection is held gets dropped. It is moved into a
// local that outlives the unlock, so its destructor runs without mu_ held.
void Client::OnDeallocated(AddrPort) {
  std::shared_ptr<UDPConn> gone;
  std::unique_lock lock(mu_);
  gone = std::move(relayedConn_);
  relayedConn_.reset();
  lock.unlock();
}

// ---- Allocation operations

Status Client::TakeChallenge(const stun::Message& res, std::string& nonce) {
  // Both nonce and realm must be present, or nothing changes. The nonce goes back to the caller,
  // while the realm and the key derived from it are stored for every later request.
  auto n = res.GetText(stun::AttrType::kNonce);
  if (!n) return Fail(n.error());
  auto realm = res.GetText(stun::AttrType::kRealm);
  if (!realm) return Fail(realm.error());
  nonce = std::move(*n);
  std::unique_lock lock(credMu_);
  realm_ = std::move(*realm);
  integrity_ = KeyBytes(username_, realm_, password_);
  return Ok();
}

// Sends the authenticated Allocate or adoption Refresh, repairing a stale nonce or a changed
// realm once. Returns the success response; an error response ends it with its error value.
Result<stun::Message> Client::AuthenticatedRequest(stun::Method method, bool allocate,
                                                   std::string& nonce, bool adoption) {
  // Each pass rebuilds the request from the current key and realm, because TakeChallenge may have
  // changed them. repaired allows one repair only: a first 438 with a nonce retries, and a second
  // 438 comes back as the response error.
  bool repaired = false;
  for (;;) {
    stun::Message req({method, stun::Class::kRequest});
    if (allocate) req.AddRequestedTransport(17);
    std::vector<std::uint8_t> key;
    std::string realm;
    {
      std::shared_lock lock(credMu_);
      key = integrity_;
      realm = realm_;
    }
    req.AddText(stun::AttrType::kUsername, username_);
    req.AddText(stun::AttrType::kRealm, realm);
    req.AddText(stun::AttrType::kNonce, nonce);
    req.AddIntegrity(key);
    req.AddFingerprint();
    auto res = PerformTransaction(req, serverAddr_, false);
    if (!res) return Fail(res.error());
    stun::Message& m = *res->msg;
    // Any class other than error, in practice a success, is returned as the answer.
    if (m.Type().cls != stun::Class::kError) return std::move(m);

    auto code = m.GetErrorCode();
    if (!code) return Fail(Error::Wrap(m.Type().String(), code.error()));
    // When adopting, 437 means the server holds no matching allocation; the response error stays
    // wrapped inside ErrAllocationMismatch.
    if (adoption && code->code == 437) {
      return Fail(Error::Wrap(ErrAllocationMismatch.Message(), ErrAllocationMismatch,
                              stun::ResponseError(m)));
    }
    if (!repaired) {
      if (code->code == 438) {
        if (auto n = m.GetText(stun::AttrType::kNonce)) {
          nonce = std::move(*n);
          repaired = true;
          continue;
        }
      } else if (code->code == 401) {
        auto newRealm = m.GetText(stun::AttrType::kRealm);
        // A 401 is retried only when it brings a different realm and a nonce; a 401 with the same
        // realm ends the call with its error.
        if (newRealm && *newRealm != realm && m.Has(stun::AttrType::kNonce)) {
          if (Status st = TakeChallenge(m, nonce); !st) return Fail(st.error());
          repaired = true;
          continue;
        }
      }
    }
    return Fail(stun::ResponseError(m));
  }
}

// The allocation gets the current key and realm read under credMu_, and holds the client weakly,
// which ends its requests once the client is gone.
std::shared_ptr<UDPConn> Client::Commit(AddrPort relayed, const std::string& nonce,
                                        Duration lifetime) {
  AllocationConfig cfg{
      .client = std::weak_ptr<TransactionService>(shared_from_this()),
      .relayedAddr = relayed,
      .serverAddr = serverAddr_,
      .nonce = nonce,
      .username = username_,
      .lifetime = lifetime,
      .clock = &clock_,
      .log = log_,
      .permissionRefreshInterval = settings_.permissionRefreshInterval,
      .allocationRefreshInterval = settings_.allocationRefreshInterval,
      .permissionIdleTimeout = settings_.permissionIdleTimeout,
  };
  {
    std::shared_lock lock(credMu_);
    cfg.integrity = integrity_;
    cfg.realm = realm_;
  }
  auto conn = NewUDPConn(std::move(cfg));
  std::unique_lock lock(mu_);
  relayedConn_ = conn;
  return conn;
}

namespace {
// Releases the allocation try-lock on every way out.
struct TryLockGuard {
  TryLock& l;
  ~TryLockGuard() { l.Unlock(); }
};

// The attribute holds whole seconds, e.g. 600 becomes 600 s.
Result<Duration> ReadLifetime(const stun::Message& m) {
  auto s = m.GetUint32(stun::AttrType::kLifetime);
  if (!s) return Fail(s.error());
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(*s));
}
}  // namespace

// The try-lock refuses an Allocate or AdoptAllocation running in parallel, and the guard releases
// it on every return. A closed client fails at the first PerformTransaction with ErrClientClosed.
Result<std::shared_ptr<UDPConn>> Client::Allocate() {
  if (Status st = allocTryLock_.Lock(); !st) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrOneAllocateOnly.Message(),
                                        st.error().Message()),
                            ErrOneAllocateOnly, st.error()));
  }
  TryLockGuard guard{allocTryLock_};
  if (auto rc = RelayedConn()) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrAlreadyAllocated.Message(), rc->LocalAddr()),
                            ErrAlreadyAllocated));
  }

  stun::Message first({stun::Method::kAllocate, stun::Class::kRequest});
  // 17 is the IP protocol number for UDP.
  first.AddRequestedTransport(17);
  first.AddFingerprint();
  auto res = PerformTransaction(first, serverAddr_, false);
  if (!res) return Fail(res.error());
  const stun::Message& challenge = *res->msg;
  if (challenge.Type().cls == stun::Class::kError) {
    auto code = challenge.GetErrorCode();
    if (!code) return Fail(Error::Wrap(challenge.Type().String(), code.error()));
    // A success answer to the first request is not refused here; TakeChallenge then fails it
    // unless it carries a nonce and a realm.
    if (code->code != 401) return Fail(stun::ResponseError(challenge));
  }
  std::string nonce;
  if (Status st = TakeChallenge(challenge, nonce); !st) return Fail(st.error());

  auto ok = AuthenticatedRequest(stun::Method::kAllocate, true, nonce, false);
  if (!ok) return Fail(ok.error());
  auto relayed = ok->GetXorAddress(stun::AttrType::kXorRelayedAddress);
  if (!relayed) return Fail(relayed.error());
  auto lifetime = ReadLifetime(*ok);
  if (!lifetime) return Fail(lifetime.error());
  return Commit(relayed->Unmap(), nonce, *lifetime);
}

// The relayed address comes from the caller, because a Refresh success carries none. The
// unauthenticated Refresh must draw an error response to serve as the challenge; a success gives
// ErrAdoptionNeedsAuth.
Result<std::shared_ptr<UDPConn>> Client::AdoptAllocation(std::optional<AddrPort> relayedAddr) {
  if (closed_.load()) return Fail(ErrClientClosed);
  if (!relayedAddr) return Fail(ErrNilRelayedAddr);
  const AddrPort relayed = relayedAddr->Unmap();
  if (Status st = allocTryLock_.Lock(); !st) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrOneAllocateOnly.Message(),
                                        st.error().Message()),
                            ErrOneAllocateOnly, st.error()));
  }
  TryLockGuard guard{allocTryLock_};
  if (auto rc = RelayedConn()) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrAlreadyAllocated.Message(), rc->LocalAddr()),
                            ErrAlreadyAllocated));
  }

  stun::Message first({stun::Method::kRefresh, stun::Class::kRequest});
  first.AddFingerprint();
  auto res = PerformTransaction(first, serverAddr_, false);
  if (!res) return Fail(res.error());
  if (res->msg->Type().cls != stun::Class::kError) return Fail(ErrAdoptionNeedsAuth);
  std::string nonce;
  if (Status st = TakeChallenge(*res->msg, nonce); !st) return Fail(st.error());

  auto ok = AuthenticatedRequest(stun::Method::kRefresh, false, nonce, true);
  if (!ok) return Fail(ok.error());
  auto lifetime = ReadLifetime(*ok);
  if (!lifetime) return Fail(lifetime.error());
  return Commit(relayed, nonce, *lifetime);
}

// The compare-exchange on closed_ lets only one of DetachAllocation and Close run its teardown.
// Pending transactions close first so blocked callers wake. The result carries the relayed
// address, the server address and the last granted lifetime.
Result<DetachedAllocation> Client::DetachAllocation() {
  if (closed_.load()) return Fail(ErrClientClosed);
  auto rc = RelayedConn();
  if (!rc) return Fail(ErrNoDetachableAllocation);
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return Fail(ErrClientClosed);
  {
    std::lock_guard lock(trMapMu_);
    trMap_.CloseAndDeleteAll();
  }
  rc->DetachLocal();
  {
    std::unique_lock lock(mu_);
    relayedConn_.reset();
  }
  JoinListener();
  return DetachedAllocation{rc->LocalAddr(), serverAddr_, rc->allocation().Lifetime()};
}

// Runs the refresh on the calling thread with the last granted lifetime, so its error shows at
// once and is also recorded in the health.
Status Client::ProbeAllocation() {
  if (closed_.load()) return Fail(ErrClientClosed);
  auto rc = RelayedConn();
  if (!rc) return Fail(ErrNoProbeableAllocation);
  return rc->allocation().RunAllocationRefresh();
}

// Empty when no relayed connection is held, including after Close or DetachAllocation.
std::optional<wd::turn::AllocationHealth> Client::AllocationHealth() {
  auto rc = RelayedConn();
  if (!rc) return std::nullopt;
  return rc->allocation().Health();
}

// Order: transactions close first so blocked callers wake, then the relayed connection is taken
// out under mu_ and quiesced outside it, and the listener is joined last.
void Client::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lock(trMapMu_);
    trMap_.CloseAndDeleteAll();
  }
  std::shared_ptr<UDPConn> rc;
  {
    std::unique_lock lock(mu_);
    rc = std::move(relayedConn_);
    relayedConn_.reset();
  }
  if (rc) rc->QuiesceLocal();
  JoinListener();
}

}  // namespace wd::turn
