// The SCTP wire codec: common header and checksum, chunk framing, the chunk records, their
// parameters and error causes. Decoded records refer into the datagram's bytes (spans); the
// caller keeps that buffer alive for as long as it keeps the records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace wd::sctp {

using Buffer = std::vector<std::uint8_t>;

// Common header: source port, destination port, verification tag and checksum, 2+2+4+4 bytes.
// UnmarshalPacket rejects anything shorter, so an 11-byte input fails with ErrPacketRawTooSmall.
inline constexpr std::size_t kPacketHeaderSize = 12;
// Type, flags and a 16-bit length. The length counts these 4 bytes plus the value, but never the
// trailing padding to a multiple of 4.
inline constexpr std::size_t kChunkHeaderSize = 4;
// DATA fixed fields after the chunk header: TSN 4, stream identifier 2, stream sequence number 2,
// payload protocol identifier 4. A shorter DATA value fails with ErrChunkPayloadSmall.
inline constexpr std::size_t kPayloadDataHeaderSize = 12;
// I-DATA fixed fields: TSN 4, stream identifier 2, reserved 2, message identifier 4, then a 4-byte
// slot. That slot holds the payload protocol identifier on a beginning fragment and the fragment
// sequence number otherwise.
inline constexpr std::size_t kIDataHeaderSize = 16;
// SACK fixed fields: cumulative TSN ack 4, a_rwnd 4, gap block count 2, duplicate count 2. The
// value must then hold exactly 4 bytes per gap block and per duplicate, so a 20-byte value
// announcing one block and no duplicates fails with ErrSackSizeNotMatchPredicted.
inline constexpr std::size_t kSelectiveAckHeaderSize = 12;
// Fixed INIT and INIT-ACK fields: initiate tag 4, a_rwnd 4, two stream counts of 2 and initial TSN
// 4, which total 16. A 12-byte INIT value fails with ErrChunkValueNotLongEnough.
inline constexpr std::size_t kInitChunkMinLength = 16;
// Each I-FORWARD-TSN entry takes 8 bytes, so 8 + 8190 × 8 = 65528 still fits the 16-bit chunk
// length, while 8191 entries would need 65536. MarshalChunk rejects 8191 entries with
// ErrIForwardTSNTooManyStreams.
inline constexpr std::size_t kMaxIForwardTSNStreams = 8190;
// The largest cause body whose 4-byte cause header plus body still fits the 16-bit Cause Length:
// 65535 − 4.
inline constexpr std::size_t kMaxErrorCauseValueLen = 65531;
inline constexpr std::uint32_t kDtlsErrorDetectionMethod = 1;

// Values are the on-wire type byte, and ChunkTypeOf maps a Chunk alternative back to one of them.
// A type with no record here, such as 13, fails decoding of the whole packet with
// ErrUnmarshalUnknownChunkType.
enum ChunkType : std::uint8_t {
  kChunkPayloadData = 0,
  kChunkInit = 1,
  kChunkInitAck = 2,
  kChunkSack = 3,
  kChunkHeartbeat = 4,
  kChunkHeartbeatAck = 5,
  kChunkAbort = 6,
  kChunkShutdown = 7,
  kChunkShutdownAck = 8,
  kChunkError = 9,
  kChunkCookieEcho = 10,
  kChunkCookieAck = 11,
  kChunkShutdownComplete = 14,
  kChunkIData = 64,
  kChunkReconfig = 130,
  kChunkForwardTSN = 192,
  kChunkIForwardTSN = 194,
};
std::string ChunkTypeName(std::uint8_t t);

// ---- Parameters ----------------------------------------------------------------------------

enum ParamType : std::uint16_t {
  // A type with no record here, such as 14 inside a RECONFIG, fails BuildParam with
  // ErrParamTypeUnhandled.
  kParamHeartbeatInfo = 1,
  kParamStateCookie = 7,
  kParamOutSSNResetReq = 13,
  kParamReconfigResp = 16,
  kParamEcnCapable = 0x8000,
  kParamZeroChecksumAcceptable = 0x8001,
  kParamRandom = 0x8002,
  kParamChunkList = 0x8003,
  kParamReqHMACAlgo = 0x8004,
  kParamSupportedExt = 0x8008,
  kParamForwardTSNSupp = 0xC000,
};
std::string ParamTypeName(std::uint16_t t);

