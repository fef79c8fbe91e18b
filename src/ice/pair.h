// Candidate pairs: a local and a remote candidate checked together, their priority, state and
// the counters that the data path updates.
//
// The state, the flags and the request count belong to the agent's loop; the counters and
// activity times are atomic because the connection's writers and the receive loops update them
// from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "ice/candidate.h"

namespace wd::ice {

enum class CandidatePairState : int {
  kWaiting = 1,
  kInProgress = 2,
  kFailed = 3,
  kSucceeded = 4,
};
// "waiting", "in-progress", "failed", "succeeded"; any other value "Unknown candidate pair state".
std::string_view CandidatePairStateString(CandidatePairState s);

enum class Role : int { kControlling = 0, kControlled = 1 };
inline const Error ErrUnknownRole = Error::New("unknown role");
// "controlling", "controlled"; any other value "unknown".
std::string_view RoleString(Role r);
// Exactly "controlling" or "controlled"; anything else is ErrUnknownRole wrapped with the text.
Result<Role> UnmarshalRole(std::string_view text);

// The pair priority from the two candidates' priorities: G is the controlling side's, D the
// controlled side's; (2^32 - 1) * min + 2 * max + (G > D ? 1 : 0). The multiplier is 2^32 - 1,
// not the 2^32 of RFC 8445, so the values match the peers this agent talks to.
uint64_t PairPriority(bool localIsControlling, uint32_t localPriority, uint32_t remotePriority);

// What a pair has heard of the peer's agents. Every agent draws its tie-breaker once and sends
// it in each request, so the tie-breaker names the agent that sent a request.
struct PeerAgentWatch {
  std::optional<uint64_t> agent;  // the agent that speaks on the pair
  MonoTime agentHeard{};          // its last request there
  std::optional<uint64_t> newcomer;  // another agent heard there, the latest
  MonoTime newcomerHeard{};          // its last request there
  // The newcomer was the agent there until the agent took its place back, and the agent has
  // not spoken since: the newcomer may have its place back in turn.
  bool newcomerWasAgent = false;
  // The first answer to a check of this side's from there that came a keepalive interval or
  // more after the agent's last request: the path was working, and the agent, were it alive,
  // would have sent a keepalive since.
  std::optional<MonoTime> answered;
  bool operator==(const PeerAgentWatch&) const = default;
};

class CandidatePair;
using CandidatePairPtr = std::shared_ptr<CandidatePair>;

class CandidatePair {
 public:
  CandidatePair(uint64_t id, CandidatePtr local, CandidatePtr remote, bool iceRoleControlling);

  uint64_t Id() const { return id_; }
  const CandidatePtr& Local() const { return local_; }
  const CandidatePtr& Remote() const { return remote_; }
  bool IceRoleControlling() const { return iceRoleControlling_; }

  // The fixed priority when one was set (a replaced remote keeps its old pair's priority),
  // otherwise PairPriority of the two candidates under the role the pair was made with.
  uint64_t Priority() const;
  void SetPriorityOverride(uint64_t p) {
    priorityOverride_ = p;
    hasPriorityOverride_ = true;
  }

  // Same local and same remote candidate (candidate equality).
  bool Equal(const CandidatePair& other) const;

  // A copy that carries everything (id, role flag, state, flags, counters, times) but has
  // `remote` as its remote and this pair's priority as its fixed priority.
  CandidatePairPtr CopyWithRemote(CandidatePtr remote) const;

  // ---- Loop-only state.
  CandidatePairState state = CandidatePairState::kWaiting;
  bool nominated = false;
  // To be selected as soon as a check of it succeeds (the peer nominated it before it worked, or
  // the selection given up was on it): a controlled agent selects it then, a controlling one
  // nominates it at once.
  bool nominateOnBindingSuccess = false;
  uint16_t bindingRequestCount = 0;
  PeerAgentWatch peerAgents;

