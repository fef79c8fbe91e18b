/*
 * Encodes and decodes STUN messages and ChannelData frames. A Message keeps the wire bytes in
 * raw_, starting with the 20-byte header, plus attrs_, an index of type, offset and value length
 * for each attribute. Builders append through Append, which zero-pads, updates the header length
 * and extends the index. Decode checks the header and walks the attributes, indexing only those
 * allowed by where MESSAGE-INTEGRITY and FINGERPRINT appear. Getters find an attribute through the
 * index and read its value from raw_. Integrity and fingerprint are computed over the bytes before
 * their attribute, with the header length set to end just after it.
 */
#include "stun/message.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/compare.h"
#include "crypto/crc32.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace wd::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;
constexpr size_t kFingerprintSize = 4;
// This is the largest 16-bit length that is a multiple of 4, which is 65532.
constexpr size_t kMaxBody = 0xFFFF & ~size_t{3};

// Rounds up to a multiple of 4: 0 gives 0, 5 gives 8, 8 gives 8.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// These helpers add detail to the sentinel's message and wrap the sentinel, so callers can still
// match on the sentinel kind.
Error NotStun(std::string_view why) {
  return Error::Wrap(fmt::format("{}: {}", ErrNotStun.Message(), why), ErrNotStun);
}
Error Malformed(std::string why) {
  return Error::Wrap(fmt::format("{}: {}", ErrMalformed.Message(), why), ErrMalformed);
}
Error NotFound(AttrType t) {
  return Error::Wrap(fmt::format("{} {}", ErrAttributeNotFound.Message(), AttrTypeString(t)),
                     ErrAttributeNotFound);
}
Error SizeInvalid(AttrType t, size_t got) {
  return Error::Wrap(
      fmt::format("{}: {} of {} bytes", ErrAttributeSizeInvalid.Message(), AttrTypeString(t), got),
      ErrAttributeSizeInvalid);
}

}  // namespace

// Spreads the 12 method bits around the two class bits, which sit at bits 4 and 8. Method bits 0-3
// stay in place, bits 4-6 move up by 1 and bits 7-11 move up by 2. For example, method 0x001 with
// class 2 gives 0x0001 | 0x0100 = 0x0101.
uint16_t MessageType::Value() const {
  const uint16_t m = static_cast<uint16_t>(method) & 0x0FFF;
  const uint16_t c = static_cast<uint16_t>(cls) & 0x3;
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

// This is the inverse of Value. The top two bits of v are ignored.
MessageType MessageType::FromValue(uint16_t v) {
  const uint16_t m = static_cast<uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) |
                                           ((v >> 2) & 0x0F80));
  const uint16_t c = static_cast<uint16_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  return MessageType{static_cast<Method>(m), static_cast<Class>(c)};
}

std::string MethodString(Method m) {
  switch (m) {
    case Method::kBinding: return "Binding";
    case Method::kAllocate: return "Allocate";
    case Method::kRefresh: return "Refresh";
    case Method::kSend: return "Send";
    case Method::kData: return "Data";
    case Method::kCreatePermission: return "CreatePermission";
    case Method::kChannelBind: return "ChannelBind";
    case Method::kConnect: return "Connect";
    case Method::kConnectionBind: return "ConnectionBind";
    case Method::kConnectionAttempt: return "ConnectionAttempt";
  }
  return fmt::format("0x{:x}", static_cast<uint16_t>(m));
}

std::string MessageType::String() const {
  static constexpr const char* kClasses[] = {"request", "indication", "success response",
                                             "error response"};
  // Masking with 3 keeps the index inside the four-entry table for any class value.
  return fmt::format("{} {}", MethodString(method), kClasses[static_cast<int>(cls) & 3]);
}

