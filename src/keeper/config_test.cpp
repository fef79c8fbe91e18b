/*
 * Tests the keeper config checks, default filling, verification group copying and secret
 * redaction. Each case of the validation table starts from sessionConfig, a record that passes,
 * applies one change and expects either acceptance or a given sentinel, and sometimes an exact
 * message. Cases that break two rules at once pin down the fixed order of the checks: the receive
 * buffer before the publisher, the store before the servers, and the durations before the servers.
 */
#include "keeper/config.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;

// Both helpers dereference the parse result without checking it, so they take only text that is
// known to parse.
AddrPort AP(const char* text) { return *AddrPort::Parse(text); }
IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

// validate only asks whether the publisher and store are present; these stand-ins are never
// called.
class nullStore final : public relay::SharedRelayStore {
 public:
  // Implements the store interface only enough to give a non-null Store; validate never calls it.
  Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context&,
                                                                   std::string_view) override {
    return std::nullopt;
  }
  Status PersistTargetState(const Context&, std::string_view,
                            std::span<const std::uint8_t>) override {
    return Ok();
  }
};

std::shared_ptr<LocalPeerPublisher> presentPublisher() {
  static auto owner = std::make_shared<int>(0);
  // The aliasing constructor yields a non-null publisher pointer that shares ownership of a static
  // int; validate only tests the pointer for null and never dereferences it.
  return std::shared_ptr<LocalPeerPublisher>(owner, reinterpret_cast<LocalPeerPublisher*>(owner.get()));
}

// What the file session hands the keeper.
Config sessionConfig() {
  // Two STUN servers on two distinct IPs, one TURN server, a verification group on ports 3479 and
  // 3480 beside the primary 3478, non-empty credentials, a key whose last byte is nonzero and a
  // 32-byte lineage, so every check passes.
  Config c;
  c.ICEReceiveBufferSize = 8 << 20;
  c.Publisher = presentPublisher();
  c.STUNServers = {AP("192.0.2.1:3478"), AP("198.51.100.1:3478")};
  c.TURNServers = {AP("203.0.113.5:3478")};
  c.STUNVerificationGroups = {{IP("192.0.2.1"), {3479, 3480}}};
  c.TURNUsername = "user";
  c.TURNPassword = "secret";
  c.Store = std::make_shared<nullStore>();
  c.ActiveKey.ID = 1;
  c.ActiveKey.Key[31] = 1;
  c.NodeLineage = std::vector<std::uint8_t>(32, 0xab);
  // These equal their defaults, so zeroing them in a case changes nothing in the relations.
  c.AttemptBudget = 3s;
  c.NominationWait = 2s;
  return c;
}

// One row of the validation table: `change` edits the session config and `want` names the expected
// sentinel.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  const Error* want;  // nullptr: accepted
  const char* text = nullptr;  // exact message when it matters
};

