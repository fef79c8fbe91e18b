/*
 * Implements the shared-socket front: a UdpMux whose worker passes every datagram to Inspect, plus
 * a table of per-STUN-server queries keyed by canonical address. GetXORMappedAddr returns a cached
 * address while it is fresh; otherwise it joins the request in flight, or registers one, sends a
 * Binding request and schedules retransmissions on a separate executor. Inspect matches a Binding
 * success by server and transaction ID, stores the XOR-MAPPED-ADDRESS and closes the entry's
 * signal to wake every waiter. Waiters leave on cancellation or timeout, and the last one to leave
 * ends the pending state, which also stops retransmission. URL connections are group connections
 * keyed by ufrag plus URL and recorded per ufrag, so removing a ufrag removes them too.
 */
#include "ice/universal_mux.h"

#include <fmt/format.h>

#include "base/select.h"
#include "base/text.h"

namespace wd::ice {

// One STUN server's query: the request in flight, if any, and the last answer.
struct UniversalUdpMux::Entry {
  // The last answer, kept after the request ends until the entry is discarded.
  std::optional<AddrPort> addr;
  // Closed once, when an answer arrives or the entry is discarded.
  std::shared_ptr<Signal> waitAddrReceived = std::make_shared<Signal>();
  // Set to the send time plus the TTL when a request is registered.
  MonoTime expiresAt{};
  stun::TransactionId pendingTxn{};
  // A request is in flight only while this is true and pendingTxn matches; pendingWaiters counts
  // the callers waiting on it.
  bool hasPending = false;
  int pendingWaiters = 0;
};

std::shared_ptr<UniversalUdpMux> UniversalUdpMux::New(UniversalUdpMuxParams params) {
  std::shared_ptr<UniversalUdpMux> m(new UniversalUdpMux(std::move(params)));
  // The worker only calls back into this object, which joins the worker before it goes.
  m->mux_->Start([raw = m.get()](std::span<const uint8_t> d, AddrPort from) {
    raw->Inspect(d, from);
  });
  return m;
}

UniversalUdpMux::UniversalUdpMux(UniversalUdpMuxParams params) : params_(std::move(params)) {
  if (params_.xorMappedAddrCacheTtl == Duration::zero())
    params_.xorMappedAddrCacheTtl = std::chrono::seconds(25);
  mux_ = UdpMux::New(params_.mux);
  log_ = mux_->logger();
  clock_ = &mux_->clock();
  // Retransmissions run on the mux's clock, so a fake clock given to the mux drives them too.
  retransmitter_.emplace(*clock_);
}

UniversalUdpMux::~UniversalUdpMux() { Close(); }

void UniversalUdpMux::Close() {
  // Closing the mux first makes any retransmission task that runs afterwards return at its
  // IsClosed check.
  mux_->Close();
  retransmitter_->Close();
}

void UniversalUdpMux::Inspect(std::span<const uint8_t> d, AddrPort from) {
  // Plain data and malformed datagrams are ignored here; routing them is left to the mux.
  if (!stun::IsExactMessage(d)) return;
  auto m = stun::Message::Decode(d);
  if (!m) {
    log_->Warnf("Failed to handle decode ICE from {}: {}", from, m.error());
    return;
  }
  if (m->Type() != stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess}) return;
  std::lock_guard lock(mu_);
  // The canonical form lets an IPv4-mapped IPv6 sender match an entry keyed by its IPv4 address.
  auto it = xorMapped_.find(CanonicalAddrPort(from));
  if (it == xorMapped_.end()) return;
  Entry& e = *it->second;
  // Drops late answers to a finished or replaced transaction, and answers when no request is in
  // flight.
  if (!e.hasPending || e.pendingTxn != m->Id()) return;
  auto addr = m->GetXorAddress(stun::AttrType::kXorMappedAddress);
  if (!addr) {
    // The request stays in flight: a retransmission may still be answered properly.
    log_->Debugf("{}: {}", ErrGetXorMappedAddrResponse, addr.error());
    return;
  }
  e.addr = *addr;
  e.hasPending = false;
  // Closing the signal wakes the query's waiters at once; the address stays cached until
  // expiresAt.
  e.waitAddrReceived->Close();
}