std::string AttrTypeString(AttrType t) {
  switch (t) {
    case AttrType::kMappedAddress: return "MAPPED-ADDRESS";
    case AttrType::kUsername: return "USERNAME";
    case AttrType::kMessageIntegrity: return "MESSAGE-INTEGRITY";
    case AttrType::kErrorCode: return "ERROR-CODE";
    case AttrType::kUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case AttrType::kChannelNumber: return "CHANNEL-NUMBER";
    case AttrType::kLifetime: return "LIFETIME";
    case AttrType::kXorPeerAddress: return "XOR-PEER-ADDRESS";
    case AttrType::kData: return "DATA";
    case AttrType::kRealm: return "REALM";
    case AttrType::kNonce: return "NONCE";
    case AttrType::kXorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case AttrType::kEvenPort: return "EVEN-PORT";
    case AttrType::kRequestedTransport: return "REQUESTED-TRANSPORT";
    case AttrType::kDontFragment: return "DONT-FRAGMENT";
    case AttrType::kMessageIntegritySha256: return "MESSAGE-INTEGRITY-SHA256";
    case AttrType::kPasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case AttrType::kUserhash: return "USERHASH";
    case AttrType::kXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case AttrType::kReservationToken: return "RESERVATION-TOKEN";
    case AttrType::kPriority: return "PRIORITY";
    case AttrType::kUseCandidate: return "USE-CANDIDATE";
    case AttrType::kConnectionId: return "CONNECTION-ID";
    case AttrType::kSoftware: return "SOFTWARE";
    case AttrType::kAlternateServer: return "ALTERNATE-SERVER";
    case AttrType::kFingerprint: return "FINGERPRINT";
    case AttrType::kIceControlled: return "ICE-CONTROLLED";
    case AttrType::kIceControlling: return "ICE-CONTROLLING";
  }
  return fmt::format("0x{:04x}", static_cast<uint16_t>(t));
}

TransactionId NewTransactionId() { return crypto::RandomArray<12>(); }

// The key is the MD5 of "username:realm:password", 16 bytes.
std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password) {
  crypto::Md5Hasher h;
  h.Update(crypto::AsBytes(username)).Update(crypto::AsBytes(":"));
  h.Update(crypto::AsBytes(realm)).Update(crypto::AsBytes(":"));
  h.Update(crypto::AsBytes(password));
  return h.Final();
}

Message::Message(MessageType type) : Message(type, NewTransactionId()) {}

// The header gets the type, a zero body length, the magic cookie and the 12-byte id at offset 8.
// raw_ is never shorter than the header after this.
Message::Message(MessageType type, const TransactionId& id) : type_(type), id_(id) {
  raw_.resize(kHeaderSize);
  PutU16BE(raw_, type.Value());
  PutU16BE(std::span(raw_).subspan(2), 0);
  PutU32BE(std::span(raw_).subspan(4), kMagicCookie);
  std::copy(id.begin(), id.end(), raw_.begin() + 8);
}

// Runs the same header checks as Decode without walking the attributes. The length must fill the
// datagram exactly.
bool IsExactMessage(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize || (d[0] & 0xC0) != 0) return false;
  if (GetU32BE(d.subspan(4)) != kMagicCookie) return false;
  const size_t length = GetU16BE(d.subspan(2));
  return length % 4 == 0 && d.size() == length + kHeaderSize;
}

