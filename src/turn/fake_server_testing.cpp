/*
 * Runs the scripted server. Start binds two loopback sockets, one that serves and one used only to
 * send as a stranger, then starts a thread on Run. Run decodes each datagram as STUN and skips
 * those that do not decode. It records each message in all_ under mu_, offers it to queue_ for
 * Next, and then calls the handler, which answers through Send, Reply, Error and Success. The
 * destructor closes the serving socket so Run's blocking read fails, joins the thread, then closes
 * the stranger socket.
 */
#include "turn/fake_server_testing.h"

#include "base/context.h"

namespace wd::turn::testing {

std::unique_ptr<FakeTurnServer> FakeTurnServer::Start(Handler handler, std::string username,
                                                      std::string password, std::string realm) {
  // All fields are set before the thread starts, so Run reads them without locking.
  std::unique_ptr<FakeTurnServer> s(new FakeTurnServer());
  s->handler_ = std::move(handler);
  s->username_ = std::move(username);
  s->password_ = std::move(password);
  s->realm_ = std::move(realm);
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  auto stranger = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  // Returns null when either socket cannot be bound, so callers must check.
  if (!sock || !stranger) return nullptr;
  s->sock_ = std::move(*sock);
  s->stranger_ = std::move(*stranger);
  s->thread_ = std::jthread([p = s.get()] { p->Run(); });
  return s;
}

// Closing the serving socket first makes ReadFrom fail and Run return; without that the join would
// wait forever.
FakeTurnServer::~FakeTurnServer() {
  (void)sock_->Close();
  if (thread_.joinable()) thread_.join();
  (void)stranger_->Close();
}

void FakeTurnServer::Run() {
  // 65535 bytes holds any UDP datagram.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto got = sock_->ReadFrom(buf);
    if (!got) return;
    auto m = stun::Message::Decode(std::span(buf.data(), got->n));
    if (!m) continue;
    {
      std::lock_guard lock(mu_);
      all_.push_back({*m, got->from});
    }
    (void)queue_.TryPush(Received{*m, got->from});
    // The handler runs on the server thread after recording, so All called from inside the handler
    // already includes the current message.
    if (handler_) handler_(*this, *m, got->from);
  }
}

std::vector<std::uint8_t> FakeTurnServer::Key(const std::string& realm) const {
  // An empty realm selects the server's own.
  auto k = stun::LongTermKey(username_, realm.empty() ? realm_ : realm, password_);
  return {k.begin(), k.end()};
}

void FakeTurnServer::Send(std::span<const std::uint8_t> bytes, AddrPort to) {
  (void)sock_->WriteTo(bytes, to);
}

void FakeTurnServer::SendFromStranger(std::span<const std::uint8_t> bytes, AddrPort to) {
  (void)stranger_->WriteTo(bytes, to);
}

stun::Message FakeTurnServer::Error(const stun::Message& req, int code, const std::string& reason,
                                    const std::string& realm, const std::string& nonce) const {
  // The answer reuses the request's method and transaction ID. The fingerprint is added last so it
  // covers REALM and NONCE.
  stun::Message m({req.Type().method, stun::Class::kError}, req.Id());
  m.AddErrorCode(code, reason);
  if (!realm.empty()) m.AddText(stun::AttrType::kRealm, realm);
  if (!nonce.empty()) m.AddText(stun::AttrType::kNonce, nonce);
  m.AddFingerprint();
  return m;
}

stun::Message FakeTurnServer::Success(const stun::Message& req, int lifetime,
                                      std::optional<AddrPort> relayed,
                                      std::vector<std::uint8_t> key) const {
  stun::Message m({req.Type().method, stun::Class::kSuccess}, req.Id());
  if (relayed) m.AddXorAddress(stun::AttrType::kXorRelayedAddress, *relayed);
  // A negative lifetime leaves LIFETIME out, so tests can send a success that lacks it.
  if (lifetime >= 0) m.AddUint32(stun::AttrType::kLifetime, static_cast<std::uint32_t>(lifetime));
  m.AddIntegrity(key.empty() ? Key() : key);
  m.AddFingerprint();
  return m;
}

// Returns nullopt on time-out. Messages that TryPush dropped never reach Next.
std::optional<Received> FakeTurnServer::Next(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = queue_.Pop(ctx);
  cancel();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<Received> FakeTurnServer::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

// Counts every recorded message of `method` regardless of class, those already taken by Next
// included.
std::size_t FakeTurnServer::Count(stun::Method method) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : all_)
    if (r.msg.Type().method == method) ++n;
  return n;
}

}  // namespace wd::turn::testing
