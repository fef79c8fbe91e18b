// Keepers in the namespace lab for tests and benchmarks: two host namespaces behind NATs of one
// kind, with STUN responders on two public addresses and, behind symmetric NATs, coturn on the
// public segment for the shared relay. Keepers run in dynamic mode inside the host namespaces.
//
//   WD_NETNS_LAB_OR_SKIP(lab);
//   auto sites = KeeperSites::Make(lab, netns::NatKind::kCone);
//   LoopbackNode a{.lineage = 1, .tune = (*sites)->Dynamic()};
//   ASSERT_TRUE(StartIn(lab, (*sites)->a.host, a));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "keeper/config.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"

namespace wd::keeper::testing {

struct KeeperSites {
  netns::NatSite a, b;
  netns::PublicStun stun;
  // Behind symmetric NATs only; the hosts' private addresses are then routed nowhere on the
  // public segment (netns::DropHostAddressesOnPublic). Fails with netns::ErrTurnUnavailable when
  // coturn cannot be started.
  std::unique_ptr<netns::PublicTurn> turn;

  static Result<std::unique_ptr<KeeperSites>> Make(netns::NetnsLab& lab, netns::NatKind kind);
  // Dynamic mode against the public servers. Without coturn the TURN server is the primary STUN
  // responder, health-checked only: a cone NAT needs no relay.
  std::function<void(Config&)> Dynamic() const;
};

// Starts a keeper incarnation of `node` inside `ns`: its direct socket and every task it starts
// (and the sockets those open) live there.
Status StartIn(netns::NetnsLab& lab, const std::string& ns, LoopbackNode& node);

}  // namespace wd::keeper::testing
