// Two sessions over the real ICE agent on loopback, each on a multiplexer of its own, as two
// keepers' engines hold them: they connect, carry a datagram, report what the selection gate
// needs of each inbound check, and connect again after an in-place restart with new
// credentials.
#include "keeper/internal/ice_session_agent.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/udp.h"
#include "ice/packet_conn.h"
#include "keeper/internal/peer_testing.h"
#include "stun/message.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// Real-time waits: long enough for a loaded machine; a connection on loopback takes milliseconds.
constexpr Duration kWait = 20s;

// One keeper's end: its own loopback multiplexer, its agent and connection, and what the agent's
// callbacks record. Those records are kept under mu, because the callbacks and the test's reads
// may run on different threads.
struct Side {
  std::shared_ptr<ice::UniversalUdpMux> mux;
  std::shared_ptr<sessionAgent> agent;
  std::shared_ptr<DatagramConn> conn;
  std::mutex mu;
  std::vector<bindingCheck> checks;
  std::vector<ConnectionState> states;
  std::string ufrag;
  std::string password;

  void Open() {
    // Port 0 takes an ephemeral loopback port, so the two sides never collide; Port reads the
    // chosen port back from the multiplexer.
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    ASSERT_TRUE(sock) << sock.error().Message();
    ice::UniversalUdpMuxParams p;
    p.mux.conn = ice::NewUdpPacketConn(std::move(*sock));
    p.mux.logger = SilentLogger();
    mux = ice::UniversalUdpMux::New(std::move(p));
  }
  int Port() const { return mux->LocalAddr().Port(); }

  void Build(std::string u, std::string pw) {
    ufrag = std::move(u);
    password = std::move(pw);
    // Each side gets a factory over its own multiplexer, with host candidates only and no STUN
    // servers. stunURLs therefore yields nothing, and the only path is loopback host to host.
    iceAgentFactory factory(iceAgentSettings{.Mux = mux});
    agentSpec spec{.LocalUfrag = ufrag, .LocalPassword = password,
                   .Options = {{ice::CandidateType::kHost}, {}}};
    // Every inbound check is recorded and answered with false.
    spec.BindingRequestHandler = [this](const bindingCheck& c) {
      std::lock_guard lock(mu);
      checks.push_back(c);
      return false;
    };
    auto built = factory.NewAgent(spec);
    ASSERT_TRUE(built) << built.error().Message();
    agent = *built;
    // Every reported state is logged so the test can count kConnected before and after the
    // restart.
    agent->OnConnectionStateChange([this](ConnectionState s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    });
  }

  std::vector<bindingCheck> Checks() {
    std::lock_guard lock(mu);
    return checks;
  }
  int Count(ConnectionState s) {
    std::lock_guard lock(mu);
    return int(std::count(states.begin(), states.end(), s));
  }

  // GracefulClose runs first, dropping the handlers that capture this. The agent is released
  // before the multiplexer closes, so the multiplexer outlives the agent that uses it.
  ~Side() {
    if (agent) (void)agent->GracefulClose();  // closing only
    agent.reset();
    if (mux) mux->Close();
  }
};

Status AwaitWithin(sessionAgent& a) {
  // AwaitConnect is bounded by kWait, so a connection that never forms fails the test instead of
  // hanging.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  Status s = a.AwaitConnect(ctx);
  cancel();
  return s;
}

