/*
 * Tests the parsing of the state document's network section into a daemonConfig, the validation
 * rules for STUN, TURN and credentials, and the two rosters. The vorLaneRoster tests feed it a
 * ListRoster source, a stub that returns a set result and counts Invalidate calls. The resolve
 * test also passes a factory that wraps the bootstrap list in that stub, so no ledger client is
 * involved.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/network.h"
#include "session/state.h"
#include "base/text.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

// Dereferences the parse result unchecked, so it is only given literals the tests write
// themselves.
AddrPort AP(const char* s) { return *AddrPort::Parse(s); }

// EXPECT_TRUE records a failed build but does not stop the test.
persistentState Doc() {
  auto d = newPersistentState(testing::LocalSettings());
  EXPECT_TRUE(d);
  return *d;
}

TEST(DaemonConfig, ReadsTheNetworkSectionAndTheIdentityKeys) {
  persistentState doc = Doc();
  auto cfg = readDaemonConfig(doc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The counts and values checked below come from the document that testing::LocalSettings()
  // builds.
  EXPECT_EQ(cfg->rosterBootstrap.size(), 3u);
  EXPECT_EQ(cfg->stunServers[1], AP("127.0.0.2:3478"));
  EXPECT_EQ(cfg->activeKey.ID, 1u);
  EXPECT_EQ(HexEncode(cfg->activeKey.Key), doc.identity.keeperRecoveryKey);
  EXPECT_EQ(HexEncode(cfg->nodeLineage), doc.identity.hash);
  EXPECT_EQ(cfg->stunVerificationGroups.size(), 3u);
  EXPECT_TRUE(validateDaemonConfig(*cfg));

  // The second entry is a host name, not a literal address, so the parse fails. The error carries
  // the section and field prefix and still matches ErrInvalidAddress.
  doc.network.stunServers = std::vector<std::string>{"127.0.0.1:3478", "stun.example:3478"};
  auto bad = readDaemonConfig(doc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("state: network stunServers: ")) << bad.error().Message();
  EXPECT_TRUE(Is(bad.error(), ErrInvalidAddress));

  doc = Doc();
  doc.network.vorLaneNodeBlacklist = std::vector<std::string>{"[::1]:20000", "1.2.3.4"};
  bad = readDaemonConfig(doc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("state: network vorLaneNodeBlacklist: "));
}

TEST(DaemonConfig, ValidationRules) {
  struct Case {
    std::vector<const char*> stun, turn;
    const char* user;
    const char* password;
    const char* want;  // nullptr: valid
  } cases[] = {
      {{"1.1.1.1:3478", "2.2.2.2:3478"}, {"1.1.1.1:3478"}, "u", "p", nullptr},
      {{"[::ffff:1.1.1.1]:3478", "2.2.2.2:3478"}, {"1.1.1.1:3478"}, "u", "p", nullptr},
      {{"1.1.1.1:3478"}, {"1.1.1.1:3478"}, "u", "p", "state network stunServers requires at least two endpoints"},
      {{"1.1.1.1:3478", "[2001:db8::1]:3478"}, {"1.1.1.1:3478"}, "u", "p",
       "state network stunServers requires literal IPv4 ip:port endpoints"},
      {{"1.1.1.1:3478", "0.0.0.0:3478"}, {"1.1.1.1:3478"}, "u", "p",
       "state network stunServers requires literal IPv4 ip:port endpoints"},
      {{"1.1.1.1:3478", "2.2.2.2:0"}, {"1.1.1.1:3478"}, "u", "p",
       "state network stunServers requires literal IPv4 ip:port endpoints"},
      {{"1.1.1.1:3478", "1.1.1.1:3479"}, {"1.1.1.1:3478"}, "u", "p",
       "state network stunServers requires two distinct IP addresses"},
      {{"1.1.1.1:3478", "[::ffff:1.1.1.1]:3479"}, {"1.1.1.1:3478"}, "u", "p",
       "state network stunServers requires two distinct IP addresses"},
      {{"1.1.1.1:3478", "2.2.2.2:3478"}, {}, "u", "p", "state network turnServers requires at least one endpoint"},
      {{"1.1.1.1:3478", "2.2.2.2:3478"}, {"1.1.1.1:0"}, "u", "p",
       "state network turnServers requires literal IPv4 ip:port endpoints"},
      {{"1.1.1.1:3478", "2.2.2.2:3478"}, {"1.1.1.1:3478"}, "", "p",
       "state network turnUsername and turnPassword are required"},
      {{"1.1.1.1:3478", "2.2.2.2:3478"}, {"1.1.1.1:3478"}, "u", "",
       "state network turnUsername and turnPassword are required"},
  };
  for (const auto& c : cases) {
    daemonConfig cfg;
    for (auto s : c.stun) cfg.stunServers.push_back(AP(s));
    for (auto s : c.turn) cfg.turnServers.push_back(AP(s));
    cfg.turnUsername = c.user;
    cfg.turnPassword = c.password;
    Status s = validateDaemonConfig(cfg);
    if (!c.want) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      // ASSERT_FALSE inside the loop ends the whole test at the first case that wrongly validates.
      ASSERT_FALSE(s) << c.want;
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

// A source roster that returns a set list and counts its calls.
class ListRoster : public sdk::Roster {
 public:
  // Every Pull returns the same stored result, so the stub can stand in for a failing source as
  // well.
  explicit ListRoster(Result<std::vector<AddrPort>> list) : list_(std::move(list)) {}
  void Invalidate() override { ++invalidated; }
  Result<std::vector<AddrPort>> Pull(const Context&) override { return list_; }
  std::atomic<int> invalidated{0};

 private:
  Result<std::vector<AddrPort>> list_;
};

TEST(VorLaneRoster, DropsExcludedNodesAndRemembersTheLastList) {
  auto source = std::make_shared<ListRoster>(
      std::vector<AddrPort>{AP("10.0.0.1:1"), AP("10.0.0.2:1"), AP("10.0.0.2:2"), AP("10.0.0.3:1")});
  vorLaneRoster r(source, {AP("10.0.0.2:1"), AP("10.0.0.9:1")});
  // Before any Pull the remembered list is empty.
  EXPECT_TRUE(r.snapshot().empty());
  auto got = r.Pull(Context::Background());
  ASSERT_TRUE(got);
  std::vector<AddrPort> want = {AP("10.0.0.1:1"), AP("10.0.0.2:2"), AP("10.0.0.3:1")};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(r.snapshot(), want);
  // Invalidate passes straight through to the source.
  r.Invalidate();
  EXPECT_EQ(source->invalidated.load(), 1);

  // Everything excluded: no eligible node, and the last good list stays.
  vorLaneRoster all(source, {AP("10.0.0.1:1"), AP("10.0.0.2:1"), AP("10.0.0.2:2"), AP("10.0.0.3:1")});
  all.Invalidate();
  auto none = all.Pull(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), sdk::ErrNoEligibleNode));
}

TEST(VorLaneRoster, ResolvingWrapsEveryFailure) {
  daemonConfig cfg;
  cfg.rosterBootstrap = {AP("10.0.0.1:20000")};
  cfg.vorLaneNodeBlacklist = {AP("10.0.0.1:20000")};
  // The only bootstrap node is excluded, so the first Pull finds none. The wrapped error keeps
  // ErrNoEligibleNode's identity under the roster prefix.
  auto excludedAll = resolveDaemonVorLaneNodes(Context::Background(), cfg, [](std::vector<AddrPort> b) {
    return Result<std::shared_ptr<sdk::Roster>>(std::make_shared<ListRoster>(std::move(b)));
  });
  ASSERT_FALSE(excludedAll);
  EXPECT_EQ(excludedAll.error().Message(), "VorlaneNetwork roster: sdk: no eligible node");
  EXPECT_TRUE(Is(excludedAll.error(), sdk::ErrNoEligibleNode));

  // A factory failure is wrapped with the same prefix.
  auto noSource = resolveDaemonVorLaneNodes(Context::Background(), cfg, [](std::vector<AddrPort>) {
    return Result<std::shared_ptr<sdk::Roster>>(Fail("bad bootstrap"));
  });
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().Message(), "VorlaneNetwork roster: bad bootstrap");

  cfg.vorLaneNodeBlacklist.clear();
  auto ok = resolveDaemonVorLaneNodes(Context::Background(), cfg, [](std::vector<AddrPort> b) {
    return Result<std::shared_ptr<sdk::Roster>>(std::make_shared<ListRoster>(std::move(b)));
  });
  ASSERT_TRUE(ok);
  // With no exclusions the snapshot equals the bootstrap list, which shows that resolving
  // performed one successful Pull.
  EXPECT_EQ((*ok)->snapshot(), cfg.rosterBootstrap);
}

TEST(FixedRoster, ReturnsItsListUntilTheContextEnds) {
  fixedRoster r({AP("10.0.0.1:1")});
  auto got = r.Pull(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel cause, ErrTimeout, is what Pull reports, not a generic cancellation.
  cancel(ErrTimeout);
  auto ended = r.Pull(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrTimeout));
  // An empty fixed list is returned as an empty success, unlike vorLaneRoster, which fails when no
  // node is left.
  EXPECT_TRUE(fixedRoster({}).Pull(Context::Background())->empty());
}

}  // namespace
}  // namespace wd::session
