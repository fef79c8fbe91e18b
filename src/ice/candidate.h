// ICE candidates (RFC 8445): the four kinds, their priority and foundation, equality,
// extensions and the one-line text form that peers exchange in their signaling records.
//
// A candidate is shared (CandidatePtr) between the agent, its pairs and caches. Its value is
// fixed once it is shared, except the activity times, which are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"

namespace wd::ice {

enum class CandidateType : uint8_t {
  kUnspecified = 0,
  kHost = 1,
  kServerReflexive = 2,
  kPeerReflexive = 3,
  kRelay = 4,
};
// "host", "srflx", "prflx", "relay"; any other value "Unknown candidate type".
std::string_view CandidateTypeString(CandidateType t);

enum class NetworkType : int { kUdp4 = 1, kUdp6 = 2, kTcp4 = 3, kTcp6 = 4 };
// "udp4", "udp6", "tcp4", "tcp6"; any other value "Unknown".
std::string_view NetworkTypeString(NetworkType t);
bool IsUdp(NetworkType t);
bool IsTcp(NetworkType t);
// Case-insensitive match of the four texts; nothing for any other text.
std::optional<NetworkType> NetworkTypeFromString(std::string_view s);

enum class TcpType : int { kUnspecified = 0, kActive = 1, kPassive = 2, kSimultaneousOpen = 3 };
// "", "active", "passive", "so"; any other value "Unknown".
std::string_view TcpTypeString(TcpType t);

struct CandidateRelatedAddress {
  std::string address;
  int port = 0;
  // " related %s:%d", with the leading blank.
  std::string String() const;
  friend bool operator==(const CandidateRelatedAddress&, const CandidateRelatedAddress&) = default;
};

struct CandidateExtension {
  std::string key;
  std::string value;
  friend bool operator==(const CandidateExtension&, const CandidateExtension&) = default;
};

// Errors of the text form and of construction; callers test them with Is().
inline const Error ErrAttributeTooShortICECandidate =
    Error::New("attribute not long enough to be ICE candidate");
inline const Error ErrParseFoundation = Error::New("failed to parse foundation");
inline const Error ErrParseComponent = Error::New("failed to parse component");
inline const Error ErrParsePriority = Error::New("failed to parse priority");
inline const Error ErrParsePort = Error::New("failed to parse port");
inline const Error ErrParseRelatedAddr = Error::New("failed to parse related addresses");
inline const Error ErrParseExtension = Error::New("failed to parse extension");
inline const Error ErrParseTCPType = Error::New("failed to parse TCP type");
inline const Error ErrUnknownCandidateTyp = Error::New("unknown candidate typ");
inline const Error ErrDetermineNetworkType = Error::New("unable to determine networkType");
inline const Error ErrUnknownType = Error::New("Unknown");

struct CandidateHostConfig {
  std::string candidateId;
  std::string network;  // "udp" in this system
  std::string address;  // an IP address, or a name ending ".local" or ".invalid"
  int port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;  // 0: computed
  std::string foundation;  // empty: computed
  TcpType tcpType = TcpType::kUnspecified;
  bool isLocationTracked = false;
};

struct CandidateReflexiveConfig {
  std::string candidateId;
  std::string network;
  std::string address;
  int port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;
  std::string foundation;
  std::string relAddr;
  int relPort = 0;
};
using CandidateServerReflexiveConfig = CandidateReflexiveConfig;
using CandidatePeerReflexiveConfig = CandidateReflexiveConfig;

struct CandidateRelayConfig {
  std::string candidateId;
  std::string network;
  std::string address;
  int port = 0;
  uint16_t component = 0;
  uint32_t priority = 0;
  std::string foundation;
  std::string relAddr;
  int relPort = 0;
  std::string relayProtocol;  // "udp", "tcp", "tls", "dtls"; sets the local preference
  std::function<Status()> onClose;  // run once when the candidate closes
};

class Candidate;
using CandidatePtr = std::shared_ptr<Candidate>;

class Candidate {
 public:
  // "candidate:" and 32 random characters unless the constructor was given one; never written
  // in the text form.
  const std::string& Id() const { return id_; }
  CandidateType Type() const { return type_; }
  NetworkType GetNetworkType() const { return networkType_; }
  uint16_t Component() const { return component_; }
  // As given: an IP address text or a ".local" / ".invalid" name.
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  const std::optional<CandidateRelatedAddress>& RelatedAddress() const { return related_; }
  TcpType GetTcpType() const { return tcpType_; }
  // The transport address; absent for a host candidate whose name is not resolved.
  const std::optional<AddrPort>& Resolved() const { return resolved_; }
  bool IsLocationTracked() const { return isLocationTracked_; }
  const std::string& RelayProtocol() const { return relayProtocol_; }

