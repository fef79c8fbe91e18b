// Keepers built with NewKeeper for tests and benchmarks on one machine: each node has its own
// signalling slot and store kept across incarnations, a fixed direct port on all local
// addresses and a static external address on loopback, so the one candidate it publishes is
// 127.0.0.1 at its direct port. Time-outs are shortened so that a disruption is noticed in
// about a second.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/condition.h"
#include "keeper/config.h"
#include "keeper/events.h"
#include "keeper/keeper.h"
#include "keeper/services_testing.h"

namespace wd::keeper::testing {

// Every event one keeper delivered, in order, with a bounded real-time wait on them.
class EventLog {
 public:
  void Add(const Event& e);
  std::vector<Event> All() const;
  // Milliseconds from the first event to each event, in order.
  std::vector<long> Times() const;
  // When each event was delivered, in order.
  std::vector<std::chrono::steady_clock::time_point> Stamps() const;
  // Waits until pred(all events so far) holds; false after `limit`.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 Duration limit = std::chrono::seconds(30)) const;
  // Waits until at least n PeerConnReadyEvents for `peer` were delivered.
  bool WaitConnReady(const PeerRef& peer, int n, Duration limit = std::chrono::seconds(30)) const;
  static int CountConnReady(const std::vector<Event>& events, const PeerRef& peer);
  // Waits until a PublicationEvent was delivered.
  bool WaitPublished(Duration limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable Condition changed_;
  std::vector<Event> events_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

struct LoopbackNode {
  std::uint8_t lineage = 1;
  MemoryBoard board;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::uint16_t port = 0;  // chosen by the first Start
  std::shared_ptr<Keeper> keeper;
  std::shared_ptr<EventLog> events;
  // Applied to the configuration before each start.
  std::function<void(Config&)> tune;

  // Starts a new keeper incarnation (the previous one must be closed) on the node's port; the
  // first start looks for a free port.
  Status Start();
  Status Close();
  Config BaseConfig() const;
};

// Dynamic mode for a LoopbackNode's `tune`: no static external address; the keeper learns its
// addresses from `stunServers`, health-checks `turnServers` and allocates its relay there with
// `user` and `password` when its NAT needs one. Probes and health checks are shortened so that
// NAT detection settles in about a second.
std::function<void(Config&)> DynamicMode(std::vector<AddrPort> stunServers,
                                         std::vector<AddrPort> turnServers, std::string user,
                                         std::string password);

// Sends `tag` over `from` until it arrives on `to` (each try waits 200 ms, passing over other
// datagrams); false after `limit`. Either connection may still be settling when the peers have
// just connected. A distinct tag keeps a datagram still queued from an earlier exchange from
// counting.
bool Exchange(DatagramConn& from, DatagramConn& to, Duration limit = std::chrono::seconds(20),
              std::string_view tag = "ping");

// Threads of this process now.
int ThreadCount();

}  // namespace wd::keeper::testing