TEST(KeeperConfigValidate, FixedOrderAndSentinels) {
  // The "freshness exactly" case passes because 9 s equals the default 5 s interval plus the 4 s
  // deadline, and the "boost" case fails because a 2 s FetchInterval equals the default 2 s boost
  // interval.
  const Case cases[] = {
      {"session config", [](Config&) {}, nullptr},
      {"all durations zero", [](Config& c) { c.AttemptBudget = c.NominationWait = {}; }, nullptr},
      {"negative buffer", [](Config& c) { c.ICEReceiveBufferSize = -1; },
       &ErrConfigICEReceiveBufferSize},
      // Order: the buffer is checked before the missing publisher.
      {"buffer before publisher",
       [](Config& c) { c.ICEReceiveBufferSize = -1; c.Publisher.reset(); },
       &ErrConfigICEReceiveBufferSize},
      {"no publisher", [](Config& c) { c.Publisher.reset(); }, &ErrConfigPublisherMissing},
      {"no store", [](Config& c) { c.Store.reset(); c.STUNServers.clear(); },
       &ErrConfigStoreMissing},
      {"deadline not below default interval", [](Config& c) { c.ProbeDeadline = 6s; },
       &ErrConfigDuration},
      {"negative duration with relations holding",
       [](Config& c) { c.RecoveryRelayAcceptanceMinWait = -1ns; }, &ErrConfigDuration},
      {"negative host interval", [](Config& c) { c.HostSelectionInterval = -5s; },
       &ErrConfigDuration},
      {"freshness below interval+deadline", [](Config& c) { c.NATFactFreshness = 8s; },
       &ErrConfigDuration},
      {"freshness exactly interval+deadline", [](Config& c) { c.NATFactFreshness = 9s; }, nullptr},
      {"nomination wait not below budget", [](Config& c) { c.NominationWait = 3s; },
       &ErrConfigDuration},
      {"acceptance wait not below budget",
       [](Config& c) { c.RecoveryRelayAcceptanceMinWait = 3s; }, &ErrConfigDuration},
      {"boost not below fetch", [](Config& c) { c.FetchInterval = 2s; }, &ErrConfigDuration},
      // Durations before servers.
      {"durations before servers",
       [](Config& c) { c.ProbeDeadline = 6s; c.STUNServers.clear(); }, &ErrConfigDuration},
      {"stun 0.0.0.0", [](Config& c) { c.STUNServers[0] = AP("0.0.0.0:3478"); },
       &ErrConfigServerAddress},
      {"stun port 0", [](Config& c) { c.STUNServers[1] = AP("198.51.100.1:0"); },
       &ErrConfigServerAddress},
      {"stun ipv6", [](Config& c) { c.STUNServers[1] = AP("[2001:db8::1]:3478"); },
       &ErrConfigServerAddress},
      {"stun mapped is fine",
       [](Config& c) { c.STUNServers[1] = AP("[::ffff:198.51.100.1]:3478"); }, nullptr},
      {"one stun server", [](Config& c) { c.STUNServers.pop_back(); }, &ErrConfigSTUNServers},
      {"two stun servers on one ip",
       [](Config& c) {
         // Two ports on one address give only one distinct IP; clearing the groups leaves the IP
         // count as the only broken rule.
         c.STUNServers = {AP("192.0.2.1:3478"), AP("192.0.2.1:3479")};
         c.STUNVerificationGroups.clear();
       },
       &ErrConfigSTUNServers},
      {"mapped and plain form of one ip",
       [](Config& c) {
         // The mapped form unmaps to the same address as the second server, so the distinct count
         // is still one.
         c.STUNServers = {AP("[::ffff:192.0.2.1]:3478"), AP("192.0.2.1:3479")};
         c.STUNVerificationGroups.clear();
       },
       &ErrConfigSTUNServers},
      {"address checked before count",
       [](Config& c) { c.STUNServers = {AP("192.0.2.1:0")}; }, &ErrConfigServerAddress},
      {"group not consecutive",
       [](Config& c) { c.STUNVerificationGroups = {{IP("192.0.2.1"), {3479, 3480, 3482}}}; },
       &ErrConfigSTUNVerificationGroups,
       "keeper: config: invalid STUN verification group: 192.0.2.1 ports must be nonzero, "
       "ascending and consecutive"},
      {"group port 0",
       [](Config& c) { c.STUNVerificationGroups = {{IP("192.0.2.1"), {0}}}; },
       &ErrConfigSTUNVerificationGroups},
      {"group descending",
       [](Config& c) { c.STUNVerificationGroups = {{IP("192.0.2.1"), {3480, 3479}}}; },
       &ErrConfigSTUNVerificationGroups},
      {"group repeats primary",
       [](Config& c) { c.STUNVerificationGroups = {{IP("192.0.2.1"), {3477, 3478}}}; },
       &ErrConfigSTUNVerificationGroups,
       "keeper: config: invalid STUN verification group: 192.0.2.1:3478 is a primary endpoint"},
      {"two groups on one ip (mapped and plain)",
       [](Config& c) {
         // The second group's IP unmaps to the first group's, so it is a duplicate, and the
         // message prints it in its mapped form as given.
         c.STUNVerificationGroups = {{IP("192.0.2.1"), {3479}}, {IP("::ffff:192.0.2.1"), {3490}}};
       },
       &ErrConfigSTUNVerificationGroups,
       "keeper: config: invalid STUN verification group: invalid, unknown or duplicate IP "
       "::ffff:192.0.2.1"},
      {"group on unknown ip",
       [](Config& c) { c.STUNVerificationGroups = {{IP("192.0.2.9"), {3479}}}; },
       &ErrConfigSTUNVerificationGroups},
      {"group without ip",
       [](Config& c) { c.STUNVerificationGroups = {{std::nullopt, {3479}}}; },
       &ErrConfigSTUNVerificationGroups,
       "keeper: config: invalid STUN verification group: invalid, unknown or duplicate IP "
       "invalid IP"},
      {"group with no ports", [](Config& c) { c.STUNVerificationGroups = {{IP("198.51.100.1"), {}}}; },
       nullptr},
      {"turn port 0", [](Config& c) { c.TURNServers = {AP("203.0.113.5:0")}; },
       &ErrConfigServerAddress},
      {"no turn", [](Config& c) { c.TURNServers.clear(); }, &ErrConfigTURNServers},
      {"no turn user", [](Config& c) { c.TURNUsername.clear(); }, &ErrConfigTURNCredentials},
      {"no turn password", [](Config& c) { c.TURNPassword.clear(); }, &ErrConfigTURNCredentials},
      {"257 lane ports",
       [](Config& c) {
         // Ports 30000 to 30256 make 257, one over kMaxRelayLanePorts.
         for (int p = 0; p < 257; ++p) c.RelayLanePorts.push_back(std::uint16_t(30000 + p));
       },
       &ErrConfigRelayLanePorts},
      {"256 lane ports",
       [](Config& c) {
         // Exactly 256 lane ports, the limit itself, is accepted.
         for (int p = 0; p < 256; ++p) c.RelayLanePorts.push_back(std::uint16_t(30000 + p));
       },
       nullptr},
      {"lane port 0", [](Config& c) { c.RelayLanePorts = {30000, 0}; }, &ErrConfigRelayLanePorts},
      {"lane port repeated", [](Config& c) { c.RelayLanePorts = {30000, 30001, 30000}; },
       &ErrConfigRelayLanePorts},
      {"lane port is direct port",
       [](Config& c) { c.DirectPort = 30001; c.RelayLanePorts = {30000, 30001}; },
       &ErrConfigRelayLanePorts},
      {"zero key", [](Config& c) { c.ActiveKey.Key = {}; }, &ErrConfigActiveKeyZero},
      {"zero key id is fine", [](Config& c) { c.ActiveKey.ID = 0; }, nullptr},
      {"no lineage", [](Config& c) { c.NodeLineage.clear(); }, &ErrConfigNodeLineageMissing},
      {"64-byte lineage", [](Config& c) { c.NodeLineage.assign(64, 1); }, nullptr},
      {"65-byte lineage", [](Config& c) { c.NodeLineage.assign(65, 1); },
       &ErrConfigNodeLineageTooLong},
      // Static mode skips server, credential, lane and key checks.
      {"static mode accepts without servers",
       [](Config& c) {
         // A fresh record holding only the publisher, store, a one-byte lineage and
         // StaticExternal, showing static mode needs nothing else.
         Config s;
         s.Publisher = c.Publisher;
         s.Store = c.Store;
         s.NodeLineage = {1};
         s.StaticExternal = AP("203.0.113.9:4000");
         c = s;
       },
       nullptr},
      {"static mode with direct port and no lineage",
       [](Config& c) {
         c.StaticExternal = AP("203.0.113.9:4000");
         c.NodeLineage.clear();
         // With a direct port set, static mode accepts an empty lineage.
         c.DirectPort = 5000;
       },
       nullptr},
      {"static mode without port or lineage",
       [](Config& c) { c.StaticExternal = AP("203.0.113.9:4000"); c.NodeLineage.clear(); },
       &ErrConfigNodeLineageMissing},
      {"static external ipv6",
       [](Config& c) { c.StaticExternal = AP("[2001:db8::9]:4000"); },
       &ErrConfigStaticExternal},
      {"static external port 0", [](Config& c) { c.StaticExternal = AP("203.0.113.9:0"); },
       &ErrConfigStaticExternal},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from its own copy, so changes never leak between cases.
    Config c = sessionConfig();
    tc.change(c);
    Status got = validate(c);
    if (!tc.want) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Is matches the sentinel anywhere in the chain, so wrapped group errors still match.
    EXPECT_TRUE(Is(got.error(), *tc.want)) << got.error().Message();
    if (tc.text) {
      EXPECT_EQ(got.error().Message(), tc.text);
    }
  }
}

