// Bookkeeping of outgoing stream reset (RFC 6525): which request sequence numbers were taken,
// what they answered, which requests wait for data still missing, and which of our own
// requests are in flight. It decides; the core performs the resets and sends the chunks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sctp/codec.h"

namespace wd::sctp {

// Requests the peer sends us.
class IncomingResets {
 public:
  // A request waits only while data it covers is missing; a peer of ours has one in flight
  // at a time. More are refused unanswered (the peer sends them again), so a peer cannot park
  // many requests, each with thousands of streams.
  static constexpr std::size_t kMaxDeferred = 16;

  enum class Verdict {
    kRetryDeferred,  // a repeat of a request still waiting: try it again
    kAnswerAgain,    // a repeat of a request already answered: send `result` again
    kBadSequence,    // neither a repeat nor the next number
    kNew,            // the next request in sequence
  };
  struct Decision {
    Verdict verdict;
    std::uint32_t result = 0;
  };
  // RFC 6525 section 5.2.1: a repeated request gets its result again and is not performed
  // twice; any other unexpected number is a bad sequence number.
  Decision Classify(std::uint32_t rsn) const;
  // Whether a new request that must wait for data could still be kept.
  bool CanDefer() const { return deferred_.size() < kMaxDeferred; }
  // A new request is taken (performed now or deferred); only then is its number the last
  // one seen.
  void Take(const ParamOutgoingResetRequest& r);
  // The request was performed: it stops waiting and its result is kept for repeats.
  void Performed(std::uint32_t rsn, std::uint32_t result);
  const ParamOutgoingResetRequest* Deferred(std::uint32_t rsn) const;
  // The waiting requests whose data has all arrived (sender's last TSN at or before
  // `cumulativeTSN`).
  std::vector<ParamOutgoingResetRequest> Ready(std::uint32_t cumulativeTSN) const;
  bool AnyDeferred() const { return !deferred_.empty(); }
  std::size_t DeferredCount() const { return deferred_.size(); }
  void Reset();

 private:
  std::optional<std::uint32_t> highest_;
  std::map<std::uint32_t, std::uint32_t> recentResults_;
  std::map<std::uint32_t, ParamOutgoingResetRequest> deferred_;
};

// Requests we send. The peer takes requests strictly in sequence, so one is in flight at a
// time and the next one names the streams collected meanwhile, as many as one request may.
class OutgoingResets {
 public:
  // An outgoing reset request's parameter without its stream numbers: type, length, request,
  // response and last TSN.
  static constexpr std::size_t kRequestHeaderSize = 16;
  // The most streams one request names. Common stacks deny a request that names more than a
  // few hundred streams (usrsctp denies one over 248, and its own requests name 200 at most),
  // and a denied request resets nothing there: its streams would stay open on the peer's side.
  static constexpr std::size_t kMaxStreamsPerRequest = 200;

  void Reset(std::uint32_t firstRSN);
  void Collect(std::uint16_t si) { waiting_.push_back(si); }
  // A new request, when streams wait and none is in flight: the first streams collected, at
  // least one and at most `fitInPacket` and kMaxStreamsPerRequest; the others wait for the
  // next.
  std::optional<ChunkReconfig> NextRequest(std::uint32_t senderLastTSN, std::size_t fitInPacket);
  // The peer's response: the streams it reset (empty unless performed); true when it
  // answered a request of ours in flight.
  struct Response {
    bool matched = false;
    std::vector<std::uint16_t> performed;
  };
  Response OnResponse(std::uint32_t rsn, std::uint32_t result);
  bool InFlight(std::uint32_t rsn) const { return inFlight_.count(rsn) != 0; }
  const std::map<std::uint32_t, ChunkReconfig>& Requests() const { return inFlight_; }
  bool AnyInFlight() const { return !inFlight_.empty(); }
  bool AnyWaiting() const { return !waiting_.empty(); }
  std::size_t Outstanding() const { return inFlight_.size() + waiting_.size(); }

 private:
  std::uint32_t nextRSN_ = 0;
  std::map<std::uint32_t, ChunkReconfig> inFlight_;
  std::vector<std::uint16_t> waiting_;
};

}  // namespace wd::sctp
