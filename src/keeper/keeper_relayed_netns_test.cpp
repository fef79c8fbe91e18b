// Two keepers in two host namespaces, each behind its own symmetric NAT (masquerade with a new
// random port for every destination), with STUN servers on two public addresses and a TURN
// server (coturn) on the public segment: NAT detection finds both NATs symmetric, the relay
// owner allocates on coturn, each record carries the keeper's host address and its relayed
// address, and the peers connect through the relay (their mappings cannot reach each other).
// Then coturn is restarted on the same address and port, so every allocation, permission and
// channel is gone, and the keepers allocate again, publish the new relayed addresses and
// connect through them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/udp.h"
#include "ice_agent/agent_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackNode;

// coturn in the public namespace on the public bridge's address, stopped by its pid. Start
// answers null (with the reason) when coturn is missing or does not come up.
class PublicTurn {
 public:
  static std::unique_ptr<PublicTurn> Start(netns::NetnsLab& lab, std::string& why) {
    auto t = std::unique_ptr<PublicTurn>(new PublicTurn());
    char tmpl[] = "/tmp/wd-keeper-relayed-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "no temporary directory";
      return nullptr;
    }
    t->dir_ = tmpl;
    const IPAddr ip = netns::NetnsLab::PublicAddr();
    auto free = [&]() -> std::uint16_t {
      auto p = lab.RunIn(lab.Public(), [&] { return UdpSocket::Listen(AddrPort(ip, 0)); });
      return p && *p ? (**p)->LocalAddr().Port() : 0;
    };
    const std::uint16_t port = free();
    t->relayBase_ = free();
    if (port == 0 || t->relayBase_ == 0) {
      why = "no free port on the public segment";
      return nullptr;
    }
    t->addr_ = AddrPort(ip, port);
    if (!t->Launch(lab, why)) return nullptr;
    return t;
  }
  // Stops coturn by its pid and starts a new one on the same address and port, which knows
  // nothing of the old one's allocations. Its relayed ports come from the range after the old
  // one's, so every new relayed address differs from the old ones.
  bool Restart(netns::NetnsLab& lab, std::string& why) {
    child_.reset();  // killed by its pid and reaped
    ++incarnation_;
    relayBase_ = relayBase_ + kRelayPorts + 1 <= 65535 - kRelayPorts ? relayBase_ + kRelayPorts + 1
                                                                       : 1024;
    return Launch(lab, why);
  }
  // What every coturn so far logged.
  std::string Transcript() const {
    std::string out;
    for (int i = 0; i <= incarnation_; ++i) {
      std::ifstream in(Log(i));
      out += fmt::format("-- coturn {}\n", i);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  ~PublicTurn() {
    child_.reset();  // killed by its pid and reaped
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AddrPort Addr() const { return addr_; }
  // Whether `port` is one of the running coturn's relayed ports.
  bool RelaysOn(std::uint16_t port) const {
    return port >= relayBase_ && port <= relayBase_ + kRelayPorts;
  }

 private:
  static constexpr int kRelayPorts = 64;
  PublicTurn() = default;
  bool Launch(netns::NetnsLab& lab, std::string& why) {
    const IPAddr ip = addr_.Addr();
    wd::testing::ChildOptions o;
    o.argv = {"turnserver", "-n", "-v",
              fmt::format("--listening-ip={}", ip.String()),
              fmt::format("--relay-ip={}", ip.String()),
              fmt::format("--listening-port={}", addr_.Port()),
              fmt::format("--min-port={}", relayBase_),
              fmt::format("--max-port={}", relayBase_ + kRelayPorts),
              "--lt-cred-mech", "--user=wduser:wdpass", "--realm=test.invalid", "--fingerprint",
              "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
              "--no-software-attribute", fmt::format("--userdb={}/turndb{}", dir_, incarnation_),
              fmt::format("--pidfile={}/turnserver.pid", dir_),
              fmt::format("--log-file={}", Log(incarnation_)), "--simple-log", "--no-stdout-log"};
    auto child = lab.Spawn(lab.Public(), std::move(o));
    if (!child) {
      why = child.error().Message();
      return false;
    }
    child_ = std::move(*child);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(Log(incarnation_));
      const std::string log(std::istreambuf_iterator<char>(in), {});
      if (log.find("UDP listener opened on") != std::string::npos) return true;
      if (child_->Wait(100ms)) break;  // it ended
    }
    why = "coturn did not start:\n" + Transcript();
    return false;
  }
  // coturn logs into a file rather than a pipe: a pipe nobody reads would stall it once full.
  std::string Log(int incarnation) const { return fmt::format("{}/turn{}.log", dir_, incarnation); }
  std::string dir_;
  AddrPort addr_ = AddrPort(IPAddr::V4Unspecified(), 0);
  int relayBase_ = 0;
  int incarnation_ = 0;
  std::unique_ptr<wd::testing::ChildProcess> child_;
};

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

// Sends `tag` over `from` until it arrives on `to` (each try waits 200 ms); false after `limit`.
// A distinct tag keeps a datagram still queued from an earlier exchange from counting.
bool ExchangeTag(DatagramConn& from, DatagramConn& to, std::string_view tag, Duration limit) {
  const std::vector<std::uint8_t> sent(tag.begin(), tag.end());
  std::vector<std::uint8_t> buf(256);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!from.WritePacket(sent)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const auto tryUntil = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < tryUntil) {
      to.SetReadDeadline(SystemClock().Now() + 200ms);
      auto n = to.ReadPacket(buf);
      if (!n) break;
      if (*n == sent.size() && std::equal(sent.begin(), sent.end(), buf.begin())) return true;
    }
  }
  return false;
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
    netns::NetnsLab& lab = *lab_;
    auto sa = lab.AddNatSite(netns::NatKind::kSymmetric);
    auto sb = lab.AddNatSite(netns::NatKind::kSymmetric);
    auto second = lab.AddPublicHost();
    ASSERT_TRUE(sa && sb && second);
    siteA_ = *sa;
    siteB_ = *sb;
    // The public segment sends the hosts' private addresses towards a gateway that is not
    // there, so such datagrams vanish as they would on the internet. Without any route the
    // relay's sends to a peer's host address fail at once, and coturn then drops the whole
    // allocation.
    auto routed = lab.Exec(lab.Public(), {"ip", "route", "add", "198.51.100.0/24", "via",
                                          "203.0.113.254"});
    ASSERT_TRUE(routed) << routed.error().Message();

    for (auto [ns, ip] : {std::pair{lab.Public(), netns::NetnsLab::PublicAddr()},
                          std::pair{second->first, second->second}}) {
      auto sock = lab.RunIn(ns, [ip = ip] { return UdpSocket::Listen(AddrPort(ip, 3478)); });
      ASSERT_TRUE(sock && *sock);
      stun_.push_back(std::make_unique<wd::testing::StunResponder>(std::move(**sock)));
    }
    std::string why;
    turn_ = PublicTurn::Start(lab, why);
    if (!turn_) GTEST_SKIP() << why;
  }

  void TearDown() override {
    EXPECT_TRUE(a_.Close());
    EXPECT_TRUE(b_.Close());
  }

  // Starts both keepers inside their host namespaces (the direct socket, the relay's sockets and
  // every task the keeper starts live there) and adds each as the other's peer. `tune` shortens
  // more time-outs.
  void StartKeepers(const std::function<void(Config&)>& tune = {}) {
    auto dynamic = [this, tune](Config& c) {
      c.StaticExternal.reset();
      c.STUNServers = {stun_[0]->Addr(), stun_[1]->Addr()};
      c.TURNServers = {turn_->Addr()};
      c.TURNUsername = "wduser";
      c.TURNPassword = "wdpass";
      c.ActiveKey.ID = 1;
      c.ActiveKey.Key.fill(0x5a);
      c.ProbeInterval = 1s;
      c.ProbeDeadline = 500ms;
      c.NATFactFreshness = 3s;
      c.HealthcheckDeadline = 1s;
      if (tune) tune(c);
    };
    a_.tune = dynamic;
    b_.tune = dynamic;
    for (auto [node, site] : {std::pair{&a_, &*siteA_}, std::pair{&b_, &*siteB_}}) {
      auto started = lab_->RunIn(site->host, [node = node] { return node->Start(); });
      ASSERT_TRUE(started);
      ASSERT_TRUE(*started) << started->error().Message();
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
      if (ca && cb && ExchangeTag(*ca, *cb, fmt::format("{} a->b", tag), 1s) &&
          ExchangeTag(*cb, *ca, fmt::format("{} b->a", tag), 1s))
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
                       turn_ ? turn_->Transcript() : "");
  }

  std::unique_ptr<netns::NetnsLab> lab_;
  std::optional<netns::NatSite> siteA_, siteB_;
  std::vector<std::unique_ptr<wd::testing::StunResponder>> stun_;
  std::unique_ptr<PublicTurn> turn_;
  testing::LoopbackNode a_{.lineage = 1};
  testing::LoopbackNode b_{.lineage = 2};
  PeerRef bAtA_, aAtB_;
};