  std::string Foundation() const;
  uint32_t Priority() const;
  uint16_t LocalPreference() const;

  // The key "tcptype" sets the TCP type instead of being stored; any other key replaces the
  // first extension with that key or is appended.
  Status AddExtension(std::string_view key, std::string_view value);
  // A "tcptype" pair first when the TCP type is set, then the stored extensions in order.
  std::vector<CandidateExtension> Extensions() const;

  // The line form, without the "candidate:" prefix.
  std::string Marshal() const;
  // The log form.
  std::string String() const;

  // Same resolved address, network type, address text, port and TCP type.
  bool TransportAddressEqual(const Candidate& other) const;
  // TransportAddressEqual, and the same type and related address.
  bool Equal(const Candidate& other) const;

  // Activity times, zero when never. Set by whoever sends or receives, with its clock's time.
  MonoTime LastSent() const;
  MonoTime LastReceived() const;
  void SetLastSent(MonoTime t);
  void SetLastReceived(MonoTime t);

  // Resolves a host candidate named by multicast DNS.
  Status SetIPAddr(const IPAddr& ip);

  // The relay candidate's close hook, handed over once (empty afterwards).
  std::function<Status()> TakeOnClose();

  // The amount by which TCP candidates' type preference is lowered (set by the agent).
  void SetTcpPriorityOffset(uint16_t offset) { tcpPriorityOffset_ = offset; }

 private:
  friend Result<CandidatePtr> NewCandidateHost(const CandidateHostConfig&);
  friend Result<CandidatePtr> NewCandidateServerReflexive(const CandidateReflexiveConfig&);
  friend Result<CandidatePtr> NewCandidatePeerReflexive(const CandidateReflexiveConfig&);
  friend Result<CandidatePtr> NewCandidateRelay(CandidateRelayConfig);
  friend Result<CandidatePtr> UnmarshalCandidate(std::string_view);
  Candidate() = default;

  std::string id_;
  NetworkType networkType_ = NetworkType::kUdp4;
  CandidateType type_ = CandidateType::kUnspecified;
  uint16_t component_ = 0;
  std::string address_;
  int port_ = 0;
  std::optional<CandidateRelatedAddress> related_;
  TcpType tcpType_ = TcpType::kUnspecified;
  std::optional<AddrPort> resolved_;
  std::string network_;  // host: the transport text given, for resolving a name later
  std::string foundationOverride_;
  uint32_t priorityOverride_ = 0;
  uint16_t relayLocalPreference_ = 0;
  std::string relayProtocol_;
  std::function<Status()> onClose_;
  bool isLocationTracked_ = false;
  uint16_t tcpPriorityOffset_ = 27;
  std::vector<CandidateExtension> extensions_;
  std::atomic<int64_t> lastSent_{0};
  std::atomic<int64_t> lastReceived_{0};
};

Result<CandidatePtr> NewCandidateHost(const CandidateHostConfig& config);
Result<CandidatePtr> NewCandidateServerReflexive(const CandidateReflexiveConfig& config);
Result<CandidatePtr> NewCandidatePeerReflexive(const CandidateReflexiveConfig& config);
Result<CandidatePtr> NewCandidateRelay(CandidateRelayConfig config);

// Parses one candidate line; a leading "candidate:" is accepted.
Result<CandidatePtr> UnmarshalCandidate(std::string_view line);

}  // namespace wd::ice