  // ---- Counters, safe from any thread.
  void UpdateRoundTripTime(Duration rtt, MonoTime now);
  void UpdatePacketSent(int64_t n, MonoTime now) { UpdatePacketsSent(1, n, now); }
  void UpdatePacketReceived(int64_t n, MonoTime now) { UpdatePacketsReceived(1, n, now); }
  // A batch of `packets` datagrams of `bytes` in all; nothing when `bytes` is not positive.
  void UpdatePacketsSent(uint32_t packets, int64_t bytes, MonoTime now);
  void UpdatePacketsReceived(uint32_t packets, int64_t bytes, MonoTime now);
  void UpdateRequestSent(MonoTime now);
  void UpdateRequestReceived(MonoTime now);
  void UpdateResponseSent() { responsesSent_.fetch_add(1, std::memory_order_relaxed); }

  Duration CurrentRoundTripTime() const { return Duration(currentRtt_.load()); }
  Duration TotalRoundTripTime() const { return Duration(totalRtt_.load()); }
  uint32_t PacketsSent() const { return packetsSent_.load(); }
  uint32_t PacketsReceived() const { return packetsReceived_.load(); }
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint64_t BytesReceived() const { return bytesReceived_.load(); }
  uint64_t RequestsSent() const { return requestsSent_.load(); }
  uint64_t RequestsReceived() const { return requestsReceived_.load(); }
  uint64_t ResponsesSent() const { return responsesSent_.load(); }
  uint64_t ResponsesReceived() const { return responsesReceived_.load(); }
  // Zero time when never.
  MonoTime FirstRequestSentAt() const { return At(firstRequestSentAt_); }
  MonoTime LastRequestSentAt() const { return At(lastRequestSentAt_); }
  MonoTime FirstResponseReceivedAt() const { return At(firstResponseReceivedAt_); }
  MonoTime LastResponseReceivedAt() const { return At(lastResponseReceivedAt_); }
  MonoTime FirstRequestReceivedAt() const { return At(firstRequestReceivedAt_); }
  MonoTime LastRequestReceivedAt() const { return At(lastRequestReceivedAt_); }
  MonoTime LastPacketSentAt() const { return At(lastPacketSentAt_); }
  MonoTime LastPacketReceivedAt() const { return At(lastPacketReceivedAt_); }

  // "prio %d (local, prio %d) %s <-> %s (remote, prio %d), state: %s, nominated: %v,
  // nominateOnBindingSuccess: %v", for logs.
  std::string String() const;

 private:
  static MonoTime At(const std::atomic<int64_t>& v) { return MonoTime(Duration(v.load())); }
  static void SetFirst(std::atomic<int64_t>& v, MonoTime t);

  uint64_t id_;
  bool iceRoleControlling_;
  CandidatePtr remote_;
  CandidatePtr local_;
  uint64_t priorityOverride_ = 0;
  bool hasPriorityOverride_ = false;

  std::atomic<int64_t> currentRtt_{0};
  std::atomic<int64_t> totalRtt_{0};
  std::atomic<uint32_t> packetsSent_{0};
  std::atomic<uint32_t> packetsReceived_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<int64_t> lastPacketSentAt_{0};
  std::atomic<int64_t> lastPacketReceivedAt_{0};
  std::atomic<uint64_t> requestsReceived_{0};
  std::atomic<uint64_t> requestsSent_{0};
  std::atomic<uint64_t> responsesReceived_{0};
  std::atomic<uint64_t> responsesSent_{0};
  std::atomic<int64_t> firstRequestSentAt_{0};
  std::atomic<int64_t> lastRequestSentAt_{0};
  std::atomic<int64_t> firstResponseReceivedAt_{0};
  std::atomic<int64_t> lastResponseReceivedAt_{0};
  std::atomic<int64_t> firstRequestReceivedAt_{0};
  std::atomic<int64_t> lastRequestReceivedAt_{0};
};

// Highest priority among the pairs that are not failed (getBestAvailableCandidatePair) or among
// the succeeded ones (getBestValidCandidatePair); the earliest wins among equal priorities.
CandidatePairPtr BestAvailablePair(std::span<const CandidatePairPtr> checklist);
CandidatePairPtr BestValidPair(std::span<const CandidatePairPtr> checklist);
// The first pair with these local and remote candidates (candidate equality).
CandidatePairPtr FindPair(std::span<const CandidatePairPtr> checklist, const Candidate& local,
                          const Candidate& remote);

}  // namespace wd::ice
