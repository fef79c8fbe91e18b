// The keeper's network side without a keeper, for tests and benchmarks of NAT detection and the
// relay behind real address translation: an engine over a socket, the server selector, the NAT
// reconciler and, with a TURN server, the relay owner on the engine's relay factory, fed with the
// reconciler's facts. Every fact the reconciler publishes is kept with the time it came.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/condition.h"
#include "base/latest.h"
#include "base/queue.h"
#include "base/udp.h"
#include "keeper/internal/engine.h"
#include "keeper/internal/nat_reconciler.h"
#include "keeper/internal/relay_runner.h"
#include "keeper/internal/server_selector.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

// A published fact and when it was published.
struct PublishedFact {
  NATFact Fact;
  std::chrono::steady_clock::time_point At;
};

class NetworkSide {
 public:
  // With a TURN server in `selector` the relay owner allocates there with the user "wduser" and
  // the password "wdpass"; the rig must then be made inside the host's namespace, so that the
  // relay manager's sockets (opened by the owner's tasks) are there too.
  NetworkSide(std::unique_ptr<UdpSocket> sock, selectorSettings selector, natSettings nat);
  ~NetworkSide();
  NetworkSide(const NetworkSide&) = delete;
  NetworkSide& operator=(const NetworkSide&) = delete;

  engine& Engine() { return *eng_; }
  // The reconciler's latest fact, and the relay owner's latest fact.
  Latest<NATFact>& Facts() { return facts_; }
  Latest<relayFact>& RelayFacts() { return relayFacts_; }
  relayViewSnapshot& View() { return view_; }

  // Every fact the reconciler published so far, in order.
  std::vector<PublishedFact> Published() const;
  // The first published fact, after `skip` facts, that is defined; nothing after `limit`.
  std::optional<PublishedFact> DefinedAfter(std::size_t skip,
                                            Duration limit = std::chrono::seconds(20)) const;
  // The first relay fact that is active; nothing after `limit`.
  std::optional<relayFact> ActiveRelay(Duration limit = std::chrono::seconds(30));

 private:
  std::unique_ptr<engine> eng_;
  Queue<serverSelectionCommit> commits_{1};
  Queue<selectorObservation> observations_{1};
  Queue<stunBatch> accounting_{1};
  Queue<stunRerankRequest> reranks_{1};
  Queue<turnRecheckRequest> rechecks_{1};
  Latest<NATFact> facts_;
  Latest<NATFact> relayNAT_;
  Latest<relayFact> relayFacts_;
  relayViewSnapshot view_;
  mutable std::mutex mu_;
  mutable Condition changed_;
  std::vector<PublishedFact> published_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  std::jthread selector_, nat_, relay_;
};

}  // namespace wd::keeper::testing
