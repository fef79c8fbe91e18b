// The association core: graceful shutdown, abort and close.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

// In Established or ShutdownReceived, the SHUTDOWN's cumulative TSN is run through the normal
// acknowledgement path as a SACK with no gap blocks, so acknowledged data leaves the inflight
// queue before deciding whether the SHUTDOWN-ACK can go. In ShutdownAckSent a repeated SHUTDOWN
// only resends the ACK; other states ignore it, and so does every state once SHUTDOWN-COMPLETE is
// pending.
Status AssociationCore::HandleShutdown(MonoTime now, const ChunkShutdown& c) {
  if (shutdownCompletePending_) return Ok();
  switch (state_) {
    case AssociationState::kEstablished:
    case AssociationState::kShutdownReceived: {
      AssociationState prev = state_;
      std::uint32_t prevAck = cumulativeTSNAckPoint_;
      if (state_ == AssociationState::kEstablished) SetState(AssociationState::kShutdownReceived);
      ChunkSelectiveAck sack;
      sack.cumulativeTSNAck = c.cumulativeTSNAck;
      auto r = ProcessAcknowledgement(now, sack);
      if (!r) {
        // The earlier state comes back only if the ack point did not move; a partly applied
        // acknowledgement keeps ShutdownReceived.
        if (cumulativeTSNAckPoint_ == prevAck) SetState(prev);
        return Fail(r.error());
      }
      if (r->processed) {
        if (auto s = FinishAcknowledgement(now, sack, *r); !s) return s;
        AfterAcknowledgement(now, *r, sack);
      }
      // Writers are released only on leaving Established, so a second SHUTDOWN in ShutdownReceived
      // emits no further kWritersReleased.
      if (prev == AssociationState::kEstablished) ReleaseWriters();
      FinishShutdownHandling();
      break;
    }
    case AssociationState::kShutdownAckSent: RetransmitShutdownAck(); break;
    default: break;
  }
  return Ok();
}

// With data still pending or in flight the association stays in ShutdownReceived and the
// SHUTDOWN-ACK is deferred until AdvanceShutdownAfterDataDrain sees both queues empty. The sender
// is woken only when pending data still has to go out; otherwise the ACK is queued and the sender
// woken at once.
void AssociationCore::FinishShutdownHandling() {
  if (pendingQueue_.Size() > 0 || inflightQueue_.Size() > 0) {
    SetState(AssociationState::kShutdownReceived);
    if (pendingQueue_.Size() > 0) Awake();
    return;
  }
  willSendShutdownAck_ = true;
  SetState(AssociationState::kShutdownAckSent);
  Awake();
}

// Returns true when the move to ShutdownAckSent happened; unlike FinishShutdownHandling it does
// not call Awake itself.
bool AssociationCore::AdvanceShutdownAfterDataDrain() {
  if (state_ != AssociationState::kShutdownReceived) return false;
  if (pendingQueue_.Size() > 0 || inflightQueue_.Size() > 0) return false;
  willSendShutdownAck_ = true;
  SetState(AssociationState::kShutdownAckSent);
  return true;
}

void AssociationCore::RetransmitShutdownAck() {
  if (shutdownCompletePending_) return;
  // Stopping T2 here lets GatherShutdownPackets start it afresh once the new SHUTDOWN-ACK is
  // marshalled.
  timers_[kTimerT2Shutdown].running = false;
  willSendShutdownAck_ = true;
  Awake();
}

void AssociationCore::ReleaseWriters() { Emit(CoreEvent::Kind::kWritersReleased); }

// Clearing willSendShutdownAck_ drops any queued ACK, and shutdownCompletePending_ makes later
// SHUTDOWNs and ACK retransmissions do nothing.
void AssociationCore::HandleShutdownAck() {
  if (state_ != AssociationState::kShutdownAckSent) return;
  timers_[kTimerT2Shutdown].running = false;
  willSendShutdownAck_ = false;
  willSendShutdownComplete_ = true;
  shutdownCompletePending_ = true;
  Awake();
}

void AssociationCore::HandleShutdownComplete() {
  if (state_ != AssociationState::kShutdownAckSent) return;
  timers_[kTimerT2Shutdown].running = false;
  Close();
}

