// The installation's persistent state document (version 5): identity, configured peers, network
// settings, the keeper's and shared relay's records and the funding state; its JSON text form,
// loading and creation, and the atomic rewrite every change goes through.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "dropcfg/json_text.h"
#include "keeper/config.h"
#include "sdk/types.h"
#include "session/settings.h"

namespace wd::session {

inline constexpr std::int64_t kStateVersion = 5;
inline constexpr const char* kStateTempPrefix = dropcfg::kStateTempPrefix;

struct identityState {
  std::string publisherPrivateKey;  // 128 lowercase hex: seed then public key
  std::string publisherPublicKey;   // 64 lowercase hex: the peer ID
  std::string hash;                 // 64 lowercase hex: the publisher hash
  std::string keeperRecoveryKey;    // 64 lowercase hex: the relay records' key
  bool operator==(const identityState&) const = default;
};

// A group of the state file ("IP", "Ports") is the keeper's own type, handed to it unchanged. A
// missing or null port list reads as empty, and an empty one is written as null, as a copy of
// the document writes every empty list.
using STUNVerificationGroup = keeper::STUNVerificationGroup;

// Absent lists (nullopt) are written as null, present empty ones as [].
struct networkState {
  std::optional<std::vector<std::string>> rosterBootstrap;
  std::optional<std::vector<std::string>> vorLaneNodeBlacklist;
  std::optional<std::vector<std::string>> stunServers;
  std::optional<std::vector<STUNVerificationGroup>> stunVerificationGroups;
  std::optional<std::vector<std::string>> turnServers;
  std::string turnUsername;
  std::string turnPassword;
  bool operator==(const networkState&) const = default;
};

struct persistedUTXO {
  std::string hash;  // 64 lowercase hex
  std::uint8_t version = 0;
  std::uint64_t value = 0;
  std::string lockingScriptHash;  // 64 lowercase hex
  std::string data;               // standard Base64 with padding; empty for no data
  bool operator==(const persistedUTXO&) const = default;
};

// A funding transaction in progress, stored before anything is pushed.
struct fundingIntent {
  std::string kind;  // "initial" or "charge"
  std::uint64_t value = 0;
  std::uint32_t index = 0;
  std::string node;  // address:port of the node chosen for the push
  persistedUTXO input;
  std::optional<std::vector<std::uint64_t>> outputValues;
  std::optional<std::vector<std::string>> expectedOutputHashes;
  bool pushStarted = false;
  bool operator==(const fundingIntent&) const = default;
};

struct fundingState {
  std::optional<fundingIntent> transaction;
  bool initialFundingComplete = false;
  bool operator==(const fundingState&) const = default;
};

struct persistentState {
  std::int64_t version = 0;
  identityState identity;
  std::optional<dropcfg::JsonValue> peers;         // carried raw; only ever emptied
  std::optional<dropcfg::JsonValue> allowedPorts;  // carried raw, unread
  std::map<std::string, std::string> keeper;       // key -> standard Base64 record
  networkState network;
  std::optional<dropcfg::JsonValue> migration;  // carried raw, unread
  fundingState funding;
  bool operator==(const persistentState&) const = default;
};

// ---- Text form ----
// Reads leniently: names match without regard to ASCII case, unknown members are ignored, a
// later duplicate decodes over an earlier one, missing members stay zero; a wrong JSON type is
// an error, and so is nesting deeper than dropcfg::kMaxStateDepth. The errors are the decoder's
// (callers add "state: decode: ").
Result<persistentState> decodeState(std::string_view text);
// The indented text form with its final line feed.
std::string encodeState(const persistentState& doc);

// ---- Identity and hexadecimal texts ----
inline const Error ErrNotLowerHex = Error::New("expected lowercase hexadecimal");
Result<std::vector<std::uint8_t>> decodeLowerHex(std::string_view text, std::size_t size);
std::string encodeHash(const sdk::Hash& hash);
Status validateIdentity(const identityState& id);
struct GeneratedIdentity {
  std::string privateKey;
  std::string publicKey;
};
Result<GeneratedIdentity> generateEd25519Identity();
Result<std::string> publisherHash(std::string_view publicKeyText);
inline const Error ErrInvalidPeerID = Error::New("invalid peer ID");
struct PeerKeys {
  std::string publicKey;
  std::string hash;
};
Result<PeerKeys> peerIdentity(std::string_view peerID);

// ---- Documents ----
networkState initialNetworkState(const DeploymentSettings& settings);
Result<persistentState> newPersistentState(const DeploymentSettings& settings);

// Where the settings of a new document come from; called only when one is made.
using SettingsSource = std::function<Result<DeploymentSettings>()>;
struct LoadedState {
  persistentState state;
  bool created = false;  // a new document, not yet written
};
// A file larger than dropcfg::kMaxStateFileBytes is refused unread (ErrFileTooLarge), and
// running out of memory while loading is an error (dropcfg::ErrNoMemory), never the end of the
// process.
Result<LoadedState> loadStateCandidate(const std::string& path, const SettingsSource& settings);

// Validates the identity and replaces the file atomically (0600, folder 0700 when created). A
// text its reader would refuse (dropcfg::WriteStateText) is not written: the file stays as it was.
Status writeState(const std::string& path, const persistentState& doc);
// A deep copy; lists with no elements are absent in the copy.
persistentState clone(const persistentState& doc);

}  // namespace wd::session