Result<AddrPort> UniversalUdpMux::GetXORMappedAddr(const Context& ctx, AddrPort server,
                                                   Duration waitLimit) {
  const AddrPort key = CanonicalAddrPort(server);
  // Strictly after expiresAt. With a 25 s TTL and a send at 0, an answer is fresh at exactly 25 s
  // and stale just after. A negative TTL makes expiresAt fall before the send, so the entry is
  // stale at once.
  auto expired = [&](const Entry& e) { return e.expiresAt < clock_->Now(); };
  // Only an expired entry with no request in flight is discarded. Its signal is closed so any
  // waiter still holding it wakes and sees no address.
  auto discardIfStale = [&] {
    auto it = xorMapped_.find(key);
    if (it != xorMapped_.end() && expired(*it->second) && !it->second->hasPending) {
      it->second->waitAddrReceived->Close();
      xorMapped_.erase(it);
    }
  };
  {
    std::lock_guard lock(mu_);
    auto it = xorMapped_.find(key);
    if (it != xorMapped_.end() && !expired(*it->second) && it->second->addr)
      return *it->second->addr;
    discardIfStale();
  }

  stun::Message req(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  std::shared_ptr<Entry> entry;
  stun::TransactionId txn;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    // Checked again because the table may have changed between the two locked sections.
    discardIfStale();
    auto it = xorMapped_.find(key);
    // Joining sends nothing; the caller waits on the existing transaction and its retransmissions.
    if (it != xorMapped_.end() && it->second->hasPending) {
      entry = it->second;
      ++entry->pendingWaiters;
      txn = entry->pendingTxn;
      joined = true;
    } else {
      // An entry found here is fresh, holds no address and has no request in flight, so it is
      // reused with a new transaction.
      if (it == xorMapped_.end()) it = xorMapped_.emplace(key, std::make_shared<Entry>()).first;
      entry = it->second;
      entry->expiresAt = clock_->Now() + params_.xorMappedAddrCacheTtl;
      entry->pendingTxn = req.Id();
      entry->hasPending = true;
      entry->pendingWaiters = 1;
      txn = req.Id();
    }
  }
  // Taken now, so a later replacement of the table entry does not change which signal this caller
  // waits on.
  const std::shared_ptr<Signal> answered = entry->waitAddrReceived;

  if (!joined) {
    if (auto st = WritePacket(ctx, req.Bytes(), server); !st) {
      {
        std::lock_guard lock(mu_);
        // Only this caller's own transaction is cleared, so a newer request is left in flight.
        if (entry->hasPending && entry->pendingTxn == txn) {
          entry->hasPending = false;
          entry->pendingWaiters = 0;
        }
      }
      // A cancelled or expired context is reported as its own error rather than as a send failure.
      if (ctx.IsDone()) return Fail(*ctx.Err());
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrWriteSTUNMessage, st.error()),
                              ErrWriteSTUNMessage));
    }
    const Duration first = params_.xorMappedAddrRto > Duration::zero()
                               ? params_.xorMappedAddrRto
                               : std::chrono::milliseconds(500);
    ScheduleRetransmission(std::make_shared<Retransmission>(Retransmission{
        entry, txn, std::vector<uint8_t>(req.Bytes().begin(), req.Bytes().end()), server,
        first}));
  }

  std::optional<Result<AddrPort>> out;
  Select sel;
  // The first of cancellation, the time limit from here or the answer sets out; the first two also
  // leave the request.
  sel.OnDone(ctx, [&] {
    Leave(entry, txn);
    out = Fail(*ctx.Err());
  });
  sel.OnTimer(*clock_, clock_->Now() + waitLimit, [&] {
    Leave(entry, txn);
    out = Fail(ErrXORMappedAddrTimeout);
  });
  sel.OnSignal(*answered, [&] {
    // The answer of the entry this query registered or joined, even when a later query has
    // replaced that entry in the table meanwhile.
    std::lock_guard lock(mu_);
    // The signal also closes when a stale entry is discarded; in that case there is no address,
    // and the caller gets ErrNoXorAddrMapping.
    if (entry->addr) out = *entry->addr;
    else out = Fail(ErrNoXorAddrMapping);
  });
  sel.Wait();
  return *out;
}

