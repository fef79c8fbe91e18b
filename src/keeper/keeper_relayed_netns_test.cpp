// Two keepers in two host namespaces, each behind its own symmetric NAT (masquerade with a new
// random port for every destination), with STUN servers on two public addresses and a TURN
// server (coturn) on the public segment: NAT detection finds both NATs symmetric, the relay
// owner allocates on coturn, each record carries the keeper's host address and its relayed
// address, and the peers connect through the relay (their mappings cannot reach each other).
// Then coturn is restarted on the same address and port, so every allocation, permission and
// channel is gone, and the keepers allocate again, publish the new relayed addresses and
// connect through them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keeper/keeper_netns_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackNode;

// The last pair the keeper selected for `peer`, if any.
std::optional<PeerSelectedPairEvent> LastSelected(const std::vector<Event>& all,
                                                  const PeerRef& peer) {
  std::optional<PeerSelectedPairEvent> last;
  for (const Event& e : all) {
    if (auto* p = std::get_if<PeerSelectedPairEvent>(&e); p && p->Peer == peer) last = *p;
  }
  return last;
}

// The events one keeper delivered, for failure messages.
std::string Describe(const std::vector<Event>& all) {
  std::string out;
  for (const Event& e : all) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, PeerSessionStateEvent>) {
            out += fmt::format("state {}", int(v.State));
          } else if constexpr (std::is_same_v<T, PeerSelectedPairEvent>) {
            out += fmt::format("pair {} -> {}", v.Local ? v.Local->String() : "-",
                               v.Remote ? v.Remote->String() : "-");
          } else if constexpr (std::is_same_v<T, RelayTargetEvent>) {
            out += fmt::format("relay active={} {} generation {}", v.Active,
                               v.RelayedAddr ? v.RelayedAddr->String() : "-", v.Generation);
          } else if constexpr (std::is_same_v<T, NATFactEvent>) {
            out += fmt::format("nat defined={} symmetric={}", v.Fact.Defined, v.Fact.IsSymmetric);
          } else if constexpr (std::is_same_v<T, PublicationEvent>) {
            out += fmt::format("published {}", fmt::join(v.CandidateLines, " ; "));
          } else if constexpr (std::is_same_v<T, PeerConnReadyEvent>) {
            out += "ready";
          } else {
            out += fmt::format("event {}", e.index());
          }
        },
        static_cast<const EventVariant&>(e));
    out += "\n  ";
  }
  return out;
}

