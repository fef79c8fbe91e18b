/*
 * Implements pair naming, role parsing, the pair priority formula and the pair's counters. A
 * pair's priority is computed from both candidates on each call unless an override fixes it;
 * CopyWithRemote sets that override so a pair whose remote is replaced keeps its place in the
 * ordering. Counters and times are atomics updated without locks, with times held as raw duration
 * counts since the clock's epoch and zero read back as never. The Best helpers scan a checklist
 * for the highest-priority pair that passes a state test.
 */
#include "ice/pair.h"

#include <algorithm>

#include <fmt/format.h>

namespace wd::ice {

namespace {
// Times are kept as the raw count of MonoTime's duration so they fit the int64 atomics; At turns a
// count back into a MonoTime.
int64_t Nanos(MonoTime t) { return t.time_since_epoch().count(); }
}  // namespace

std::string_view CandidatePairStateString(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::kWaiting: return "waiting";
    case CandidatePairState::kInProgress: return "in-progress";
    case CandidatePairState::kFailed: return "failed";
    case CandidatePairState::kSucceeded: return "succeeded";
  }
  // Reached only for a value outside the four enumerators, such as a cast from 0.
  return "Unknown candidate pair state";
}

std::string_view RoleString(Role r) {
  switch (r) {
    case Role::kControlling: return "controlling";
    case Role::kControlled: return "controlled";
  }
  return "unknown";
}

Result<Role> UnmarshalRole(std::string_view text) {
  if (text == "controlling") return Role::kControlling;
  if (text == "controlled") return Role::kControlled;
  // For the text "master" the message reads unknown role "master", and the error is built from
  // ErrUnknownRole.
  return Fail(Error::Wrap(fmt::format("{} \"{}\"", ErrUnknownRole.Message(), text), ErrUnknownRole));
}