TEST(KeeperConfigDefaults, FillsOnlyZeroDurationsAndTheStrategy) {
  Config c = sessionConfig();
  // A value set by the caller is kept, while every zero duration below takes its default.
  c.ProbeInterval = 7s;
  const Config d = withDefaults(c);
  EXPECT_EQ(d.ProbeInterval, 7s);
  EXPECT_EQ(d.ProbeDeadline, 4s);
  EXPECT_EQ(d.NATFactFreshness, 15s);
  EXPECT_EQ(d.FetchInterval, 5s);
  EXPECT_EQ(d.KeepaliveInterval, 1s);
  EXPECT_EQ(d.DisconnectedTimeout, 3s);
  EXPECT_EQ(d.AllocationRefreshInterval, 15s);
  EXPECT_EQ(d.AttemptBudget, 3s);
  EXPECT_EQ(d.NominationWait, 2s);
  EXPECT_EQ(d.PublishRetryBase, 1s);
  EXPECT_EQ(d.PublishRetryCap, 30s);
  EXPECT_EQ(d.HealthcheckDeadline, 4s);
  EXPECT_EQ(d.RecoveryRelayAcceptanceMinWait, 500ms);
  EXPECT_EQ(d.RelayProbeMinInterval, 5s);
  EXPECT_EQ(d.RecoveryFetchBoostInterval, 2s);
  EXPECT_EQ(d.HostSelectionInterval, 5s);
  EXPECT_NE(d.HostStrategy, nullptr);
  // No other field takes a default here.
  EXPECT_EQ(d.DirectPort, 0);
  EXPECT_TRUE(d.RelayLanePorts.empty());
  EXPECT_FALSE(d.StaticExternal);
  // The caller's strategy stays.
  c.HostStrategy = std::make_shared<primaryHostStrategy>(nullptr);
  EXPECT_EQ(withDefaults(c).HostStrategy, c.HostStrategy);
}