// Two keepers, each in a host namespace behind its own symmetric NAT, two STUN servers on the
// public segment and coturn on the public bridge. Skips when coturn is missing.
class KeeperRelayedNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = netns::NetnsLab::Create();
    if (!made && Is(made.error(), netns::ErrNetnsUnavailable))
      GTEST_SKIP() << made.error().Message();
    ASSERT_TRUE(made) << made.error().Message();
    lab_ = std::move(*made);
    auto sites = testing::KeeperSites::Make(*lab_, netns::NatKind::kSymmetric);
    if (!sites && Is(sites.error(), netns::ErrTurnUnavailable))
      GTEST_SKIP() << sites.error().Message();
    ASSERT_TRUE(sites) << sites.error().Message();
    sites_ = std::move(*sites);
  }

  void TearDown() override {
    EXPECT_TRUE(a_.Close());
    EXPECT_TRUE(b_.Close());
  }

  // Starts both keepers inside their host namespaces (the direct socket, the relay's sockets and
  // every task the keeper starts live there) and adds each as the other's peer. `tune` shortens
  // more time-outs.
  void StartKeepers(const std::function<void(Config&)>& tune = {}) {
    auto dynamic = [base = sites_->Dynamic(), tune](Config& c) {
      base(c);
      if (tune) tune(c);
    };
    a_.tune = dynamic;
    b_.tune = dynamic;
    for (auto [node, site] : {std::pair{&a_, &sites_->a}, std::pair{&b_, &sites_->b}}) {
      Status started = testing::StartIn(*lab_, site->host, *node);
      ASSERT_TRUE(started) << started.error().Message();
    }
    bAtA_ = b_.board.NewReceiver();
    aAtB_ = a_.board.NewReceiver();
    ASSERT_TRUE(a_.keeper->AddPeers({bAtA_}));
    ASSERT_TRUE(b_.keeper->AddPeers({aAtB_}));
  }

  // Waits until the node's record holds a relayed address on coturn's address that `fits`; that
  // address. Also checks that the record holds the host address and no mapped address (a
  // symmetric NAT's mapping is not published).
  std::optional<AddrPort> WaitRelayedRecord(testing::LoopbackNode& node, const netns::NatSite& site,
                                            const std::function<bool(AddrPort)>& fits,
                                            Duration limit) {
    bool host = false, mapped = false;
    std::optional<AddrPort> relayed;
    std::vector<std::string> kinds;
    const bool published = node.events->WaitUntil(
        [&](const std::vector<Event>&) {
          auto rec = node.board.Current();
          if (!rec) return false;
          host = mapped = false;
          relayed.reset();
          kinds.clear();
          for (const auto& c : rec->Candidates) {
            kinds.push_back(c->String());
            const auto ip = IPAddr::Parse(c->Address());
            if (c->Type() == ice::CandidateType::kRelay && ip &&
                *ip == netns::NetnsLab::PublicAddr() && fits(AddrPort(*ip, static_cast<std::uint16_t>(c->Port()))))
              relayed = AddrPort(*ip, static_cast<std::uint16_t>(c->Port()));
            if (c->Type() == ice::CandidateType::kServerReflexive) mapped = true;
            if (c->Type() == ice::CandidateType::kHost)
              host = c->Address() == site.hostAddr.String();
          }
          return relayed.has_value();
        },
        limit);
    EXPECT_TRUE(published) << "no fitting relayed address published: "
                           << fmt::format("{}", fmt::join(kinds, " | ")) << Story();
    EXPECT_TRUE(host && !mapped) << fmt::format("{}", fmt::join(kinds, " | "));
    return published ? relayed : std::nullopt;
  }

  // Waits until both peers' current Conns carry a datagram tagged `tag` each way.
  bool WaitDataBothWays(std::string_view tag, Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ha = a_.keeper->Peer(bAtA_);
      auto hb = b_.keeper->Peer(aAtB_);
      if (!ha || !hb) return false;
      // A session being replaced may hand out a Conn that is about to close: take the current
      // ones again after every short try.
      auto ca = (*ha)->Conn();
      auto cb = (*hb)->Conn();
      if (ca && cb && testing::Exchange(*ca, *cb, 1s, fmt::format("{} a->b", tag)) &&
          testing::Exchange(*cb, *ca, 1s, fmt::format("{} b->a", tag)))
        return true;
      if (!ca || !cb) std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until the pair each keeper selected last has a relayed end that `fits`.
  void ExpectSelectedRelayed(const std::function<bool(const ice::Candidate&)>& fits,
                             Duration limit) {
    for (auto [node, peer] : {std::pair{&a_, bAtA_}, std::pair{&b_, aAtB_}}) {
      auto relayedEnd = [&fits, peer = peer](const std::vector<Event>& all) {
        auto pair = LastSelected(all, peer);
        if (!pair || !pair->Local || !pair->Remote) return false;
        return (pair->Local->Type() == ice::CandidateType::kRelay && fits(*pair->Local)) ||
               (pair->Remote->Type() == ice::CandidateType::kRelay && fits(*pair->Remote));
      };
      const bool selected = node->events->WaitUntil(relayedEnd, limit);
      auto pair = LastSelected(node->events->All(), peer);
      EXPECT_TRUE(selected) << (pair && pair->Local && pair->Remote
                                    ? pair->Local->String() + " -> " + pair->Remote->String()
                                    : std::string("no selected pair"))
                            << Story();
    }
  }

  // Everything both keepers and coturn saw, for failure messages.
  std::string Story() const {
    return fmt::format("\nA: {}\nB: {}\ncoturn:\n{}", a_.events ? Describe(a_.events->All()) : "",
                       b_.events ? Describe(b_.events->All()) : "",
                       sites_ && sites_->turn ? sites_->turn->Transcript() : "");
  }

  std::unique_ptr<netns::NetnsLab> lab_;
  std::unique_ptr<testing::KeeperSites> sites_;  // destroyed before the lab
  testing::LoopbackNode a_{.lineage = 1};
  testing::LoopbackNode b_{.lineage = 2};
  PeerRef bAtA_, aAtB_;
};