Result<Message> Message::Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return Fail(NotStun(fmt::format("{} bytes", d.size())));
  if ((d[0] & 0xC0) != 0) return Fail(NotStun("first two bits not zero"));
  if (GetU32BE(d.subspan(4)) != kMagicCookie) return Fail(NotStun("no magic cookie"));
  const size_t length = GetU16BE(d.subspan(2));
  if (length % 4 != 0) return Fail(NotStun(fmt::format("length {} not a multiple of 4", length)));
  if (d.size() != length + kHeaderSize)
    return Fail(NotStun(fmt::format("{} bytes for length {}", d.size(), length)));

  // The type and id are taken from the header, and the whole datagram is copied so attribute
  // values can be views into m.raw_.
  Message m;
  m.type_ = MessageType::FromValue(GetU16BE(d));
  std::copy(d.begin() + 8, d.begin() + 20, m.id_.begin());
  m.raw_.assign(d.begin(), d.end());

  // What may still be kept: everything, then (after MESSAGE-INTEGRITY) only the SHA-256
  // integrity and FINGERPRINT, then (after MESSAGE-INTEGRITY-SHA256) only FINGERPRINT, then
  // (after FINGERPRINT) nothing.
  enum { kAll, kAfterIntegrity, kAfterSha256, kAfterFingerprint } stage = kAll;
  size_t off = kHeaderSize;
  while (off < m.raw_.size()) {
    if (m.raw_.size() - off < 4)
      return Fail(Malformed(fmt::format("attribute header cut at offset {}", off)));
    const auto type = static_cast<AttrType>(GetU16BE(std::span(m.raw_).subspan(off)));
    const size_t len = GetU16BE(std::span(m.raw_).subspan(off + 2));
    // size - off is at least 4 here, so the subtraction cannot wrap.
    if (len > m.raw_.size() - off - 4)
      return Fail(Malformed(fmt::format("{} of {} bytes exceeds the message at offset {}",
                                        AttrTypeString(type), len, off)));
    bool keep = false;
    switch (stage) {
      case kAll:
        keep = true;
        break;
      case kAfterIntegrity:
        keep = type == AttrType::kMessageIntegritySha256 || type == AttrType::kFingerprint;
        break;
      case kAfterSha256:
        keep = type == AttrType::kFingerprint;
        break;
      case kAfterFingerprint:
        break;
    }
    // Attributes that are not kept are still stepped over and stay in raw_, but the index omits
    // them, so Find cannot see them. Duplicate types are all indexed.
    if (keep) {
      m.attrs_.push_back(Attr{type, static_cast<uint32_t>(off), static_cast<uint16_t>(len)});
      if (type == AttrType::kMessageIntegrity) stage = kAfterIntegrity;
      if (type == AttrType::kMessageIntegritySha256) stage = kAfterSha256;
      if (type == AttrType::kFingerprint) stage = kAfterFingerprint;
    }
    // The length field is a multiple of 4, so the padding of an attribute that fits does too.
    off += 4 + Padded(len);
  }
  return m;
}

void Message::SetLength(size_t bodyLength) {
  PutU16BE(std::span(raw_).subspan(2), static_cast<uint16_t>(bodyLength));
}

std::span<uint8_t> Message::Append(AttrType t, size_t length) {
  const size_t off = raw_.size();
  // A value that would overflow the 16-bit message length is cut; the messages this system
  // writes stay far below 64 KiB.
  const size_t body = off - kHeaderSize;
  // The length is cut so the body stays at or below kMaxBody. For example, a 65500-byte body
  // limits a new value to 65532 - 65500 - 4 = 28 bytes.
  length = std::min(length, body + 4 <= kMaxBody ? kMaxBody - body - 4 : 0);
  // resize fills the value and its padding with zeros. The padding is counted in the header length
  // but not in the attribute's own length.
  raw_.resize(off + 4 + Padded(length), 0);
  PutU16BE(std::span(raw_).subspan(off), static_cast<uint16_t>(t));
  PutU16BE(std::span(raw_).subspan(off + 2), static_cast<uint16_t>(length));
  SetLength(raw_.size() - kHeaderSize);
  attrs_.push_back(Attr{t, static_cast<uint32_t>(off), static_cast<uint16_t>(length)});
  // The span covers only the value, not the padding. It stays valid until raw_ grows again.
  return std::span(raw_).subspan(off + 4, length);
}

void Message::Add(AttrType t, std::span<const uint8_t> value) {
  auto out = Append(t, value.size());
  // out.size() is used rather than value.size(), so a value cut by Append is copied only up to
  // what fits.
  std::copy_n(value.begin(), out.size(), out.begin());
}

void Message::AddText(AttrType t, std::string_view value) { Add(t, crypto::AsBytes(value)); }

void Message::AddUint32(AttrType t, uint32_t v) { PutU32BE(Append(t, 4), v); }

void Message::AddUint64(AttrType t, uint64_t v) { PutU64BE(Append(t, 8), v); }

