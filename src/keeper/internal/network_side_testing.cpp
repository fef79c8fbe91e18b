/*
 * Runs the server selector, the NAT reconciler and either the relay owner or a plain drain on
 * three threads over one engine built on the given socket, connecting them through member queues.
 * The commit queue carries selector commits to the relay (or the drain), observations feed the
 * reconciler, and NAT facts reach the relay owner through relayNAT_. Each fact the reconciler
 * publishes is also recorded with its arrival time under mu_ and signalled on changed_, which
 * Published and DefinedAfter read. The destructor cancels the shared context, then joins every
 * thread before closing the engine they use.
 */
#include "keeper/internal/network_side_testing.h"

#include "keeper/internal/relay_control_testing.h"
#include "relay/manager_testing.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

NetworkSide::NetworkSide(std::unique_ptr<UdpSocket> sock, selectorSettings selector,
                         natSettings nat) {
  // A relay is built only when TURN servers are configured; it then gets fixed test credentials,
  // free lane ports, key ID 1 and an in-memory store.
  const bool relay = !selector.TURNServers.empty();
  engineSettings es;
  if (relay) {
    es.Relay.TURNUsername = "wduser";
    es.Relay.TURNPassword = "wdpass";
    es.Relay.RelayLanePorts = FreeLanePorts();
    es.Relay.ActiveKey.ID = 1;
    es.Relay.ActiveKey.Key.fill(0x5a);
    es.Relay.NodeLineage = {0x01};
    es.Relay.Store = std::make_shared<relay::testing::MemoryStore>();
  }
  eng_ = engine::newEngineOver(std::move(es), ice::NewUdpPacketConn(std::move(sock)));
  selector_ = std::jthread([this, selector] {
    // Every selector event is accepted without action; only the queues carry its outputs onward.
    runServerSelector(ctx_.first, selector, *eng_, std::nullopt,
                      {&commits_, [](const Context&, selectorEvent) { return Ok(); }},
                      {&observations_, &accounting_, &reranks_, &rechecks_, {}});
  });
  nat_ = std::jthread([this, nat] {
    runNATReconciler(ctx_.first, nat, *eng_, {&observations_},
                     {&facts_,
                      [this](const Context&, NATFactEvent e) -> Status {
                        {
                          std::lock_guard lock(mu_);
                          // Stamped with the steady clock at publication, which is the time
                          // Published reports.
                          published_.push_back({e.Fact, std::chrono::steady_clock::now()});
                        }
                        changed_.NotifyAll();
                        (void)relayNAT_.Put(e.Fact);  // the relay owner wants only the latest
                        return Ok();
                      },
                      &accounting_, &reranks_});
  });
  if (!relay) {
    // Nobody builds a relay: the selector's commits are only drained.
    relay_ = std::jthread([this] {
      while (commits_.Pop(ctx_.first)) {
      }
    });
    return;
  }
  relay_ = std::jthread([this] {
    relayOutputs out;
    out.Facts = &relayFacts_;
    out.View = &view_;
    out.TURNRecheck = &rechecks_;
    out.ManagerCommitted = [this](const relayControlPtr& c) { eng_->relayManagers().commit(c); };
    runRelay(ctx_.first, relaySettings{}, eng_->relayFactoryFn(),
             {&relayNAT_, &commits_, nullptr, nullptr}, out);
  });
}

NetworkSide::~NetworkSide() {
  // Cancels first so every loop can return; the threads are joined before the engine closes
  // because they all use it.
  ctx_.second();
  selector_.join();
  nat_.join();
  relay_.join();
  (void)eng_->close();  // nothing to learn from closing here
}

std::vector<PublishedFact> NetworkSide::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::optional<PublishedFact> NetworkSide::DefinedAfter(std::size_t skip, Duration limit) const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  std::optional<PublishedFact> found;
  std::unique_lock lock(mu_);
  (void)changed_.Wait(lock, ctx, [&] {  // a time-out leaves `found` empty
    for (std::size_t i = skip; i < published_.size(); ++i) {
      if (published_[i].Fact.Defined) {
        found = published_[i];
        return true;
      }
    }
    return false;
  });
  lock.unlock();
  cancel();
  return found;
}

std::optional<relayFact> NetworkSide::ActiveRelay(Duration limit) {
  auto [wait, cancel] = WithTimeout(Context::Background(), limit);
  std::optional<relayFact> active;
  // Inactive facts are taken and discarded until an active one arrives or the limit cancels the
  // wait.
  while (auto f = relayFacts_.Take(wait)) {
    if (f->Active) {
      active = *f;
      break;
    }
  }
  cancel();
  return active;
}

}  // namespace wd::keeper::testing
