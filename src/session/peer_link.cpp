#include "session/peer_link.h"

#include <algorithm>
#include <cstring>

#include "base/reply.h"
#include "base/select.h"
#include "base/task_group.h"

namespace wd::session {

namespace {

constexpr std::uint32_t kSctpMTU = 1150;
// The longest wait between two sendings of a handshake flight. A peer drops its link and opens a
// new one when its ICE session lets go, while this side may only find its own link dead a few
// seconds later; the new handshake then completes at the first flight after that, not after a
// back-off grown to a minute.
constexpr Duration kLongestRetransmit = std::chrono::seconds(2);
// The association's INIT and COOKIE-ECHO go again every second at the most, for as long as the
// opening may take: each is lost or answered on its own, and backed off to 16 s, the five
// sendings of a 30 s opening all went unanswered one time in ten on a path losing 40 % each
// way. Both ends are ready by then (DTLS is up), so nothing is gained by waiting longer.
constexpr Duration kLongestSctpRetransmit = std::chrono::seconds(1);
constexpr std::uint32_t kMaxMessageSize = 65536;
// A flood must not keep the drain going for ever.
constexpr int kDrainLimit = 4096;

// The link's end, with what the transport said of it beneath.
Error linkEnded(const Error& cause) {
  return Error::Wrap(ErrLinkEnded.Message(), ErrLinkEnded, cause);
}

// Drops what the ICE connection buffered before the link: stale datagrams of an earlier link.
void drainBuffered(DatagramConn& conn, Clock& clock) {
  conn.SetReadDeadline(clock.Now());
  std::array<std::uint8_t, 2048> buf;
  for (int i = 0; i < kDrainLimit; ++i) {
    auto n = conn.ReadPacket(buf);
    if (!n && !Is(n.error(), ErrShortBuffer)) break;
  }
  conn.SetReadDeadline(std::nullopt);
}

std::vector<sctp::AssociationOption> SctpOptions(std::shared_ptr<DatagramConn> dtls,
                                                 Clock& clock, const LinkOptions& opts) {
  return {sctp::WithNetConn(std::move(dtls)), sctp::WithBlockWrite(true),
          sctp::WithMTU(kSctpMTU), sctp::WithMaxMessageSize(kMaxMessageSize),
          sctp::WithClock(clock),
          sctp::WithLiveness(opts.probeAfter, opts.silenceLimit, opts.probeInterval),
          sctp::WithMaxHandshakeRetransmit(kLongestSctpRetransmit)};
}

Result<std::shared_ptr<sctp::Association>> handshakeSCTP(const Context& ctx,
                                                         std::shared_ptr<dtls::Conn> dtls,
                                                         bool client, Clock& clock,
                                                         const LinkOptions& opts) {
  if (client) return sctp::ClientContext(ctx, SctpOptions(dtls, clock, opts));
  // The server waits without a bound of its own: its task runs beside the caller, and the end
  // of the context closes DTLS, which ends that wait.
  Reply<Result<std::shared_ptr<sctp::Association>>> done;
  TaskGroup task;
  task.Spawn([&done, dtls, &clock, &opts] {
    done.Set(sctp::ServerWithOptions(SctpOptions(dtls, clock, opts)));
  });
  std::optional<Result<std::shared_ptr<sctp::Association>>> result;
  bool ended = false;
  Select sel;
  sel.OnReply(done, [&](Result<std::shared_ptr<sctp::Association>> r) { result = std::move(r); });
  sel.OnDone(ctx, [&] { ended = true; });
  sel.Wait();
  if (ended) {
    (void)dtls->Close();
    auto r = done.Wait(Context::Background());
    (void)task.Wait();  // the task reports through `done`
    if (r && *r) (**r)->Abort("canceled");
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  (void)task.Wait();  // the task reports through `done`
  return std::move(*result);
}

}  // namespace

Result<dtls::Certificate> fileCertificate(
    std::span<const std::uint8_t, crypto::kEd25519PrivateKeySize> privateKey, Clock& clock) {
  return dtls::SelfSignedCertificate(privateKey, clock.WallNow());
}

// ---- icePacket -------------------------------------------------------------------------------

icePacket::icePacket(std::shared_ptr<DatagramConn> conn, Clock& clock)
    : conn_(std::move(conn)), clock_(clock) {}

Result<std::size_t> icePacket::ReadPacket(std::span<std::uint8_t> buf) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrConnClosed);
  }
  auto n = conn_->ReadPacket(buf);
  std::lock_guard g(mu_);
  if (closed_) return Fail(ErrConnClosed);
  return n;
}