// The top two bits of a parameter type say what to do with an unrecognized parameter.
// ParamHeader::unrecognizedAction holds them unshifted, so type 0x8020 gives 0x80 (skip) and
// 0x0020 gives 0x00 (stop).
inline constexpr std::uint8_t kParamActionMask = 0xC0;
inline constexpr std::uint8_t kParamActionStop = 0x00;
inline constexpr std::uint8_t kParamActionStopAndReport = 0x40;
inline constexpr std::uint8_t kParamActionSkip = 0x80;
inline constexpr std::uint8_t kParamActionSkipAndReport = 0xC0;

struct ParamHeader {
  std::uint16_t typ = 0;
  std::uint8_t unrecognizedAction = 0;
  std::uint16_t len = 0;  // Parameter Length as read: header + body, padding excluded
  ByteView raw;
};
// BuildParam fails with ErrParamHeaderSelfReportedLengthShorter when the length is below the
// 4-byte header (length 3). It fails with ErrParamHeaderSelfReportedLengthLonger when the length
// exceeds the bytes at hand (length 12 over 8 bytes).
Result<ParamHeader> ParseParamHeader(ByteView b);

// Values for ParamReconfigResponse::result, which is declared as a plain uint32 rather than as
// this enum.
enum ReconfigResult : std::uint32_t {
  kReconfigResultSuccessNOP = 0,
  kReconfigResultSuccessPerformed = 1,
  kReconfigResultDenied = 2,
  kReconfigResultErrorWrongSSN = 3,
  kReconfigResultErrorRequestAlreadyInProgress = 4,
  kReconfigResultErrorBadSequenceNumber = 5,
  kReconfigResultInProgress = 6,
};
std::string ReconfigResultName(std::uint32_t r);

struct ParamHeartbeatInfo {
  ByteView heartbeatInformation;
};
struct ParamStateCookie {
  ByteView cookie;
};
// The fixed part is three 32-bit sequence numbers, 16 bytes with the header, and a 12-byte
// parameter fails with ErrSSNResetRequestParamTooShort. The rest is read as 16-bit stream
// identifiers; a single stray byte is ignored and leaves the list empty.
struct ParamOutgoingResetRequest {
  std::uint32_t reconfigRequestSequenceNumber = 0;
  std::uint32_t reconfigResponseSequenceNumber = 0;
  std::uint32_t senderLastTSN = 0;
  std::vector<std::uint16_t> streamIdentifiers;
};
struct ParamReconfigResponse {
  std::uint32_t reconfigResponseSequenceNumber = 0;
  std::uint32_t result = 0;
};
struct ParamECNCapable {};
// The parameter must be exactly 8 bytes, header plus edmid; a 12-byte one fails with
// ErrZeroChecksumParamInvalidLength.
struct ParamZeroChecksumAcceptable {
  std::uint32_t edmid = 0;
};
struct ParamRandom {
  ByteView randomData;
};
struct ParamChunkList {
  std::vector<std::uint8_t> chunkTypes;
};
// Each algorithm is 16 bits; an identifier the codec does not recognize, such as 2 or 5, fails
// with ErrInvalidAlgorithmType.
struct ParamRequestedHMACAlgorithm {
  std::vector<std::uint16_t> availableAlgorithms;
};
// One byte per chunk type. MarshalParam writes 4 + n bytes with no padding, so two types give
// length 6.
struct ParamSupportedExtensions {
  std::vector<std::uint8_t> chunkTypes;
};
struct ParamForwardTSNSupported {};

using Param =
    std::variant<ParamHeartbeatInfo, ParamStateCookie, ParamOutgoingResetRequest,
                 ParamReconfigResponse, ParamECNCapable, ParamZeroChecksumAcceptable, ParamRandom,
                 ParamChunkList, ParamRequestedHMACAlgorithm, ParamSupportedExtensions,
                 ParamForwardTSNSupported>;

std::uint16_t ParamTypeOf(const Param& p);
// Reads the typed parameter that starts at b (b runs to the end of the enclosing value).
Result<Param> BuildParam(std::uint16_t type, ByteView b);
// Appends header and body, unpadded.
void MarshalParam(const Param& p, Buffer& out);
std::string ParamString(const Param& p);

// ---- Error causes --------------------------------------------------------------------------

