// The node protocol's frames and payloads: one request frame out, one answer frame back, and
// the readers that decide what the client accepts from a node.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/io.h"
#include "sdk/types.h"

namespace wd::sdk {

// Every error of the frame and payload readers wraps one of these: the connection failed, or
// the node answered something the client does not accept.
inline const Error ErrProtocol = Error::New("sdk: protocol error");
inline const Error ErrTransport = Error::New("sdk: transport error");

inline constexpr std::uint8_t kMsgPush = 131;
inline constexpr std::uint8_t kMsgIsSpendable = 132;
inline constexpr std::uint8_t kMsgGetUTXOs = 133;
inline constexpr std::uint8_t kMsgRoster = 134;

inline constexpr std::size_t kFrameHeaderBytes = 5;  // u32 payload length, type
inline constexpr std::size_t kSealBytes = 72;        // sent as zeros, read and discarded
inline constexpr std::uint32_t kMaxGetUTXOsBytes = 1048576;  // largest maxBytes a request asks
inline constexpr std::size_t kMaxGetUTXOsAnswer = 1048585;   // 9 header bytes + 1 MiB
inline constexpr std::size_t kMaxRosterAnswer = 1048576;
inline constexpr std::size_t kRosterRecordV4 = 88;
inline constexpr std::size_t kRosterRecordV6 = 118;

// The largest answer payload accepted for a message type (0 for types the client never sends).
std::size_t MaxResponsePayload(std::uint8_t type);

// The whole request frame: length, type, payload, 72 zero seal bytes.
Bytes EncodeRequest(std::uint8_t type, std::span<const std::uint8_t> payload);
// Writes the frame in one write.
Status WriteRequest(Writer& w, std::uint8_t type, std::span<const std::uint8_t> payload);
// Reads one answer frame of the expected type. The length is checked against the type's limit
// before any payload byte is read.
Result<Bytes> ReadResponse(Reader& r, std::uint8_t type);

// A push or is_spendable answer: one signed byte.
Result<std::int8_t> OneByteStatus(std::span<const std::uint8_t> payload);

struct GetUTXOsResponse {
  std::uint32_t committed = 0;
  std::uint32_t frozen = 0;
  Bytes packed;  // the packed UTXOs, committed ones first
  bool complete = false;
};
Result<GetUTXOsResponse> ParseGetUTXOsResponse(std::span<const std::uint8_t> payload);

// One node of a roster document.
struct ServerRecord {
  Hash masterIdentity{};
  PublicKey publicKey{};
  AddrPort address;
};
struct RosterResponse {
  std::vector<ServerRecord> records;  // in document order
  Bytes document;                     // the L document bytes, without what may follow them
};
Result<RosterResponse> ParseRosterResponse(std::span<const std::uint8_t> payload);

// Request payloads.
Bytes PushRequest(std::span<const std::uint8_t> packedTransaction);  // FF FF, transaction
Bytes GetUTXOsRequest(const Hash& lockingScriptHash, std::uint32_t maxBytes);
Bytes IsSpendableRequest(const Hash& utxoHash);

}  // namespace wd::sdk
