/*
 * Table-driven tests that pin down what the shared-relay configuration checks accept and reject.
 * They cover the profile rules, the recovery material, target URLs, bind sets and coalescing,
 * target keys and credential tags, and the order in which the whole-config check reports problems.
 * Most cases start from a known-good baseline and change one or two fields, so the error seen must
 * come from that change. Where a case breaks two rules at once, the expected message shows which
 * rule is checked first.
 */
#include "relay/config.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace wd::relay {
namespace {

using namespace std::chrono_literals;

// The keeper's profile; each case below changes one or two values.
SharedRelayProfile KeeperProfile() {
  // Each value here passes every profile rule on its own. The cases below rely on these numbers:
  // RecoveryDeadline 10s is the highest allowed deadline, and DurableAckTimeout 2s sets the
  // minimum HintValidity at 3×2s+3s = 9s.
  SharedRelayProfile p;
  p.RecoveryBinds = 4;
  p.InboundQueuePackets = 256;
  p.PermissionIdleTimeout = 300s;
  p.AllocationRefreshInterval = 15s;
  p.SuspectEscalationBudget = 0s;
  p.RecoveryDeadline = 10s;
  p.MaxRemoteCandidates = 64;
  p.MaxRemotePeerReflexiveCandidates = 16;
  p.RTO = 200ms;
  p.HintValidity = 600s;
  p.DurableAckTimeout = 2s;
  return p;
}

// validate reports only the first rule broken, so the multi-change cases fix the order of the
// rules. RecoveryBinds is checked before RTO. RTO is checked before the escalation budget. The
// 257-bind case also shrinks HintValidity below its minimum, yet still gets the bind-count
// message.
TEST(SharedRelayProfile, FirstBrokenRuleDecides) {
  // Every detail message is expected after this exact prefix, which is
  // ErrSharedRelayProfileInvalid's text followed by a colon.
  const std::string pre = "shared relay profile value missing or invalid: ";
  struct Case {
    const char* name;
    std::function<void(SharedRelayProfile&)> change;
    std::optional<std::string> detail;  // nothing: valid
  };
  // Boundary pairs sit on both sides of each limit. 256 binds pass and 257 fail, since an ordinal
  // must fit 0..255. A queue of 65536 passes and 65537 fails. A 10s deadline passes and 10s+1ns
  // fails. A 26s budget passes and 25s fails under the keeper's 15s refresh, while with refresh 0
  // the floor is 21s exactly. A HintValidity of 4294967295.999s passes, so only whole seconds are
  // range-checked.
  const std::vector<Case> cases = {
      {"keeper profile", [](auto&) {}, std::nullopt},
      {"all zero", [](auto& p) { p = SharedRelayProfile{}; }, "RecoveryBinds must be positive"},
      {"zero RTO and negative budget",
       [](auto& p) { p.RTO = 0s; p.SuspectEscalationBudget = -1s; }, "RTO must be positive"},
      {"zero remote candidates", [](auto& p) { p.MaxRemoteCandidates = 0; },
       "MaxRemoteCandidates must be positive"},
      {"zero peer-reflexive candidates", [](auto& p) { p.MaxRemotePeerReflexiveCandidates = 0; },
       "MaxRemotePeerReflexiveCandidates must be positive"},
      {"negative refresh", [](auto& p) { p.AllocationRefreshInterval = -1ns; },
       "AllocationRefreshInterval must not be negative"},
      {"256 binds", [](auto& p) { p.RecoveryBinds = 256; }, std::nullopt},
      {"257 binds with a small hint validity",
       [](auto& p) { p.RecoveryBinds = 257; p.HintValidity = 1s; },
       "RecoveryBinds beyond 256 exceed the ordinal range"},
      {"ack above deadline", [](auto& p) { p.DurableAckTimeout = 3s; p.RecoveryDeadline = 2s; },
       "DurableAckTimeout beyond RecoveryDeadline makes recovery unreachable"},
      {"deadline exactly 10 s", [](auto& p) { p.RecoveryDeadline = 10s; }, std::nullopt},
      {"deadline 10 s + 1 ns", [](auto& p) { p.RecoveryDeadline = 10s + 1ns; },
       "RecoveryDeadline beyond 10s breaks the ten-second recovery envelope"},
      {"refresh near the largest duration",
       [](auto& p) { p.AllocationRefreshInterval = Duration::max() - 10s; },
       "AllocationRefreshInterval is too large to evaluate the suspect escalation floor"},
      {"refresh at the largest usable value with a budget",
       [](auto& p) {
         // Duration::max() - 11s is the largest refresh the floor sum can still be computed for,
         // while max() - 10s is reported as too large. The 1s budget then fails the floor rule
         // instead of the overflow rule.
         p.AllocationRefreshInterval = Duration::max() - 11s;
         p.SuspectEscalationBudget = 1s;
       },
       "SuspectEscalationBudget below one refresh cycle plus the recovery deadline plus one "
       "health-poll interval makes self-heal unreachable"},
      {"budget 25 s under a 26 s floor", [](auto& p) { p.SuspectEscalationBudget = 25s; },
       "SuspectEscalationBudget below one refresh cycle plus the recovery deadline plus one "
       "health-poll interval makes self-heal unreachable"},
      {"budget 26 s", [](auto& p) { p.SuspectEscalationBudget = 26s; }, std::nullopt},
      {"budget 21 s with refresh 0 (floor 21 s)",
       [](auto& p) { p.AllocationRefreshInterval = 0s; p.SuspectEscalationBudget = 21s; },
       std::nullopt},
      {"budget 21 s - 1 ns with refresh 0",
       [](auto& p) { p.AllocationRefreshInterval = 0s; p.SuspectEscalationBudget = 21s - 1ns; },
       "SuspectEscalationBudget below one refresh cycle plus the recovery deadline plus one "
       "health-poll interval makes self-heal unreachable"},
      {"queue 65536", [](auto& p) { p.InboundQueuePackets = 65536; }, std::nullopt},
      {"queue 65537", [](auto& p) { p.InboundQueuePackets = 65537; },
       "InboundQueuePackets beyond 65536 would allocate an unbounded queue"},
      {"hint validity 9 s with ack 2 s", [](auto& p) { p.HintValidity = 9s; }, std::nullopt},
      {"hint validity just under 9 s", [](auto& p) { p.HintValidity = 9s - 1ns; },
       "HintValidity must be at least three times DurableAckTimeout plus three seconds so a "
       "fresh hint is durably committed before the persisted one expires"},
      {"hint validity 4294967295.999 s",
       [](auto& p) { p.HintValidity = 4294967295s + 999ms; }, std::nullopt},
      {"hint validity 4294967296 s", [](auto& p) { p.HintValidity = 4294967296s; },
       "HintValidity exceeds the encodable range of whole seconds"},
  };
  // Each case begins from a fresh baseline, so no change leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRelayProfile p = KeeperProfile();
    c.change(p);
    auto got = p.validate();
    if (!c.detail) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The error must match both the sentinel (via Is) and the full message, so a wrapped error
    // with the wrong text still fails the test.
    EXPECT_TRUE(Is(got.error(), ErrSharedRelayProfileInvalid));
    EXPECT_EQ(got.error().Message(), pre + *c.detail);
  }
}