TEST_F(KeeperRelayedNetns, SymmetricNatsConnectThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartKeepers());
  // Each record ends up with the host address and coturn's relayed address.
  auto any = [](AddrPort) { return true; };
  ASSERT_TRUE(WaitRelayedRecord(a_, *siteA_, any, 60s));
  ASSERT_TRUE(WaitRelayedRecord(b_, *siteB_, any, 60s));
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
  const auto oldA = WaitRelayedRecord(a_, *siteA_, any, 60s);
  const auto oldB = WaitRelayedRecord(b_, *siteB_, any, 60s);
  ASSERT_TRUE(oldA && oldB);
  ASSERT_TRUE(a_.events->WaitConnReady(bAtA_, 1, 60s)) << "a did not connect" << Story();
  ASSERT_TRUE(b_.events->WaitConnReady(aAtB_, 1, 60s)) << "b did not connect" << Story();
  ASSERT_TRUE(WaitDataBothWays("before", 60s)) << "no data before the restart" << Story();

  const std::size_t seenA = a_.events->All().size(), seenB = b_.events->All().size();
  const auto restartedAt = std::chrono::steady_clock::now();
  std::string why;
  ASSERT_TRUE(turn_->Restart(*lab_, why)) << why;

  // The new relayed addresses come from the new coturn's ports.
  auto fresh = [this](AddrPort p) { return turn_->RelaysOn(p.Port()); };
  const auto newA = WaitRelayedRecord(a_, *siteA_, fresh, 90s);
  const auto newB = WaitRelayedRecord(b_, *siteB_, fresh, 90s);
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
