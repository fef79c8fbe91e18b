/*
 * Sets up the namespace lab for two keepers: two NAT sites of the given kind and public STUN
 * responders, plus coturn when the NATs are symmetric. It also builds the dynamic-mode tuning that
 * points at those servers, and starts a node inside a host namespace.
 */
#include "keeper/keeper_netns_testing.h"

namespace wd::keeper::testing {

Result<std::unique_ptr<KeeperSites>> KeeperSites::Make(netns::NetnsLab& lab,
                                                       netns::NatKind kind) {
  auto a = lab.AddNatSite(kind);
  if (!a) return Fail(a.error());
  auto b = lab.AddNatSite(kind);
  if (!b) return Fail(b.error());
  auto stun = netns::PublicStun::Start(lab);
  if (!stun) return Fail(stun.error());
  std::unique_ptr<netns::PublicTurn> turn;
  // Each step returns its error at once, so a failed lab step yields no KeeperSites.
  if (kind == netns::NatKind::kSymmetric) {
    if (auto routed = netns::DropHostAddressesOnPublic(lab); !routed) return Fail(routed.error());
    auto started = netns::PublicTurn::Start(lab);
    if (!started) return Fail(started.error());
    turn = std::move(*started);
  }
  return std::unique_ptr<KeeperSites>(
      new KeeperSites{*a, *b, std::move(*stun), std::move(turn)});
}

std::function<void(Config&)> KeeperSites::Dynamic() const {
  const AddrPort turnAddr = turn ? turn->Addr() : stun.primary->Addr();
  return DynamicMode(stun.Servers(), {turnAddr}, netns::PublicTurn::User,
                     netns::PublicTurn::Password);
}

Status StartIn(netns::NetnsLab& lab, const std::string& ns, LoopbackNode& node) {
  // The outer result reports a lab failure to enter the namespace; the inner one is the node's own
  // start status.
  auto started = lab.RunIn(ns, [&node] { return node.Start(); });
  if (!started) return Fail(started.error());
  return *started;
}

}  // namespace wd::keeper::testing