TEST_F(KeeperRelayedNetns, SymmetricNatsConnectThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartKeepers());
  // Each record ends up with the host address and coturn's relayed address.
  auto any = [](AddrPort) { return true; };
  ASSERT_TRUE(WaitRelayedRecord(a_, sites_->a, any, 60s));
  ASSERT_TRUE(WaitRelayedRecord(b_, sites_->b, any, 60s));
  for (auto* node : {&a_, &b_}) {
    bool symmetric = false;
    for (const Event& e : node->events->All()) {
      if (auto* f = std::get_if<NATFactEvent>(&e); f && f->Fact.Defined)
        symmetric = f->Fact.IsSymmetric;
    }
    EXPECT_TRUE(symmetric) << "the NAT was not found symmetric";
  }

  ASSERT_TRUE(a_.events->WaitConnReady(bAtA_, 1, 60s)) << "a did not connect" << Story();
  ASSERT_TRUE(b_.events->WaitConnReady(aAtB_, 1, 60s)) << "b did not connect" << Story();
  auto ha = a_.keeper->Peer(bAtA_);
  auto hb = b_.keeper->Peer(aAtB_);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
  EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn(), 30s)) << Story();
  EXPECT_TRUE(testing::Exchange(*(*hb)->Conn(), *(*ha)->Conn(), 30s)) << Story();

  // Neither mapping reaches the other side, so every working pair has a relayed end. The
  // selected pair is reported on its own path, maybe after the connection is ready.
  ExpectSelectedRelayed([](const ice::Candidate&) { return true; }, 30s);
}

// coturn restarted on the same address and port while the keepers are connected through it:
// the old allocations are gone on the server, so refreshes and sends through them fail. Each
// keeper allocates again, publishes its new relayed address, and the peers connect through the
// new relayed addresses.
TEST_F(KeeperRelayedNetns, RelayAllocationLostAndRecovered) {
  // The relay keeps its default refresh and probe intervals: the sessions' disruption asks the
  // relay owner for a probe, whose refresh the new coturn refuses as a mismatch, long before
  // the next periodic refresh.
  ASSERT_NO_FATAL_FAILURE(StartKeepers());
  auto any = [](AddrPort) { return true; };
  const auto oldA = WaitRelayedRecord(a_, sites_->a, any, 60s);
  const auto oldB = WaitRelayedRecord(b_, sites_->b, any, 60s);
  ASSERT_TRUE(oldA && oldB);
  ASSERT_TRUE(a_.events->WaitConnReady(bAtA_, 1, 60s)) << "a did not connect" << Story();
  ASSERT_TRUE(b_.events->WaitConnReady(aAtB_, 1, 60s)) << "b did not connect" << Story();
  ASSERT_TRUE(WaitDataBothWays("before", 60s)) << "no data before the restart" << Story();

  const std::size_t seenA = a_.events->All().size(), seenB = b_.events->All().size();
  const auto restartedAt = std::chrono::steady_clock::now();
  Status restarted = sites_->turn->Restart(*lab_);
  ASSERT_TRUE(restarted) << restarted.error().Message();

  // The new relayed addresses come from the new coturn's ports.
  auto fresh = [this](AddrPort p) { return sites_->turn->RelaysOn(p.Port()); };
  const auto newA = WaitRelayedRecord(a_, sites_->a, fresh, 90s);
  const auto newB = WaitRelayedRecord(b_, sites_->b, fresh, 90s);
  ASSERT_TRUE(newA && newB);
  const auto published = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitDataBothWays("after", 90s)) << "no data after the restart" << Story();
  const auto flowing = std::chrono::steady_clock::now();
  // Each session saw the disruption and is connected again.
  for (auto [node, peer, seen] :
       {std::tuple{&a_, bAtA_, seenA}, std::tuple{&b_, aAtB_, seenB}}) {
    auto disruptedThenConnected = [peer = peer, seen = seen](const std::vector<Event>& all) {
      bool disrupted = false;
      std::optional<ConnectionState> last;
      for (std::size_t i = seen; i < all.size(); ++i) {
        auto* st = std::get_if<PeerSessionStateEvent>(&all[i]);
        if (!st || st->Peer != peer) continue;
        last = st->State;
        disrupted = disrupted || st->State != ConnectionState::kConnected;
      }
      return disrupted && last == ConnectionState::kConnected;
    };
    EXPECT_TRUE(node->events->WaitUntil(disruptedThenConnected, 60s)) << Story();
  }
  ExpectSelectedRelayed(
      [&](const ice::Candidate& c) {
        return c.Address() == netns::NetnsLab::PublicAddr().String() &&
               (c.Port() == int(newA->Port()) || c.Port() == int(newB->Port()));
      },
      60s);
  auto ms = [&](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - restartedAt).count();
  };
  std::printf("relay recovery: records with the new relayed addresses after %lld ms, data both "
              "ways after %lld ms\n",
              static_cast<long long>(ms(published)), static_cast<long long>(ms(flowing)));
}

}  // namespace
}  // namespace wd::keeper