enum ErrorCauseCode : std::uint16_t {
  kCauseInvalidStreamIdentifier = 1,
  kCauseMissingMandatoryParameter = 2,
  kCauseStaleCookieError = 3,
  kCauseOutOfResource = 4,
  kCauseUnresolvableAddress = 5,
  kCauseUnrecognizedChunkType = 6,
  kCauseInvalidMandatoryParameter = 7,
  kCauseUnrecognizedParameters = 8,
  kCauseNoUserData = 9,
  kCauseCookieReceivedWhileShuttingDown = 10,
  kCauseRestartOfAnAssociationWithNewAddresses = 11,
  kCauseUserInitiatedAbort = 12,
  kCauseProtocolViolation = 13,
};
std::string ErrorCauseCodeName(std::uint16_t c);

// One cause; `raw` is the body (for User-Initiated Abort the reason, for Protocol Violation the
// additional information, for Unrecognized Chunk Type the chunk).
struct ErrorCause {
  std::uint16_t code = 0;
  ByteView raw;
  std::shared_ptr<const Buffer> owned;  // set when the cause owns its body (causes we build)

  // Any code is accepted; String() on an unknown code prints "Unknown CauseCode: 42" for 42.
  static ErrorCause Make(std::uint16_t code, ByteView body);
  std::string String() const;
};
// Reads one cause from b (b runs to the end of the enclosing value); also returns the
// self-reported Cause Length.
Result<std::pair<ErrorCause, std::size_t>> BuildErrorCause(ByteView b);
// Writes a 4-byte header whose Cause Length is 4 + body size, unpadded, so "close" gives length 9.
// Inside ABORT and ERROR, each cause except the last is followed by zero padding to 4.
// BuildErrorCause fails with ErrCauseTooShort on fewer than 4 bytes and with ErrCauseLengthInvalid
// on a Cause Length under 4.
Status MarshalErrorCause(const ErrorCause& c, Buffer& out);

// ---- Chunks --------------------------------------------------------------------------------

using PayloadProtocolIdentifier = std::uint32_t;
inline constexpr PayloadProtocolIdentifier kPayloadTypeUnknown = 0;
inline constexpr PayloadProtocolIdentifier kPayloadTypeWebRTCDCEP = 50;
inline constexpr PayloadProtocolIdentifier kPayloadTypeWebRTCString = 51;
inline constexpr PayloadProtocolIdentifier kPayloadTypeWebRTCBinary = 53;
inline constexpr PayloadProtocolIdentifier kPayloadTypeWebRTCStringEmpty = 56;
inline constexpr PayloadProtocolIdentifier kPayloadTypeWebRTCBinaryEmpty = 57;
std::string PayloadProtocolIdentifierName(PayloadProtocolIdentifier p);

// Shared by INIT and INIT-ACK. params holds the parameters BuildParam understood, and
// unrecognizedParams holds the headers of the rest, which CheckChunk judges by their action bits.
struct ChunkInitCommon {
  std::uint32_t initiateTag = 0;
  std::uint32_t advertisedReceiverWindowCredit = 0;
  std::uint16_t numOutboundStreams = 0;
  std::uint16_t numInboundStreams = 0;
  std::uint32_t initialTSN = 0;
  std::vector<Param> params;
  std::vector<ParamHeader> unrecognizedParams;
};
// CheckChunk rejects an INIT with a zero initiate tag (checked before the stream counts), a zero
// stream count, an a_rwnd below 1500 (1499 fails, 1500 passes), or an unrecognized parameter whose
// action is stop.
struct ChunkInit : ChunkInitCommon {
  std::uint8_t flags = 0;
};
// CheckChunk lets an INIT-ACK through with an unrecognized stop-action parameter that would fail
// an INIT.
struct ChunkInitAck : ChunkInitCommon {
  std::uint8_t flags = 0;
};
struct ChunkHeartbeat {
  std::vector<Param> params;
};
struct ChunkHeartbeatAck {
  std::vector<Param> params;
};
struct ChunkAbort {
  std::uint8_t flags = 0;
  std::vector<ErrorCause> errorCauses;
};
struct ChunkError {
  std::vector<ErrorCause> errorCauses;
};
struct ChunkShutdown {
  std::uint32_t cumulativeTSNAck = 0;
};
struct ChunkShutdownAck {};
struct ChunkShutdownComplete {
  std::uint8_t flags = 0;
};
struct ChunkCookieEcho {
  ByteView cookie;
};
struct ChunkCookieAck {};

struct StreamState;
struct ChunkPayloadData;
using ChunkRef = std::shared_ptr<ChunkPayloadData>;