// Waits (polling, bounded) until `ok` holds.
template <class F>
bool Eventually(F ok) {
  // Polls on the steady clock every 5 ms and gives up once kWait has passed.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IceSessionAgent, TwoSessionsConnectCarryDataAndReconnectAfterRestart) {
  Side a, b;
  a.Open();
  b.Open();
  // Each local ufrag is its own fragment followed by the peer's: a is the a-run then the b-run,
  // and b the reverse.
  const std::string ua = "aaaaaaaaaaaaaaaaaaaaaa", ub = "bbbbbbbbbbbbbbbbbbbbbb";
  a.Build(ua + ub, "passwordA-123456789012345");
  b.Build(ub + ua, "passwordB-123456789012345");
  ASSERT_TRUE(a.agent->GatherCandidates());
  ASSERT_TRUE(b.agent->GatherCandidates());
  // The peer is added by hand as a loopback host candidate at its multiplexer's port. Gathered
  // local candidates are never exchanged, since the factory's candidate handler discards them.
  ASSERT_TRUE(a.agent->AddRemoteCandidate(testing::Host("127.0.0.1", b.Port())));
  ASSERT_TRUE(b.agent->AddRemoteCandidate(testing::Host("127.0.0.1", a.Port())));
  // a dials and b accepts, each with the other's credentials; the checks below expect a to act as
  // the controlling side.
  auto ca = a.agent->StartDial(b.ufrag, b.password);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cb = b.agent->StartAccept(a.ufrag, a.password);
  ASSERT_TRUE(cb) << cb.error().Message();
  ASSERT_TRUE(AwaitWithin(*a.agent));
  ASSERT_TRUE(AwaitWithin(*b.agent));

  const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*ca)->WritePacket(hello));
  std::vector<std::uint8_t> buf(64);
  (*cb)->SetReadDeadline(SystemClock().Now() + kWait);
  auto n = (*cb)->ReadPacket(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), hello);

  // The controlled side saw the controlling side's nomination; the controlling side never sees
  // a check from a controlling sender.
  auto bChecks = b.Checks();
  EXPECT_TRUE(std::any_of(bChecks.begin(), bChecks.end(), [](const bindingCheck& c) {
    return c.UseCandidate && c.SenderControlling;
  }));
  for (const auto& c : a.Checks()) EXPECT_FALSE(c.SenderControlling);
  // Exactly one kConnected so far; after the restart a's count must reach 2.
  EXPECT_TRUE(Eventually([&] { return a.Count(ConnectionState::kConnected) == 1; }));

  // A recovery step: new local credentials on both, the peer's new ones, gather again and the
  // same remote candidates; the connection object stays and the sessions connect again.
  const std::string va = "cccccccccccccccccccccc", vb = "dddddddddddddddddddddd";
  a.ufrag = va + vb;
  b.ufrag = vb + va;
  a.password = "passwordC-123456789012345";
  b.password = "passwordD-123456789012345";
  // Restart keeps the agents and the connections ca and cb. Both sides take new local credentials
  // and swap remote ones before gathering and re-adding the same loopback candidates.
  ASSERT_TRUE(a.agent->Restart(a.ufrag, a.password));
  ASSERT_TRUE(b.agent->Restart(b.ufrag, b.password));
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.ufrag, b.password));
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.ufrag, a.password));
  ASSERT_TRUE(a.agent->GatherCandidates());
  ASSERT_TRUE(b.agent->GatherCandidates());
  ASSERT_TRUE(a.agent->AddRemoteCandidate(testing::Host("127.0.0.1", b.Port())));
  ASSERT_TRUE(b.agent->AddRemoteCandidate(testing::Host("127.0.0.1", a.Port())));
  EXPECT_TRUE(Eventually([&] { return a.Count(ConnectionState::kConnected) == 2; }));
  EXPECT_TRUE(Eventually([&] { return b.Count(ConnectionState::kConnected) == 2; }));
  // The original connection objects carry a datagram again; the read deadline set earlier still
  // applies to this read.
  ASSERT_TRUE((*ca)->WritePacket(hello));
  n = (*cb)->ReadPacket(buf);
  ASSERT_TRUE(n) << n.error().Message();
}

TEST(IceSessionAgent, STUNURLsOnlyWithServerReflexiveOrRelayCandidates) {
  // s1 is an IPv4-mapped address; its URL must show it unmapped.
  const AddrPort s1 = *AddrPort::Parse("[::ffff:192.0.2.1]:3478");
  const AddrPort s2 = *AddrPort::Parse("192.0.2.2:3479");
  using CT = ice::CandidateType;
  // With host candidates alone there are no URLs, whatever servers are listed.
  EXPECT_TRUE(stunURLs({{CT::kHost}, {s1, s2}}).empty());
  auto urls = stunURLs({{CT::kHost, CT::kRelay}, {s1, s2}});
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].String(), "stun:192.0.2.1:3478");
  EXPECT_EQ(urls[1].String(), "stun:192.0.2.2:3479");
}

TEST(IceSessionAgent, TheBindingRequestExtraIsTheFirstAttributeTheAnnouncementAdds) {
  using Setter = std::function<void(stun::Message&)>;
  const std::vector<std::uint8_t> value{1, 2, 3, 4, 5};
  struct row {
    const char* name;
    Setter setter;
    std::optional<std::pair<stun::AttrType, std::vector<std::uint8_t>>> want;
  };
  const row rows[] = {
      {"no setter", nullptr, std::nullopt},
      {"a setter that adds nothing", [](stun::Message&) {}, std::nullopt},
      {"one attribute",
       [&](stun::Message& m) { m.Add(stun::AttrType::kSoftware, value); },
       std::pair{stun::AttrType::kSoftware, value}},
      {"two attributes: the first",
       [&](stun::Message& m) {
         m.Add(stun::AttrType::kSoftware, value);
         m.AddText(stun::AttrType::kRealm, "r");
       },
       std::pair{stun::AttrType::kSoftware, value}},
  };
  for (const row& r : rows) {
    std::string asked;
    // The hook records the username it is given, so each row checks both the extracted attribute
    // and that the username reaches the hook unchanged.
    auto extra = bindingRequestExtraOf([&](std::string_view username) {
      asked = username;
      return r.setter;
    });
    EXPECT_EQ(extra("remote:local"), r.want) << r.name;
    EXPECT_EQ(asked, "remote:local") << r.name;
  }
}

}  // namespace
}  // namespace wd::keeper::internal
