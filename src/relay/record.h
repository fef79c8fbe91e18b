// Sealed records of the shared TURN relay: one per target in the relay store, either a hint that
// lets the next run of the program take over a live allocation, or a tombstone that fences a
// generation. Every record carries an HMAC-SHA256 tag under the manager's active key, so only a
// record written by a holder of that key is ever acted on. Everything here is a pure function.
//
// Envelope (integers unsigned, big-endian):
//   version (1) | kind (1) | key ID (4) | payload length L (2) | payload (L) | tag (32)
// The tag covers every byte before it. A record is 40 to 740 bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "relay/store.h"

namespace wd::relay {

// The keys a manager reads records with. Only the active key is held: it seals every record the
// manager writes and is the only key a record may be opened with.
struct sharedRelayKeyring {
  SharedRelayKey active;
};

inline constexpr std::uint8_t kSharedRelayRecordVersion = 1;
inline constexpr std::uint8_t kSharedRelayRecordHint = 1;
inline constexpr std::uint8_t kSharedRelayRecordTombstone = 2;
inline constexpr std::size_t kSharedRelayRecordHeaderSize = 8;
inline constexpr std::size_t kSharedRelayRecordTagSize = 32;
inline constexpr std::size_t kSharedRelayRecordMaxPayload = 700;
inline constexpr std::size_t kSharedRelayRecordMinSize =
    kSharedRelayRecordHeaderSize + kSharedRelayRecordTagSize;
inline constexpr std::size_t kSharedRelayRecordMaxSize =
    kSharedRelayRecordMinSize + kSharedRelayRecordMaxPayload;
inline constexpr std::size_t kSharedRelayMaxLineage = 64;

inline const Error errSharedRelayRecordBounds = Error::New("shared relay record size out of bounds");
inline const Error errSharedRelayRecordVersion =
    Error::New("shared relay record version not readable");
inline const Error errSharedRelayRecordKind =
    Error::New("shared relay record kind not the expected one");
inline const Error errSharedRelayRecordKeyUnknown =
    Error::New("shared relay record authenticated with an unknown key");
inline const Error errSharedRelayRecordTagMismatch =
    Error::New("shared relay record authentication tag mismatch");
inline const Error errSharedRelayRecordMalformed =
    Error::New("shared relay record payload malformed");
inline const Error errSharedRelayHintExpired = Error::New("shared relay recovery hint expired");

// Issue times are whole seconds: the record carries nothing finer, and a seconds count keeps the
// full range a record may hold (up to 2^62 s), which a nanosecond time point cannot.
using SharedRelaySeconds = std::chrono::sys_seconds;

// The live allocation of one generation, as a hint describes it.
struct sharedRelayHintRecord {
  std::string targetKey;  // 32 lowercase hexadecimal characters
  std::vector<std::uint8_t> lineage;
  std::uint64_t generation = 0;
  std::uint8_t bindOrdinal = 0;
  AddrPort localBind{IPAddr::V4Unspecified(), 0};
  std::array<std::uint8_t, 16> credentialTag{};
  AddrPort relayedAddr{IPAddr::V4Unspecified(), 0};
  SharedRelaySeconds issuedAt{};
  Duration validity{};

  friend bool operator==(const sharedRelayHintRecord&, const sharedRelayHintRecord&) = default;
};

// A fence: generation `oldGeneration` must never be adopted; the next allocation takes
// `newGeneration`.
struct sharedRelayTombstoneRecord {
  std::string targetKey;
  std::vector<std::uint8_t> lineage;
  std::uint64_t oldGeneration = 0;
  std::uint64_t newGeneration = 0;

  friend bool operator==(const sharedRelayTombstoneRecord&,
                         const sharedRelayTombstoneRecord&) = default;
};

// Seals `payload` as a record of `kind` under `key`. Fails only for a payload above 700 bytes.
Result<std::vector<std::uint8_t>> sealSharedRelayRecord(std::uint8_t kind,
                                                        std::span<const std::uint8_t> payload,
                                                        const SharedRelayKey& key);

// The payload of an authentic record of `wantedKind`, as a view into `record`. The checks run in
// a fixed order and the first failure is returned: size, version, kind, declared length, key ID,
// tag, wanted kind. The kind is compared with the wanted one only after the tag has verified.
Result<std::span<const std::uint8_t>> openSharedRelayRecord(std::uint8_t wantedKind,
                                                            std::span<const std::uint8_t> record,
                                                            const sharedRelayKeyring& keyring);

// Encoders: on any error nothing is returned.
Result<std::vector<std::uint8_t>> emitSharedRelayHint(const sharedRelayHintRecord& hint,
                                                      const SharedRelayKey& key);
Result<std::vector<std::uint8_t>> emitSharedRelayTombstone(
    const sharedRelayTombstoneRecord& tombstone, const SharedRelayKey& key);

// Decoders: any record that is not exactly a well-formed, authentic (and, for a hint, unexpired
// at `now`) record of the kind fails. A hint is still valid at exactly its expiry.
Result<sharedRelayHintRecord> parseSharedRelayHint(std::span<const std::uint8_t> record,
                                                   WallTime now,
                                                   const sharedRelayKeyring& keyring);
Result<sharedRelayTombstoneRecord> parseSharedRelayTombstone(std::span<const std::uint8_t> record,
                                                             const sharedRelayKeyring& keyring);

}  // namespace wd::relay
