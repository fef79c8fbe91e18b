/*
 * Builds the node protocol's request frames and payloads, and reads the node's answer frames and
 * payloads. ReadResponse checks an answer's type and length before reading its payload, then reads
 * and discards the seal so the stream stops at the frame's end. The payload parsers run on what
 * ReadResponse returns: OneByteStatus for push and is_spendable, ParseGetUTXOsResponse for
 * get_utxos, and ParseRosterResponse for roster documents. Transport errors keep the stream's
 * error beneath ErrTransport, and rejected bytes wrap ErrProtocol.
 */
#include "sdk/wire.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bytes.h"

namespace wd::sdk {

namespace {

// The result is tested with Is(err, ErrProtocol), and its message is the prefix followed by the
// detail, as in "sdk: protocol error: empty get_utxos response".
template <class... Args>
Error Protocol(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format("{}: {}", ErrProtocol.Message(),
                                 fmt::format(f, std::forward<Args>(args)...)),
                     ErrProtocol);
}

// Wraps both ErrTransport and the cause, so a caller can test for either; for example "sdk:
// transport error: read header: EOF".
Error Transport(std::string_view step, const Error& cause) {
  return Error::Wrap(fmt::format("{}: {}: {}", ErrTransport.Message(), step, cause.Message()),
                     ErrTransport, cause);
}

// Either fills all of buf or fails under the step's name.
Status ReadExactly(Reader& r, std::span<std::uint8_t> buf, std::string_view step) {
  ReadFullResult res = ReadFull(r, buf);
  if (res.err) return Fail(Transport(step, *res.err));
  return Ok();
}

}  // namespace

// Push and is_spendable answers are a single status byte. Other types get 0, so only an empty
// payload passes for them.
std::size_t MaxResponsePayload(std::uint8_t type) {
  switch (type) {
    case kMsgPush:
    case kMsgIsSpendable:
      return 1;
    case kMsgGetUTXOs:
      return kMaxGetUTXOsAnswer;
    case kMsgRoster:
      return kMaxRosterAnswer;
    default:
      return 0;
  }
}

// The length field counts only the payload, not the type or the seal. An empty roster request is
// 00 00 00 00 86 followed by 72 zeros, 77 bytes in all.
Bytes EncodeRequest(std::uint8_t type, std::span<const std::uint8_t> payload) {
  ByteWriter frame;
  frame.Reserve(kFrameHeaderBytes + payload.size() + kSealBytes);
  frame.U32BE(static_cast<std::uint32_t>(payload.size()));
  frame.U8(type);
  frame.Bytes(payload);
  frame.Zeros(kSealBytes);
  return frame.Take();
}

// The whole frame goes out in one Write call, and a failed write keeps the writer's error beneath
// ErrTransport.
Status WriteRequest(Writer& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  const Bytes frame = EncodeRequest(type, payload);
  if (auto st = w.Write(frame); !st) return Fail(Transport("write request", st.error()));
  return Ok();
}

Result<Bytes> ReadResponse(Reader& r, std::uint8_t type) {
  std::array<std::uint8_t, kFrameHeaderBytes> header;
  if (auto st = ReadExactly(r, header, "read header"); !st) return Fail(st.error());
  // The type is checked first, then the length, both before the payload buffer is sized, so an
  // oversized declared length is refused after 5 bytes are read.
  const std::uint32_t length = GetU32BE(header);
  const std::uint8_t gotType = header[4];
  if (gotType != type) return Fail(Protocol("response type {} != request type {}", gotType, type));
  const std::size_t limit = MaxResponsePayload(type);
  if (length > limit)
    return Fail(Protocol("response payload {} exceeds maximum {} for type {}", length, limit, type));
  // Sized only after the length passed its limit, so this is at most 1048585 bytes.
  Bytes payload(length);
  if (auto st = ReadExactly(r, payload, "read payload"); !st) return Fail(st.error());
  // A seal that is cut short fails the whole answer even though the payload was read.
  std::array<std::uint8_t, kSealBytes> seal;
  if (auto st = ReadExactly(r, seal, "read seal"); !st) return Fail(st.error());
  return payload;
}

// Read as signed, so 0xF6 gives -10. Any other size fails, including the empty payload that
// ReadResponse accepts.
Result<std::int8_t> OneByteStatus(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) return Fail(Protocol("expected 1-byte status, got {} bytes", payload.size()));
  return static_cast<std::int8_t>(payload[0]);
}

// Status 1 means complete and 2 means partial. The status is checked before the length, so a bad
// status is reported even on a short payload. Committed and frozen are u32 big-endian at offsets 1
// and 5. The rest is copied undecoded.
Result<GetUTXOsResponse> ParseGetUTXOsResponse(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Fail(Protocol("empty get_utxos response"));
  const std::uint8_t status = payload[0];
  if (status != 1 && status != 2)
    return Fail(Protocol("unexpected get_utxos status {}", static_cast<std::int8_t>(status)));
  if (payload.size() < 9) return Fail(Protocol("short get_utxos response"));
  GetUTXOsResponse out;
  out.committed = GetU32BE(payload.subspan(1));
  out.frozen = GetU32BE(payload.subspan(5));
  out.packed.assign(payload.begin() + 9, payload.end());
  out.complete = status == 1;
  return out;
}

