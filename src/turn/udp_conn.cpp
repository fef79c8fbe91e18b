/*
 * Implements the UDP packet connection on one allocation. A write ensures the peer's permission
 * through the allocation, wraps each payload in a Send indication and hands the bytes to the
 * client, addressed to the server. Inbound datagrams enter through HandleInbound and go either to
 * a registered receiver or to a bounded queue that ReadFrom and ReadBatch drain. closeSignal_ is
 * the shared end-of-life flag: the three close paths close it under closeMu_, while reads, writes
 * and Receive check it or wait on it.
 */
#include "turn/udp_conn.h"

#include <algorithm>
#include <tuple>

#include "base/select.h"
#include "crypto/random.h"
#include "turn/errors.h"

namespace wd::turn {

namespace {
// The number of tries per write at creating a permission while the allocation answers ErrTryAgain.
constexpr int kMaxPermissionAttempts = 3;
}

std::shared_ptr<UDPConn> NewUDPConn(AllocationConfig cfg) {
  // The private constructor is reached here as a friend, so every connection is owned by a
  // shared_ptr, and the timers start only once it is fully built.
  std::shared_ptr<UDPConn> c(new UDPConn(std::move(cfg)));
  c->alloc_->StartTimers();
  return c;
}

UDPConn::UDPConn(AllocationConfig cfg) : alloc_(std::make_unique<Allocation>(std::move(cfg))) {}

// Quiesces the allocation locally on destruction, without the deallocating Refresh that Close
// sends.
UDPConn::~UDPConn() { alloc_->QuiesceLocal(); }

Error UDPConn::ClosedError(const char* op) const {
  const AddrPort addr = alloc_->RelayedAddr();
  return Error::WithPayload(fmt::format("{} udp {}: {}", op, addr, ErrConnClosed.Message()),
                            OpError{op, "udp", addr}, {ErrConnClosed});
}

namespace {

stun::Message SendIndication(std::span<const std::uint8_t> payload, AddrPort peer,
                             const stun::TransactionId& id = stun::NewTransactionId()) {
  // The default argument draws a fresh random ID on each call; WriteBatchTo passes IDs of its own.
  stun::Message ind({stun::Method::kSend, stun::Class::kIndication}, id);
  ind.Add(stun::AttrType::kData, payload);
  ind.AddXorAddress(stun::AttrType::kXorPeerAddress, peer);
  ind.AddFingerprint();
  return ind;
}

}  // namespace

Status UDPConn::EnsurePermission(AddrPort peer) {
  auto entry = alloc_->Permissions().GetOrCreate(peer, alloc_->clock().Now());
  Status st;
  for (int attempt = 0; attempt < kMaxPermissionAttempts; ++attempt) {
    st = alloc_->CreatePermission(*entry, peer);
    // The loop stops on success or on any error other than ErrTryAgain; after three ErrTryAgain
    // answers, the last one is returned.
    if (st || !Is(st.error(), ErrTryAgain)) break;
  }
  return st;
}

Result<std::size_t> UDPConn::WriteTo(std::span<const std::uint8_t> payload, AddrPort peer) {
  if (closeSignal_.IsClosed()) return Fail(ClosedError("write"));
  peer = peer.Unmap();
  if (Status st = EnsurePermission(peer); !st) return Fail(st.error());
  auto client = alloc_->Client();
  if (!client) return Fail(ErrClientClosed);
  auto n = client->WriteTo(SendIndication(payload, peer).Bytes(), alloc_->ServerAddr());
  if (!n) return Fail(n.error());
  // Reports the payload's length, not the indication's, which is larger by the STUN header and
  // attributes.
  return payload.size();
}

Status UDPConn::WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads,
                             AddrPort peer, std::size_t& written) {
  written = 0;
  if (closeSignal_.IsClosed()) return Fail(ClosedError("write"));
  if (payloads.empty()) return Ok();
  peer = peer.Unmap();
  if (Status st = EnsurePermission(peer); !st) return st;
  auto client = alloc_->Client();
  if (!client) return Fail(ErrClientClosed);
  // The batch's transaction IDs come from the random source in one call.
  constexpr std::size_t kIdSize = std::tuple_size_v<stun::TransactionId>;
  const std::vector<std::uint8_t> random = crypto::RandomBytes(payloads.size() * kIdSize);
  std::vector<stun::Message> inds;
  inds.reserve(payloads.size());
  std::vector<std::span<const std::uint8_t>> bytes;
  bytes.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    stun::TransactionId id;
    // Payload i takes bytes i*kIdSize up to (i+1)*kIdSize of the random buffer.
    std::copy_n(random.begin() + static_cast<std::ptrdiff_t>(i * kIdSize), kIdSize, id.begin());
    // inds is reserved up front, so emplace_back never reallocates and the spans in bytes keep
    // referring to live messages.
    bytes.push_back(inds.emplace_back(SendIndication(payloads[i], peer, id)).Bytes());
  }
  return client->WriteBatchTo(bytes, alloc_->ServerAddr(), written);
}