int UniversalUdpMux::PendingWaiters(AddrPort server) {
  std::lock_guard lock(mu_);
  auto it = xorMapped_.find(CanonicalAddrPort(server));
  if (it == xorMapped_.end() || !it->second->hasPending) return 0;
  return it->second->pendingWaiters;
}

// When the count reaches zero the request ends, so scheduled retransmissions stop and the next
// query sends afresh. A stale transaction is ignored.
void UniversalUdpMux::Leave(const std::shared_ptr<Entry>& e, const stun::TransactionId& txn) {
  std::lock_guard lock(mu_);
  if (!e->hasPending || e->pendingTxn != txn) return;
  if (e->pendingWaiters > 0) --e->pendingWaiters;
  if (e->pendingWaiters == 0) e->hasPending = false;
}

Status UniversalUdpMux::WritePacket(const Context& ctx, std::span<const uint8_t> d,
                                    AddrPort server) {
  for (;;) {
    auto r = mux_->WriteToContext(ctx, d, server);
    // Success or a failure of this caller's own is returned at once; only a shared abort is
    // retried.
    if (r.status || !r.sharedAbort) return r.status;
    // Caught by another caller's abort: this caller did not give up, so send again.
    if (ctx.IsDone()) return Fail(*ctx.Err());
    if (log_->Enabled(Level::kTrace) && stun::IsExactMessage(d))
      log_->Tracef("operation=udp-write phase=retry transaction_id={} server={} mux={}",
                   HexEncode(d.subspan(8, 12)), server, fmt::ptr(mux_.get()));
  }
}

void UniversalUdpMux::ScheduleRetransmission(std::shared_ptr<Retransmission> r) {
  // With the 500 ms default, six retransmissions go out 500, 1500, 3500, 7500, 15500 and 31500 ms
  // after the first send.
  if (r->sent >= kRetransmissions) return;
  const Duration wait = r->interval;
  (void)retransmitter_->PostAfter(wait, [this, r = std::move(r)]() mutable {
    if (mux_->IsClosed() || r->entry->waitAddrReceived->IsClosed()) return;
    {
      std::lock_guard lock(mu_);
      // Stops once the request has ended or has been replaced by a newer transaction.
      if (!r->entry->hasPending || r->entry->pendingTxn != r->txn) return;
    }
    // There is no caller context here, so a background context on the mux clock is used; a failed
    // send still counts toward the six.
    if (auto st = WritePacket(Context::Background(*clock_), r->request, r->server); !st)
      log_->Debugf("Failed to retransmit STUN request to {}: {}", r->server, st.error());
    ++r->sent;
    r->interval *= 2;
    ScheduleRetransmission(std::move(r));
  });
}

Result<std::shared_ptr<PacketConn>> UniversalUdpMux::GetConnForURL(const std::string& ufrag,
                                                                   const std::string& url,
                                                                   AddrPort local) {
  const std::string key = ufrag + url;
  // Held across creation and recording, so RemoveConnByUfrag never sees a URL connection that has
  // not been recorded yet.
  std::lock_guard lock(urlMu_);
  auto conn = mux_->GetConnForGroup(key, ufrag, local);
  // The key is recorded only when the connection was created.
  if (conn) urlConnKeys_[ufrag].insert(key);
  return conn;
}

void UniversalUdpMux::RemoveConnByUfrag(const std::string& ufrag) {
  std::lock_guard lock(urlMu_);
  if (auto it = urlConnKeys_.find(ufrag); it != urlConnKeys_.end()) {
    // Each URL connection is removed by its full key, and the plain connection follows.
    for (const auto& key : it->second) mux_->RemoveConnByUfrag(key);
    urlConnKeys_.erase(it);
  }
  mux_->RemoveConnByUfrag(ufrag);
}

}  // namespace wd::ice