// A store that reports no saved state and accepts every write. It exists only so that
// Recovery.Store can be non-null in these tests.
class NullStore final : public SharedRelayStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context&,
                                                                   std::string_view) override {
    return std::nullopt;
  }
  Status PersistTargetState(const Context&, std::string_view,
                            std::span<const std::uint8_t>) override {
    return Ok();
  }
};

// The recovery checks run in this order: Store, then ActiveKey, then NodeLineage. The first error
// case clears both the store and the key and expects only the store message. NodeLineage must be 1
// to 64 bytes, so 0 and 65 bytes are rejected.
TEST(SharedRelayRecovery, Checks) {
  NullStore store;
  // The baseline uses ID 0 with a key that has one non-zero byte. This shows that an ID of 0 is
  // accepted as long as the key itself is non-zero.
  auto good = [&] {
    SharedRelayRecovery r;
    r.ActiveKey.ID = 0;
    r.ActiveKey.Key.fill(0);
    r.ActiveKey.Key[31] = 1;
    r.NodeLineage.assign(64, 9);
    r.Store = &store;
    return r;
  };
  const std::string pre = "shared relay recovery material invalid: ";
  struct Case {
    const char* name;
    std::function<void(SharedRelayRecovery&)> change;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"ID 0, non-zero key, 64-byte lineage", [](auto&) {}, std::nullopt},
      {"no store and zero key", [](auto& r) { r.Store = nullptr; r.ActiveKey.Key.fill(0); },
       "Store is required"},
      {"zero key with an ID", [](auto& r) { r.ActiveKey.Key.fill(0); r.ActiveKey.ID = 5; },
       "ActiveKey must be non-zero"},
      {"empty lineage", [](auto& r) { r.NodeLineage.clear(); }, "NodeLineage must be 1..64 bytes"},
      {"65-byte lineage", [](auto& r) { r.NodeLineage.assign(65, 1); },
       "NodeLineage must be 1..64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRelayRecovery r = good();
    c.change(r);
    auto got = validateSharedRelayRecovery(r);
    if (!c.detail) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrSharedRelayRecoveryInvalid));
    EXPECT_EQ(got.error().Message(), pre + *c.detail);
  }
}

