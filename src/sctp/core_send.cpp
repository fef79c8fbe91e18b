// The association core: streams and messages handed in by the user, and the DATA chunks that
// go out (new, retransmitted and fast-retransmitted) within the windows.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

namespace {
// One message cut into chunks: the chunks refer into the message's one copy of the bytes.
struct OutMessage {
  // Turns user messages into DATA or I-DATA chunks and decides which chunks go out in each
  // gathering pass. PrepareMessage copies a message once into an OutMessage and cuts it into
  // chunks that point into that copy. SubmitMessage checks the state and the restart generation,
  // then pushes the chunks onto the pending queue. CloseStream pushes an empty marker that later
  // becomes a reset request. When sending, GatherFastRetransmissions, GetDataChunksToRetransmit
  // and PopPendingDataChunksToSend pick chunks within cwnd, rwnd, the MTU and a tail-recovery
  // budget passed by reference. New chunks get their TSN only as they move into the in-flight
  // queue, and BundleDataChunksIntoPackets packs the chosen chunks into packets.
  Buffer data;
  std::vector<ChunkPayloadData> chunks;
};
}  // namespace

void AssociationCore::MovePendingDataChunkToInflightQueue(MonoTime now, const ChunkRef& c) {
  // A failed pop is only logged; the chunk still goes in flight.
  if (auto s = pendingQueue_.Pop(c.get()); !s)
    log_->Errorf("[{}] failed to pop from pending queue: {}", name_, s.error());
  if (c->endingFragment) c->SetAllInflight();
  // The TSN is assigned at first send and rises by one each time: with myNextTSN_ at 500 this
  // chunk gets 500 and the next gets 501.
  c->tsn = myNextTSN_++;
  // Both send times start now. Retransmissions later move only sinceNs.
  c->sinceNs = c->firstSentNs = Ns(now);
  c->nSent = 1;
  CheckPartialReliabilityStatus(now, *c);
  log_->Tracef("[{}] sending ppi={} tsn={} ssn={} sent={} len={} ({},{})", name_, c->payloadType,
               c->tsn, c->streamSequenceNumber, c->nSent, c->userData.size(),
               c->beginningFragment, c->endingFragment);
  inflightQueue_.PushNoCheck(c);
  loss_.OnSent(c.get());
}

std::vector<ChunkPayloadData*> AssociationCore::PopPendingDataChunksToSend(MonoTime now,
                                                                           std::int64_t& budget,
                                                                           bool& consumed) {
  std::vector<ChunkPayloadData*> out;
  std::size_t bytesInPacket = 0;
  while (true) {
    ChunkRef c = pendingQueue_.PeekRef();
    if (!c) break;
    // An empty chunk is a reset marker. It is collected and popped without a TSN, and the loop
    // goes on to the next chunk.
    if (c->userData.empty()) {
      // A reset marker: its stream is named in the next reset request.
      outgoingResets_.Collect(c->streamIdentifier);
      if (auto s = pendingQueue_.Pop(c.get()); !s)
        log_->Errorf("failed to pop from pending queue: {}", s.error());
      continue;
    }
    std::size_t len = c->userData.size();
    // The loop stops at the first chunk that cwnd or rwnd cannot take, so chunks never leave out
    // of queue order.
    if (cc_.Cwnd() < inflightQueue_.GetNumBytes() + len) break;
    if (rwnd_ < len) break;
    std::size_t size = c->PacketSize();
    std::size_t wire;
    // A full packet starts a new count and the same chunk is tried again, since nothing was
    // popped.
    if (bytesInPacket > 0 && bytesInPacket + size > mtu_) {
      bytesInPacket = 0;
      continue;
    }
    if (bytesInPacket == 0) {
      // A chunk too big for a packet even on its own ends the pass.
      if (kCommonHeaderSize + size > mtu_) break;
      wire = kCommonHeaderSize + size;
    } else {
      wire = size;
    }
    // The budget and consumed flag are shared by every gathering call of the pass, so tail loss
    // recovery can cap what all of them send together.
    if (!tlr_.Allow(budget, consumed, wire)) break;
    // rwnd_ shrinks locally until the next SACK recomputes it.
    rwnd_ -= static_cast<std::uint32_t>(len);
    MovePendingDataChunkToInflightQueue(now, c);
    out.push_back(c.get());
    bytesInPacket += wire;
  }
  // With nothing sent and nothing in flight, one chunk goes whatever cwnd and rwnd say. It is
  // still bound by the MTU and the tail budget.
  if (out.empty() && inflightQueue_.Size() == 0) {
    // Zero-window probe: one chunk in flight whatever the windows say.
    ChunkRef c = pendingQueue_.PeekRef();
    if (c && !c->userData.empty() && kCommonHeaderSize + c->PacketSize() <= mtu_ &&
        tlr_.Allow(budget, consumed, kCommonHeaderSize + c->PacketSize())) {
      MovePendingDataChunkToInflightQueue(now, c);
      out.push_back(c.get());
    }
  }
  // An empty pending queue releases the writers waiting for room.
  if (!out.empty() && pendingQueue_.Size() == 0) {
    log_->Tracef("[{}] all pending data have been sent, notify writable", name_);
    ReleaseWriters();
  }
  return out;
}

