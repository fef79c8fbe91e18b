// STUN messages (RFC 8489) with the ICE (RFC 8445) and TURN (RFC 8656) attributes.
//
// A Message keeps its encoded bytes; attributes are appended to them in the order added, so
// MESSAGE-INTEGRITY and FINGERPRINT, added last, cover exactly what precedes them. Decoding keeps
// the received bytes too, so integrity and fingerprint are verified over the bytes as they came,
// with the header length patched as RFC 8489 section 14.5 lays it out.
//
// Decoding is strict: attributes after MESSAGE-INTEGRITY other than MESSAGE-INTEGRITY-SHA256 and
// FINGERPRINT, after MESSAGE-INTEGRITY-SHA256 other than FINGERPRINT, and anything after
// FINGERPRINT are left out of the decoded attribute list (they stay in Bytes()); they cannot be
// authenticated, so nothing may act on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace wd::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Methods (RFC 8489, RFC 8656, RFC 6062). Any 12-bit value can be carried.
enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
  kConnect = 0x00A,
  kConnectionBind = 0x00B,
  kConnectionAttempt = 0x00C,
};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

struct MessageType {
  Method method = Method::kBinding;
  Class cls = Class::kRequest;

  // The 14-bit wire value, with the class bits interleaved into the method bits.
  uint16_t Value() const;
  static MessageType FromValue(uint16_t v);
  // "Binding request", "Allocate error response", ...
  std::string String() const;
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

enum class AttrType : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kEvenPort = 0x0018,
  kRequestedTransport = 0x0019,
  kDontFragment = 0x001A,
  kMessageIntegritySha256 = 0x001C,
  kPasswordAlgorithm = 0x001D,
  kUserhash = 0x001E,
  kXorMappedAddress = 0x0020,
  kReservationToken = 0x0022,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kConnectionId = 0x002A,
  kSoftware = 0x8022,
  kAlternateServer = 0x8023,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

std::string MethodString(Method m);
std::string AttrTypeString(AttrType t);

using TransactionId = std::array<uint8_t, 12>;
// 12 bytes from the CSPRNG: an unpredictable ID is what keeps off-path answers out.
TransactionId NewTransactionId();

// Errors of decoding and of reading attributes.
inline const Error ErrNotStun = Error::New("stun: not a STUN message");
inline const Error ErrMalformed = Error::New("stun: malformed message");
inline const Error ErrAttributeNotFound = Error::New("attribute not found");
inline const Error ErrAttributeSizeInvalid = Error::New("attribute size is invalid");
inline const Error ErrBadAddressFamily = Error::New("stun: bad address family");
inline const Error ErrIntegrityMismatch = Error::New("integrity check failed");
inline const Error ErrFingerprintMismatch = Error::New("fingerprint check failed");

struct ErrorCode {
  int code = 0;  // class * 100 + number, 300 to 699
  std::string reason;
};

// The value of a TURN or STUN error response, carried as the payload of the Error that
// ResponseError makes; callers find it with As<ErrorResponse>(err) and test `code`.
struct ErrorResponse {
  MessageType type;
  int code = 0;
  std::string reason;
};

// The long-term credential key (RFC 8489 section 9.2.2): MD5 of "username:realm:password",
// the strings taken as they are.
std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password);

class Message {
 public:
  // A message with a fresh transaction ID and no attributes.
  explicit Message(MessageType type);
  Message(MessageType type, const TransactionId& id);

  // Decodes one whole datagram (its size must be exactly the header's length plus 20).
  // The datagram is copied; the message refers to nothing outside itself.
  static Result<Message> Decode(std::span<const uint8_t> datagram);

  MessageType Type() const { return type_; }
  const TransactionId& Id() const { return id_; }
  std::span<const uint8_t> Bytes() const { return raw_; }

