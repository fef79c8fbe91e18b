// The NAT reconciler: the owner task of NAT detection. It runs one probe attempt at a time
// (ordinary ones every probe interval, a confirmation as soon as a contradiction asks for one),
// takes the server selector's batches in as evidence and as the STUN pair under test, hands
// every attempt back to the selector for failure counting, asks for a re-ranking when a STUN
// server's mapping moved, and publishes the NAT fact whenever it changes.
#pragma once

#include "base/context.h"
#include "base/latest.h"
#include "base/queue.h"
#include "keeper/internal/nat_state.h"
#include "keeper/internal/server_selector.h"

namespace wd::keeper::internal {

struct natReconcilerInputs {
  Queue<selectorObservation>* ServerSelections = nullptr;
};

struct natOutputs {
  Latest<NATFact>* Facts = nullptr;
  eventSink<NATFactEvent> Events;
  Queue<stunBatch>* Accounting = nullptr;
  Queue<stunRerankRequest>* Reranks = nullptr;
};

// Runs until ctx ends.
void runNATReconciler(const Context& ctx, const natSettings& settings, probePort& probe,
                      natReconcilerInputs in, natOutputs out);

}  // namespace wd::keeper::internal
