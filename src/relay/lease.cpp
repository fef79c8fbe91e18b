// Leases, lanes, their routes and the relay reader.
#include <fmt/format.h>

#include "ice/udp_mux.h"
#include "relay/manager_internal.h"

namespace wd::relay {

// ---- leases ----

Result<SharedRelayLease> SharedRelayManager::Impl::acquireLease(const Context& ctx,
                                                                std::string_view key) {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  if (auto e = ctx.Err()) return Fail(*e);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  pollTargetHealth(rt);

  std::shared_ptr<sharedRelayAttempt> wait;
  bool recoveryDue = false;
  // tryOnce runs under rt->mu and resets wait and recoveryDue on every call, so the retry reports
  // only what it sees then. It grants a lease only to an active generation that has both a relay
  // connection and a relayed address.
  auto tryOnce = [&]() -> Result<SharedRelayLease> {
    std::lock_guard lock(rt->mu);
    wait.reset();
    recoveryDue = false;
    if (rt->closed) return Fail(ErrSharedRelayManagerClosed);
    if (rt->state == GenState::Active && rt->relayConn && rt->relayedAddr) {
      // Pre-increment makes a target's lease ids start at 1.
      const std::uint64_t id = ++rt->nextLease;
      rt->leases.insert(id);
      auto lane = std::make_shared<sharedRelayLane>(rt, id, rt->relayConn, *rt->relayedAddr,
                                                    static_cast<std::size_t>(profile.InboundQueuePackets));
      rt->lanes[id] = lane;
      return SharedRelayLease{id, rt->generation, lane};
    }
    const std::string st = SharedRelayGenerationStateString(rt->state);
    // The failure names the generation state and, when one is recorded, wraps a copy of the last
    // error.
    Error err = rt->lastErr
                    ? Error::Wrap(fmt::format("{}: generation state {}: {}",
                                              ErrSharedRelayLeaseUnavailable.Message(), st,
                                              rt->lastErr->Message()),
                                  ErrSharedRelayLeaseUnavailable,
                                  cloneSharedRelayTerminalError(*rt->lastErr))
                    : Error::Wrap(fmt::format("{}: generation state {}",
                                              ErrSharedRelayLeaseUnavailable.Message(), st),
                                  ErrSharedRelayLeaseUnavailable);
    if (rt->inflight) {
      wait = rt->inflight;
    } else {
      // Recovery is due only for a lost or replacing generation with no allocator and a passed
      // reestablish gate; a gate at t+120s blocks a request at t+60s.
      recoveryDue = (rt->state == GenState::Lost || rt->state == GenState::Replacing) &&
                    !rt->allocator && now() >= rt->reestablishGateUntil;
    }
    return Fail(err);
  };

  auto first = tryOnce();
  if (first) return first;
  // With no attempt to join and no recovery due, the first failure stands.
  if (!wait && !recoveryDue) return first;
  Status s = wait ? joinAttempt(ctx, wait) : recoverEstablishedTarget(ctx, rt, std::nullopt);
  // The result of the join or recovery matters here only when the manager closed; otherwise the
  // single retry reports the state it left.
  if (!s && Is(s.error(), ErrSharedRelayManagerClosed)) return Fail(ErrSharedRelayManagerClosed);
  if (auto e = ctx.Err()) return Fail(*e);
  return tryOnce();
}

// ---- lanes, routes and the relay reader ----

Status sharedRelayTargetRuntime::claimRoute(AddrPort peer,
                                            const std::shared_ptr<sharedRelayLane>& lane) {
  std::unique_lock lock(routesMu);
  if (lane->closed()) return Fail(ErrConnClosed);
  auto it = routes.find(peer);
  if (it != routes.end()) {
    // One lane may claim the same peer again; a peer held by another lane is refused, so each peer
    // routes to at most one lane.
    if (it->second == lane) return Ok();
    return Fail(ice::ErrRouteOwnedByLiveConn);
  }
  routes.emplace(peer, lane);
  return Ok();
}

void sharedRelayTargetRuntime::releaseRoutes(const sharedRelayLane* lane) {
  std::unique_lock lock(routesMu);
  std::erase_if(routes, [&](const auto& kv) { return kv.second.get() == lane; });
}

std::shared_ptr<sharedRelayLane> sharedRelayTargetRuntime::routeFor(AddrPort peer) {
  std::shared_lock lock(routesMu);
  auto it = routes.find(peer);
  return it == routes.end() ? nullptr : it->second;
}

// Callers shown hold rt->mu; Close takes it before calling.
void sharedRelayTargetRuntime::releaseLease(std::uint64_t id) {
  leases.erase(id);
  lanes.erase(id);
}

Result<UdpPacket> sharedRelayLane::ReadFrom(std::span<uint8_t> buf) {
  auto copy = [&](sharedRelayPacket& p) {
    // A datagram longer than buf is cut to buf.size(), and the reported size is the copied length.
    const std::size_t n = std::min(buf.size(), p.data.size());
    std::copy_n(p.data.begin(), n, buf.begin());
    return UdpPacket{n, p.from};
  };
  // The queue is tried before the closed check, so packets queued before Close can still be read.
  if (auto p = queue_.TryPop()) return copy(*p);
  if (closed_.IsClosed()) return Fail(ErrConnClosed);
  auto p = queue_.Pop(closedCtx_);
  if (p) return copy(*p);
  // When the blocking Pop yields nothing, one last TryPop returns a packet that arrived meanwhile
  // before the lane reports closed.
  if (auto q = queue_.TryPop()) return copy(*q);
  return Fail(ErrConnClosed);
}

Status sharedRelayLane::WriteTo(std::span<const uint8_t> data, AddrPort to) {
  if (closed_.IsClosed()) return Fail(ErrConnClosed);
  // Unmapping keys routes the same way the reader looks them up, with from.Unmap().
  const AddrPort peer = to.Unmap();
  // The route is claimed before sending, so replies from this peer reach this lane.
  if (Status s = runtime_->claimRoute(peer, shared_from_this()); !s) return s;
  auto n = relayConn_->WriteTo(data, peer);
  if (!n) return Fail(n.error());
  return Ok();
}

Status sharedRelayLane::WriteBatchTo(std::span<const std::span<const uint8_t>> packets,
                                     AddrPort to, size_t& written) {
  // Reset first so that a failure before the batch reports zero written.
  written = 0;
  if (closed_.IsClosed()) return Fail(ErrConnClosed);
  const AddrPort peer = to.Unmap();
  if (Status s = runtime_->claimRoute(peer, shared_from_this()); !s) return s;
  return relayConn_->WriteBatchTo(packets, peer, written);
}

Status sharedRelayLane::Close() {
  // call_once runs this once. Marking closed first makes offer drop new packets; then the sink is
  // detached, the read is cancelled and the routes are released. Last, the lease is released under
  // the runtime's mutex.
  std::call_once(closeOnce_, [this] {
    closed_.Close();
    (void)SetSink(nullptr);
    cancelRead_();
    runtime_->releaseRoutes(this);
    std::lock_guard lock(runtime_->mu);
    runtime_->releaseLease(leaseID_);
  });
  return Ok();
}

std::size_t sharedRelayLane::offer(std::span<const ice::InboundPacket> batch) {
  // Returns how many packets were dropped; a closed lane counts the whole batch.
  if (closed_.IsClosed()) return batch.size();
  std::lock_guard lock(sinkMu_);
  // With a sink, the whole batch goes to it under sinkMu_ and nothing counts as dropped.
  if (sink_) {
    sink_->OnPackets(batch);
    return 0;
  }
  std::size_t dropped = 0;
  for (const ice::InboundPacket& in : batch)
    if (!queue_.TryPush(sharedRelayPacket{{in.data.begin(), in.data.end()}, in.from})) ++dropped;
  return dropped;
}

bool sharedRelayLane::SetSink(std::shared_ptr<ice::PacketSink> sink) {
  std::lock_guard lock(sinkMu_);
  if (sink && closed_.IsClosed()) return true;  // nothing more reaches a closed lane
  // What waits in the queue goes to the new sink first, in order.
  if (sink) {
    // Draining under sinkMu_ keeps offer from slipping newer packets ahead of the queued ones.
    while (auto p = queue_.TryPop()) {
      const ice::InboundPacket in{p->data, p->from};
      sink->OnPackets(std::span(&in, 1));
    }
  }
  sink_ = std::move(sink);
  return true;
}

void SharedRelayManager::Impl::startRelayReaderLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  {
    std::unique_lock lock(rt->routesMu);
    // Routes and lanes are emptied, so the new reader starts with no peer routed to an earlier
    // lane.
    rt->routes.clear();
  }
  rt->lanes.clear();
  // Each reader gets its own done signal, captured by value and closed when that reader returns.
  rt->readerDone = std::make_shared<Signal>();
  auto conn = rt->relayConn;
  auto done = rt->readerDone;
  track([this, rt, conn, done] { runRelayReader(rt, conn, done); });
}