// Each cause is appended in parentheses, for example "(User Initiated Abort: close)". The
// association is closed before the error is built, and a user-initiated cause makes the error
// match both ErrChunk and ErrUserInitiatedAbort.
Error AssociationCore::HandleAbort(const ChunkAbort& c) {
  std::string causes;
  bool user = false;
  for (const auto& e : c.errorCauses) {
    causes += "(" + e.String() + ")";
    if (e.code == kCauseUserInitiatedAbort) user = true;
  }
  Close();
  if (user)
    return Error::Wrap(fmt::format("[{}] {}: {}: {}", name_, ErrChunk.Message(),
                                   ErrUserInitiatedAbort.Message(), causes),
                       ErrChunk, ErrUserInitiatedAbort);
  return Error::Wrap(fmt::format("[{}] {}: {}", name_, ErrChunk.Message(), causes), ErrChunk);
}

void AssociationCore::AbortProtocolViolation(const std::string& reason) {
  log_->Warnf("[{}] protocol violation: {}", name_, reason);
  willSendAbort_ = true;
  willSendAbortCause_ = ErrorCause::Make(kCauseProtocolViolation, AsBytes(reason));
  Awake();
}

void AssociationCore::RequestAbort(ErrorCause cause) {
  willSendAbort_ = true;
  willSendAbortCause_ = std::move(cause);
  Awake();
}

void AssociationCore::Close() {
  log_->Debugf("[{}] closing association..", name_);
  SetState(AssociationState::kClosed);
  CloseAllTimers();
  NoteClosed();
}

void AssociationCore::NoteClosed() {
  // Guards so kClosed is emitted once even when Close and OnTransportClosed both run.
  if (closedNoted_) return;
  closedNoted_ = true;
  Emit(CoreEvent::Kind::kClosed);
}

void AssociationCore::OnTransportClosed(const Error& transportErr) {
  // An association that ended itself closed its transport: the reason is its own.
  const Error& err = endedWith_ ? *endedWith_ : transportErr;
  SetState(AssociationState::kClosed);
  NoteClosed();
  EndStreams(err);
  // A handshake still without a result is finished with ErrAssociationClosedBeforeConn, so whoever
  // waits on it sees an error rather than nothing.
  if (!handshakeResult_) {
    handshakeResult_ = std::optional<Error>(ErrAssociationClosedBeforeConn);
    Emit(CoreEvent::Kind::kHandshakeDone, 0, ErrAssociationClosedBeforeConn);
  }
  log_->Debugf("[{}] association closed", name_);
  log_->Debugf("[{}] stats nDATAs (in) : {}", name_, stats_.nDATAs);
  log_->Debugf("[{}] stats nSACKs (in) : {}", name_, stats_.nSACKsReceived);
  log_->Debugf("[{}] stats nT3Timeouts : {}", name_, stats_.nT3Timeouts);
  log_->Debugf("[{}] stats nAckTimeouts: {}", name_, stats_.nAckTimeouts);
  log_->Debugf("[{}] stats nFastRetrans: {}", name_, stats_.nFastRetrans);
}

// Every stream gets err as its read error and a kStreamEnded event; the map is then emptied, so
// later lookups find no stream.
void AssociationCore::EndStreams(const Error& err) {
  for (auto& [si, s] : streams_) {
    s->readErr = err;
    Emit(CoreEvent::Kind::kStreamEnded, si, err);
  }
  streams_.clear();
  ReleaseWriters();
}

void AssociationCore::GatherShutdownPackets(MonoTime now, Gathered& g) {
  // SHUTDOWN-COMPLETE goes before any SHUTDOWN-ACK. Its flag is cleared even if marshalling
  // appended no packet, so it is not retried; when a packet was appended, gathering stops.
  if (willSendShutdownComplete_) {
    willSendShutdownComplete_ = false;
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(ChunkShutdownComplete{});
    std::size_t before = g.packets.size();
    MarshalInto(p, g, "ShutdownComplete");
    if (g.packets.size() > before) g.keepGoing = false;
    return;
  }
  if (willSendShutdownAck_ && state_ == AssociationState::kShutdownAckSent) {
    willSendShutdownAck_ = false;
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(ChunkShutdownAck{});
    std::size_t before = g.packets.size();
    MarshalInto(p, g, "ShutdownAck");
    // T2 starts at the current RTO only when the ACK actually produced a packet.
    if (g.packets.size() > before) StartTimer(timers_[kTimerT2Shutdown], now, rtoMgr_.GetRTO());
  }
}

}  // namespace wd::sctp
