/*
 * Checks a shared-relay manager configuration and turns its targets into deduplicated target
 * states. It also derives the key and the credential tag that each target is stored under.
 * Validation runs in a fixed order and returns the first failure as an error wrapping a sentinel:
 * targets present, the profile's presence rules and then its cross-field bounds, the recovery
 * settings, and then each target's URL and local binds. coalesceSharedRelayTargets shares one list
 * of taken binds across all targets and tries increasing ordinals in sharedRelayTargetKey to keep
 * apart targets that differ only by password.
 */
#include "relay/config.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"

namespace wd::relay {
namespace {

using namespace std::chrono_literals;

// Fixed for good: target keys name stored records and credential tags are stored inside hints,
// so versions that read each other's records must agree on these texts.
constexpr std::string_view kTargetKeyLabel = "wendrall shared relay target";
constexpr std::string_view kCredentialTagLabel = "wendrall shared relay credential";
// Pins the label lengths at compile time, so most edits to either text fail the build.
static_assert(kTargetKeyLabel.size() == 28);
static_assert(kCredentialTagLabel.size() == 32);

constexpr int kMaxRecoveryBinds = 256;
constexpr int kMaxInboundQueuePackets = 65536;
constexpr Duration kRecoveryEnvelope = 10s;
constexpr Duration kHealthPollInterval = 1s;
constexpr Duration kMaxDuration = Duration::max();
constexpr std::int64_t kMaxHintSeconds = 4294967295;

Error Detail(const Error& sentinel, const std::string& detail) {
  // Wrapping the sentinel keeps Is(err, sentinel) true, while the message reads "<sentinel text>:
  // <detail>".
  return Error::Wrap(fmt::format("{}: {}", sentinel.Message(), detail), sentinel);
}

Error Profile(const std::string& detail) { return Detail(ErrSharedRelayProfileInvalid, detail); }

// Feeds text fields, each followed by one zero byte.
template <class Hasher>
void Fields(Hasher& h, std::initializer_list<std::string_view> fields) {
  // The zero byte after each field keeps field boundaries in the hash, so ("ab","c") and
  // ("a","bc") hash differently.
  static constexpr std::uint8_t kZero[1] = {0};
  for (std::string_view f : fields) {
    h.Update(crypto::AsBytes(f));
    h.Update(kZero);
  }
}

}  // namespace

std::string_view SchemeName(SchemeType s) {
  switch (s) {
    case SchemeType::kStun: return "stun";
    case SchemeType::kStuns: return "stuns";
    case SchemeType::kTurn: return "turn";
    case SchemeType::kTurns: return "turns";
    case SchemeType::kUnknown: break;
  }
  // Reached for kUnknown and for any value outside the enumeration.
  return "unknown";
}

std::string_view ProtoName(ProtoType p) {
  switch (p) {
    case ProtoType::kUDP: return "udp";
    case ProtoType::kTCP: return "tcp";
    case ProtoType::kUnknown: break;
  }
  return "unknown";
}

std::string URI::String() const {
  // A host containing a colon is bracketed so the port stays separable, e.g.
  // turn:[::1]:3478?transport=udp.
  const bool bracket = host.find(':') != std::string::npos;
  return fmt::format("{}:{}{}{}:{}?transport={}", SchemeName(scheme), bracket ? "[" : "", host,
                     bracket ? "]" : "", port, ProtoName(EffectiveTransport()));
}

Status SharedRelayProfile::validate() const {
  struct Presence {
    const char* name;
    bool ok;
    const char* rule;
  };
  const Presence presence[] = {
      {"RecoveryBinds", RecoveryBinds > 0, "must be positive"},
      {"InboundQueuePackets", InboundQueuePackets > 0, "must be positive"},
      {"PermissionIdleTimeout", PermissionIdleTimeout > Duration::zero(), "must be positive"},
      {"RecoveryDeadline", RecoveryDeadline > Duration::zero(), "must be positive"},
      {"RTO", RTO > Duration::zero(), "must be positive"},
      {"HintValidity", HintValidity > Duration::zero(), "must be positive"},
      {"DurableAckTimeout", DurableAckTimeout > Duration::zero(), "must be positive"},
      {"MaxRemoteCandidates", MaxRemoteCandidates > 0, "must be positive"},
      {"MaxRemotePeerReflexiveCandidates", MaxRemotePeerReflexiveCandidates > 0,
       "must be positive"},
      {"AllocationRefreshInterval", AllocationRefreshInterval >= Duration::zero(),
       "must not be negative"},
      {"SuspectEscalationBudget", SuspectEscalationBudget >= Duration::zero(),
       "must not be negative"},
  };
  // Presence rules are checked in table order and only the first failure is reported.
  for (const Presence& p : presence)
    if (!p.ok) return Fail(Profile(fmt::format("{} {}", p.name, p.rule)));

  if (RecoveryBinds > kMaxRecoveryBinds)
    return Fail(Profile("RecoveryBinds beyond 256 exceed the ordinal range"));
  // Together with the envelope check below, this caps DurableAckTimeout at ten seconds whenever
  // validation passes.
  if (DurableAckTimeout > RecoveryDeadline)
    return Fail(Profile("DurableAckTimeout beyond RecoveryDeadline makes recovery unreachable"));
  if (RecoveryDeadline > kRecoveryEnvelope)
    return Fail(Profile(fmt::format("RecoveryDeadline beyond {} breaks the ten-second recovery "
                                    "envelope",
                                    FormatDuration(kRecoveryEnvelope))));
  // The sums below stay within a duration's range only because of these two bounds.
  if (AllocationRefreshInterval > kMaxDuration - 11s)
    return Fail(Profile("AllocationRefreshInterval is too large to evaluate the suspect "
                        "escalation floor"));
  // The cycle is the refresh interval, or the recovery deadline when no refresh interval is set.
  // With RecoveryDeadline 5s and no refresh, the floor is 5+5+1 = 11s, so a budget of 10s fails
  // and a budget of zero skips the check. The sum stays in range because RecoveryDeadline is at
  // most 10s and the interval at most max − 11s.
  const Duration cycle =
      AllocationRefreshInterval > Duration::zero() ? AllocationRefreshInterval : RecoveryDeadline;
  if (SuspectEscalationBudget > Duration::zero() &&
      SuspectEscalationBudget < RecoveryDeadline + cycle + kHealthPollInterval)
    return Fail(Profile("SuspectEscalationBudget below one refresh cycle plus the recovery "
                        "deadline plus one health-poll interval makes self-heal unreachable"));
  if (InboundQueuePackets > kMaxInboundQueuePackets)
    return Fail(Profile(fmt::format("InboundQueuePackets beyond {} would allocate an unbounded "
                                    "queue",
                                    kMaxInboundQueuePackets)));
  // Keeps 3 × DurableAckTimeout + 3s within a duration's range for the next check.
  if (DurableAckTimeout > (kMaxDuration - 3s) / 3)
    return Fail(Profile("DurableAckTimeout is too large to evaluate the re-emission budget"));
  // DurableAckTimeout 2s, for example, requires HintValidity of at least 9s.
  if (HintValidity < 3 * DurableAckTimeout + 3s)
    return Fail(Profile("HintValidity must be at least three times DurableAckTimeout plus three "
                        "seconds so a fresh hint is durably committed before the persisted one "
                        "expires"));
  // The fraction is floored first, so only whole seconds are compared with kMaxHintSeconds.
  if (std::chrono::floor<std::chrono::seconds>(HintValidity).count() > kMaxHintSeconds)
    return Fail(Profile("HintValidity exceeds the encodable range of whole seconds"));
  return Ok();
}

Status validateSharedRelayRecovery(const SharedRelayRecovery& recovery) {
  if (recovery.Store == nullptr)
    return Fail(Detail(ErrSharedRelayRecoveryInvalid, "Store is required"));
  const auto& key = recovery.ActiveKey.Key;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))
    return Fail(Detail(ErrSharedRelayRecoveryInvalid, "ActiveKey must be non-zero"));
  if (recovery.NodeLineage.empty() || recovery.NodeLineage.size() > kSharedRelayMaxLineage)
    return Fail(Detail(ErrSharedRelayRecoveryInvalid,
                       fmt::format("NodeLineage must be 1..{} bytes", kSharedRelayMaxLineage)));
  return Ok();
}