namespace {

// XOR-ed (or plain) address value: reserved byte, family, port, address.
void PutAddress(std::span<uint8_t> out, const AddrPort& a, bool xored, const TransactionId& id) {
  // An IPv4-mapped IPv6 address is written as plain IPv4, with family 1 and 4 address bytes. The
  // caller sizes out with the same Unmap test.
  const IPAddr ip = a.Addr().Unmap();
  out[0] = 0;
  out[1] = ip.Is4() ? 0x01 : 0x02;
  uint16_t port = a.Port();
  // The XOR mask is the magic cookie followed by the transaction id. The port uses the cookie's
  // top 16 bits. An IPv4 address uses only the cookie's 4 bytes, and IPv6 uses all 16.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  PutU16BE(out.subspan(2), port);
  auto bytes = ip.Bytes();
  std::array<uint8_t, 16> mask{};
  PutU32BE(mask, kMagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  for (size_t i = 0; i < bytes.size(); ++i)
    out[4 + i] = static_cast<uint8_t>(bytes[i] ^ (xored ? mask[i] : 0));
}

Result<AddrPort> ReadAddress(AttrType t, std::span<const uint8_t> v, bool xored,
                             const TransactionId& id) {
  if (v.size() < 4) return Fail(SizeInvalid(t, v.size()));
  const uint8_t family = v[1];
  size_t n = 0;
  if (family == 0x01) n = 4;
  else if (family == 0x02) n = 16;
  else
    return Fail(Error::Wrap(fmt::format("{}: {} family {}", ErrBadAddressFamily.Message(),
                                        AttrTypeString(t), family),
                            ErrBadAddressFamily));
  // The value must be exactly 8 bytes for IPv4 or 20 for IPv6.
  if (v.size() != 4 + n) return Fail(SizeInvalid(t, v.size()));
  uint16_t port = GetU16BE(v.subspan(2));
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  std::array<uint8_t, 16> mask{};
  PutU32BE(mask, kMagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < n; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  auto addr = IPAddr::FromBytes(std::span<const uint8_t>(ip.data(), n));
  return AddrPort(*addr, port);
}

}  // namespace

void Message::AddXorAddress(AttrType t, const AddrPort& a) {
  const size_t n = a.Addr().Unmap().Is4() ? 4 : 16;
  PutAddress(Append(t, 4 + n), a, true, id_);
}

void Message::AddAddress(AttrType t, const AddrPort& a) {
  const size_t n = a.Addr().Unmap().Is4() ? 4 : 16;
  PutAddress(Append(t, 4 + n), a, false, id_);
}

void Message::AddErrorCode(int code, std::string_view reason) {
  auto out = Append(AttrType::kErrorCode, 4 + reason.size());
  out[0] = 0;
  out[1] = 0;
  // The hundreds digit goes in the low 3 bits of byte 2 and the rest in byte 3. For example, 438
  // gives 4 and 38.
  out[2] = static_cast<uint8_t>((code / 100) & 0x7);
  out[3] = static_cast<uint8_t>(code % 100);
  std::copy_n(reason.begin(), out.size() - 4, out.begin() + 4);
}

void Message::AddChannelNumber(uint16_t channel) {
  auto out = Append(AttrType::kChannelNumber, 4);
  PutU16BE(out, channel);
  // Bytes 2 and 3 are reserved and written as zero.
  out[2] = out[3] = 0;
}

void Message::AddRequestedTransport(uint8_t protocol) {
  auto out = Append(AttrType::kRequestedTransport, 4);
  out[0] = protocol;
  out[1] = out[2] = out[3] = 0;
}

void Message::AddIntegrity(std::span<const uint8_t> key) {
  // off marks where the attribute starts. The HMAC covers raw_ up to off, with the header length
  // already counting the 24-byte integrity attribute. Anything added later, such as FINGERPRINT,
  // is outside the HMAC. FINGERPRINT must come after so its CRC covers the tag.
  const size_t off = raw_.size();
  // Appending first leaves the header length covering the attribute itself, as the HMAC needs.
  Append(AttrType::kMessageIntegrity, kIntegritySize);
  const auto tag =
      crypto::HmacSha1(key, std::span<const uint8_t>(raw_).first(off));
  std::copy(tag.begin(), tag.end(), raw_.begin() + off + 4);
}

void Message::AddFingerprint() {
  const size_t off = raw_.size();
  Append(AttrType::kFingerprint, kFingerprintSize);
  // The CRC covers everything before the attribute, with the header length already counting its 8
  // bytes. The result is XORed with kFingerprintXor.
  const uint32_t crc = crypto::Crc32(std::span<const uint8_t>(raw_).first(off)) ^ kFingerprintXor;
  PutU32BE(std::span(raw_).subspan(off + 4), crc);
}

// Returns the first indexed attribute of that type. Later duplicates are never seen by the
// getters.
const Message::Attr* Message::Find(AttrType t) const {
  for (const Attr& a : attrs_)
    if (a.type == t) return &a;
  return nullptr;
}

// The view points into raw_, so any later Append can invalidate it.
std::span<const uint8_t> Message::Value(const Attr& a) const {
  return std::span<const uint8_t>(raw_).subspan(a.offset + 4, a.length);
}

bool Message::Has(AttrType t) const { return Find(t) != nullptr; }

Result<std::span<const uint8_t>> Message::Get(AttrType t) const {
  const Attr* a = Find(t);
  if (!a) return Fail(NotFound(t));
  return Value(*a);
}

Result<std::string> Message::GetText(AttrType t) const {
  auto v = Get(t);
  if (!v) return Fail(v.error());
  return std::string(v->begin(), v->end());
}

Result<uint32_t> Message::GetUint32(AttrType t) const {
  auto v = Get(t);
  if (!v) return Fail(v.error());
  if (v->size() != 4) return Fail(SizeInvalid(t, v->size()));
  return GetU32BE(*v);
}

Result<uint64_t> Message::GetUint64(AttrType t) const {
  auto v = Get(t);
  if (!v) return Fail(v.error());
  if (v->size() != 8) return Fail(SizeInvalid(t, v->size()));
  return GetU64BE(*v);
}

Result<AddrPort> Message::GetXorAddress(AttrType t) const {
  auto v = Get(t);
  if (!v) return Fail(v.error());
  return ReadAddress(t, *v, true, id_);
}

Result<AddrPort> Message::GetAddress(AttrType t) const {
  auto v = Get(t);
  if (!v) return Fail(v.error());
  return ReadAddress(t, *v, false, id_);
}

Result<ErrorCode> Message::GetErrorCode() const {
  auto v = Get(AttrType::kErrorCode);
  if (!v) return Fail(v.error());
  if (v->size() < 4) return Fail(SizeInvalid(AttrType::kErrorCode, v->size()));
  // Only the low 3 bits of byte 2 hold the class. Numbers above 99 are rejected, so the result
  // stays in class*100 + 0..99.
  const int cls = (*v)[2] & 0x7;
  const int number = (*v)[3];
  if (number > 99) return Fail(Malformed(fmt::format("ERROR-CODE number {}", number)));
  std::string reason(v->begin() + 4, v->end());
  while (!reason.empty() && reason.back() == '\0') reason.pop_back();
  return ErrorCode{cls * 100 + number, std::move(reason)};
}

Result<uint16_t> Message::GetChannelNumber() const {
  auto v = Get(AttrType::kChannelNumber);
  if (!v) return Fail(v.error());
  if (v->size() != 4) return Fail(SizeInvalid(AttrType::kChannelNumber, v->size()));
  // Reads the first 2 of the 4 bytes; the last 2 are reserved.
  return GetU16BE(*v);
}

Status Message::VerifyIntegrity(std::span<const uint8_t> key) const {
  const Attr* a = Find(AttrType::kMessageIntegrity);
  if (!a) return Fail(NotFound(AttrType::kMessageIntegrity));
  if (a->length != kIntegritySize) return Fail(SizeInvalid(a->type, a->length));
  // The HMAC covers everything before the attribute, with the header length patched to end
  // right after it: attributes that follow (FINGERPRINT) were added after the HMAC was taken.
  std::array<uint8_t, kHeaderSize> header;
  std::copy_n(raw_.begin(), kHeaderSize, header.begin());
  // For example, an integrity attribute at offset 48 gives a patched length of 48 + 4 + 20 - 20 =
  // 52, no matter what follows it.
  PutU16BE(std::span(header).subspan(2), static_cast<uint16_t>(a->offset + 4 + kIntegritySize -
                                                               kHeaderSize));
  crypto::HmacSha1Hasher h(key);
  h.Update(header);
  h.Update(std::span<const uint8_t>(raw_).subspan(kHeaderSize, a->offset - kHeaderSize));
  const auto tag = h.Final();
  // The comparison runs in constant time, and the attribute length was checked to be 20 bytes.
  if (!crypto::ConstantTimeEqual(tag, Value(*a)))
    return Fail(Error::Wrap(ErrIntegrityMismatch.Message(), ErrIntegrityMismatch));
  return Ok();
}

Status Message::VerifyFingerprint() const {
  const Attr* a = Find(AttrType::kFingerprint);
  if (!a) return Fail(NotFound(AttrType::kFingerprint));
  if (a->length != kFingerprintSize) return Fail(SizeInvalid(a->type, a->length));
  std::array<uint8_t, kHeaderSize> header;
  std::copy_n(raw_.begin(), kHeaderSize, header.begin());
  PutU16BE(std::span(header).subspan(2), static_cast<uint16_t>(a->offset + 4 + kFingerprintSize -
                                                               kHeaderSize));
  // The CRC is chained over the patched header and then the body before the attribute. This gives
  // the same result as one CRC over the bytes AddFingerprint hashed.
  uint32_t crc = crypto::Crc32(header);
  crc = crypto::Crc32(std::span<const uint8_t>(raw_).subspan(kHeaderSize, a->offset - kHeaderSize),
                      crc);
  const uint32_t got = GetU32BE(Value(*a));
  if ((crc ^ kFingerprintXor) != got)
    return Fail(Error::Wrap(fmt::format("{}: got 0x{:08x}, want 0x{:08x}",
                                        ErrFingerprintMismatch.Message(), got,
                                        crc ^ kFingerprintXor),
                            ErrFingerprintMismatch));
  return Ok();
}

std::vector<AttrType> Message::AttrTypes() const {
  std::vector<AttrType> out;
  out.reserve(attrs_.size());
  for (const Attr& a : attrs_) out.push_back(a.type);
  return out;
}

std::string Message::String() const {
  // l is the body length from raw_, which includes padding and attributes Decode did not index.
  // The id is shown in Base64.
  return fmt::format("{} l={} attrs={} id={}", type_.String(), raw_.size() - kHeaderSize,
                     attrs_.size(), Base64Encode(id_));
}

Error ResponseError(const Message& m) {
  auto ec = m.GetErrorCode();
  // A message without a usable ERROR-CODE wraps the lookup or size error. Otherwise it carries an
  // ErrorResponse payload that As<ErrorResponse> can read back.
  if (!ec)
    return Error::Wrap(fmt::format("{}: {}", m.Type().String(), ec.error().Message()), ec.error());
  std::string text = fmt::format("{}: {} {}", m.Type().String(), ec->code, ec->reason);
  return Error::WithPayload(std::move(text), ErrorResponse{m.Type(), ec->code, ec->reason});
}

bool IsChannelData(std::span<const uint8_t> d) {
  if (d.size() < 4) return false;
  const uint16_t channel = GetU16BE(d);
  const size_t length = GetU16BE(d.subspan(2));
  // Channels must be in 0x4000..0x7FFF. The length may be shorter than the rest of d, which allows
  // trailing padding.
  return channel >= 0x4000 && channel <= 0x7FFF && length <= d.size() - 4;
}

Result<ChannelData> DecodeChannelData(std::span<const uint8_t> d) {
  if (!IsChannelData(d)) return Fail(Malformed("not a ChannelData message"));
  // The data is a view into d and is only valid while d is.
  return ChannelData{GetU16BE(d), d.subspan(4, GetU16BE(d.subspan(2)))};
}

std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> payload) {
  // Payloads longer than 0xFFFF are cut to fit the 16-bit length field. No padding is added.
  const size_t n = std::min<size_t>(payload.size(), 0xFFFF);
  std::vector<uint8_t> out(4 + n);
  PutU16BE(out, channel);
  PutU16BE(std::span(out).subspan(2), static_cast<uint16_t>(n));
  std::copy_n(payload.begin(), n, out.begin() + 4);
  return out;
}

}  // namespace wd::stun
