// The association core: inbound DATA, the receive window and the SACKs we send.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {
namespace {
constexpr std::size_t kMaxQueuedSacks = 32;
}
}  // namespace wd::sctp

namespace wd::sctp {

using namespace core_detail;

// What the reassembly queues hold is charged at what holding it costs in memory, not only its
// user bytes: a peer sending tiny chunks must not make a 1 MiB window hold a gigabyte. The
// buffer holds what a receive buffer's worth of full-sized chunks costs (holdLimit_). The peer
// counts its window in user bytes, so the room left is advertised at the ratio of user bytes
// to charge of the chunks taken lately: an honest sender of full chunks sees the buffer in user
// bytes, as its size promises, and one of small messages a window that their cost fits.
// Streams removed by a reset still count what may yet be read, until their last handle goes.
std::uint32_t AssociationCore::MyReceiverWindowCredit() const {
  std::uint64_t held = HeldBytes();
  if (held == 0) return maxReceiveBufferSize_;
  if (held >= holdLimit_) return 0;
  std::uint64_t room = (holdLimit_ - held) * takenUser_ / std::max<std::uint64_t>(takenCharge_, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(room, maxReceiveBufferSize_));
}

// The buffer takes more until what it holds reaches its limit with a slack for a sender's
// flight that costs a little more than the ratio advertised assumed.
std::uint64_t AssociationCore::FullAt() const { return holdLimit_ + maxReceiveBufferSize_ / 8; }

std::uint64_t AssociationCore::MaxHeldBytes() const { return FullAt() + 2 * HoleFillAllowance(); }

void AssociationCore::HandleData(MonoTime now, const ChunkPayloadData& d,
                                 const std::shared_ptr<const void>& owner, std::size_t ownerBytes) {
  (void)now;
  if (state_ != AssociationState::kEstablished || shutdownCompletePending_ || willSendAbort_)
    return;
  if (d.iData != useInterleaving_) {
    AbortProtocolViolation(d.iData ? "received I-DATA without interleaving negotiated"
                                   : "received DATA with interleaving negotiated");
    return;
  }
  if (d.userData.empty()) {
    // RFC 9260 section 6.2: a chunk with no user data would cost memory and no window.
    log_->Warnf("[{}] DATA without user data: tsn={}", name_, d.tsn);
    std::uint8_t tsn[4] = {static_cast<std::uint8_t>(d.tsn >> 24),
                           static_cast<std::uint8_t>(d.tsn >> 16),
                           static_cast<std::uint8_t>(d.tsn >> 8), static_cast<std::uint8_t>(d.tsn)};
    RequestAbort(ErrorCause::Make(kCauseNoUserData, ByteView(tsn)));
    return;
  }
  log_->Tracef("[{}] DATA: tsn={} immediateSack={} len={}", name_, d.tsn, d.immediateSack,
               d.userData.size());
  ++stats_.nDATAs;
  CollectReleasedBytes();
  std::uint32_t cum = payloadQueue_.CumulativeTSN();
  bool hadGaps = payloadQueue_.Size() > 0;
  if (payloadQueue_.CanPush(d.tsn)) {
    StreamPtr s = GetOrCreateStream(d.streamIdentifier, true);
    if (!s) {
      log_->Debugf("[{}] discard {}", name_, d.streamSequenceNumber);
      return;
    }
    bool deliver = true;
    if (s->state != StreamStateKind::kOpen) {
      // Closed here, so nobody reads it any more (CloseStream). The chunk is acknowledged, as
      // the peer's reset of the stream waits for every TSN before it, and dropped.
      ack_.OnDataTaken();
      payloadQueue_.Push(d.tsn);
      deliver = false;
    } else if (HeldBytes() >= FullAt()) {
      // With the window closed only a chunk filling a hole below the highest TSN received
      // is still taken, as it may make held data readable; and only up to a small allowance
      // over the buffer, or a peer withholding the first message of a stream could make us
      // hold without limit (the sender retransmits what is dropped). The lowest hole, at the
      // cumulative TSN + 1, gets a second allowance that only it may use: the chunks above it
      // can use up the first, and were it refused then, nothing held could ever be read and
      // the association would stand still. That one is bounded as well, since a peer can send
      // there, one TSN after another, chunks that make nothing readable.
      const std::uint64_t limit =
          d.tsn == cum + 1 ? MaxHeldBytes() : FullAt() + HoleFillAllowance();
      if (payloadQueue_.Size() > 0 && Sna32LT(d.tsn, payloadQueue_.TailTSN()) &&
          heldBytes_ + ReassemblyQueue::FragmentCharge(d.userData.size(), ownerBytes) <= limit) {
        log_->Debugf("[{}] receive buffer full, but accepted as this is a missing chunk with "
                     "tsn={} ssn={}",
                     name_, d.tsn, d.streamSequenceNumber);
      } else {
        log_->Debugf("[{}] receive buffer full. dropping DATA with tsn={} ssn={}", name_, d.tsn,
                     d.streamSequenceNumber);
        deliver = false;
      }
    }
    if (deliver) {
      // Only packets whose data was taken count toward acknowledging every second packet.
      ack_.OnDataTaken();
      payloadQueue_.Push(d.tsn);
      const std::uint64_t before = heldBytes_;
      bool complete =
          Tracked(*s, [&] { return s->reassemblyQueue.Push(d, owner, ownerBytes); });
      NoteTaken(d.userData.size(), heldBytes_ - std::min(heldBytes_, before));
      if (complete) {
        log_->Debugf("[{}] reassemblyQueue readable={}", s->name, s->reassemblyQueue.IsReadable());
        NoteReadable(*s);
      }
      // A message that can never be delivered would hold the window shut for ever.
      if (s->reassemblyQueue.LastPartialBytes() > maxMessageSize_) {
        AbortProtocolViolation(ErrInboundMessageTooLarge.Message());
        return;
      }
    }
  } else if (Sna32LTE(d.tsn, cum) || payloadQueue_.HasChunk(d.tsn)) {
    ack_.OnDuplicate(d.tsn);
  }
  // A chunk beyond a gap, or one arriving while gaps exist (perhaps filling the last of
  // them), is acknowledged at once (RFC 9260 section 6.7), so the sender learns of the
  // recovery without waiting for the delayed acknowledgement.
  bool gap = Sna32GT(d.tsn, cum + 1);
  AdvanceReceivedTSN(gap || hadGaps || d.immediateSack);
}

// The ratio of user bytes to charge, over the last few dozen chunks taken.
void AssociationCore::NoteTaken(std::size_t user, std::uint64_t charge) {
  takenUser_ += user - takenUser_ / kTakenWeight;
  takenCharge_ += charge - takenCharge_ / kTakenWeight;
}

std::uint64_t AssociationCore::HoleFillAllowance() const {
  return std::max<std::uint64_t>(4ull * mtu_, maxReceiveBufferSize_ / 16);
}

void AssociationCore::AdvanceReceivedTSN(bool sackImmediately) {
  bool advanced = false;
  while (payloadQueue_.Pop()) advanced = true;
  if (advanced) deferredResetsDirty_ = true;
  bool hole = payloadQueue_.Size() > 0;
  if (hole && log_->Enabled(Level::kTrace))
    log_->Tracef("[{}] packetloss: {}", name_, payloadQueue_.String());
  ack_.OnChunkHandled(sackImmediately || hole);
}

ChunkSelectiveAck AssociationCore::CreateSelectiveAckChunk() const {
  ChunkSelectiveAck s;
  s.cumulativeTSNAck = payloadQueue_.CumulativeTSN();
  s.advertisedReceiverWindowCredit = MyReceiverWindowCredit();
  s.gapAckBlocks = payloadQueue_.GetGapAckBlocks(SackEntryBudget());
  return s;
}

// A SACK fits one packet: the common header and the SACK header take 28 bytes, each gap block
// and each duplicate TSN 4.
std::size_t AssociationCore::SackEntryBudget() const {
  return mtu_ <= 28 ? 0 : std::min<std::size_t>(mtu_ - 28, 65519) / 4;
}

ChunkSelectiveAck AssociationCore::TakeSelectiveAck() {
  auto s = CreateSelectiveAckChunk();
  s.duplicateTSN = ack_.OnSackBuilt();
  // Gap blocks come first; duplicates get the room that is left.
  std::size_t room = SackEntryBudget() - s.gapAckBlocks.size();
  if (s.duplicateTSN.size() > room) s.duplicateTSN.resize(room);
  return s;
}

void AssociationCore::QueueSelectiveAck() {
  auto sack = TakeSelectiveAck();
  ++stats_.nSACKsSent;
  if (log_->Enabled(Level::kDebug)) log_->Debugf("[{}] sending SACK: {}", name_, sack.String());
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(std::move(sack));
  Gathered g;
  MarshalInto(p, g, "SACK");
  // A writer that has fallen far behind needs only the newest acknowledgements.
  if (sackQueue_.size() >= kMaxQueuedSacks) sackQueue_.erase(sackQueue_.begin());
  for (auto& o : g.packets) sackQueue_.push_back(std::move(o));
  Awake();
}

}  // namespace wd::sctp
