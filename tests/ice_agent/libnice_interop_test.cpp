// Our ICE agent against libnice, an independent implementation, over loopback: both roles and
// both nomination styles, role conflicts, a wrong password, an idle connection, a peer that
// vanishes, and data both ways.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "base/udp.h"
#include "ice/agent.h"
#include "ice_agent/agent_testing.h"
#include "ice_libnice/nice_peer_testing.h"
#include "stun/message.h"

namespace wd::testing {
namespace {

using namespace std::chrono_literals;
using ice::ConnectionState;

constexpr std::size_t kDatagram = 1200;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 7 + salt) & 0x7F);
  return d;
}

// Shortened time-outs, so failures show within seconds.
LocalAgentOptions Quick() {
  LocalAgentOptions o;
  o.disconnectedTimeout = 1s;
  o.failedTimeout = 3s;
  o.keepaliveInterval = 300ms;
  o.checkInterval = 50ms;
  return o;
}

struct Session {
  std::unique_ptr<NicePeer> nice;
  std::unique_ptr<LocalAgent> ours;
  std::shared_ptr<ice::Conn> conn;
};

// Starts both sides and exchanges credentials and candidates; `passwordForNice` and
// `passwordForUs` replace the real passwords when given.
Result<Session> Begin(bool weControl, NicePeerOptions niceOpts, LocalAgentOptions opts = Quick(),
                      std::optional<std::string> passwordForNice = std::nullopt,
                      std::optional<std::string> passwordForUs = std::nullopt) {
  Session s;
  auto nice = NicePeer::Start(niceOpts);
  if (!nice) return Fail(nice.error());
  s.nice = std::move(*nice);
  auto ours = LocalAgent::Start(opts);
  if (!ours) return Fail(ours.error());
  s.ours = std::move(*ours);
  if (auto st = s.ours->AddRemoteLines(s.nice->Candidates()); !st) return Fail(st.error());
  if (auto st = s.nice->SetRemote(s.ours->Ufrag(), passwordForNice.value_or(s.ours->Pwd()),
                                  s.ours->CandidateLines());
      !st)
    return Fail(st.error());
  const std::string pwd = passwordForUs.value_or(s.nice->Pwd());
  auto conn = weControl ? s.ours->agent().StartDial(s.nice->Ufrag(), pwd)
                        : s.ours->agent().StartAccept(s.nice->Ufrag(), pwd);
  if (!conn) return Fail(conn.error());
  s.conn = *conn;
  return s;
}

void ExpectConnected(Session& s) {
  ASSERT_TRUE(s.ours->WaitState(ConnectionState::kConnected, 15s)) << s.nice->Transcript();
  ASSERT_TRUE(s.nice->WaitState("ready", 15s));
  // The selected pair is published beside the state change, not necessarily before its
  // notification runs; give it a moment.
  for (int i = 0; i < 200 && !s.ours->agent().GetSelectedCandidatePair(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(s.ours->agent().GetSelectedCandidatePair(), nullptr);
}

// One 1200-byte datagram each way through the selected pair.
void ExpectDataBothWays(Session& s) {
  const auto out = Pattern(kDatagram, 3);
  auto wrote = s.conn->Write(out);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(*wrote, kDatagram);
  std::size_t n = 0;
  auto got = s.nice->Receive(5s, &n);
  ASSERT_TRUE(got) << s.nice->Transcript();
  EXPECT_EQ(n, kDatagram);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), out.begin()));  // the first 32 bytes

  auto sent = s.nice->SendMany(1, kDatagram);
  ASSERT_TRUE(sent && *sent == 1u);
  std::vector<std::uint8_t> buf(1500);
  s.conn->SetReadDeadline(SystemClock().Now() + 5s);
  auto read = s.conn->Read(buf);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(*read, kDatagram);
  for (std::size_t i = 0; i < kDatagram; ++i) ASSERT_EQ(buf[i], i % 251) << "byte " << i;
}

TEST(LibniceInterop, ConnectsInEitherRoleWithEitherNomination) {
  struct Case {
    const char* what;
    bool weControl;
    NicePeerOptions nice;
  };
  const Case cases[] = {
      {"libnice controlling, regular nomination", false, {.controlling = true}},
      {"libnice controlling, aggressive nomination", false,
       {.controlling = true, .aggressive = true}},
      {"libnice controlled", true, {.controlling = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Begin(c.weControl, c.nice);
    ASSERT_TRUE(s) << s.error().Message();
    ExpectConnected(*s);
    ExpectDataBothWays(*s);
    // The agent never passes through a failure on the way.
    for (auto st : s->ours->States()) EXPECT_NE(st, ConnectionState::kFailed);
  }
}

TEST(LibniceInterop, RoleConflictIsResolvedEitherWay) {
  // Both controlling, or both controlled: one side's checks meet a 487 answer (or the other
  // side switches on its own) and the two still agree on a pair.
  for (bool both : {true, false}) {
    SCOPED_TRACE(both ? "both controlling" : "both controlled");
    auto s = Begin(both, {.controlling = both});
    ASSERT_TRUE(s) << s.error().Message();
    ExpectConnected(*s);
    ExpectDataBothWays(*s);
  }
}

TEST(LibniceInterop, WrongPasswordNeverConnectsAndOurAgentFails) {
  LocalAgentOptions opts = Quick();
  opts.maxBindingRequests = 3;
  auto s = Begin(true, {.controlling = false}, opts, "wrongwrongwrongwrongwrong",
                 "wrongwrongwrongwrongwrong");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->ours->WaitState(ConnectionState::kFailed, 20s));
  for (auto st : s->ours->States()) EXPECT_NE(st, ConnectionState::kConnected);
  const auto states = s->nice->States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "ready"), 0) << s->nice->Transcript();
  EXPECT_EQ(s->ours->agent().GetSelectedCandidatePair(), nullptr);
}

