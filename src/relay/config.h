// What a shared relay manager is given, how each piece is checked, and the identity of a target:
// the target key that names it everywhere (store key, events, records) and the credential tag
// that ties a stored hint to the credentials it was made with. Everything here is pure.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "relay/store.h"
#include "relay/record.h"

namespace wd::relay {

// URL errors shared with the ICE agent's own URL checks; returned unwrapped.
inline const Error ErrHost = Error::New("invalid hostname");
inline const Error ErrPort = Error::New("invalid port");
inline const Error ErrUsernameEmpty = Error::New("username is empty");
inline const Error ErrPasswordEmpty = Error::New("password is empty");

inline const Error ErrSharedRelayNoTargets =
    Error::New("shared relay configuration has no TURN targets");
inline const Error ErrSharedRelayProfileInvalid =
    Error::New("shared relay profile value missing or invalid");
inline const Error ErrSharedRelayRecoveryInvalid =
    Error::New("shared relay recovery material invalid");
inline const Error ErrSharedRelayUnsupportedTransport =
    Error::New("shared relay supports only TURN over UDP");
inline const Error ErrSharedRelayUnsupportedFamily =
    Error::New("shared relay supports only IPv4");
inline const Error ErrSharedRelayBindSetInvalid = Error::New("shared relay local bind set invalid");

enum class SchemeType { kUnknown, kStun, kStuns, kTurn, kTurns };
enum class ProtoType { kUnknown, kUDP, kTCP };
std::string_view SchemeName(SchemeType s);
std::string_view ProtoName(ProtoType p);

// A STUN/TURN server URI. `transport` is the URI's transport parameter; none means UDP.
struct URI {
  SchemeType scheme = SchemeType::kTurn;
  std::string host;  // an IPv6 host is held without brackets
  int port = 0;
  std::string username;
  std::string password;
  std::optional<ProtoType> transport;

  ProtoType EffectiveTransport() const { return transport.value_or(ProtoType::kUDP); }
  // "turn:198.51.100.1:3478?transport=udp"; an IPv6 host is bracketed.
  std::string String() const;
  friend bool operator==(const URI&, const URI&) = default;
};

struct SharedRelayProfile {
  int RecoveryBinds = 0;
  int InboundQueuePackets = 0;
  Duration PermissionIdleTimeout{};
  Duration AllocationRefreshInterval{};
  Duration SuspectEscalationBudget{};
  Duration RecoveryDeadline{};
  int MaxRemoteCandidates = 0;
  int MaxRemotePeerReflexiveCandidates = 0;
  Duration RTO{};
  Duration HintValidity{};
  Duration DurableAckTimeout{};

  // The first rule the profile breaks, as an error wrapping ErrSharedRelayProfileInvalid.
  Status validate() const;
};

struct SharedRelayRecovery {
  SharedRelayKey ActiveKey;
  std::vector<std::uint8_t> NodeLineage;
  SharedRelayStore* Store = nullptr;  // not owned; outlives the manager
};

struct SharedRelayTarget {
  URI URL;
  std::string Realm;
  std::vector<AddrPort> LocalBinds;
};

struct SharedRelayManagerConfig {
  std::vector<SharedRelayTarget> Targets;
  SharedRelayProfile Profile;
  SharedRelayRecovery Recovery;
  // Loggers of scope "shared-relay" come from it; the silent factory when null.
  std::shared_ptr<wd::LoggerFactory> LoggerFactory;
};

// One target after coalescing; a bind's position in `binds` is its bind ordinal.
struct sharedRelayTargetState {
  std::string key;
  URI url;
  std::string realm;
  std::vector<AddrPort> binds;
};

Status validateSharedRelayRecovery(const SharedRelayRecovery& recovery);
Status validateSharedRelayTargetURL(const URI* url);
// Checks a new target's binds against the required count and the binds earlier targets hold,
// and adds the accepted ones to `taken` (kept in IPv4 form).
Status validateSharedRelayBinds(const std::vector<AddrPort>& binds, int required,
                                std::vector<AddrPort>& taken);
// Declarations naming one target (same server, user, realm and password) merge; the result keeps
// the order of first declaration.
Result<std::vector<sharedRelayTargetState>> coalesceSharedRelayTargets(
    const std::vector<SharedRelayTarget>& targets, int requiredBinds);
// Every check a manager makes before it is built, in order; the coalesced targets on success.
Result<std::vector<sharedRelayTargetState>> validateSharedRelayManagerConfig(
    const SharedRelayManagerConfig* config);

// 32 lowercase hexadecimal characters naming the target's `ordinal`-th slot.
std::string sharedRelayTargetKey(const URI& url, std::string_view realm, int ordinal);
// The only value of a record that depends on the password.
std::array<std::uint8_t, 16> sharedRelayCredentialTag(const URI& url, std::string_view realm,
                                                      const std::array<std::uint8_t, 32>& key);

}  // namespace wd::relay
