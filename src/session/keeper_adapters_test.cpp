/*
 * Tests the glue between the keeper and the signaling layer, in three parts. The first part runs
 * the product's candidate parser through decodeSignalingValue and checks which candidate lines are
 * accepted. The second converts a keeper record to a signaling record, encodes it, decodes it and
 * converts it back, and the result must be the same record. The last two tests take a new
 * installation's state through newPersistentState, readDaemonConfig and keeperConfig, and then
 * require keeper::validate to accept the config after withDefaults.
 */
#include "session/keeper_adapters.h"

#include <gtest/gtest.h>

#include "keeper/config.h"
#include "session/network.h"
#include "session/state.h"
#include "session/store.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

using namespace std::chrono_literals;

// Builds a version-2 signaling value as JSON bytes around the given candidate lines, with a fixed
// ufragPart and password, so that each case differs only in its candidates.
std::vector<std::uint8_t> Value(const std::vector<std::string>& candidates) {
  std::string text = R"({"version":2,"record":{"ufragPart":"AAAAAAAAAAAAAAAAAAAAAA","password":"pw","candidates":[)";
  for (std::size_t i = 0; i < candidates.size(); ++i)
    text += (i ? ",\"" : "\"") + candidates[i] + "\"";
  text += "]}}";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The signaling checks on the ICE agent's own reading of each line.
TEST(CandidateParser, TheSignalingChecksReadTheAgentsCandidates) {
  // The three well-formed lines: one host, one server-reflexive and one relay, all UDP IPv4, each
  // with a nonzero port.
  const std::string host = "1 1 udp 2130706431 192.0.2.10 50000 typ host";
  const std::string srflx = "2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 50000";
  const std::string relay = "3 1 udp 1023 203.0.113.5 49152 typ relay raddr 0.0.0.0 rport 0";
  // Host plus srflx is accepted, but srflx plus relay is refused, so a value may hold at most one
  // srflx or relay candidate in total.
  struct Case {
    std::vector<std::string> candidates;
    std::string error;  // empty: accepted
  } cases[] = {
      {{host, srflx}, ""},
      {{"candidate:" + host, host}, ""},
      {{"4 1 udp 1 ::ffff:192.0.2.1 9 typ host"}, ""},
      {{srflx, relay}, "invalid signaling multiple server-reflexive or relay candidates"},
      {{"5 1 udp 1862270975 198.51.100.8 1234 typ prflx raddr 10.0.0.2 rport 1"},
       "invalid signaling peer-reflexive candidate"},
      {{"6 1 udp 1 2001:db8::1 9 typ host"}, "invalid signaling candidate address or network"},
      {{"7 1 tcp 1 192.0.2.1 9 typ host tcptype passive"},
       "invalid signaling candidate address or network"},
      {{"8 1 udp 1 192.0.2.1 0 typ host"}, "invalid signaling candidate address or network"},
      {{"9 1 udp 1 0.0.0.0 9 typ host"}, "invalid signaling candidate address or network"},
      {{"10 1 udp 1 0a1b2c3d.local 9 typ host"}, "invalid signaling candidate address or network"},
      {{"11 1 udp 1 192.0.2.1"}, "invalid signaling candidate: "},
  };
  // ASSERT_FALSE stops the whole test at the first refused case that decodes, so later cases are
  // not checked after that.
  for (const Case& c : cases) {
    auto got = decodeSignalingValue(Value(c.candidates), parseCandidateFacts);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.candidates[0] << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.candidates[0];
      // The error is matched by prefix because the parser's own message follows it, as in the
      // truncated line's "invalid signaling candidate: " case.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

// A record the parser accepts: every ufrag byte is 7, the password has 24 characters, and there is
// one host and one srflx candidate.
keeper::Record KeeperRecord() {
  keeper::Record r;
  r.UfragPart.fill(7);
  r.Password = "0123456789abcdefghijklmn";
  ice::CandidateHostConfig h{.network = "udp", .address = "192.0.2.10", .port = 50000, .component = 1};
  r.Candidates.push_back(*ice::NewCandidateHost(h));
  r.Candidates.push_back(*ice::NewCandidateServerReflexive({.network = "udp",
                                                            .address = "198.51.100.7",
                                                            .port = 61000,
                                                            .component = 1,
                                                            .relAddr = "10.0.0.2",
                                                            .relPort = 50000}));
  return r;
}

TEST(KeeperRecords, TravelAsSignalingValuesAndBack) {
  const keeper::Record before = KeeperRecord();
  // The full path is keeper record, then signaling record, then encoded bytes, then the decoded
  // signaling record, then a keeper record.
  auto sig = toSignalRecord(before);
  ASSERT_TRUE(sig);
  auto value = encodeSignalingValue(*sig, parseCandidateFacts);
  ASSERT_TRUE(value) << value.error().Message();
  auto decoded = decodeSignalingValue(*value, parseCandidateFacts);
  ASSERT_TRUE(decoded);
  auto after = toKeeperRecord(*decoded);
  ASSERT_TRUE(after);
  EXPECT_TRUE(keeper::sameRecordSet(before, *after));
  // Beyond set equality, the candidates keep their count, and the host candidate stays first.
  ASSERT_EQ(after->Candidates.size(), 2u);
  EXPECT_TRUE(after->Candidates[0]->Equal(*before.Candidates[0]));

  keeper::Record withNil = before;
  // A null candidate fails the whole conversion; it is not skipped.
  withNil.Candidates.push_back(nullptr);
  auto refused = toSignalRecord(withNil);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid signaling nil candidate");
  // An empty keeper record converts to a zero signaling record, and it is not an error.
  EXPECT_TRUE(toSignalRecord(keeper::Record{})->IsZero()) << "nothing new stays nothing new";
}

// The keeper's configuration from a new installation's network settings: the table of fields,
// and the keeper takes it as it is.
TEST(KeeperConfig, FilledFromTheNetworkSettings) {
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  auto cfg = readDaemonConfig(*doc);
  ASSERT_TRUE(cfg);
  // The store is only compared by pointer with k.Store here, so its path need not exist.
  auto store = std::make_shared<sessionStore>("/nonexistent/state.json", *doc);
  struct NoPublisher : keeper::LocalPeerPublisher {
    Status PublishIfUpdated(const keeper::Record&) override { return Ok(); }
  };
  auto publisher = std::make_shared<NoPublisher>();
  int events = 0;
  // The lambda counts events, which lets the test see that k.OnEvent reaches this callback.
  keeper::Config k = keeperConfig(*cfg, publisher, [&](const keeper::Event&) { ++events; }, store);

  // 8388608 is 8 × 1024 × 1024, the 8 MiB ICE receive buffer.
  EXPECT_EQ(k.ICEReceiveBufferSize, 8388608);
  EXPECT_EQ(k.Publisher, publisher);
  k.OnEvent(keeper::SessionsRecreatedEvent{});
  EXPECT_EQ(events, 1);
  EXPECT_EQ(k.STUNServers, cfg->stunServers);
  EXPECT_EQ(k.TURNServers, cfg->turnServers);
  ASSERT_EQ(k.STUNVerificationGroups.size(), 3u);
  EXPECT_EQ(k.STUNVerificationGroups, cfg->stunVerificationGroups);
  EXPECT_EQ(k.STUNVerificationGroups[2].IP, IPAddr::Parse("127.0.0.3").value());
  EXPECT_EQ(k.STUNVerificationGroups[2].Ports.front(), 55077);
  EXPECT_EQ(k.STUNVerificationGroups[2].Ports.back(), 55086);
  EXPECT_EQ(k.TURNUsername, "wdp2p");
  EXPECT_EQ(k.TURNPassword, testing::LocalSettings().turnPassword);
  EXPECT_EQ(k.Store, store);
  // readDaemonConfig always sets key ID 1, and it hex-decodes the recovery key and the node hash,
  // so re-encoding them gives back the stored text.
  EXPECT_EQ(k.ActiveKey.ID, 1u);
  EXPECT_EQ(HexEncode(k.ActiveKey.Key), doc->identity.keeperRecoveryKey);
  EXPECT_EQ(HexEncode(k.NodeLineage), doc->identity.hash);
  EXPECT_EQ(k.AttemptBudget, 3s);
  EXPECT_EQ(k.NominationWait, 2s);
  // Everything else is left to the keeper's defaults.
  keeper::Config rest = k;
  rest.ICEReceiveBufferSize = 0;
  rest.Publisher = nullptr;
  rest.OnEvent = nullptr;
  rest.STUNServers.clear();
  rest.TURNServers.clear();
  rest.STUNVerificationGroups.clear();
  rest.TURNUsername.clear();
  rest.TURNPassword.clear();
  rest.Store = nullptr;
  rest.ActiveKey = {};
  rest.NodeLineage.clear();
  rest.AttemptBudget = {};
  rest.NominationWait = {};
  const keeper::Config zero;
  EXPECT_EQ(rest.DirectPort, zero.DirectPort);
  EXPECT_TRUE(rest.RelayLanePorts.empty() && !rest.StaticExternal && !rest.HostStrategy);
  EXPECT_TRUE(!rest.BindingAnnouncement && !rest.AnnounceAccept);
  for (Duration d : {rest.ProbeInterval, rest.ProbeDeadline, rest.NATFactFreshness,
                     rest.FetchInterval, rest.KeepaliveInterval, rest.DisconnectedTimeout,
                     rest.AllocationRefreshInterval, rest.PublishRetryBase, rest.PublishRetryCap,
                     rest.HealthcheckDeadline, rest.RecoveryRelayAcceptanceMinWait,
                     rest.RelayProbeMinInterval, rest.RecoveryFetchBoostInterval,
                     rest.HostSelectionInterval})
    EXPECT_EQ(d, Duration::zero());

  // withDefaults fills the zeroed fields, and validate must accept the result.
  Status valid = keeper::validate(keeper::withDefaults(k));
  EXPECT_TRUE(valid) << valid.error().Message();
}

// A group written without ports reads as an empty list (no further ports on that server), is
// handed to the keeper so, and is written back as null.
TEST(KeeperConfig, AVerificationGroupWithoutPortsReachesTheKeeperEmpty) {
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  std::string text = encodeState(*doc);
  const std::string ports = "\"Ports\": [";
  // Only the first "Ports": [ is rewritten, so only the first group loses its ports.
  const std::size_t at = text.find(ports);
  ASSERT_NE(at, std::string::npos);
  // Replaces everything through the first ']' after the match, so "Ports": [1, 2] becomes "Ports":
  // null.
  text.replace(at, text.find(']', at) + 1 - at, "\"Ports\": null");
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE((*back).network.stunVerificationGroups);
  EXPECT_TRUE(back->network.stunVerificationGroups->front().Ports.empty());
  // An empty list is written back as null, not as [].
  EXPECT_NE(encodeState(*back).find("\"Ports\": null"), std::string::npos);
  auto cfg = readDaemonConfig(*back);
  ASSERT_TRUE(cfg);
  struct NoPublisher : keeper::LocalPeerPublisher {
    Status PublishIfUpdated(const keeper::Record&) override { return Ok(); }
  };
  // A null event callback is passed here, and keeperConfig still builds a config.
  keeper::Config k = keeperConfig(*cfg, std::make_shared<NoPublisher>(), nullptr,
                                  std::make_shared<sessionStore>("/nonexistent", *back));
  ASSERT_EQ(k.STUNVerificationGroups.size(), 3u);
  EXPECT_TRUE(k.STUNVerificationGroups.front().Ports.empty());
  // An empty port list in a verification group still passes validation.
  Status s = keeper::validate(keeper::withDefaults(k));
  EXPECT_TRUE(s) << s.error().Message();
}

}  // namespace
}  // namespace wd::session