// A TURN URI with an IPv4 literal host, port 3478, both credentials set and no transport, so the
// effective transport is UDP.
URI KeeperURI() {
  URI u;
  u.scheme = SchemeType::kTurn;
  u.host = "198.51.100.1";
  u.port = 3478;
  u.username = "user";
  u.password = "secret";
  return u;
}

// The cases show the order of the URL checks. An empty host is reported before a bad scheme. The
// scheme is checked before the transport. An IPv6 host is refused before its port 0 is seen. The
// username is checked before the password. Host names and IPv4-mapped IPv6 hosts are accepted.
TEST(SharedRelayTargetURL, Checks) {
  struct Case {
    const char* name;
    std::function<void(URI&)> change;
    std::optional<Error> sentinel;
    std::string text;
  };
  // Each unsupported-transport message names the offending piece, either the scheme or the
  // transport. The family error names the host.
  const std::vector<Case> cases = {
      {"keeper target", [](auto&) {}, std::nullopt, ""},
      {"host name", [](auto& u) { u.host = "turn.example.invalid"; }, std::nullopt, ""},
      {"mapped IPv4 host", [](auto& u) { u.host = "::ffff:198.51.100.1"; }, std::nullopt, ""},
      {"explicit udp", [](auto& u) { u.transport = ProtoType::kUDP; }, std::nullopt, ""},
      {"empty host and bad scheme", [](auto& u) { u.host.clear(); u.scheme = SchemeType::kStun; },
       ErrHost, "invalid hostname"},
      {"turns", [](auto& u) { u.scheme = SchemeType::kTurns; },
       ErrSharedRelayUnsupportedTransport, "shared relay supports only TURN over UDP: scheme turns"},
      {"stun with tcp", [](auto& u) { u.scheme = SchemeType::kStun; u.transport = ProtoType::kTCP; },
       ErrSharedRelayUnsupportedTransport, "shared relay supports only TURN over UDP: scheme stun"},
      {"tcp", [](auto& u) { u.transport = ProtoType::kTCP; }, ErrSharedRelayUnsupportedTransport,
       "shared relay supports only TURN over UDP: transport tcp"},
      {"IPv6 host and port 0", [](auto& u) { u.host = "::1"; u.port = 0; },
       ErrSharedRelayUnsupportedFamily, "shared relay supports only IPv4: ::1"},
      {"port 0", [](auto& u) { u.port = 0; }, ErrPort, "invalid port"},
      {"port 65536", [](auto& u) { u.port = 65536; }, ErrPort, "invalid port"},
      {"no user, no password", [](auto& u) { u.username.clear(); u.password.clear(); },
       ErrUsernameEmpty, "username is empty"},
      {"no password", [](auto& u) { u.password.clear(); }, ErrPasswordEmpty, "password is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URI u = KeeperURI();
    c.change(u);
    auto got = validateSharedRelayTargetURL(&u);
    if (!c.sentinel) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().Message(), c.text);
  }
  // A null URI is refused with ErrHost, the same error as an empty host.
  EXPECT_TRUE(Is(validateSharedRelayTargetURL(nullptr).error(), ErrHost));
}