// DATA and I-DATA. Besides the wire fields it carries the send and receive bookkeeping.
struct ChunkPayloadData {
  // Flag bits on the wire: immediateSack 0x08, unordered 0x04, beginningFragment 0x02,
  // endingFragment 0x01. An unordered last fragment writes 0x05.
  bool unordered = false;
  bool beginningFragment = false;
  bool endingFragment = false;
  bool immediateSack = false;
  std::uint32_t tsn = 0;
  std::uint16_t streamIdentifier = 0;
  // For I-DATA, decoding fills this from the low 16 bits of messageIdentifier, so 70000 gives
  // 4464.
  std::uint16_t streamSequenceNumber = 0;
  std::uint32_t messageIdentifier = 0;
  std::uint32_t fragmentSequenceNumber = 0;
  // On an I-DATA that is not a beginning fragment, the wire slot carries fragmentSequenceNumber
  // instead, and decoding leaves this at 0.
  PayloadProtocolIdentifier payloadType = 0;
  ByteView userData;
  // Selects the I-DATA layout (20-byte header with the chunk header) over DATA (16 bytes) when
  // marshalling and in PacketSize.
  bool iData = false;
  // Keeps userData's bytes alive: the received datagram, or the written message.
  std::shared_ptr<const void> owner;

  // Send bookkeeping.
  bool acked = false;
  std::uint32_t missIndicator = 0;
  std::int64_t sinceNs = 0;      // last transmission, monotonic ns
  std::int64_t firstSentNs = 0;  // first transmission, monotonic ns
  std::uint32_t nSent = 0;
  // The methods below read and write this flag and allInflight on the head fragment, so all
  // fragments of a message share one value.
  bool abandonedFlag = false;
  bool allInflight = false;
  bool retransmit = false;
  ChunkPayloadData* head = nullptr;  // first fragment of the message; null on the first itself
  // Raw, non-owning pointers to neighbouring chunks.
  ChunkPayloadData* rackPrev = nullptr;
  ChunkPayloadData* rackNext = nullptr;
  bool rackInList = false;
  std::uint64_t associationGeneration = 0;
  // A weak_ptr, so the chunk does not keep its stream alive; lock() yields null once the stream is
  // gone.
  std::weak_ptr<StreamState> stream;
  double wfqFinish = 0;

  bool IsIData() const { return iData; }
  // True only when the head fragment is both marked abandoned and marked all in flight; either
  // flag alone is not enough.
  bool Abandoned() const {
    const ChunkPayloadData* h = head ? head : this;
    return h->abandonedFlag && h->allInflight;
  }
  void SetAbandoned(bool v) { (head ? head : this)->abandonedFlag = v; }
  void SetAllInflight() { (head ? head : this)->allInflight = true; }
  // Header + user data, rounded up to 4.
  std::size_t PacketSize() const {
    // Worked example: DATA with 1 byte of user data is 16 + 1 = 17, rounded to 20. I-DATA with 8
    // bytes is 20 + 8 = 28, already a multiple of 4.
    std::size_t n = (iData ? 20 : 16) + userData.size();
    return (n + 3) & ~std::size_t{3};
  }
};

// Offsets from cumulativeTSNAck, inclusive: with ack 5, {2, 2} covers TSN 7 alone.
struct GapAckBlock {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool operator==(const GapAckBlock&) const = default;
};
struct ChunkSelectiveAck {
  std::uint32_t cumulativeTSNAck = 0;
  std::uint32_t advertisedReceiverWindowCredit = 0;
  std::vector<GapAckBlock> gapAckBlocks;
  std::vector<std::uint32_t> duplicateTSN;
  std::string String() const;
};
// Each entry is 4 bytes on the wire. A FORWARD-TSN value of 10 bytes (4 + 6) fails with
// ErrMarshalStreamFailed.
struct ChunkForwardTSNStream {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};
struct ChunkForwardTSN {
  std::uint32_t newCumulativeTSN = 0;
  std::vector<ChunkForwardTSNStream> streams;
  std::string String() const;
};
// One 8-byte wire entry; identifier and unordered together form the key that
// NormalizeIForwardTSNStreams merges on.
struct ChunkIForwardTSNStream {
  std::uint16_t identifier = 0;
  bool unordered = false;
  std::uint32_t messageIdentifier = 0;
};
struct ChunkIForwardTSN {
  std::uint32_t newCumulativeTSN = 0;
  std::vector<ChunkIForwardTSNStream> streams;
  std::string String() const;
};
// A RECONFIG carries one parameter and optionally a second, for example a reset request followed
// by a response.
struct ChunkReconfig {
  Param paramA;
  std::optional<Param> paramB;
};