void SharedRelayManager::Impl::runRelayReader(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                              std::shared_ptr<sharedRelayConn> conn,
                                              std::shared_ptr<Signal> done) {
  // A connection with a receiving task of its own hands each datagram to its lane there, with
  // no hop through this task, which then only waits for the connection to close.
  const bool received = conn->Receive([&rt](std::span<const std::uint8_t> data, AddrPort from) {
    // Oversized datagrams are counted and dropped, matching the kRelayReadBuffer limit of the
    // batch path.
    if (data.size() > kRelayReadBuffer) {
      rt->demuxDropsOversize.fetch_add(1);
      return;
    }
    auto lane = rt->routeFor(from.Unmap());
    if (!lane) {
      rt->demuxDropsUnroutable.fetch_add(1);
      return;
    }
    const ice::InboundPacket in{data, from};
    if (lane->offer(std::span(&in, 1)) > 0) rt->demuxDropsQueueFull.fetch_add(1);
  });
  if (received) {
    done->Close();
    return;
  }
  // Else what is waiting is read at once, and consecutive datagrams of one lane go over
  // together.
  constexpr std::size_t kBatch = UdpSocket::kMaxBatch;
  // One kRelayReadBuffer-sized slice of a single allocation serves each batch slot.
  std::vector<std::uint8_t> storage(kBatch * kRelayReadBuffer);
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < kBatch; ++i)
    bufs.push_back(std::span(storage).subspan(i * kRelayReadBuffer, kRelayReadBuffer));
  std::vector<UdpDatagram> got;
  std::vector<std::shared_ptr<sharedRelayLane>> lanes;
  std::vector<ice::InboundPacket> group;
  for (;;) {
    std::size_t oversize = 0;
    auto n = conn->ReadBatch(bufs, got, oversize);
    if (oversize > 0) rt->demuxDropsOversize.fetch_add(oversize);
    // The loop ends only on a read failure; done is then closed below.
    if (!n) break;
    lanes.clear();
    for (const UdpDatagram& d : got) {
      lanes.push_back(rt->routeFor(d.from.Unmap()));
      if (!lanes.back()) rt->demuxDropsUnroutable.fetch_add(1);
    }
    // Runs of the same lane form one group: lanes A,A,B,A give groups [A,A], [B], [A]. Groups
    // without a lane were already counted as unroutable and are skipped.
    for (std::size_t i = 0; i < got.size();) {
      std::size_t j = i;
      group.clear();
      for (; j < got.size() && lanes[j] == lanes[i]; ++j)
        group.push_back(ice::InboundPacket{got[j].data, got[j].from});
      if (lanes[i])
        if (std::size_t dropped = lanes[i]->offer(group); dropped > 0)
          rt->demuxDropsQueueFull.fetch_add(dropped);
      i = j;
    }
  }
  done->Close();
}

}  // namespace wd::relay