TEST(LibniceInterop, IdleConnectionStaysConnected) {
  // Default keepalive and time-outs of the system's agents, five idle seconds.
  LocalAgentOptions opts;
  opts.disconnectedTimeout = 3s;
  opts.failedTimeout = 25s;
  opts.keepaliveInterval = 1s;
  auto s = Begin(true, {.controlling = false}, opts);
  ASSERT_TRUE(s) << s.error().Message();
  ExpectConnected(*s);
  std::this_thread::sleep_for(5s);
  const auto states = s->ours->States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), ConnectionState::kConnected) << s->ours->StatesText();
  EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::kDisconnected), 0);
  auto ourState = s->ours->agent().GetConnectionState();
  ASSERT_TRUE(ourState);
  EXPECT_EQ(*ourState, ConnectionState::kConnected);
  ExpectDataBothWays(*s);
}

TEST(LibniceInterop, PeerKilledGoesDisconnectedThenFailed) {
  auto s = Begin(false, {.controlling = true});
  ASSERT_TRUE(s) << s.error().Message();
  ExpectConnected(*s);
  ASSERT_TRUE(s->nice->Kill());
  ASSERT_TRUE(s->ours->WaitState(ConnectionState::kDisconnected, 10s));
  ASSERT_TRUE(s->ours->WaitState(ConnectionState::kFailed, 15s));
  const auto states = s->ours->States();
  const auto disc = std::find(states.begin(), states.end(), ConnectionState::kDisconnected);
  const auto failed = std::find(states.begin(), states.end(), ConnectionState::kFailed);
  EXPECT_LT(disc, failed) << s->ours->StatesText();
}

// Our agent's credentials are public (its record carries them), so anyone can build requests
// that pass its checks. Sent from a port of the sender's own, each with a new tie-breaker,
// claiming either role, nominating, they are answered and leave the link to libnice as it was,
// in either role: the same pair, no state change, data both ways.
TEST(LibniceInterop, ForgedRequestsLeaveTheLinkAlone) {
  for (bool weControl : {true, false}) {
    SCOPED_TRACE(weControl ? "libnice controlled" : "libnice controlling");
    auto s = Begin(weControl, {.controlling = !weControl});
    ASSERT_TRUE(s) << s.error().Message();
    ExpectConnected(*s);
    const auto selected = s->ours->agent().GetSelectedCandidatePair();
    const std::size_t states = s->ours->States().size();
    auto forger = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    ASSERT_TRUE(forger);
    const std::string pwd = s->ours->Pwd();
    for (int i = 0; i < 50; ++i) {
      stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
      m.AddText(stun::AttrType::kUsername, s->ours->Ufrag() + ":" + s->nice->Ufrag());
      m.AddFlag(stun::AttrType::kUseCandidate);
      m.AddUint64(i % 2 == 0 ? stun::AttrType::kIceControlling : stun::AttrType::kIceControlled,
                  0x5eed + static_cast<std::uint64_t>(i));
      m.AddUint32(stun::AttrType::kPriority, 0x7effffff);
      m.AddIntegrity({reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()});
      m.AddFingerprint();
      ASSERT_TRUE((*forger)->WriteTo(m.Bytes(), s->ours->SocketAddr()));
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(2s);  // several keepalives, beyond the disconnected time-out
    std::vector<std::uint8_t> buf(1500);
    (*forger)->SetReadDeadline(SystemClock().Now() + 1s);
    EXPECT_TRUE((*forger)->ReadFrom(buf)) << "the forged requests were not answered";
    EXPECT_EQ(s->ours->States().size(), states) << s->ours->StatesText();
    EXPECT_EQ(s->ours->agent().GetSelectedCandidatePair(), selected);
    ExpectDataBothWays(*s);
  }
}

TEST(LibniceInterop, WriteRefusesStunLookingDatagrams) {
  auto s = Begin(true, {.controlling = false});
  ASSERT_TRUE(s) << s.error().Message();
  ExpectConnected(*s);

  stun::Message req(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  req.AddFingerprint();
  const std::vector<std::uint8_t> stunLike(req.Bytes().begin(), req.Bytes().end());
  auto refused = s->conn->Write(stunLike);
  EXPECT_FALSE(refused);

  // Ordinary data still goes, and it is all that libnice's application saw.
  const std::vector<std::uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(s->conn->Write(data));
  auto got = s->nice->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  auto count = s->nice->Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->first, 1u);
}

}  // namespace
}  // namespace wd::testing