// The layout is u32 L (the total length, header included), then u32 count, then the records. The
// payload is either exactly L bytes or L plus an 8-byte trailer, which is ignored.
Result<RosterResponse> ParseRosterResponse(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return Fail(Protocol("short roster header"));
  const std::uint32_t L = GetU32BE(payload);
  if (L < 8) return Fail(Protocol("roster length {} is below header size", L));
  if (payload.size() != L && payload.size() != std::size_t{L} + 8)
    return Fail(Protocol("roster payload length {} does not match declared {}", payload.size(), L));
  const std::uint32_t count = GetU32BE(payload.subspan(4));
  // Bounds count by the smallest (88-byte) records that fit, before the reserve below. L=96 allows
  // at most 1.
  if (count > (L - 8) / kRosterRecordV4)
    return Fail(Protocol("roster count {} is impossible for {} record bytes", count, L - 8));

  // Record reads are confined to the L declared bytes, so the trailer is never parsed.
  const std::span<const std::uint8_t> doc = payload.first(L);
  RosterResponse out;
  out.records.reserve(count);
  std::unordered_set<AddrPort> seen;
  std::size_t off = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    // 40 bytes are the record header: length, identity (32), key type, IP type and port. off stays
    // at or below L, so L - off cannot wrap.
    if (L - off < 40) return Fail(Protocol("short roster record {} header", i));
    const std::span<const std::uint8_t> rec0 = doc.subspan(off);
    const std::uint32_t recLen = GetU32BE(rec0);
    if (recLen < 40 || recLen > L - off)
      return Fail(Protocol("invalid roster record {} length {}", i, recLen));
    const std::span<const std::uint8_t> rec = rec0.first(recLen);
    const std::uint8_t keyType = rec[36];
    const std::uint8_t ipType = rec[37];
    if (keyType != 'c') return Fail(Protocol("unsupported roster key type {}", keyType));
    if (ipType != '4' && ipType != '6') return Fail(Protocol("unsupported roster IP type {}", ipType));
    // The exact length is known only once the IP type is known. The key sits at 40..72 and the IP
    // text from 72 on: 16 bytes for '4', 46 for '6'.
    const std::size_t want = ipType == '4' ? kRosterRecordV4 : kRosterRecordV6;
    if (recLen != want) return Fail(Protocol("roster record {} length {}, want {}", i, recLen, want));
    const std::span<const std::uint8_t> field = rec.subspan(72);
    // The text must end in a zero inside the field and must not be empty. Bytes after that zero
    // are ignored.
    const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (zero == field.end() || zero == field.begin())
      return Fail(Protocol("roster record {} has invalid IP text", i));
    const std::string_view text(reinterpret_cast<const char*>(field.data()),
                                static_cast<std::size_t>(zero - field.begin()));
    auto ip = IPAddr::Parse(text);  // refuses zones
    if (!ip) return Fail(Protocol("roster record {} has invalid IP text", i));
    if ((ipType == '4') != ip->Is4()) return Fail(Protocol("roster record {} IP family mismatch", i));
    const std::uint16_t port = GetU16BE(rec.subspan(38));
    if (port == 0) return Fail(Protocol("roster record {} has zero port", i));
    ServerRecord r{.masterIdentity = {}, .publicKey = {}, .address = AddrPort(*ip, port)};
    std::copy_n(rec.begin() + 4, 32, r.masterIdentity.begin());
    std::copy_n(rec.begin() + 40, 32, r.publicKey.begin());
    // Duplicates are judged by address and port together.
    if (!seen.insert(r.address).second)
      return Fail(Protocol("duplicate roster address {}", r.address));
    // Strictly increasing identities also exclude repeated identities.
    if (!out.records.empty() && !(out.records.back().masterIdentity < r.masterIdentity))
      return Fail(Protocol("roster identities are not strictly increasing"));
    out.records.push_back(std::move(r));
    off += recLen;
  }
  // The counted records must use up L exactly. For example, count 1 over two 88-byte records
  // consumes 96 of 184.
  if (off != L) return Fail(Protocol("roster records consume {} of {} bytes", off, L));
  out.document.assign(doc.begin(), doc.end());
  return out;
}

// Two 0xFF bytes come before the packed transaction.
Bytes PushRequest(std::span<const std::uint8_t> packedTransaction) {
  Bytes out;
  out.reserve(2 + packedTransaction.size());
  out.push_back(0xFF);
  out.push_back(0xFF);
  out.insert(out.end(), packedTransaction.begin(), packedTransaction.end());
  return out;
}

// The hash is followed by maxBytes big-endian, so 1048576 encodes as 00 10 00 00.
Bytes GetUTXOsRequest(const Hash& lockingScriptHash, std::uint32_t maxBytes) {
  ByteWriter out;
  out.Bytes(lockingScriptHash);
  out.U32BE(maxBytes);
  return out.Take();
}

Bytes IsSpendableRequest(const Hash& utxoHash) { return Bytes(utxoHash.begin(), utxoHash.end()); }

}  // namespace wd::sdk
