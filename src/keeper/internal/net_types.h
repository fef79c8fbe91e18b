// Values the keeper's network side shares with the rest of the keeper: the chosen servers, the
// NAT verdict, one STUN probe's outcome and the events its owners report.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

// The selection, the NAT fact and the events the network side reports are the keeper's events.
#include "keeper/events.h"

namespace wd::keeper::internal {

// One STUN probe's outcome. Freshness and ordering use `ObservedMono`; `ObservedAt` (the wall
// clock) is only printed, so a step of the wall clock never decides what counts as fresh.
struct healthcheckResult {
  AddrPort Server = AddrPort(IPAddr::V4Unspecified(), 0);
  std::optional<AddrPort> Mapped;
  Duration RTT{};
  bool OK = false;
  std::optional<Error> Cause;
  WallTime ObservedAt{};
  MonoTime ObservedMono{};
};

// Why a batch of probes ran. The selector uses the first three, the NAT reconciler the others.
enum class stunBatchReason : std::uint8_t {
  stunStartup = 0,
  stunDegradation = 1,
  stunRerank = 2,
  stunOrdinary = 3,
  stunConfirmation = 4,
};
std::string_view stunReasonName(stunBatchReason r);

// One batch of probes and its results, exchanged between the selector and the NAT reconciler.
// Started and Completed are monotonic; the wall-clock twins are only for trace lines.
struct stunBatch {
  std::string Owner;  // "selector" or "nat"
  std::uint64_t Operation = 0;
  stunBatchReason Reason = stunBatchReason::stunStartup;
  std::uint64_t Revision = 0;
  MonoTime Started{};
  MonoTime Completed{};
  WallTime StartedAt{};
  WallTime CompletedAt{};
  std::vector<healthcheckResult> Results;
};

}  // namespace wd::keeper::internal