void AssociationCore::BundleDataChunksIntoPackets(const std::vector<ChunkPayloadData*>& chunks,
                                                  Gathered& g) {
  OutPacket cur;
  bool open = false;
  auto start = [&] {
    cur = OutPacket{};
    cur.bytes = pool_->Get();
    // The header's last four bytes, the checksum, start as zero through aggregate initialization.
    std::uint8_t hdr[12] = {static_cast<std::uint8_t>(sourcePort_ >> 8),
                            static_cast<std::uint8_t>(sourcePort_),
                            static_cast<std::uint8_t>(destinationPort_ >> 8),
                            static_cast<std::uint8_t>(destinationPort_),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 24),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 16),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 8),
                            static_cast<std::uint8_t>(peerVerificationTag_)};
    cur.bytes.insert(cur.bytes.end(), hdr, hdr + 12);
    // The checksum is computed unless zero-checksum sending is in use.
    cur.checksum = !sendZeroChecksum_;
    open = true;
  };
  for (auto* c : chunks) {
    std::size_t size = c->PacketSize();
    // A new packet starts when the chunk would overflow the MTU, unless the packet holds only its
    // header; an oversized chunk then goes alone.
    if (!open || (cur.bytes.size() + size > mtu_ && cur.bytes.size() > kCommonHeaderSize)) {
      if (open) g.packets.push_back(std::move(cur));
      start();
    }
    // Each chunk is padded to a whole word: a 13-byte chunk gets 3 zero bytes.
    MarshalPayloadData(*c, cur.bytes);
    while (cur.bytes.size() % 4 != 0) cur.bytes.push_back(0);
  }
  if (open) g.packets.push_back(std::move(cur));
}

std::vector<ChunkPayloadData*> AssociationCore::GetDataChunksToRetransmit(MonoTime now,
                                                                          std::int64_t& budget,
                                                                          bool& consumed) {
  std::vector<ChunkPayloadData*> out;
  std::uint32_t awnd = std::min(cc_.Cwnd(), rwnd_);
  std::size_t bytesToSend = 0, bytesInPacket = 0;
  // The walk goes up from the ack point until the first TSN not in the queue, and takes only
  // chunks marked for retransmission.
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t t = cumulativeTSNAckPoint_ + 1 + i;
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    if (!c->retransmit) continue;
    std::size_t len = c->userData.size();
    // The chunk right after the ack point skips the window check when rwnd_ is below its length.
    // With rwnd 0 and a 1000-byte chunk, it still goes as a window probe.
    if (!(i == 0 && rwnd_ < len) && bytesToSend + len > awnd) break;
    std::size_t size = c->PacketSize(), wire;
    if (bytesInPacket > 0 && bytesInPacket + size > mtu_) bytesInPacket = 0;
    if (bytesInPacket == 0) {
      if (kCommonHeaderSize + size > mtu_) break;
      wire = kCommonHeaderSize + size;
    } else {
      wire = size;
    }
    if (!tlr_.Allow(budget, consumed, wire)) break;
    // The higher nSent keeps this chunk out of RTT sampling and out of later fast retransmission.
    c->retransmit = false;
    ++c->nSent;
    c->sinceNs = Ns(now);
    loss_.OnSent(c);
    CheckPartialReliabilityStatus(now, *c);
    log_->Tracef("[{}] retransmitting tsn={} ssn={} sent={}", name_, c->tsn,
                 c->streamSequenceNumber, c->nSent);
    out.push_back(c);
    bytesToSend += len;
    bytesInPacket += wire;
  }
  return out;
}

