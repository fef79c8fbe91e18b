// The server selector: one owner task that health-checks the configured STUN and TURN servers,
// keeps a STUN pair on two addresses and a TURN server chosen, rechecks and replaces failed
// servers, re-ranks on request, and publishes its choice.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "keeper/internal/probe.h"
#include "keeper/internal/server_selection.h"

namespace wd::keeper::internal {

struct selectorSettings {
  std::vector<AddrPort> STUNServers;
  std::vector<AddrPort> TURNServers;
  Duration HealthcheckDeadline = std::chrono::seconds(4);
  Duration ProbeInterval = std::chrono::seconds(5);
};

// Every batch the selector ran, with the selection after it, for the NAT reconciler.
struct selectorObservation {
  stunBatch Batch;
  serverSelection Selection;
  std::uint64_t Revision = 0;
};

struct stunRerankRequest {
  std::uint64_t Token = 0;
  MonoTime After{};
};

struct turnRecheckRequest {
  std::uint64_t Token = 0;
};

// Sends one event and returns once it is taken, or with the context's error.
template <class E>
using eventSink = std::function<Status(const Context&, E)>;

struct selectorOutputs {
  Queue<serverSelectionCommit>* Commits = nullptr;  // read by the relay owner
  eventSink<selectorEvent> Events;
};

struct selectorLinks {
  Queue<selectorObservation>* Observations = nullptr;  // to the NAT reconciler
  Queue<stunBatch>* Accounting = nullptr;              // from the NAT reconciler
  Queue<stunRerankRequest>* Reranks = nullptr;         // from the NAT reconciler
  Queue<turnRecheckRequest>* TURNRechecks = nullptr;   // from the relay owner
  // Stores the STUN pair where peer runners read it.
  std::function<void(const std::array<std::optional<AddrPort>, 2>&)> Servers;
};

// Runs until ctx ends.
void runServerSelector(const Context& ctx, const selectorSettings& settings, probePort& probe,
                       std::optional<AddrPort> turnHint, selectorOutputs out, selectorLinks links);

}  // namespace wd::keeper::internal
