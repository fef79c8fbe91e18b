/*
 * Encodes and decodes the sealed records of the relay store. An encoder builds a payload field by
 * field, and sealSharedRelayRecord wraps it in the version, kind, key ID and length header and
 * appends an HMAC-SHA256 tag over header and payload. openSharedRelayRecord checks size, header
 * and tag against the keyring's active key and returns a view of the payload. Each parser then
 * reads that payload in the encoder's field order through FieldReader, rejecting short fields and
 * leftover bytes, so a record that decodes re-encodes to the same bytes.
 */
#include "relay/record.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/compare.h"
#include "crypto/hmac.h"

namespace wd::relay {
namespace {

// Sixteen raw bytes, carried as 32 hexadecimal characters in the record structs.
constexpr std::size_t kTargetKeyBytes = 16;
// Caps issue times at 2^62 s so issue time plus a validity of at most 2^32 - 1 s stays below 2^63
// and cannot overflow.
constexpr std::int64_t kMaxIssueSeconds = std::int64_t{1} << 62;
// The largest value the 4-byte validity field holds, 2^32 - 1.
constexpr std::int64_t kMaxValiditySeconds = 4294967295;

// Prefixes the detail with the sentinel's message and wraps the sentinel itself as the cause.
Error Detail(const Error& sentinel, const std::string& detail) {
  return Error::Wrap(fmt::format("{}: {}", sentinel.Message(), detail), sentinel);
}

// Appends the low `bytes` bytes of v big-endian; higher bits are dropped. Example: 0x1234 with 2
// bytes appends 0x12, 0x34.
void PutUint(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads `bytes` bytes big-endian with no bounds check, so the caller must guarantee that many
// bytes.
std::uint64_t GetUint(std::span<const std::uint8_t> in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

// Reads whole fields from a payload; a field that runs past the end is malformed.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> data) : data_(data) {}

  // A short read fails without consuming anything; otherwise the field is returned as a view and
  // the reader advances past it.
  Result<std::span<const std::uint8_t>> Take(std::size_t n) {
    if (data_.size() < n) return Fail(errSharedRelayRecordMalformed);
    auto field = data_.first(n);
    data_ = data_.subspan(n);
    return field;
  }
  Result<std::uint64_t> Uint(int bytes) {
    auto field = Take(static_cast<std::size_t>(bytes));
    if (!field) return Fail(field.error());
    return GetUint(*field, bytes);
  }
  bool Empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

Status writeSharedRelayTargetKey(std::vector<std::uint8_t>& out, std::string_view targetKey) {
  std::array<std::uint8_t, kTargetKeyBytes> raw{};
  // Only exactly 32 characters that decode fully are accepted.
  if (targetKey.size() != 2 * kTargetKeyBytes || !HexDecodeInto(targetKey, raw))
    return Fail(Detail(errSharedRelayRecordMalformed, "target key"));
  out.insert(out.end(), raw.begin(), raw.end());
  return Ok();
}

Result<std::string> readSharedRelayTargetKey(FieldReader& in) {
  auto raw = in.Take(kTargetKeyBytes);
  if (!raw) return Fail(raw.error());
  return HexEncode(*raw);
}

Status writeSharedRelayLineage(std::vector<std::uint8_t>& out,
                               std::span<const std::uint8_t> lineage) {
  // The length goes into one prefix byte, and 1 to 64 bytes are allowed.
  if (lineage.empty() || lineage.size() > kSharedRelayMaxLineage)
    return Fail(Detail(errSharedRelayRecordBounds, fmt::format("lineage size {}", lineage.size())));
  out.push_back(static_cast<std::uint8_t>(lineage.size()));
  out.insert(out.end(), lineage.begin(), lineage.end());
  return Ok();
}

Result<std::vector<std::uint8_t>> readSharedRelayLineage(FieldReader& in) {
  auto n = in.Uint(1);
  if (!n) return Fail(n.error());
  // A zero or oversized length is reported as malformed here, not as a bounds error.
  if (*n == 0 || *n > kSharedRelayMaxLineage) return Fail(errSharedRelayRecordMalformed);
  auto bytes = in.Take(*n);
  if (!bytes) return Fail(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Status writeSharedRelayAddrPort(std::vector<std::uint8_t>& out, const AddrPort& ap) {
  // IPv4-mapped IPv6 addresses are unmapped first and written as four bytes; any other IPv6
  // address fails. The field is always 6 bytes.
  IPAddr a = ap.Addr().Unmap();
  if (!a.Is4()) return Fail(Detail(errSharedRelayRecordMalformed,
                                   fmt::format("address {} is not IPv4", ap)));
  auto b = a.As4();
  out.insert(out.end(), b.begin(), b.end());
  PutUint(out, ap.Port(), 2);
  return Ok();
}

Result<AddrPort> readSharedRelayAddrPort(FieldReader& in) {
  auto a = in.Take(4);
  if (!a) return Fail(a.error());
  std::array<std::uint8_t, 4> b{};
  std::copy(a->begin(), a->end(), b.begin());
  auto port = in.Uint(2);
  if (!port) return Fail(port.error());
  // A decoded address is always plain IPv4.
  return AddrPort(IPAddr::V4(b), static_cast<std::uint16_t>(*port));
}

// The fields a hint shares with the identity checks of adoption, in payload order.
Status readSharedRelayHintIdentity(FieldReader& in, sharedRelayHintRecord& h) {
  auto key = readSharedRelayTargetKey(in);
  if (!key) return Fail(key.error());
  h.targetKey = std::move(*key);
  auto lineage = readSharedRelayLineage(in);
  if (!lineage) return Fail(lineage.error());
  h.lineage = std::move(*lineage);
  auto generation = in.Uint(8);
  if (!generation) return Fail(generation.error());
  h.generation = *generation;
  auto ordinal = in.Uint(1);
  if (!ordinal) return Fail(ordinal.error());
  h.bindOrdinal = static_cast<std::uint8_t>(*ordinal);
  auto bind = readSharedRelayAddrPort(in);
  if (!bind) return Fail(bind.error());
  h.localBind = *bind;
  // The tag length comes from the array's size, 16 bytes.
  auto tag = in.Take(h.credentialTag.size());
  if (!tag) return Fail(tag.error());
  std::copy(tag->begin(), tag->end(), h.credentialTag.begin());
  return Ok();
}

Result<SharedRelaySeconds> readSharedRelayUnixTime(FieldReader& in) {
  auto secs = in.Uint(8);
  if (!secs) return Fail(secs.error());
  // Values above 2^62 are rejected so the expiry sum in parseSharedRelayHint cannot overflow.
  if (*secs > static_cast<std::uint64_t>(kMaxIssueSeconds)) return Fail(errSharedRelayRecordMalformed);
  return SharedRelaySeconds(std::chrono::seconds(static_cast<std::int64_t>(*secs)));
}

crypto::HmacSha256Tag Tag(const SharedRelayKey& key, std::span<const std::uint8_t> sealed) {
  // The tag depends only on the key bytes and the sealed bytes; the key ID is checked because it
  // lies inside the sealed header.
  return crypto::HmacSha256(key.Key, sealed);
}

}  // namespace

Result<std::vector<std::uint8_t>> sealSharedRelayRecord(std::uint8_t kind,
                                                        std::span<const std::uint8_t> payload,
                                                        const SharedRelayKey& key) {
  if (payload.size() > kSharedRelayRecordMaxPayload)
    return Fail(Detail(errSharedRelayRecordBounds, fmt::format("payload size {}", payload.size())));
  std::vector<std::uint8_t> out;
  // 40 bytes of header and tag plus the payload. Example: a 100-byte payload yields a 140-byte
  // record.
  out.reserve(kSharedRelayRecordMinSize + payload.size());
  out.push_back(kSharedRelayRecordVersion);
  out.push_back(kind);
  PutUint(out, key.ID, 4);
  // Two bytes always hold the length, since a payload never exceeds 700.
  PutUint(out, payload.size(), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  auto tag = Tag(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Result<std::span<const std::uint8_t>> openSharedRelayRecord(std::uint8_t wantedKind,
                                                            std::span<const std::uint8_t> record,
                                                            const sharedRelayKeyring& keyring) {
  // Only records of 40 to 740 bytes are read, which also guarantees the header bytes read below
  // exist.
  if (record.size() < kSharedRelayRecordMinSize || record.size() > kSharedRelayRecordMaxSize)
    return Fail(Detail(errSharedRelayRecordBounds, fmt::format("record size {}", record.size())));
  if (record[0] != kSharedRelayRecordVersion)
    return Fail(Detail(errSharedRelayRecordVersion, fmt::format("version {}", record[0])));
  const std::uint8_t kind = record[1];
  // Only kinds 1 and 2 pass here; whether it is the wanted one is known only after the tag is
  // checked.
  if (kind == 0 || kind > kSharedRelayRecordTombstone)
    return Fail(Detail(errSharedRelayRecordKind, fmt::format("kind {}", kind)));
  // The length sits at offset 6, after version, kind and key ID, and must match the record's size
  // exactly.
  const std::size_t declared = GetUint(record.subspan(6), 2);
  if (record.size() != declared + kSharedRelayRecordMinSize)
    return Fail(Detail(errSharedRelayRecordBounds, fmt::format("declared payload {}", declared)));
  const auto keyID = static_cast<std::uint32_t>(GetUint(record.subspan(2), 4));
  if (keyID != keyring.active.ID)
    return Fail(Detail(errSharedRelayRecordKeyUnknown, fmt::format("key ID {}", keyID)));
  // Header plus payload; the remaining 32 bytes are the tag.
  const std::size_t sealedSize = kSharedRelayRecordHeaderSize + declared;
  auto tag = Tag(keyring.active, record.first(sealedSize));
  // The comparison takes the same time wherever the bytes differ.
  if (!crypto::ConstantTimeEqual(tag, record.subspan(sealedSize)))
    return Fail(errSharedRelayRecordTagMismatch);
  if (kind != wantedKind)
    return Fail(Detail(errSharedRelayRecordKind,
                       fmt::format("got kind {}, want {}", kind, wantedKind)));
  // The view points into `record`, which must outlive it.
  return record.subspan(kSharedRelayRecordHeaderSize, declared);
}

Result<std::vector<std::uint8_t>> emitSharedRelayHint(const sharedRelayHintRecord& hint,
                                                      const SharedRelayKey& key) {
  std::vector<std::uint8_t> p;
  if (auto s = writeSharedRelayTargetKey(p, hint.targetKey); !s) return Fail(s.error());
  if (auto s = writeSharedRelayLineage(p, hint.lineage); !s) return Fail(s.error());
  PutUint(p, hint.generation, 8);
  p.push_back(hint.bindOrdinal);
  if (auto s = writeSharedRelayAddrPort(p, hint.localBind); !s) return Fail(s.error());
  p.insert(p.end(), hint.credentialTag.begin(), hint.credentialTag.end());
  if (auto s = writeSharedRelayAddrPort(p, hint.relayedAddr); !s) return Fail(s.error());
  // issuedAt counts whole seconds, so this is the Unix time in seconds.
  const std::int64_t issued = hint.issuedAt.time_since_epoch().count();
  if (issued < 0)
    return Fail(Detail(errSharedRelayRecordMalformed, "hint issue time before unix epoch"));
  PutUint(p, static_cast<std::uint64_t>(issued), 8);
  // Validity is floored to whole seconds: 1.5 s becomes 1 s, and anything under 1 s fails.
  const std::int64_t validity = std::chrono::floor<std::chrono::seconds>(hint.validity).count();
  if (validity < 1 || validity > kMaxValiditySeconds)
    return Fail(Detail(errSharedRelayRecordMalformed, "hint validity out of range"));
  PutUint(p, static_cast<std::uint64_t>(validity), 4);
  return sealSharedRelayRecord(kSharedRelayRecordHint, p, key);
}

Result<std::vector<std::uint8_t>> emitSharedRelayTombstone(
    const sharedRelayTombstoneRecord& tombstone, const SharedRelayKey& key) {
  // The payload holds the key, length-prefixed lineage, then the old and new generations, 8 bytes
  // each.
  std::vector<std::uint8_t> p;
  if (auto s = writeSharedRelayTargetKey(p, tombstone.targetKey); !s) return Fail(s.error());
  if (auto s = writeSharedRelayLineage(p, tombstone.lineage); !s) return Fail(s.error());
  PutUint(p, tombstone.oldGeneration, 8);
  PutUint(p, tombstone.newGeneration, 8);
  return sealSharedRelayRecord(kSharedRelayRecordTombstone, p, key);
}

Result<sharedRelayHintRecord> parseSharedRelayHint(std::span<const std::uint8_t> record,
                                                   WallTime now,
                                                   const sharedRelayKeyring& keyring) {
  auto payload = openSharedRelayRecord(kSharedRelayRecordHint, record, keyring);
  if (!payload) return Fail(payload.error());
  FieldReader in(*payload);
  sharedRelayHintRecord h;
  if (auto s = readSharedRelayHintIdentity(in, h); !s) return Fail(s.error());
  auto relayed = readSharedRelayAddrPort(in);
  if (!relayed) return Fail(relayed.error());
  h.relayedAddr = *relayed;
  auto issued = readSharedRelayUnixTime(in);
  if (!issued) return Fail(issued.error());
  h.issuedAt = *issued;
  auto validity = in.Uint(4);
  if (!validity) return Fail(validity.error());
  // Zero is rejected, which matches the encoder's lower bound of one second.
  if (*validity == 0) return Fail(errSharedRelayRecordMalformed);
  h.validity = std::chrono::seconds(static_cast<std::int64_t>(*validity));
  // Trailing bytes are rejected, so each accepted hint has only one encoding.
  if (!in.Empty()) return Fail(errSharedRelayRecordMalformed);

  // Compared in whole seconds plus the fraction of `now`, because the expiry (up to 2^62 + 2^32
  // seconds) does not fit a nanosecond time point.
  const std::int64_t expiry =
      h.issuedAt.time_since_epoch().count() + static_cast<std::int64_t>(*validity);
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t nowWhole = nowSeconds.time_since_epoch().count();
  // Example: issued at 100 with validity 60 gives expiry 160; now at 160.0 is valid, while 160.5
  // and 161 are expired.
  if (nowWhole > expiry || (nowWhole == expiry && now > nowSeconds))
    return Fail(errSharedRelayHintExpired);
  return h;
}

Result<sharedRelayTombstoneRecord> parseSharedRelayTombstone(std::span<const std::uint8_t> record,
                                                             const sharedRelayKeyring& keyring) {
  auto payload = openSharedRelayRecord(kSharedRelayRecordTombstone, record, keyring);
  if (!payload) return Fail(payload.error());
  FieldReader in(*payload);
  sharedRelayTombstoneRecord t;
  auto key = readSharedRelayTargetKey(in);
  if (!key) return Fail(key.error());
  t.targetKey = std::move(*key);
  auto lineage = readSharedRelayLineage(in);
  if (!lineage) return Fail(lineage.error());
  t.lineage = std::move(*lineage);
  auto oldGen = in.Uint(8);
  if (!oldGen) return Fail(oldGen.error());
  auto newGen = in.Uint(8);
  if (!newGen) return Fail(newGen.error());
  t.oldGeneration = *oldGen;
  t.newGeneration = *newGen;
  // Trailing bytes are rejected here too, so the tombstone re-encodes to the same record.
  if (!in.Empty()) return Fail(errSharedRelayRecordMalformed);
  return t;
}

}  // namespace wd::relay
