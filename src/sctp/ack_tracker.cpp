/*
 * Decides, per inbound packet, whether a SACK goes out at once, with the writer's next pass, or
 * after the delay timer, and collects up to 16 duplicate TSNs to report. Callers bracket each
 * packet with BeginPacket and EndPacket and report its chunks in between. OnSackBuilt then returns
 * the tracker to idle.
 */
#include "sctp/ack_tracker.h"

namespace wd::sctp {

void AckTracker::Reset() {
  // A reset does not reopen a closed tracker.
  bool closed = closed_;
  *this = AckTracker{};
  closed_ = closed;
}

void AckTracker::BeginPacket() {
  delayedTriggered_ = immediateTriggered_ = false;
  dataInPacket_ = duplicateInPacket_ = false;
}

void AckTracker::OnDuplicate(std::uint32_t tsn) {
  duplicateInPacket_ = true;
  if (duplicates_.size() < kMaxDuplicates) duplicates_.push_back(tsn);
}

void AckTracker::OnChunkHandled(bool immediately) {
  // While a SACK is already due or delayed, any further chunk asks for it at once.
  if (immediately || state_ != State::kIdle)
    immediateTriggered_ = true;
  else
    delayedTriggered_ = true;
}

void AckTracker::RequestImmediate() {
  state_ = State::kImmediate;
  deadline_.reset();
}

AckTracker::Action AckTracker::EndPacket(MonoTime now, bool canSackNow) {
  // A packet of duplicates only means our SACK was lost: answer at once. Every second
  // DATA-bearing packet is acknowledged, counted here rather than per writer pass.
  if (dataInPacket_ && ++unackedPackets_ >= 2) immediateTriggered_ = true;
  if (duplicateInPacket_) immediateTriggered_ = true;
  if (immediateTriggered_) {
    if (canSackNow) return Action::kSackNow;
    state_ = State::kImmediate;
    deadline_.reset();
    return Action::kSackLater;
  }
  if (delayedTriggered_) {
    state_ = State::kDelay;
    // An armed deadline is kept, so later packets do not push the delayed SACK back.
    if (!deadline_ && !closed_) deadline_ = now + kDelay;
  }
  return Action::kNone;
}

std::vector<std::uint32_t> AckTracker::OnSackBuilt() {
  std::vector<std::uint32_t> d = std::move(duplicates_);
  duplicates_.clear();
  state_ = State::kIdle;
  deadline_.reset();
  unackedPackets_ = 0;
  return d;
}

bool AckTracker::OnTimer(MonoTime now) {
  if (!deadline_ || *deadline_ > now) return false;
  deadline_.reset();
  // A fired deadline makes a SACK due only from the delay state.
  if (state_ != State::kDelay) return false;
  state_ = State::kImmediate;
  return true;
}

void AckTracker::Close() {
  deadline_.reset();
  closed_ = true;
}

}  // namespace wd::sctp