// Parses a bind address and port, and aborts the test through value() if the text does not parse.
AddrPort Bind(std::string_view text) { return AddrPort::Parse(text).value(); }

// Builds a target on the keeper URI with no realm. Only the password and the binds differ between
// calls, so identity differences come down to the password alone.
SharedRelayTarget Target(std::string password, std::vector<AddrPort> binds) {
  SharedRelayTarget t;
  t.URL = KeeperURI();
  t.URL.password = std::move(password);
  t.LocalBinds = std::move(binds);
  return t;
}

// Every case uses requiredBinds 2. Repeating the same target with the same binds collapses to one
// entry. Repeating it with other binds, or with the same binds in another order, is rejected, so
// bind order is part of the declaration. Two passwords make two targets, and their binds must not
// overlap.
TEST(CoalesceSharedRelayTargets, BindSetsAndIdentity) {
  const std::vector<AddrPort> a = {Bind("0.0.0.0:4001"), Bind("0.0.0.0:4002")};
  const std::vector<AddrPort> b = {Bind("0.0.0.0:4003"), Bind("0.0.0.0:4004")};
  const std::string pre = "shared relay local bind set invalid: ";
  struct Case {
    const char* name;
    std::vector<SharedRelayTarget> targets;
    std::optional<std::string> detail;  // nothing: valid
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"one target", {Target("pw", a)}, std::nullopt, 1},
      {"same target twice", {Target("pw", a), Target("pw", a)}, std::nullopt, 1},
      {"same target, other binds", {Target("pw", a), Target("pw", b)},
       "one target identity declared with diverging bind sets"},
      {"same target, binds reordered", {Target("pw", a), Target("pw", {a[1], a[0]})},
       "one target identity declared with diverging bind sets"},
      {"two passwords, disjoint binds", {Target("pw", a), Target("other", b)}, std::nullopt, 2},
      {"two passwords, shared bind", {Target("pw", a), Target("other", {b[0], a[1]})},
       "bind 0.0.0.0:4002 used more than once"},
      {"too few binds", {Target("pw", {a[0]})}, "got 1 local binds, profile requires 2"},
      {"IPv6 bind", {Target("pw", {a[0], Bind("[::1]:5")})}, "bind [::1]:5 is not IPv4"},
      {"port 0", {Target("pw", {a[0], Bind("0.0.0.0:0")})}, "bind 0.0.0.0:0 has no stable port"},
      {"one bind plainly and mapped",
       {Target("pw", {Bind("192.0.2.1:4001"), Bind("[::ffff:192.0.2.1]:4001")})},
       "bind [::ffff:192.0.2.1]:4001 used more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Coalescing alone is tested here, with no profile; the required bind count is passed in
    // directly.
    auto got = coalesceSharedRelayTargets(c.targets, 2);
    if (!c.detail) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->size(), c.count);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrSharedRelayBindSetInvalid));
    EXPECT_EQ(got.error().Message(), pre + *c.detail);
  }

  // Different passwords take successive slots of one identity, in declaration order.
  auto two = coalesceSharedRelayTargets({Target("pw", a), Target("other", b)}, 2).value();
  // Slot ordinals start at 1. The key ignores the password, so both targets have the same identity
  // and differ only in their slot.
  EXPECT_EQ(two[0].key, sharedRelayTargetKey(KeeperURI(), "", 1));
  EXPECT_EQ(two[1].key, sharedRelayTargetKey(KeeperURI(), "", 2));
  EXPECT_EQ(two[1].url.password, "other");
  EXPECT_EQ(two[1].binds, b);
}