Status validateSharedRelayTargetURL(const URI* url) {
  // Checks stop at the first failure, so a URL with several faults reports only the earliest one
  // in this order.
  if (url == nullptr || url->host.empty()) return Fail(ErrHost);
  if (url->scheme != SchemeType::kTurn)
    return Fail(Detail(ErrSharedRelayUnsupportedTransport,
                       fmt::format("scheme {}", SchemeName(url->scheme))));
  if (url->EffectiveTransport() != ProtoType::kUDP)
    return Fail(Detail(ErrSharedRelayUnsupportedTransport,
                       fmt::format("transport {}", ProtoName(url->EffectiveTransport()))));
  // Only an IP literal is checked: an IPv4-mapped IPv6 literal passes after unmapping, and a
  // hostname that does not parse skips the check.
  if (auto ip = IPAddr::Parse(url->host); ip && !ip->Unmap().Is4())
    return Fail(Detail(ErrSharedRelayUnsupportedFamily, url->host));
  if (url->port < 1 || url->port > 65535) return Fail(ErrPort);
  if (url->username.empty()) return Fail(ErrUsernameEmpty);
  if (url->password.empty()) return Fail(ErrPasswordEmpty);
  return Ok();
}

Status validateSharedRelayBinds(const std::vector<AddrPort>& binds, int required,
                                std::vector<AddrPort>& taken) {
  if (static_cast<std::size_t>(required) != binds.size())
    return Fail(Detail(ErrSharedRelayBindSetInvalid,
                       fmt::format("got {} local binds, profile requires {}", binds.size(),
                                   required)));
  for (const AddrPort& b : binds) {
    const AddrPort v4 = b.Unmap();
    if (!v4.Addr().Is4())
      return Fail(Detail(ErrSharedRelayBindSetInvalid, fmt::format("bind {} is not IPv4", b)));
    if (b.Port() == 0)
      return Fail(Detail(ErrSharedRelayBindSetInvalid, fmt::format("bind {} has no stable port", b)));
    // taken is shared by every target in one coalescing pass, so a bind used by two different
    // targets is refused as well.
    if (std::find(taken.begin(), taken.end(), v4) != taken.end())
      return Fail(
          Detail(ErrSharedRelayBindSetInvalid, fmt::format("bind {} used more than once", b)));
    taken.push_back(v4);
  }
  return Ok();
}