void UDPConn::HandleInbound(std::span<const std::uint8_t> payload, AddrPort from) {
  // Queued under the receiver's lock too, so nothing queued is left behind by Receive.
  std::lock_guard lock(receiverMu_);
  if (receiver_) {
    receiver_(payload, from);
    return;
  }
  // When the queue is full the newest datagram is the one dropped, and it is counted in dropped_.
  if (!readQueue_.TryPush(Inbound{{payload.begin(), payload.end()}, from})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    alloc_->log().Warn("Receive buffer full");
  }
}

void UDPConn::Receive(Receiver receive) {
  {
    std::lock_guard lock(receiverMu_);
    if (closeSignal_.IsClosed()) return;
    while (auto waiting = readQueue_.TryPop()) receive(waiting->data, waiting->from);
    // Set under the same lock as the drain, so HandleInbound cannot queue a datagram between the
    // drain and the handover.
    receiver_ = std::move(receive);
  }
  // Blocks the calling thread until one of the close paths closes closeSignal_.
  closeSignal_.Wait();
  std::lock_guard lock(receiverMu_);
  // Taking the lock waits for any receiver call still under way before the receiver is dropped.
  receiver_ = nullptr;
}

Result<UdpPacket> UDPConn::ReadFrom(std::span<std::uint8_t> buf, const Context& ctx) {
  std::optional<Inbound> got;
  bool closed = false;
  // Without waiting first: a queued datagram is taken even when a context has ended.
  got = readQueue_.TryPop();
  if (!got) {
    // Checked only when the queue is empty, so datagrams still queued are returned even after
    // close.
    if (closeSignal_.IsClosed()) return Fail(ClosedError("read"));
    Select sel;
    sel.OnRecv(readQueue_, [&](std::optional<Inbound> v) { got = std::move(v); });
    sel.OnSignal(closeSignal_, [&] { closed = true; });
    // The context only wakes the wait; if nothing was received, its error is reported, or the
    // closed error if it has none.
    sel.OnDone(ctx, [] {});
    sel.Wait();
    if (closed) return Fail(ClosedError("read"));
    if (!got) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(ClosedError("read"));
    }
  }
  // The datagram has already been popped, so an oversize one is gone rather than left for a larger
  // buffer.
  if (got->data.size() > buf.size()) return Fail(ErrShortBuffer);
  std::copy(got->data.begin(), got->data.end(), buf.begin());
  return UdpPacket{got->data.size(), got->from};
}

Result<std::size_t> UDPConn::ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                       std::vector<UdpDatagram>& out, std::size_t& oversize,
                                       const Context& ctx) {
  out.clear();
  oversize = 0;
  if (bufs.empty()) return 0;
  // Only this first read waits; the rest take what is already queued without blocking.
  auto first = ReadFrom(bufs[0], ctx);
  if (first) {
    out.push_back(UdpDatagram{bufs[0].first(first->n), first->from});
  } else if (Is(first.error(), ErrShortBuffer)) {
    ++oversize;
  } else {
    return Fail(first.error());
  }
  while (out.size() < bufs.size()) {
    auto got = readQueue_.TryPop();
    if (!got) break;
    // Indexed by the count of datagrams taken, so after an oversize datagram the same buffer is
    // offered to the next one.
    const std::span<std::uint8_t> buf = bufs[out.size()];
    if (got->data.size() > buf.size()) {
      ++oversize;
      continue;
    }
    std::copy(got->data.begin(), got->data.end(), buf.begin());
    out.push_back(UdpDatagram{buf.first(got->data.size()), got->from});
  }
  return out.size();
}

void UDPConn::QuiesceLocal() {
  std::lock_guard lock(closeMu_);
  alloc_->QuiesceLocal();
  quiesced_ = true;
  closeSignal_.Close();
}

void UDPConn::DetachLocal() {
  std::lock_guard lock(closeMu_);
  alloc_->QuiesceLocal();
  detached_ = true;
  closeSignal_.Close();
}

Status UDPConn::Close() {
  std::lock_guard lock(closeMu_);
  alloc_->QuiesceLocal();
  // A detached connection sends nothing, even when Close is called again.
  if (detached_) return Ok();
  // After QuiesceLocal the signal is already closed, so the first Close deallocates and clears the
  // flag; a second Close then fails with ErrAlreadyClosed.
  if (quiesced_) {
    quiesced_ = false;
  } else if (!closeSignal_.Close()) {
    return Fail(ErrAlreadyClosed);
  }
  // The client forgets the relayed address before the lifetime-zero Refresh goes out.
  if (auto client = alloc_->Client()) client->OnDeallocated(alloc_->RelayedAddr());
  return alloc_->RefreshAllocation(Duration::zero(), true);
}

}  // namespace wd::turn
