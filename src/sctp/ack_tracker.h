// When the receiving side acknowledges (RFC 9260 section 6.2): a SACK at once for a packet
// with a gap, duplicates or the I bit, for every second packet whose data was taken, and
// otherwise after the delayed-acknowledgement interval. It also keeps the duplicate TSNs to
// report. It owns only this decision; building and sending the SACK is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace wd::sctp {

class AckTracker {
 public:
  static constexpr Duration kDelay = std::chrono::milliseconds(200);
  static constexpr std::size_t kMaxDuplicates = 16;

  void Reset();
  // Before the chunks of an inbound packet are handled.
  void BeginPacket();
  // A DATA chunk of this packet was taken into the receive buffer.
  void OnDataTaken() { dataInPacket_ = true; }
  // A DATA chunk repeated one already received.
  void OnDuplicate(std::uint32_t tsn);
  // After a DATA or FORWARD-TSN chunk: whether it asks for an acknowledgement at once.
  void OnChunkHandled(bool immediately);
  // Something outside the packet flow (a read that reopened the window, a stale
  // FORWARD-TSN) wants a SACK with the next gathering pass.
  void RequestImmediate();

  enum class Action {
    kNone,
    kSackNow,    // build the SACK now
    kSackLater,  // a SACK is due with the next gathering pass
  };
  // After the packet's chunks; `canSackNow` says whether the association may send a SACK in
  // its current state.
  Action EndPacket(MonoTime now, bool canSackNow);

  bool SackDue() const { return state_ == State::kImmediate; }
  // A SACK was built: takes the duplicates to report; the tracker returns to idle.
  std::vector<std::uint32_t> OnSackBuilt();

  std::optional<MonoTime> Deadline() const { return deadline_; }
  // The delayed-acknowledgement timer expired; returns true when a SACK became due.
  bool OnTimer(MonoTime now);
  void Close();

 private:
  enum class State { kIdle, kImmediate, kDelay };
  State state_ = State::kIdle;
  unsigned unackedPackets_ = 0;
  bool dataInPacket_ = false, duplicateInPacket_ = false;
  bool delayedTriggered_ = false, immediateTriggered_ = false;
  std::vector<std::uint32_t> duplicates_;
  std::optional<MonoTime> deadline_;
  bool closed_ = false;
};

}  // namespace wd::sctp