void AssociationCore::RetransmitReconfigs(Gathered& g) {
  // Every outstanding request is resent, each in a packet of its own.
  willRetransmitReconfig_ = false;
  log_->Debugf("[{}] retransmit {} RECONFIG chunk(s)", name_, outgoingResets_.Requests().size());
  for (auto& [rsn, rc] : outgoingResets_.Requests()) {
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(rc);
    MarshalInto(p, g, "RECONFIG (retransmit)");
  }
}

void AssociationCore::GatherReconfig(MonoTime now, Gathered& g) {
  bool retransmit = willRetransmitReconfig_;
  if (retransmit) RetransmitReconfigs(g);
  // A request names no more streams than one packet holds (a packet over the MTU cannot be
  // sent at all) nor than the peer takes in one request; the streams beyond go in the next
  // request once this one is answered. Two numbers to a word, as the parameter is padded to
  // whole words.
  const std::size_t room =
      mtu_ - kCommonHeaderSize - kChunkHeaderSize - OutgoingResets::kRequestHeaderSize;
  // Two 16-bit stream numbers fit in each 4-byte word: 100 bytes of room name 50 streams. The
  // sender's last TSN is the last one assigned.
  std::optional<ChunkReconfig> rc = outgoingResets_.NextRequest(myNextTSN_ - 1, room / 4 * 2);
  if (rc) {
    auto& req = std::get<ParamOutgoingResetRequest>(rc->paramA);
    log_->Debugf("[{}] sending RECONFIG: rsn={} tsn={} streams={}", name_,
                 req.reconfigRequestSequenceNumber, req.senderLastTSN,
                 fmt::join(req.streamIdentifiers, " "));
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(std::move(*rc));
    MarshalInto(p, g, "RECONFIG");
  }
  // The timer starts only when something was sent and a request still awaits its answer.
  if ((rc || retransmit) && outgoingResets_.AnyInFlight())
    StartTimer(timers_[kTimerReconfig], now, rtoMgr_.GetRTO());
}

std::vector<ChunkPayloadData*> AssociationCore::GatherFastRetransmissions(MonoTime now,
                                                                          std::int64_t& budget,
                                                                          bool& consumed) {
  std::vector<ChunkPayloadData*> out;
  // total counts one header plus every chunk taken, so at most one packet's worth of fast
  // retransmissions goes per call.
  std::size_t total = kCommonHeaderSize, bytesInPacket = 0;
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1;; ++t) {
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    // Only chunks sent once with three misses qualify. The nSent bump below keeps a chunk from
    // qualifying a second time.
    if (c->acked || c->Abandoned() || c->nSent > 1 || c->missIndicator < 3) continue;
    std::size_t size = c->PacketSize();
    total += size;
    if (total > mtu_) break;
    std::size_t wire;
    if (bytesInPacket > 0 && bytesInPacket + size <= mtu_) {
      wire = size;
    } else {
      if (kCommonHeaderSize + size > mtu_) break;
      bytesInPacket = 0;
      wire = kCommonHeaderSize + size;
    }
    if (!tlr_.Allow(budget, consumed, wire)) break;
    bytesInPacket += wire;
    ++stats_.nFastRetrans;
    ++c->nSent;
    c->sinceNs = Ns(now);
    loss_.OnSent(c);
    CheckPartialReliabilityStatus(now, *c);
    log_->Tracef("[{}] fast-retransmit: tsn={} sent={} htna={}", name_, c->tsn, c->nSent,
                 cc_.FastRecoveryExitPoint());
    out.push_back(c);
  }
  return out;
}

Result<StreamHandle> AssociationCore::OpenStream(std::uint16_t si,
                                                 PayloadProtocolIdentifier ppi) {
  // Opening is refused once the association is closed or shutting down.
  if (state_ == AssociationState::kClosed || state_ == AssociationState::kShutdownAckSent ||
      state_ == AssociationState::kShutdownReceived)
    return Fail(ErrAssociationClosed);
  // An existing stream is returned as it is, with only its default payload type changed.
  StreamPtr s = GetOrCreateStream(si, false);
  s->defaultPayloadType = ppi;
  return StreamHandle(s);
}

std::optional<StreamHandle> AssociationCore::TakeAccepted() {
  if (acceptQueue_.empty()) return std::nullopt;
  StreamHandle h = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  return h;
}