  // ---- Writing. Each call appends one attribute (padded to 4 bytes). Add the integrity
  // attributes after every covered attribute and FINGERPRINT last.
  void Add(AttrType t, std::span<const uint8_t> value);
  void AddText(AttrType t, std::string_view value);
  void AddFlag(AttrType t) { Add(t, {}); }
  void AddUint32(AttrType t, uint32_t v);
  void AddUint64(AttrType t, uint64_t v);
  void AddXorAddress(AttrType t, const AddrPort& a);
  void AddAddress(AttrType t, const AddrPort& a);
  void AddErrorCode(int code, std::string_view reason);
  void AddChannelNumber(uint16_t channel);
  // REQUESTED-TRANSPORT: the protocol number (17 for UDP) then three zero bytes.
  void AddRequestedTransport(uint8_t protocol);
  // MESSAGE-INTEGRITY (HMAC-SHA1). Short-term key: the password's bytes; long-term: LongTermKey.
  void AddIntegrity(std::span<const uint8_t> key);
  void AddFingerprint();

  // ---- Reading. Each reads the first kept attribute of its type.
  bool Has(AttrType t) const;
  // The value, or ErrAttributeNotFound. The span lives as long as the message is unchanged.
  Result<std::span<const uint8_t>> Get(AttrType t) const;
  Result<std::string> GetText(AttrType t) const;
  Result<uint32_t> GetUint32(AttrType t) const;  // exactly 4 bytes
  Result<uint64_t> GetUint64(AttrType t) const;  // exactly 8 bytes
  Result<AddrPort> GetXorAddress(AttrType t) const;
  Result<AddrPort> GetAddress(AttrType t) const;
  // Trailing NUL bytes of the reason phrase (which some servers send) are removed.
  Result<ErrorCode> GetErrorCode() const;
  Result<uint16_t> GetChannelNumber() const;

  // Checks MESSAGE-INTEGRITY against `key`: ErrAttributeNotFound when absent,
  // ErrIntegrityMismatch when it does not verify.
  Status VerifyIntegrity(std::span<const uint8_t> key) const;
  // ErrAttributeNotFound when absent, ErrFingerprintMismatch when wrong.
  Status VerifyFingerprint() const;

  // The attribute types kept, in wire order.
  std::vector<AttrType> AttrTypes() const;
  // "Binding success response l=44 attrs=3 id=<base64>", for logs.
  std::string String() const;

 private:
  struct Attr {
    AttrType type;
    uint32_t offset;  // of the attribute header within raw_
    uint16_t length;  // of the value, without padding
  };
  Message() = default;
  const Attr* Find(AttrType t) const;
  std::span<const uint8_t> Value(const Attr& a) const;
  std::span<uint8_t> Append(AttrType t, size_t length);
  void SetLength(size_t bodyLength);

  MessageType type_;
  TransactionId id_{};
  std::vector<uint8_t> raw_;
  std::vector<Attr> attrs_;
};

// The Error for an error response: its text names the method, the class, the code and the
// reason ("Allocate error response: 437 Allocation Mismatch"); its payload is ErrorResponse.
// A response without a readable ERROR-CODE gives the reading error wrapped.
Error ResponseError(const Message& m);

// The quick test for a STUN datagram: at least 20 bytes, the top two bits of the first byte
// zero, the magic cookie, a length that is a multiple of 4 and exactly the datagram's size
// less 20.
bool IsExactMessage(std::span<const uint8_t> datagram);

// ChannelData framing (RFC 8656 section 12.4). Channels run from 0x4000 to 0x7FFF.
struct ChannelData {
  uint16_t channel;
  std::span<const uint8_t> payload;  // a view into the datagram decoded
};
bool IsChannelData(std::span<const uint8_t> datagram);
// Reads the channel and the payload; bytes after the payload (padding) are ignored.
Result<ChannelData> DecodeChannelData(std::span<const uint8_t> datagram);
// No padding: over UDP the datagram carries its own length.
std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> payload);

}  // namespace wd::stun
