// The outcome of one gathering target (a STUN server or a shared relay target) in one gather
// attempt. Gatherers record one per target; the record serves diagnostics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ice/candidate.h"

namespace wd::ice {

enum class TargetResultKind : int {
  TargetResultSuccess = 1,
  TargetResultSkipped = 2,
  TargetResultCanceled = 3,
  TargetResultTimeout = 4,
  TargetResultWriteFailure = 5,
  TargetResultClosed = 6,
  TargetResultDependencyFailure = 7,
  TargetResultResourceLimit = 8,
};

// "success", "skipped", "canceled", "timeout", "write", "closed", "dependency",
// "resource-limit"; "unknown" for any other value.
inline std::string_view TargetResultKindString(TargetResultKind k) {
  switch (k) {
    case TargetResultKind::TargetResultSuccess: return "success";
    case TargetResultKind::TargetResultSkipped: return "skipped";
    case TargetResultKind::TargetResultCanceled: return "canceled";
    case TargetResultKind::TargetResultTimeout: return "timeout";
    case TargetResultKind::TargetResultWriteFailure: return "write";
    case TargetResultKind::TargetResultClosed: return "closed";
    case TargetResultKind::TargetResultDependencyFailure: return "dependency";
    case TargetResultKind::TargetResultResourceLimit: return "resource-limit";
  }
  return "unknown";
}

struct TargetResult {
  std::string URL;        // scheme:host:port[?transport=udp|tcp]; never credentials
  std::string TargetKey;  // empty for server-reflexive targets
  NetworkType networkType = NetworkType::kUdp4;
  TargetResultKind Kind = TargetResultKind::TargetResultSuccess;
  std::optional<Error> Err;  // absent on success
};

}  // namespace wd::ice