TEST(KeeperConfigDefaults, OwnedGroupsAreUnmappedDeepCopies) {
  Config c = sessionConfig();
  // A mapped IP with ports and a plain IP with no ports, to check unmapping and that an empty list
  // is copied too.
  c.STUNVerificationGroups = {{IP("::ffff:192.0.2.1"), {3479, 3480}},
                              {IP("198.51.100.1"), {}}};
  const Config owned = withOwnedVerificationGroups(c);
  ASSERT_EQ(owned.STUNVerificationGroups.size(), 2u);
  EXPECT_EQ(owned.STUNVerificationGroups[0].IP, IP("192.0.2.1"));
  EXPECT_EQ(owned.STUNVerificationGroups[0].Ports, (std::vector<std::uint16_t>{3479, 3480}));
  // Different buffers show the ports were copied rather than shared with the caller's vector.
  EXPECT_NE(owned.STUNVerificationGroups[0].Ports.data(), c.STUNVerificationGroups[0].Ports.data());
  EXPECT_EQ(owned.STUNVerificationGroups[1].IP, IP("198.51.100.1"));
  EXPECT_EQ(c.STUNVerificationGroups[0].IP, IP("::ffff:192.0.2.1"));  // caller's copy untouched
}

TEST(KeeperConfig, ValidIPv4AddrPort) {
  EXPECT_TRUE(validIPv4AddrPort(AP("192.0.2.1:1")));
  EXPECT_TRUE(validIPv4AddrPort(AP("[::ffff:192.0.2.1]:1")));
  EXPECT_FALSE(validIPv4AddrPort(AP("192.0.2.1:0")));
  EXPECT_FALSE(validIPv4AddrPort(AP("0.0.0.0:1")));
  // The unspecified address fails in its mapped form too, because it is unmapped before the check.
  EXPECT_FALSE(validIPv4AddrPort(AP("[::ffff:0.0.0.0]:1")));
  EXPECT_FALSE(validIPv4AddrPort(AP("[2001:db8::1]:1")));
}

TEST(KeeperRedactSecrets, ScrubsEveryOccurrenceOrReturnsTheSameError) {
  const Error inner = Error::New("dial failed");
  const Error err = Error::Wrap("publish pw=hunter2 ufrag=QUJD again hunter2: dial failed", inner);

  // Neither the empty secret nor one that does not occur changes the text, so the very same error
  // object comes back.
  const Error same = redactSecrets(err, {"", "absent"});
  EXPECT_TRUE(same.SameAs(err));
  EXPECT_TRUE(Is(same, inner));

  // All three occurrences are replaced, the secret twice, and the result carries the errRedacted
  // prefix.
  const Error scrubbed = redactSecrets(err, {"", "hunter2", "QUJD"});
  EXPECT_EQ(scrubbed.Message(),
            "keeper: redacted external error: publish pw=[redacted] ufrag=[redacted] again "
            "[redacted]: dial failed");
  EXPECT_TRUE(Is(scrubbed, errRedacted));
  EXPECT_FALSE(Is(scrubbed, inner));  // the original chain (which prints the secret) is gone

  // A secret that is part of the replacement text does not loop.
  EXPECT_EQ(redactSecrets(Error::New("red"), {"red"}).Message(),
            "keeper: redacted external error: [redacted]");

  // A successful status passes through the Status overload unchanged.
  EXPECT_TRUE(redactSecrets(Status(Ok()), {"x"}));
}

}  // namespace
}  // namespace wd::keeper
