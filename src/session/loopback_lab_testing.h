// A network on loopback for tests of whole sessions and nodes: the local ledger node (roster,
// funding, signaling) and coturn on two loopback addresses as STUN and TURN servers, with the
// deployment settings that name them and the product's parts tuned to settle quickly there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "keeper/events.h"
#include "sdk/local_node.h"
#include "session/file_session_start.h"
#include "session/session_keeper.h"
#include "session/test_support.h"
#include "stun/coturn_fixture.h"

namespace wd::session::testing {

struct LoopbackLab {
  TempDir cache;
  std::unique_ptr<sdk::LocalNode> ledger;
  std::unique_ptr<stun::testing::Coturn> turn1, turn2;
  DeploymentSettings settings = LocalSettings();

  Status Start() {
    sdk::LocalNodeOptions o;
    o.seedHex = settings.canonicalSeed;
    o.cacheDir = cache.path();
    auto n = sdk::LocalNode::Start(o);
    if (!n) return Fail(n.error());
    ledger = std::move(*n);
    stun::testing::CoturnOptions c;
    c.user = settings.turnUsername;
    c.password = settings.turnPassword;
    auto t1 = stun::testing::Coturn::Start(c);
    if (!t1) return Fail(t1.error());
    turn1 = std::move(*t1);
    c.listeningIp = *IPAddr::Parse("127.0.0.2");
    auto t2 = stun::testing::Coturn::Start(c);
    if (!t2) return Fail(t2.error());
    turn2 = std::move(*t2);
    settings.rosterBootstrap.clear();
    for (const AddrPort& e : ledger->Endpoints()) settings.rosterBootstrap.push_back(e.String());
    settings.stunServers = {turn1->Addr().String(), turn2->Addr().String()};
    settings.turnServers = {turn1->Addr().String()};
    return Ok();
  }

  // A new installation's state file on this network, without the further STUN ports of a real
  // deployment: nothing answers on them here.
  Status WriteState(const std::string& path) const {
    auto doc = newPersistentState(settings);
    if (!doc) return Fail(doc.error());
    doc->network.stunVerificationGroups.reset();
    return writeState(path, *doc);
  }

  // The product's parts, the keeper's probes shortened so that loopback settles in about a
  // second; `onEvent`, when given, sees every keeper event first.
  FileSessionOptions Options(std::function<void(const keeper::Event&)> onEvent = {}) const {
    using namespace std::chrono_literals;
    FileSessionOptions o;
    o.settings = [s = settings] { return Result<DeploymentSettings>(s); };
    o.keeper = [onEvent](keeper::Config c) {
      if (onEvent) {
        c.OnEvent = [inner = c.OnEvent, onEvent](const keeper::Event& e) {
          onEvent(e);
          inner(e);
        };
      }
      c.ProbeInterval = 1s;
      c.ProbeDeadline = 500ms;
      c.NATFactFreshness = 3s;
      c.HealthcheckDeadline = 1s;
      return NewSessionKeeper(std::move(c));
    };
    return o;
  }
};

}  // namespace wd::session::testing