Status icePacket::WritePacket(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrConnClosed);
  }
  return conn_->WritePacket(packet);
}

Result<std::size_t> icePacket::ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                           std::span<std::size_t> lengths) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrConnClosed);
  }
  auto n = conn_->ReadPackets(bufs, lengths);
  std::lock_guard g(mu_);
  if (closed_) return Fail(ErrConnClosed);
  return n;
}

Status icePacket::WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                               std::size_t& written) {
  written = 0;
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrConnClosed);
  }
  return conn_->WritePackets(packets, written);
}

void icePacket::SetReadDeadline(std::optional<MonoTime> t) {
  std::lock_guard g(mu_);
  if (!closed_) conn_->SetReadDeadline(t);
}

void icePacket::SetWriteDeadline(std::optional<MonoTime> t) {
  std::lock_guard g(mu_);
  if (!closed_) conn_->SetWriteDeadline(t);
}

Status icePacket::Close() {
  std::lock_guard g(mu_);
  if (closed_) return Ok();
  closed_ = true;
  // The ICE connection stays open; a read of this link blocked in it is woken and ends here.
  // A write deadline this link left behind (a cancelled handshake moves it to now) must not
  // fail the next link's writes.
  conn_->SetReadDeadline(clock_.Now());
  conn_->SetWriteDeadline(std::nullopt);
  return Ok();
}

// ---- fileLink --------------------------------------------------------------------------------

Result<std::shared_ptr<fileLink>> openFileLink(const Context& ctx,
                                               std::shared_ptr<DatagramConn> ice,
                                               std::optional<AddrPort> remote,
                                               const dtls::Certificate& certificate,
                                               const std::array<std::uint8_t, 32>& peerPublic,
                                               bool client, const LinkOptions& opts) {
  if (!remote) return Fail(ErrPeerAddressNotSelected);
  Clock& clock = opts.clock ? *opts.clock : SystemClock();
  drainBuffered(*ice, clock);
  ice->SetWriteDeadline(std::nullopt);

  dtls::ConnConfig cfg;
  cfg.certificate = certificate;
  cfg.peerKey = peerPublic;
  cfg.clock = &clock;
  cfg.initialRetransmit = opts.initialRetransmit;
  cfg.maxRetransmit = kLongestRetransmit;
  auto packet = std::make_shared<icePacket>(ice, clock);
  auto conn = client ? dtls::Client(ctx, packet, cfg) : dtls::Server(ctx, packet, cfg);
  if (!conn) {
    if (Is(conn.error(), dtls::ErrPeerCertificateRejected)) return Fail(ErrPeerCertificateRejected);
    return Fail(conn.error());
  }
  auto assoc = handshakeSCTP(ctx, *conn, client, clock, opts);
  if (!assoc) {
    (void)(*conn)->Close();
    return Fail(assoc.error());
  }
  return std::make_shared<fileLink>(*conn, *assoc, client);
}

fileLink::fileLink(std::shared_ptr<dtls::Conn> dtls, std::shared_ptr<sctp::Association> association,
                   bool client)
    : dtls_(std::move(dtls)),
      association_(std::move(association)),
      client_(client),
      next_(client ? 0 : 1) {}

fileLink::~fileLink() { (void)Close(); }

std::uint16_t takeStreamID(std::uint16_t& next) {
  std::uint16_t id = next;
  next = static_cast<std::uint16_t>(next + 2);
  if (id == 65535) {
    id = next;
    next = static_cast<std::uint16_t>(next + 2);
  }
  return id;
}

std::optional<std::uint16_t> fileLink::alloc() {
  std::lock_guard g(mu_);
  if (closed_) return std::nullopt;
  return takeStreamID(next_);
}

Result<std::shared_ptr<fileStack>> fileLink::Dial(const Context& ctx) {
  auto id = alloc();
  if (!id) return Fail(linkEnded(ErrConnClosed));
  datachannel::Config cfg;
  cfg.channelType = datachannel::ChannelType::kReliable;
  cfg.label = kFileChannelLabel;
  auto ch = datachannel::DataChannel::Dial(ctx, *association_, *id, cfg);
  if (!ch) {
    // A channel that cannot open because the link has ended (its OPEN refused by an
    // association that is no longer established) fails with the link, as its stream would.
    if (association_->State() == sctp::AssociationState::kClosed)
      return Fail(linkEnded(ch.error()));
    return Fail(ch.error());
  }
  return Stream(std::move(*ch));
}