// With accept set, a new stream is queued for TakeAccepted. If the queue already holds
// kAcceptChSize streams, nullptr is returned and the stream is never registered.
StreamPtr AssociationCore::GetOrCreateStream(std::uint16_t si, bool accept) {
  if (auto it = streams_.find(si); it != streams_.end()) return it->second;
  auto s = std::make_shared<StreamState>(si);
  s->released = released_;
  s->name = fmt::format("{}:{}", si, name_);
  s->associationGeneration = restartGeneration_;
  if (accept) {
    if (acceptQueue_.size() >= kAcceptChSize) {
      log_->Debugf("[{}] dropped a new stream (acceptCh size: {})", name_, acceptQueue_.size());
      return nullptr;
    }
    acceptQueue_.push_back(StreamHandle(s));
    Emit(CoreEvent::Kind::kStreamAccepted, si);
    log_->Debugf("[{}] accepted a new stream (streamIdentifier: {})", name_, si);
  }
  // Forward TSN skips recorded for this identifier before the stream existed are applied now, then
  // forgotten.
  if (auto k = pendingSSNSkips_.find(si); k != pendingSSNSkips_.end()) {
    s->reassemblyQueue.ForwardTSNForOrdered(k->second);
    pendingSSNSkips_.erase(k);
  }
  if (auto k = pendingMIDSkips_.find(si); k != pendingMIDSkips_.end()) {
    s->reassemblyQueue.ForwardTSNForOrderedMID(k->second);
    pendingMIDSkips_.erase(k);
  }
  streams_[si] = s;
  return s;
}

PreparedMessage AssociationCore::PrepareMessage(const StreamHandle& h, ByteView raw,
                                                PayloadProtocolIdentifier ppi) {
  const StreamPtr& sp = h.state_;
  StreamState& s = *sp;
  PreparedMessage r;
  r.stream_ = h;
  bool iData = useInterleaving_;
  std::size_t S = maxPayloadSize_;
  // DCEP messages always go ordered, whatever the stream's setting.
  r.unordered_ = ppi == kPayloadTypeWebRTCDCEP ? false : s.unordered;
  std::uint32_t mid = 0;
  // With I-DATA, each message takes a MID from the counter of its ordering; DATA uses the stream
  // sequence number instead.
  if (iData) mid = r.unordered_ ? s.nextUnorderedMID++ : s.nextOrderedMID++;
  // The chunk count rounds up: 2500 bytes with S of 1200 gives 3 chunks of 1200, 1200 and 100. An
  // empty message gives one empty chunk.
  std::size_t n = raw.empty() ? 1 : (raw.size() + S - 1) / S;
  auto msg = std::make_shared<OutMessage>();
  msg->data.assign(raw.begin(), raw.end());
  // The vector is sized once and never grown, so the head pointer and each ChunkRef stay valid
  // while a ChunkRef shares the message.
  msg->chunks.resize(n);
  r.chunks_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChunkPayloadData& c = msg->chunks[i];
    std::size_t off = i * S, len = std::min(S, raw.size() - std::min(off, raw.size()));
    c.associationGeneration = s.associationGeneration;
    c.streamIdentifier = s.streamIdentifier;
    c.userData = ByteView(msg->data).subspan(off, len);
    c.unordered = r.unordered_;
    c.beginningFragment = i == 0;
    c.endingFragment = i + 1 == n;
    c.payloadType = ppi;
    // With I-DATA the sequence number field holds the MID's low 16 bits.
    c.streamSequenceNumber = iData ? static_cast<std::uint16_t>(mid) : s.sequenceNumber;
    c.messageIdentifier = mid;
    c.fragmentSequenceNumber = static_cast<std::uint32_t>(i);
    c.iData = iData;
    c.head = i == 0 ? nullptr : &msg->chunks[0];
    c.stream = sp;
    r.chunks_.push_back(ChunkRef(msg, &c));
  }
  // One sequence number per ordered DATA message; unordered and I-DATA messages leave it alone.
  if (!iData && !r.unordered_) ++s.sequenceNumber;
  return r;
}

void AssociationCore::RollbackWrite(StreamState& s, const PreparedMessage& p) {
  // Counters reset by a restart are left untouched: only a message of the stream's current
  // generation is rolled back.
  if (p.chunks_.empty() || p.chunks_[0]->associationGeneration != s.associationGeneration) return;
  if (p.chunks_[0]->iData) {
    if (p.unordered_)
      --s.nextUnorderedMID;
    else
      --s.nextOrderedMID;
  } else if (!p.unordered_) {
    --s.sequenceNumber;
  }
}

