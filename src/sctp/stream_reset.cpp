/*
 * Keeps stream reset bookkeeping in both directions. For the peer's requests, Classify checks a
 * sequence number against waiting requests, recently answered ones and the last number taken; the
 * caller then calls Take, later Performed, and uses Ready to find waiting requests whose data has
 * arrived. For our own requests, Collect queues streams, NextRequest turns the oldest into one
 * request only while none is in flight, and OnResponse retires it.
 */
#include "sctp/stream_reset.h"

#include <algorithm>

#include "sctp/serial.h"

namespace wd::sctp {

namespace {
// Results kept for repeated requests; past this count, Performed drops the entry with the smallest
// number.
constexpr std::size_t kRecentResults = 64;
}

IncomingResets::Decision IncomingResets::Classify(std::uint32_t rsn) const {
  // Checked first because a waiting request's number equals highest_, so its repeat would
  // otherwise look like a bad sequence.
  if (deferred_.count(rsn)) return {Verdict::kRetryDeferred};
  if (auto r = recentResults_.find(rsn); r != recentResults_.end())
    return {Verdict::kAnswerAgain, r->second};
  // Until Take sets highest_, no sequence check applies; after 0xFFFFFFFF the expected number
  // wraps to 0.
  if (highest_ && rsn != *highest_ + 1)
    return {Verdict::kBadSequence, kReconfigResultErrorBadSequenceNumber};
  return {Verdict::kNew};
}

void IncomingResets::Take(const ParamOutgoingResetRequest& r) {
  highest_ = r.reconfigRequestSequenceNumber;
  deferred_[r.reconfigRequestSequenceNumber] = r;
}

void IncomingResets::Performed(std::uint32_t rsn, std::uint32_t result) {
  deferred_.erase(rsn);
  recentResults_[rsn] = result;
  if (recentResults_.size() > kRecentResults) recentResults_.erase(recentResults_.begin());
}

const ParamOutgoingResetRequest* IncomingResets::Deferred(std::uint32_t rsn) const {
  auto it = deferred_.find(rsn);
  return it == deferred_.end() ? nullptr : &it->second;
}

// Returns copies and leaves each request waiting until Performed removes it.
std::vector<ParamOutgoingResetRequest> IncomingResets::Ready(std::uint32_t cumulativeTSN) const {
  std::vector<ParamOutgoingResetRequest> v;
  for (auto& [rsn, r] : deferred_)
    if (Sna32LTE(r.senderLastTSN, cumulativeTSN)) v.push_back(r);
  return v;
}

void IncomingResets::Reset() { *this = IncomingResets{}; }

void OutgoingResets::Reset(std::uint32_t firstRSN) {
  nextRSN_ = firstRSN;
  inFlight_.clear();
  waiting_.clear();
}

std::optional<ChunkReconfig> OutgoingResets::NextRequest(std::uint32_t senderLastTSN,
                                                         std::size_t fitInPacket) {
  if (waiting_.empty() || !inFlight_.empty()) return std::nullopt;
  ParamOutgoingResetRequest req;
  req.reconfigRequestSequenceNumber = nextRSN_++;
  req.senderLastTSN = senderLastTSN;
  // Example: 7 waiting with room for 3 takes 3; room for 0 still takes 1, so a request can always
  // leave.
  const std::size_t most = std::min(fitInPacket, kMaxStreamsPerRequest);
  const auto taken = waiting_.begin() + static_cast<std::ptrdiff_t>(
                                            std::clamp<std::size_t>(most, 1, waiting_.size()));
  req.streamIdentifiers.assign(waiting_.begin(), taken);
  waiting_.erase(waiting_.begin(), taken);
  std::uint32_t rsn = req.reconfigRequestSequenceNumber;
  ChunkReconfig rc{std::move(req), std::nullopt};
  inFlight_[rsn] = rc;
  return rc;
}

OutgoingResets::Response OutgoingResets::OnResponse(std::uint32_t rsn, std::uint32_t result) {
  Response r;
  auto it = inFlight_.find(rsn);
  if (it == inFlight_.end()) return r;
  r.matched = true;
  // Only a performed result reports streams; any other result still retires the request.
  if (result == kReconfigResultSuccessPerformed)
    if (auto* req = std::get_if<ParamOutgoingResetRequest>(&it->second.paramA))
      r.performed = req->streamIdentifiers;
  inFlight_.erase(it);
  return r;
}

}  // namespace wd::sctp