Result<std::shared_ptr<fileStack>> fileLink::Accept(const Context& ctx) {
  auto ch = datachannel::DataChannel::Accept(ctx, *association_);
  if (!ch) return Fail(ch.error());
  return Stream(std::move(*ch));
}

std::shared_ptr<fileStack> fileLink::Stream(std::shared_ptr<datachannel::DataChannel> channel) {
  return std::make_shared<fileStack>(std::move(channel), association_);
}

Status fileLink::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  association_->Abort("close");
  (void)dtls_->Close();
  return Ok();
}

// ---- fileStack -------------------------------------------------------------------------------

fileStack::fileStack(std::shared_ptr<datachannel::DataChannel> channel,
                     std::weak_ptr<sctp::Association> association)
    : channel_(std::move(channel)), association_(std::move(association)) {}

fileStack::~fileStack() = default;

// A stream fails with its link when the association has ended and the peer had not closed the
// stream before: what the transport says then (the peer's ABORT, a closed connection, a write
// in the wrong state) varies with who ended the link and how, and says nothing of the stream.
// An end of stream that the link's end caused (the peer's DTLS close arriving without its
// ABORT) is no clean end: it must not read as one.
Error fileStack::failed(const Error& err) const {
  auto association = association_.lock();
  const bool ended = !association || association->State() == sctp::AssociationState::kClosed;
  if (!ended || channel_->stream().ResetByPeer()) return err;
  if (Is(err, ErrEOF)) return ErrLinkEnded;
  return linkEnded(err);
}

Result<std::size_t> fileStack::Read(std::span<std::uint8_t> dst) {
  if (dst.empty()) return 0;
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrEOF);
    if (len_ > 0) {
      std::size_t n = std::min(dst.size(), len_);
      std::memcpy(dst.data(), buf_.data() + off_, n);
      off_ += n;
      len_ -= n;
      return n;
    }
  }
  // One reader at a time (the offer protocol has one): buf_'s storage is the reader's alone
  // while the lock is released. A destination that holds any message is read into directly.
  bool direct = dst.size() >= kFileMessageBuffer;
  if (!direct && buf_.empty()) buf_.resize(kFileMessageBuffer);
  std::span<std::uint8_t> into = direct ? dst : std::span<std::uint8_t>(buf_);
  Result<datachannel::ReadResult> r;
  do {
    r = channel_->ReadDataChannel(into);
  } while (r && r->n == 0);  // an empty message carries nothing, not the end of the stream

  std::lock_guard g(mu_);
  if (!r && !pending_) pending_ = r.error();
  if (closed_) return Fail(ErrEOF);
  if (!r) {
    Error e = *pending_;
    pending_.reset();
    return Fail(failed(e));
  }
  if (direct) return r->n;
  off_ = 0;
  len_ = r->n;
  std::size_t n = std::min(dst.size(), len_);
  std::memcpy(dst.data(), buf_.data(), n);
  off_ = n;
  len_ -= n;
  return n;
}

Status fileStack::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), kFilePieceSize));
    auto n = channel_->WriteDataChannel(piece, false);
    if (!n && Is(n.error(), datachannel::ErrClosedByPeer))
      return Fail(Error::Wrap(ErrClosedByPeer.Message(), ErrClosedByPeer, n.error()));
    if (!n) return Fail(failed(n.error()));
    if (*n < piece.size()) return Fail(ErrShortWrite);
    data = data.subspan(piece.size());
  }
  return Ok();
}

Status fileStack::SetDeadline(std::optional<MonoTime> t) {
  auto r = channel_->SetReadDeadline(t);
  auto w = channel_->SetWriteDeadline(t);
  if (!r) return r;
  return w;
}

Status fileStack::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    auto s = channel_->Close();
    // Once the association has ended the stream is gone with it: nothing is left to close.
    if (!s && !Is(s.error(), sctp::ErrResetPacketInStateNotExist)) closeResult_ = s;
  });
  return closeResult_;
}

}  // namespace wd::session