void AssociationCore::DiscardMessage(PreparedMessage m) {
  if (m.stream_.state_) RollbackWrite(*m.stream_.state_, m);
}

Status AssociationCore::CanSubmit(const PreparedMessage& m) const {
  if (endedWith_)
    return Fail(Error::Wrap(
        fmt::format("{}: {}", ErrPayloadDataStateNotExist.Message(), endedWith_->Message()),
        ErrPayloadDataStateNotExist, *endedWith_));
  if (state_ != AssociationState::kEstablished)
    return Fail(Error::Wrap(fmt::format("{}: state={}", ErrPayloadDataStateNotExist.Message(),
                                        AssociationStateName(state_)),
                            ErrPayloadDataStateNotExist));
  // A chunk from an older generation rejects the whole message.
  for (const auto& c : m.chunks_)
    if (c->associationGeneration != restartGeneration_) return Fail(ErrAssociationRestarted);
  return Ok();
}

Status AssociationCore::SubmitMessage(PreparedMessage m) {
  if (auto v = CanSubmit(m); !v) {
    // A rejected message gives back the sequence number or MID it took.
    DiscardMessage(std::move(m));
    return v;
  }
  for (auto& c : m.chunks_) {
    // An expired stream reference is rebound to the stream now registered under the identifier.
    // ProcessAcknowledgement lowers bufferedAmount again as bytes are acknowledged.
    if (auto st = c->stream.lock(); !st) {
      if (auto it = streams_.find(c->streamIdentifier); it != streams_.end()) c->stream = it->second;
    }
    if (auto st = c->stream.lock()) st->bufferedAmount += c->userData.size();
    pendingQueue_.Push(std::move(c));
  }
  Awake();
  return Ok();
}

Status AssociationCore::CloseStream(const StreamHandle& h) {
  StreamState& s = *h.state_;
  log_->Debugf("[{}] Close: state={}", s.name, StreamStateName(s.state));
  if (s.state != StreamStateKind::kOpen) return Ok();
  // A stream whose reading already failed goes straight to closed; otherwise it is closing until
  // the reset completes.
  s.state = s.readErr ? StreamStateKind::kClosed : StreamStateKind::kClosing;
  log_->Debugf("[{}] state change: open => {}", s.name, StreamStateName(s.state));
  Tracked(s, [&] {
    s.reassemblyQueue.DropAll();
    return 0;
  });
  // The local close has already happened when this error is returned.
  if (state_ != AssociationState::kEstablished)
    return Fail(Error::Wrap(fmt::format("{}: state={}", ErrResetPacketInStateNotExist.Message(),
                                        AssociationStateName(state_)),
                            ErrResetPacketInStateNotExist));
  // A marker in the send queue: the reset is requested once the data written before it has
  // left.
  auto marker = std::make_shared<ChunkPayloadData>();
  marker->streamIdentifier = s.streamIdentifier;
  marker->beginningFragment = marker->endingFragment = true;
  marker->iData = useInterleaving_;
  // PopPendingDataChunksToSend reaches the marker only after all data queued before it, and then
  // collects its stream for the next reset request.
  pendingQueue_.Push(std::move(marker));
  Awake();
  return Ok();
}

Result<ReassemblyQueue::ReadResult> AssociationCore::ReadMessage(const StreamHandle& h,
                                                                 std::span<std::uint8_t> buf) {
  StreamState& s = *h.state_;
  std::uint32_t before = MyReceiverWindowCredit();
  auto r = Tracked(s, [&] { return s.reassemblyQueue.Read(buf); });
  // A read that reopens a closed receive window tells the peer at once (RFC 9260 6.2), so its
  // sender need not wait for a retransmission timeout to learn of it.
  if (r && before < maxPayloadSize_ && MyReceiverWindowCredit() >= maxPayloadSize_ &&
      state_ == AssociationState::kEstablished) {
    ack_.RequestImmediate();
    Awake();
  }
  return r;
}

void AssociationCore::SetReliabilityParams(const StreamHandle& h, bool unordered,
                                           std::uint8_t relType, std::uint32_t relVal) {
  StreamState& s = *h.state_;
  log_->Debugf("[{}] reliability params: ordered={} type={} value={}", s.name, !unordered, relType,
               relVal);
  // These settings only affect messages prepared afterwards; PrepareMessage reads unordered when
  // it cuts a message.
  s.unordered = unordered;
  s.reliabilityType = relType;
  s.reliabilityValue = relVal;
}

}  // namespace wd::sctp