// I-FORWARD-TSN entry merging: one entry per (stream, U) key, at the key's first position,
// with the newest MID.
void NormalizeIForwardTSNStreams(std::vector<ChunkIForwardTSNStream>& s);

using Chunk =
    std::variant<ChunkPayloadData, ChunkInit, ChunkInitAck, ChunkSelectiveAck, ChunkHeartbeat,
                 ChunkHeartbeatAck, ChunkAbort, ChunkShutdown, ChunkShutdownAck, ChunkError,
                 ChunkCookieEcho, ChunkCookieAck, ChunkShutdownComplete, ChunkReconfig,
                 ChunkForwardTSN, ChunkIForwardTSN>;

std::uint8_t ChunkTypeOf(const Chunk& c);
// Validity test of a decoded chunk: (abort flag, error).
struct CheckResult {
  bool abort = false;
  std::optional<Error> err;
};
CheckResult CheckChunk(const Chunk& c);
// Appends the chunk's header and value, without trailing padding.
Status MarshalChunk(const Chunk& c, Buffer& out);
// Writes one DATA or I-DATA chunk (the hot path; no variant).
void MarshalPayloadData(const ChunkPayloadData& d, Buffer& out);
// Reads one chunk from b, which runs from the chunk's first byte to the end of the packet.
// Returns the chunk and its value length.
Result<std::pair<Chunk, std::size_t>> UnmarshalChunk(ByteView b);

// ---- Packet --------------------------------------------------------------------------------

struct Packet {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t verificationTag = 0;
  std::vector<Chunk> chunks;
  std::string String() const;
};

// Fails on fewer than 12 bytes and on a checksum that does not match, a zero field included. It
// also fails on a last chunk without its padding, on non-zero padding, on trailing bytes too few
// for a chunk header, and on any unknown chunk type, even after valid chunks. A header-only packet
// decodes to zero chunks.
Result<Packet> UnmarshalPacket(ByteView raw);
// Appends the packet to `out` (which should be empty); the checksum field is zero unless
// doChecksum, in which case it is computed.
Status MarshalPacketInto(const Packet& p, bool doChecksum, Buffer& out);
// Works like MarshalPacketInto into a fresh buffer. Each chunk is followed by zero padding to 4
// while its length field excludes it, so a 5-byte cookie gives chunk length 9 and a 24-byte
// packet. The checksum is stored least significant byte first at bytes 8–11.
Result<Buffer> MarshalPacket(const Packet& p, bool doChecksum);
// Computes and stores the checksum of a marshalled packet in place.
void StampChecksum(std::span<std::uint8_t> packet);

// ---- Error values --------------------------------------------------------------------------

inline const Error ErrPacketRawTooSmall =
    Error::New("raw is smaller than the minimum length for a SCTP packet");
inline const Error ErrChecksumMismatch = Error::New("checksum mismatch theirs");
inline const Error ErrParseSCTPChunkNotEnoughData =
    Error::New("unable to parse SCTP chunk, not enough data for complete header");
inline const Error ErrUnmarshalUnknownChunkType =
    Error::New("failed to unmarshal, contains unknown chunk type");
// Also reached when the Chunk Length is 0: the value length is taken in 16 bits as 0 − 4, which
// shows as 65532 in the message.
inline const Error ErrChunkHeaderNotEnoughSpace =
    Error::New("not enough data left in SCTP packet to satisfy requested length");
inline const Error ErrChunkHeaderPaddingNonZero = Error::New("chunk padding is non-zero at offset");

inline const Error ErrChunkValueNotLongEnough =
    Error::New("chunk Value isn't long enough for mandatory parameters exp");
inline const Error ErrChunkNotLongEnoughForParams =
    Error::New("chunk Value isn't long enough for mandatory parameters exp");
inline const Error ErrChunkTypeInitFlagZero = Error::New("ChunkType of type INIT flags must be all 0");
inline const Error ErrChunkTypeInitAckFlagZero =
    Error::New("ChunkType of type INIT ACK flags must be all 0");
inline const Error ErrChunkTypeInitUnmarshalFailed = Error::New("failed to unmarshal INIT body");
inline const Error ErrInitAckUnmarshalFailed = Error::New("failed to unmarshal INIT body");
inline const Error ErrInitChunkParseParamTypeFailed = Error::New("failed to parse param type");
inline const Error ErrChunkTypeInitInitiateTagZero =
    Error::New("ChunkType of type INIT InitiateTag must not be 0");
