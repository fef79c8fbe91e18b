// The bookkeeping of one gather attempt and the pure decisions of gathering.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "ice/target_result.h"

namespace wd::ice {

// One outcome per (target key, URL, network type) and attempt: the first recorded wins.
class GatherAttemptResults {
 public:
  explicit GatherAttemptResults(uint64_t attemptID) : attemptID_(attemptID) {}

  uint64_t attemptID() const { return attemptID_; }
  // Safe from any task. The error is kept as its text only.
  void record(TargetResult r);
  void markComplete();
  bool complete() const;
  std::vector<TargetResult> results() const;

 private:
  const uint64_t attemptID_;
  mutable std::mutex mu_;
  bool complete_ = false;
  std::vector<TargetResult> results_;
  std::set<std::string> seen_;
};

// A server-reflexive query's failure as a gather result kind: the attempt's end (closed when
// the agent is closed, else canceled), the query's time-out, a failed send, anything else a
// time-out.
TargetResultKind classifyXORMappedAddrError(const Context& attemptCtx, const Error& err,
                                            bool agentClosed);

// Whether an address could reveal the computer's location: IPv6 link-local unicast or
// link-local multicast (also through an IPv4-in-IPv6 form); never a plain IPv4 address.
bool shouldFilterLocationTrackedIP(const IPAddr& ip);
// The same on raw bytes: 4 bytes are IPv4 (never tracked), 16 bytes IPv6, other sizes never.
bool shouldFilterLocationTracked(std::span<const uint8_t> ip);

}  // namespace wd::ice