// The key is 32 lowercase hexadecimal characters. A password change leaves the key alone but
// changes the tag, so a stored hint made under an old password can be recognised as stale.
TEST(SharedRelayIdentity, KeyAndCredentialTag) {
  const URI u = KeeperURI();
  const std::string key = sharedRelayTargetKey(u, "", 1);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::array<std::uint8_t, 32> k{};
  k.fill(3);
  URI otherPassword = u;
  otherPassword.password = "changed";
  EXPECT_EQ(sharedRelayTargetKey(otherPassword, "", 1), key);
  EXPECT_NE(sharedRelayCredentialTag(otherPassword, "", k), sharedRelayCredentialTag(u, "", k));

  // Every identity field and the slot change the key; every credential field changes the tag.
  const auto tag = sharedRelayCredentialTag(u, "", k);
  // Each change alters one identity field, or the realm, and must change both the key and the tag.
  std::vector<std::function<void(URI&, std::string&)>> changes = {
      [](URI& x, std::string&) { x.host = "198.51.100.2"; },
      [](URI& x, std::string&) { x.port = 3479; },
      [](URI& x, std::string&) { x.username = "other"; },
      [](URI&, std::string& realm) { realm = "test.invalid"; },
      // Field boundaries count: moving a character from one field to the next is a change.
      [](URI& x, std::string& realm) { x.username = "use"; realm = "r"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    URI x = u;
    std::string realm;
    changes[i](x, realm);
    EXPECT_NE(sharedRelayTargetKey(x, realm, 1), key);
    EXPECT_NE(sharedRelayCredentialTag(x, realm, k), tag);
  }
  // Slot 2 of the same identity gives a different key.
  EXPECT_NE(sharedRelayTargetKey(u, "", 2), key);
  std::array<std::uint8_t, 32> k2 = k;
  // Flipping one bit of the 32-byte key changes the tag, so the tag depends on the key as well as
  // the fields.
  k2[0] ^= 1;
  EXPECT_NE(sharedRelayCredentialTag(u, "", k2), tag);
}

// The whole-config check is walked one failure at a time. It checks for an empty target list or
// null config first, then the profile, then the recovery material, then the URL. At each step the
// earlier problem is repaired to expose the next one.
TEST(SharedRelayManagerConfig, OrderOfChecks) {
  NullStore store;
  SharedRelayManagerConfig cfg;
  cfg.Profile = SharedRelayProfile{};  // invalid too, but an empty list is reported first
  EXPECT_TRUE(Is(validateSharedRelayManagerConfig(&cfg).error(), ErrSharedRelayNoTargets));
  EXPECT_TRUE(Is(validateSharedRelayManagerConfig(nullptr).error(), ErrSharedRelayNoTargets));

  // The port is broken from the start but is only reported last, which shows the URL is checked
  // after profile and recovery.
  cfg.Targets = {Target("pw", {Bind("0.0.0.0:4001")})};
  cfg.Targets[0].URL.port = 0;
  EXPECT_TRUE(Is(validateSharedRelayManagerConfig(&cfg).error(), ErrSharedRelayProfileInvalid));
  cfg.Profile = KeeperProfile();
  // RecoveryBinds 1 makes the profile valid and matches the single declared bind, so the
  // bind-count check does not fail.
  cfg.Profile.RecoveryBinds = 1;
  EXPECT_TRUE(Is(validateSharedRelayManagerConfig(&cfg).error(), ErrSharedRelayRecoveryInvalid));
  cfg.Recovery.Store = &store;
  cfg.Recovery.ActiveKey.Key.fill(1);
  cfg.Recovery.NodeLineage = {1};
  EXPECT_TRUE(Is(validateSharedRelayManagerConfig(&cfg).error(), ErrPort));
  cfg.Targets[0].URL.port = 3478;
  auto ok = validateSharedRelayManagerConfig(&cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // String() writes the transport even when the URI has none, using the effective transport, UDP.
  EXPECT_EQ(ok->front().url.String(), "turn:198.51.100.1:3478?transport=udp");
}

// An IPv6 host is held without brackets and bracketed in the text form, and an explicit TCP
// transport appears as transport=tcp.
TEST(URI, TextForm) {
  URI u = KeeperURI();
  u.host = "2001:db8::1";
  u.transport = ProtoType::kTCP;
  EXPECT_EQ(u.String(), "turn:[2001:db8::1]:3478?transport=tcp");
}

}  // namespace
}  // namespace wd::relay