inline const Error ErrInitInboundStreamRequestZero =
    Error::New("INIT inbound stream request must be > 0");
inline const Error ErrInitOutboundStreamRequestZero =
    Error::New("INIT outbound stream request must be > 0");
inline const Error ErrInitAdvertisedReceiver1500 =
    Error::New("INIT Advertised Receiver Window Credit (a_rwnd) must be >= 1500");
inline const Error ErrInitUnknownParam = Error::New("INIT with unknown param");
inline const Error ErrChunkTypeInitAckInitiateTagZero =
    Error::New("ChunkType of type INIT ACK InitiateTag must not be 0");
inline const Error ErrInitAckInboundStreamRequestZero =
    Error::New("INIT ACK inbound stream request must be > 0");
inline const Error ErrInitAckOutboundStreamRequestZero =
    Error::New("INIT ACK outbound stream request must be > 0");
inline const Error ErrInitAckAdvertisedReceiver1500 =
    Error::New("INIT ACK Advertised Receiver Window Credit (a_rwnd) must be >= 1500");
inline const Error ErrHeartbeatNotLongEnoughInfo =
    Error::New("heartbeat is not long enough to contain Heartbeat Info");
inline const Error ErrHeartbeatParam = Error::New("heartbeat should only have HEARTBEAT param");
inline const Error ErrParseParamTypeFailed = Error::New("failed to parse param type");
inline const Error ErrHeartbeatMarshalNoInfo =
    Error::New("heartbeat marshal requires exactly one Heartbeat Info parameter");
inline const Error ErrHeartbeatAckParams = Error::New("heartbeat Ack must have one param");
inline const Error ErrHeartbeatAckNotHeartbeatInfo =
    Error::New("heartbeat Ack must have one param, and it should be a HeartbeatInfo");
inline const Error ErrHeartbeatExtraNonZero =
    Error::New("heartbeat has non-zero trailing bytes after last parameter");
inline const Error ErrBuildAbortChunkFailed = Error::New("failed build Abort Chunk");
inline const Error ErrBuildErrorChunkFailed = Error::New("failed build Error Chunk");
inline const Error ErrInvalidChunkSize = Error::New("invalid chunk size");

inline const Error ErrParamHeaderTooShort = Error::New("param header too short");
inline const Error ErrParamHeaderSelfReportedLengthShorter =
    Error::New("param self reported length is shorter than header length");
inline const Error ErrParamHeaderSelfReportedLengthLonger =
    Error::New("param self reported length is longer than header length");
inline const Error ErrParamTypeUnhandled = Error::New("unhandled ParamType");
inline const Error ErrSSNResetRequestParamTooShort =
    Error::New("outgoing SSN reset request parameter too short");
inline const Error ErrReconfigRespParamTooShort = Error::New("reconfig response parameter too short");
inline const Error ErrZeroChecksumParamInvalidLength =
    Error::New("zero checksum parameter length must be 8");
inline const Error ErrInvalidChunkLength = Error::New("invalid chunk length");
inline const Error ErrInvalidAlgorithmType = Error::New("invalid algorithm type");
inline const Error ErrCauseTooShort = Error::New("error cause too short");
inline const Error ErrCauseLengthInvalid = Error::New("error cause length invalid");

inline const Error ErrChunkPayloadSmall = Error::New("packet is smaller than the header size");
inline const Error ErrSackSizeNotLargeEnoughInfo =
    Error::New("SACK Chunk size is not large enough to contain header");
inline const Error ErrSackSizeNotMatchPredicted =
    Error::New("SACK Chunk size does not match predicted amount from header values");
inline const Error ErrChunkTooShort = Error::New("chunk too short");
inline const Error ErrMarshalStreamFailed = Error::New("failed to marshal stream");
inline const Error ErrIForwardTSNChunkTooShort = Error::New("i-forward-tsn chunk too short");
inline const Error ErrIForwardTSNChunkInvalidLength =
    Error::New("i-forward-tsn chunk invalid length");
inline const Error ErrIForwardTSNTooManyStreams =
    Error::New("i-forward-tsn chunk contains too many streams");
inline const Error ErrChunkParseParamTypeFailed = Error::New("failed to parse param type");
inline const Error ErrParamPacketTooShort = Error::New("packet too short");

}  // namespace wd::sctp