uint64_t PairPriority(bool localIsControlling, uint32_t localPriority, uint32_t remotePriority) {
  // G is the controlling side's priority and D the controlled side's, whichever side is local.
  const uint64_t g = localIsControlling ? localPriority : remotePriority;
  const uint64_t d = localIsControlling ? remotePriority : localPriority;
  // Example: G=100, D=50 gives 4294967295*50 + 200 + 1 = 214748364951; with the roles swapped
  // (G=50, D=100) it is 214748364950. The smallest priority dominates. The largest result, both at
  // 2^32-1, is exactly 2^64-1, so the sum never wraps.
  return ((uint64_t{1} << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

CandidatePair::CandidatePair(uint64_t id, CandidatePtr local, CandidatePtr remote,
                             bool iceRoleControlling)
    : id_(id),
      iceRoleControlling_(iceRoleControlling),
      remote_(std::move(remote)),
      local_(std::move(local)) {}

uint64_t CandidatePair::Priority() const {
  // An override wins even when it is 0, because hasPriorityOverride_ records that one was set.
  if (hasPriorityOverride_) return priorityOverride_;
  return PairPriority(iceRoleControlling_, local_->Priority(), remote_->Priority());
}

bool CandidatePair::Equal(const CandidatePair& other) const {
  // Compares candidates only; ids, states and counters play no part.
  return local_->Equal(*other.local_) && remote_->Equal(*other.remote_);
}

CandidatePairPtr CandidatePair::CopyWithRemote(CandidatePtr remote) const {
  // The copy keeps this pair's id and the role flag it was made with, not whatever role the agent
  // holds now.
  auto p = std::make_shared<CandidatePair>(id_, local_, std::move(remote), iceRoleControlling_);
  // Priority() is this pair's effective priority, so an override already present is carried over
  // instead of being recomputed from the new remote.
  p->SetPriorityOverride(Priority());
  p->state = state;
  p->nominated = nominated;
  p->nominateOnBindingSuccess = nominateOnBindingSuccess;
  p->bindingRequestCount = bindingRequestCount;
  p->peerAgents = peerAgents;
  // Each counter is copied by its own load and store, so a copy made while writers update the
  // source is not one snapshot across all counters.
  auto copy = [](auto& to, const auto& from) { to.store(from.load()); };
  copy(p->currentRtt_, currentRtt_);
  copy(p->totalRtt_, totalRtt_);
  copy(p->packetsSent_, packetsSent_);
  copy(p->packetsReceived_, packetsReceived_);
  copy(p->bytesSent_, bytesSent_);
  copy(p->bytesReceived_, bytesReceived_);
  copy(p->lastPacketSentAt_, lastPacketSentAt_);
  copy(p->lastPacketReceivedAt_, lastPacketReceivedAt_);
  copy(p->requestsReceived_, requestsReceived_);
  copy(p->requestsSent_, requestsSent_);
  copy(p->responsesReceived_, responsesReceived_);
  copy(p->responsesSent_, responsesSent_);
  copy(p->firstRequestSentAt_, firstRequestSentAt_);
  copy(p->lastRequestSentAt_, lastRequestSentAt_);
  copy(p->firstResponseReceivedAt_, firstResponseReceivedAt_);
  copy(p->lastResponseReceivedAt_, lastResponseReceivedAt_);
  copy(p->firstRequestReceivedAt_, firstRequestReceivedAt_);
  copy(p->lastRequestReceivedAt_, lastRequestReceivedAt_);
  return p;
}

void CandidatePair::SetFirst(std::atomic<int64_t>& v, MonoTime t) {
  int64_t unset = 0;
  // Writes only over a zero: the first time recorded sticks, and later calls fail the exchange
  // without writing.
  v.compare_exchange_strong(unset, Nanos(t));
}

void CandidatePair::UpdateRoundTripTime(Duration rtt, MonoTime now) {
  // currentRtt_ holds the latest sample and totalRtt_ their sum; with responsesReceived_ counting
  // the samples, 10 ms and 30 ms give a total of 40 ms over 2.
  currentRtt_.store(rtt.count());
  totalRtt_.fetch_add(rtt.count());
  responsesReceived_.fetch_add(1);
  SetFirst(firstResponseReceivedAt_, now);
  lastResponseReceivedAt_.store(Nanos(now));
}

void CandidatePair::UpdatePacketsSent(uint32_t packets, int64_t n, MonoTime now) {
  // A byte count of 0 or less records nothing, not the packet count and not the time either.
  if (n <= 0) return;
  // Each counter is an independent total, so relaxed order makes each update atomic without
  // ordering it against the others.
  packetsSent_.fetch_add(packets, std::memory_order_relaxed);
  bytesSent_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  lastPacketSentAt_.store(Nanos(now), std::memory_order_relaxed);
}

void CandidatePair::UpdatePacketsReceived(uint32_t packets, int64_t n, MonoTime now) {
  if (n <= 0) return;
  packetsReceived_.fetch_add(packets, std::memory_order_relaxed);
  bytesReceived_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  lastPacketReceivedAt_.store(Nanos(now), std::memory_order_relaxed);
}

void CandidatePair::UpdateRequestSent(MonoTime now) {
  // Request and response counters use the default sequentially consistent order, unlike the packet
  // counters.
  requestsSent_.fetch_add(1);
  SetFirst(firstRequestSentAt_, now);
  lastRequestSentAt_.store(Nanos(now));
}

void CandidatePair::UpdateRequestReceived(MonoTime now) {
  requestsReceived_.fetch_add(1);
  SetFirst(firstRequestReceivedAt_, now);
  lastRequestReceivedAt_.store(Nanos(now));
}

std::string CandidatePair::String() const {
  return fmt::format(
      "prio {} (local, prio {}) {} <-> {} (remote, prio {}), state: {}, nominated: {}, "
      "nominateOnBindingSuccess: {}",
      Priority(), local_->Priority(), local_->String(), remote_->String(), remote_->Priority(),
      CandidatePairStateString(state), nominated, nominateOnBindingSuccess);
}

namespace {
// Returns null when the list is empty or no pair passes eligible.
template <class Pred>
CandidatePairPtr Best(std::span<const CandidatePairPtr> checklist, Pred eligible) {
  CandidatePairPtr best;
  for (const auto& p : checklist) {
    if (!eligible(*p)) continue;
    // Strict > keeps the earliest of equal priorities.
    if (!best || p->Priority() > best->Priority()) best = p;
  }
  return best;
}
}  // namespace

CandidatePairPtr BestAvailablePair(std::span<const CandidatePairPtr> checklist) {
  // Waiting, in-progress and succeeded pairs all qualify.
  return Best(checklist, [](const CandidatePair& p) { return p.state != CandidatePairState::kFailed; });
}

CandidatePairPtr BestValidPair(std::span<const CandidatePairPtr> checklist) {
  return Best(checklist,
              [](const CandidatePair& p) { return p.state == CandidatePairState::kSucceeded; });
}

CandidatePairPtr FindPair(std::span<const CandidatePairPtr> checklist, const Candidate& local,
                          const Candidate& remote) {
  // Linear scan in checklist order, so the first of two equal pairs wins.
  for (const auto& p : checklist)
    if (p->Local()->Equal(local) && p->Remote()->Equal(remote)) return p;
  return nullptr;
}

}  // namespace wd::ice
