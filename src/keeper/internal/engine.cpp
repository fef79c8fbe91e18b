/*
 * Builds the keeper's engine around one socket. newEngineOver wraps the socket for diagnostic
 * tracing, starts the ICE universal multiplexer on it, and routes the multiplexer's unknown-ufrag
 * callbacks back into the engine. The credentials and the two taps sit in shared slots that are
 * replaced whole, so the callbacks read whatever the keeper stored last. Probe runs one STUN
 * Binding exchange through the multiplexer and checks the mapped address, and close shuts the
 * multiplexer and then the socket.
 */
#include "keeper/internal/engine.h"

#include "base/text.h"
#include "keeper/internal/diagnostics.h"
#include "keeper/internal/stun_tracer.h"

namespace wd::keeper::internal {

namespace {

// Standard Base64 without its padding: 16 bytes give 22 characters.
std::string unpaddedBase64(std::span<const std::uint8_t> data) {
  // The loop removes only trailing '=' characters, so for 16 bytes the 24-character encoding loses
  // its two pad characters.
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

engine::engine(engineSettings settings, std::shared_ptr<ice::PacketConn> conn, Clock& clock)
    : settings_(std::move(settings)), conn_(std::move(conn)), clock_(clock) {}

std::unique_ptr<engine> engine::newEngineOver(engineSettings settings,
                                              std::shared_ptr<ice::PacketConn> conn,
                                              Clock& clock) {
  // With diagnostics off the socket goes in as it came and the mux's logger is silent.
  const diagnosticLogger diag = newDiagnosticLogger();
  // The socket is wrapped before the engine is built, so conn_ and the multiplexer's conn are the
  // same wrapped socket.
  conn = wrapDiagnosticPacketConn(std::move(conn), settings.TracedServers, diag);
  std::unique_ptr<engine> e(new engine(std::move(settings), std::move(conn), clock));
  ice::UniversalUdpMuxParams p;
  p.mux.logger = std::make_shared<muxDiagnosticLogger>(diag);
  p.mux.conn = e->conn_;
  p.mux.clock = &clock;
  // The callbacks capture a raw engine pointer, so the multiplexer must stop calling them before
  // the engine goes; the destructor's close shuts the multiplexer first.
  engine* self = e.get();
  p.mux.unknownUfragHandler = [self](const std::string& ufrag, const stun::Message& m,
                                     AddrPort from) { self->onUnknownUfrag(ufrag, m, from); };
  p.mux.unknownUfragPasswordResolver = [self](const std::string& ufrag) {
    return self->resolvePassword(ufrag);
  };
  // A negative lifetime: every probe sends a request (concurrent ones join it).
  p.xorMappedAddrCacheTtl = Duration(-1);
  p.xorMappedAddrRto = Duration(0);
  e->mux_ = ice::UniversalUdpMux::New(std::move(p));
  return e;
}

engine::~engine() { (void)close(); }  // a second close reports nothing new

void engine::commitCreds(std::span<const std::uint8_t, 16> part, std::string password) {
  auto c = std::make_shared<const resolverCreds>(
      resolverCreds{unpaddedBase64(part), std::move(password)});
  // The prefix and password are swapped as one object, so a reader sees either the old pair or the
  // new one, never a mix.
  creds_.Store(std::move(c));
}

void engine::installSignalTap(std::function<void()> tap) {
  signalTap_.Store(std::make_shared<const std::function<void()>>(std::move(tap)));
}

void engine::installAnnounceTap(std::function<void(const std::string&)> tap) {
  announceTap_.Store(
      std::make_shared<const std::function<void(const std::string&)>>(std::move(tap)));
}

// A ufrag matches when it starts with the whole prefix: one character short, or differing anywhere
// in the prefix, gets nothing, and so does every ufrag before the first commit.
std::optional<std::string> engine::resolvePassword(const std::string& ufrag) const {
  auto c = creds_.Load();
  if (!c || ufrag.size() < c->prefix.size() ||
      ufrag.compare(0, c->prefix.size(), c->prefix) != 0) {
    return std::nullopt;
  }
  return c->password;
}

void engine::onUnknownUfrag(const std::string&, const stun::Message& m, AddrPort) {
  // The signal tap fires for every unknown-ufrag request, whether or not an announcement follows.
  if (auto tap = signalTap_.Load(); tap && *tap) (*tap)();
  deliverAnnouncement(m);
}

void engine::deliverAnnouncement(const stun::Message& m) {
  // An announcement reaches the tap only with an accept hook, a nonempty attribute, a username,
  // acceptance and a nonempty hash; otherwise it is dropped without error.
  if (!settings_.AnnounceAccept) return;
  auto value = m.Get(static_cast<stun::AttrType>(kAnnouncementAttr));
  if (!value || value->empty()) return;
  auto user = m.GetText(stun::AttrType::kUsername);
  if (!user) return;
  auto [hash, accepted] = settings_.AnnounceAccept(*user, *value);
  if (!accepted || hash.empty()) return;
  if (auto tap = announceTap_.Load(); tap && *tap) (*tap)(hash);
}

Result<probeAnswer> engine::Probe(const Context& ctx, AddrPort server) {
  Duration budget = settings_.ProbeDeadline;
  const MonoTime start = clock_.Now();
  // The context deadline replaces the budget rather than capping it: a 10 s deadline with a 4 s
  // ProbeDeadline gives 10 s.
  if (auto d = ctx.Deadline()) budget = *d - start;
  auto mapped = mux_->GetXORMappedAddr(ctx, server, budget);
  if (!mapped) return Fail(mapped.error());
  // The round-trip time is measured from before the exchange, so it includes any waiting inside
  // the multiplexer.
  const Duration rtt = clock_.Now() - start;
  const AddrPort m = mapped->Unmap();
  if (!validMappedEndpoint(m)) return Fail(mappedEnvelopeError(m));
  return probeAnswer{m, rtt};
}

Result<relayControlPtr> engine::newRelay(AddrPort server, relayEmit emit) const {
  return internal::newRelay(settings_.Relay, server, std::move(emit));
}

relayFactory engine::relayFactoryFn() const {
  // The function captures this and must not be called after the engine is destroyed.
  return [this](AddrPort server, relayEmit emit) { return newRelay(server, std::move(emit)); };
}

Status engine::close() {
  if (!mux_) return Ok();
  // The multiplexer closes the socket; closing it again reports it closed, which is success.
  mux_->Close();
  Status s = conn_->Close();
  // Any other close error is returned to the caller.
  if (!s && !Is(s.error(), ErrConnClosed) && !Is(s.error(), ice::ErrClosedPipe)) return s;
  return Ok();
}

}  // namespace wd::keeper::internal