Result<std::vector<sharedRelayTargetState>> coalesceSharedRelayTargets(
    const std::vector<SharedRelayTarget>& targets, int requiredBinds) {
  std::vector<sharedRelayTargetState> accepted;
  std::vector<AddrPort> taken;
  for (const SharedRelayTarget& t : targets) {
    if (auto s = validateSharedRelayTargetURL(&t.URL); !s) return Fail(s.error());
    // Each ordinal is either free, held by this same target, or held by one with another
    // password; there are only so many accepted targets, so a free ordinal is always found.
    sharedRelayTargetState* same = nullptr;
    std::string key;
    // Targets with equal host, port, username and realm but passwords p1 and p2: the first takes
    // ordinal 1, and the second finds ordinal 1 held by p1 and takes ordinal 2. Each accepted
    // target holds one key, so ordinal accepted.size()+1 is free at the latest and the loop ends.
    for (int ordinal = 1;; ++ordinal) {
      key = sharedRelayTargetKey(t.URL, t.Realm, ordinal);
      auto it = std::find_if(accepted.begin(), accepted.end(),
                             [&](const sharedRelayTargetState& a) { return a.key == key; });
      if (it == accepted.end()) break;
      // The key leaves out the password, so the password is compared here; an equal one means the
      // same target declared again.
      if (it->url.password == t.URL.password) {
        same = &*it;
        break;
      }
    }
    if (same != nullptr) {
      // Vectors compare element by element in order, so the same binds listed in another order
      // count as diverging.
      if (same->binds != t.LocalBinds)
        return Fail(Detail(ErrSharedRelayBindSetInvalid,
                           "one target identity declared with diverging bind sets"));
      // An identical repeat is dropped rather than accepted twice.
      continue;
    }
    if (auto s = validateSharedRelayBinds(t.LocalBinds, requiredBinds, taken); !s)
      return Fail(s.error());
    accepted.push_back({std::move(key), t.URL, t.Realm, t.LocalBinds});
  }
  return accepted;
}

Result<std::vector<sharedRelayTargetState>> validateSharedRelayManagerConfig(
    const SharedRelayManagerConfig* config) {
  if (config == nullptr || config->Targets.empty()) return Fail(ErrSharedRelayNoTargets);
  if (auto s = config->Profile.validate(); !s) return Fail(s.error());
  if (auto s = validateSharedRelayRecovery(config->Recovery); !s) return Fail(s.error());
  // Each target must supply exactly RecoveryBinds local binds.
  return coalesceSharedRelayTargets(config->Targets, config->Profile.RecoveryBinds);
}

std::string sharedRelayTargetKey(const URI& url, std::string_view realm, int ordinal) {
  crypto::Sha256Hasher h;
  const std::string port = fmt::format("{}", url.port);
  const std::string slot = fmt::format("{}", ordinal);
  // The password is not hashed, so targets that differ only by password are kept apart by the
  // ordinal alone.
  Fields(h, {kTargetKeyLabel, "2", url.host, port, ProtoName(url.EffectiveTransport()),
             url.username, realm, slot});
  const auto digest = h.Final();
  // Keeps the first 16 of the 32 digest bytes, giving 32 hex characters.
  return HexEncode(std::span<const std::uint8_t>(digest).first(16));
}

std::array<std::uint8_t, 16> sharedRelayCredentialTag(const URI& url, std::string_view realm,
                                                      const std::array<std::uint8_t, 32>& key) {
  // Keyed with the caller's key and covering the password, so a password change changes the tag;
  // the tag is the first 16 MAC bytes.
  crypto::HmacSha256Hasher h(key);
  const std::string port = fmt::format("{}", url.port);
  Fields(h, {kCredentialTagLabel, "1", url.host, port, ProtoName(url.EffectiveTransport()),
             url.username, realm, url.password});
  const auto mac = h.Final();
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(mac.begin(), tag.size(), tag.begin());
  return tag;
}

}  // namespace wd::relay
