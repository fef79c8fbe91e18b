/*
 * Encodes and decodes SCTP packets, chunks, parameters and error causes, converting between byte
 * buffers and the Chunk and Param variant types. UnmarshalPacket verifies the checksum, reads the
 * common header, then calls UnmarshalChunk repeatedly; UnmarshalChunk checks the type, lets
 * ParseChunkHeader bound the value, and dispatches to a per-type reader. Some decoded fields are
 * ByteView slices of the input, such as ErrorCause::raw as built by BuildErrorCause, so the input
 * bytes must outlive them. MarshalPacketInto writes the header, appends each chunk through
 * MarshalChunk with padding to 4, and stamps the checksum last. Length fields are written as zero
 * placeholders and patched once the body is known, and a failed chunk cuts the buffer back to
 * where it began.
 */
#include "sctp/codec.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "sctp/checksum.h"
#include "sctp/serial.h"

namespace wd::sctp {
namespace {

// Reads a big-endian 16-bit value; the caller must already know two bytes are readable at `p`.
inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
// Appends in network byte order, growing the buffer; Set16 instead overwrites bytes already
// written.
inline void Put16(Buffer& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(Buffer& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 24));
  o.push_back(static_cast<std::uint8_t>(v >> 16));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
// Patches two bytes already in the buffer, used to fill a length placeholder once the body size is
// known; `at + 1` must be inside the buffer.
inline void Set16(Buffer& o, std::size_t at, std::uint16_t v) {
  o[at] = static_cast<std::uint8_t>(v >> 8);
  o[at + 1] = static_cast<std::uint8_t>(v);
}
// Appends zero bytes until the whole buffer's length is a multiple of 4; e.g. a size of 13 gets 3
// bytes and a size of 16 gets none.
inline void PadTo4(Buffer& o) {
  while (o.size() % 4 != 0) o.push_back(0);
}
inline void Append(Buffer& o, ByteView b) { o.insert(o.end(), b.begin(), b.end()); }

// Builds an error whose message is `e`'s message followed by `tail`, wrapped around `e` so the
// base error travels with the added detail.
Error WrapF(const Error& e, std::string tail) { return Error::Wrap(e.Message() + tail, e); }

// Formats bytes in rows of 16: an 8-digit hex offset, the hex bytes with an extra space after the
// eighth, then the printable characters between bars. A short last row is padded with blanks so
// its character column lines up; empty input gives an empty string.
std::string HexDump(ByteView b) {
  std::string out;
  for (std::size_t off = 0; off < b.size(); off += 16) {
    out += fmt::format("{:08x}  ", off);
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < b.size()) {
        out += fmt::format("{:02x} ", b[off + i]);
        char c = static_cast<char>(b[off + i]);
        // Only 32 to 126 count as printable; any other byte, whether char is signed or not, shows
        // as '.'.
        ascii += (c >= 32 && c < 127) ? c : '.';
      } else {
        // Three spaces match the width of one "xx " byte so the character column stays aligned.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

// Runs the chunk header reader: returns (type, flags, value) or an error.
struct RawChunk {
  std::uint8_t typ;
  std::uint8_t flags;
  // A slice of the caller's bytes, covering neither the 4-byte header nor any trailing padding.
  ByteView value;
};
// Reads the type, flags and 16-bit length of the chunk at the start of `b` and returns its value
// without the 4-byte header. The length field counts the header, so 4 is subtracted. Example: 12
// bytes with length 9 give a 5-byte value and after = 12 - 4 - 5 = 3, so bytes 11, 10 and 9 must
// be zero.
Result<RawChunk> ParseChunkHeader(ByteView b) {
  RawChunk rc{b[0], b[1], {}};
  std::uint16_t valueLen = static_cast<std::uint16_t>(Get16(b.data() + 2) - 4);
  // Signed so a value longer than the remaining bytes shows up as negative instead of wrapping.
  std::int64_t after = static_cast<std::int64_t>(b.size()) - 4 - valueLen;
  if (after < 0)
    return Fail(WrapF(ErrChunkHeaderNotEnoughSpace,
                      fmt::format(": remain {} req {} ", b.size() - 4, valueLen)));
  // Four or more trailing bytes mean another chunk follows and are left to the caller; only a 1 to
  // 3 byte tail is checked as padding.
  if (after > 0 && after < 4) {
    for (std::int64_t i = after; i > 0; --i) {
      std::size_t off = 4 + valueLen + static_cast<std::size_t>(i) - 1;
      if (b[off] != 0) return Fail(WrapF(ErrChunkHeaderPaddingNonZero, fmt::format(": {} ", off)));
    }
  }
  rc.value = b.subspan(4, valueLen);
  return rc;
}

// Writes the type and flags, then a zero length placeholder, and stores the placeholder's offset
// in `lenAt` for EndChunk to patch. Both must act on the same buffer with nothing removed in
// between.
void BeginChunk(Buffer& o, std::uint8_t typ, std::uint8_t flags, std::size_t& lenAt) {
  o.push_back(typ);
  o.push_back(flags);
  lenAt = o.size();
  Put16(o, 0);
}
Status EndChunk(Buffer& o, std::size_t lenAt) {
  // lenAt sits two bytes after the chunk start, so adding 2 gives the length with header and
  // without padding; e.g. a chunk starting at 12 with 8 value bytes leaves size 24, lenAt 14, and
  // 24 - 14 + 2 = 12.
  std::size_t len = o.size() - lenAt + 2;
  if (len > 0xFFFF) return Fail(Error::New("chunk too large"));
  Set16(o, lenAt, static_cast<std::uint16_t>(len));
  return Ok();
}

// Decodes the fixed fields shared by INIT and INIT-ACK, then walks the parameters after
// kInitChunkMinLength; the caller must have checked the value is at least that long. A parameter
// BuildParam decodes goes to params; one it fails on keeps only its header in unrecognizedParams,
// which CheckChunk later inspects. A header that fails to parse rejects the whole chunk, with the
// outer error chosen by `isAck`.
Result<ChunkInitCommon> ParseInitCommon(ByteView v, bool isAck) {
  ChunkInitCommon c;
  c.initiateTag = Get32(v.data());
  c.advertisedReceiverWindowCredit = Get32(v.data() + 4);
  c.numOutboundStreams = Get16(v.data() + 8);
  c.numInboundStreams = Get16(v.data() + 10);
  c.initialTSN = Get32(v.data() + 12);
  std::size_t off = kInitChunkMinLength;
  // A tail of 1 to 3 bytes, too short for a parameter header, is ignored.
  while (off + 4 <= v.size()) {
    auto rest = v.subspan(off);
    auto ph = ParseParamHeader(rest);
    if (!ph) {
      Error inner = WrapF(ErrInitChunkParseParamTypeFailed, ": " + ph.error().Message());
      inner = Error::Wrap(inner.Message(), inner, ph.error());
      const Error& outer = isAck ? ErrInitAckUnmarshalFailed : ErrChunkTypeInitUnmarshalFailed;
      return Fail(Error::Wrap(outer.Message() + ": " + inner.Message(), outer, inner));
    }
    auto p = BuildParam(ph->typ, rest);
    if (p)
      c.params.push_back(std::move(*p));
    else
      c.unrecognizedParams.push_back(*ph);
    // Steps by the parameter length rounded up to 4; e.g. length 7 moves 8 and length 12 moves 12.
    // ParseParamHeader guarantees a length of at least 4, so the loop always advances.
    off += (static_cast<std::size_t>(ph->len) + 3) & ~std::size_t{3};
  }
  return c;
}

// Writes the fixed fields in the order ParseInitCommon reads them, then the parameters with zero
// padding between them but not after the last; the chunk's own trailing padding is left to the
// packet writer.
void MarshalInitCommon(const ChunkInitCommon& c, Buffer& o) {
  Put32(o, c.initiateTag);
  Put32(o, c.advertisedReceiverWindowCredit);
  Put16(o, c.numOutboundStreams);
  Put16(o, c.numInboundStreams);
  Put32(o, c.initialTSN);
  for (std::size_t i = 0; i < c.params.size(); ++i) {
    MarshalParam(c.params[i], o);
    if (i + 1 < c.params.size()) PadTo4(o);
  }
}

// HEARTBEAT and HEARTBEAT-ACK value reader.
Result<std::vector<Param>> ParseHeartbeatValue(ByteView v, bool ack) {
  // An empty value gives no parameters; otherwise it must start with one Heartbeat Info parameter,
  // kept as its body only, and every later byte must be zero. The `ack` flag only chooses which
  // error is reported. Example: a 10-byte value holding a 6-byte Heartbeat Info and 4 zero bytes
  // passes; a nonzero byte among those 4 fails.
  std::vector<Param> out;
  if (v.empty()) return out;
  if (v.size() < 4) {
    const Error& e = ack ? ErrHeartbeatAckParams : ErrHeartbeatNotLongEnoughInfo;
    return Fail(WrapF(e, fmt::format(": {}", v.size())));
  }
  std::uint16_t t = Get16(v.data());
  if (t != kParamHeartbeatInfo) {
    const Error& e = ack ? ErrHeartbeatAckNotHeartbeatInfo : ErrHeartbeatParam;
    return Fail(WrapF(e, ": instead have " + ParamTypeName(t)));
  }
  auto ph = ParseParamHeader(v);
  if (!ph) {
    const Error& e = ack ? ErrHeartbeatAckParams : ErrParseParamTypeFailed;
    return Fail(Error::Wrap(e.Message() + ": " + ph.error().Message(), e, ph.error()));
  }
  out.push_back(ParamHeartbeatInfo{ph->raw});
  // Starts at the parameter's unpadded length, so its padding is checked along with anything after
  // it.
  for (std::size_t i = ph->len; i < v.size(); ++i)
    if (v[i] != 0) return Fail(ErrHeartbeatExtraNonZero);
  return out;
}

// Splits an ABORT or ERROR value into causes, ignoring a tail shorter than 4 bytes. The first
// cause that fails stops the parse, wrapped in `wrapper` so the message names the chunk kind.
Result<std::vector<ErrorCause>> ParseCauses(ByteView v, const Error& wrapper) {
  std::vector<ErrorCause> out;
  std::size_t off = 0;
  while (off + 4 <= v.size()) {
    auto c = BuildErrorCause(v.subspan(off));
    if (!c)
      return Fail(Error::Wrap(wrapper.Message() + ": " + c.error().Message(), wrapper, c.error()));
    out.push_back(c->first);
    // Causes are laid out padded to 4 bytes (RFC 9260 3.3.10).
    off += (c->second + 3) & ~std::size_t{3};
  }
  return out;
}

// Writes causes with zero padding between them but none after the last, the layout ParseCauses
// steps through. It stops at the first cause MarshalErrorCause rejects, leaving earlier ones
// written; MarshalChunk then cuts the buffer back to the chunk start.
Status MarshalCauses(const std::vector<ErrorCause>& causes, Buffer& o) {
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (auto s = MarshalErrorCause(causes[i], o); !s) return s;
    if (i + 1 < causes.size()) PadTo4(o);
  }
  return Ok();
}

// Maps flag bits 0 to 3 to ending, beginning, unordered and immediate-SACK and reads the DATA or
// I-DATA header at fixed offsets, so the caller must have checked the matching header size. For
// I-DATA the word after the message identifier is the payload type on a beginning fragment and the
// fragment sequence number otherwise. userData takes the bytes after the header.
ChunkPayloadData ParsePayloadData(std::uint8_t typ, std::uint8_t flags, ByteView v) {
  ChunkPayloadData d;
  d.endingFragment = flags & 0x01;
  d.beginningFragment = flags & 0x02;
  d.unordered = flags & 0x04;
  d.immediateSack = flags & 0x08;
  d.tsn = Get32(v.data());
  d.streamIdentifier = Get16(v.data() + 4);
  if (typ == kChunkIData) {
    d.iData = true;
    d.messageIdentifier = Get32(v.data() + 8);
    std::uint32_t f = Get32(v.data() + 12);
    if (d.beginningFragment)
      d.payloadType = f;
    else
      d.fragmentSequenceNumber = f;
    // The low 16 bits of the message identifier; e.g. 0x00012345 gives 0x2345.
    d.streamSequenceNumber = static_cast<std::uint16_t>(d.messageIdentifier);
    d.userData = v.subspan(kIDataHeaderSize);
  } else {
    d.streamSequenceNumber = Get16(v.data() + 6);
    d.payloadType = Get32(v.data() + 8);
    d.userData = v.subspan(kPayloadDataHeaderSize);
  }
  return d;
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

std::string ChunkTypeName(std::uint8_t t) {
  // An unknown code falls back to a message with its number, so the result is never empty.
  switch (t) {
    case kChunkPayloadData: return "DATA";
    case kChunkInit: return "INIT";
    case kChunkInitAck: return "INIT-ACK";
    case kChunkSack: return "SACK";
    case kChunkHeartbeat: return "HEARTBEAT";
    case kChunkHeartbeatAck: return "HEARTBEAT-ACK";
    case kChunkAbort: return "ABORT";
    case kChunkShutdown: return "SHUTDOWN";
    case kChunkShutdownAck: return "SHUTDOWN-ACK";
    case kChunkError: return "ERROR";
    case kChunkCookieEcho: return "COOKIE-ECHO";
    case kChunkCookieAck: return "COOKIE-ACK";
    case kChunkShutdownComplete: return "SHUTDOWN-COMPLETE";
    case kChunkIData: return "I-DATA";
    case kChunkReconfig: return "RECONFIG";
    case kChunkForwardTSN: return "FORWARD-TSN";
    case kChunkIForwardTSN: return "I-FORWARD-TSN";
    default: return fmt::format("Unknown ChunkType: {}", t);
  }
}

// An unknown code prints in decimal; e.g. 0x8006 gives "Unknown ParamType: 32774".
std::string ParamTypeName(std::uint16_t t) {
  switch (t) {
    case 1: return "Heartbeat Info";
    case 5: return "IPv4 IP";
    case 6: return "IPv6 IP";
    case 7: return "State Cookie";
    case 8: return "Unrecognized Parameters";
    case 9: return "Cookie Preservative";
    case 11: return "Host Name Address";
    case 12: return "Supported IP Types";
    case 13: return "Outgoing SSN Reset Request Parameter";
    case 14: return "Incoming SSN Reset Request Parameter";
    case 15: return "SSN/TSN Reset Request Parameter";
    case 16: return "Re-configuration Response Parameter";
    case 17: return "Add Outgoing Streams Request Parameter";
    case 18: return "Add Incoming Streams Request Parameter";
    case 0x8000: return "ECN Capable";
    case 0x8001: return "Zero Checksum Acceptable";
    case 0x8002: return "Random";
    case 0x8003: return "Chunk List";
    case 0x8004: return "Requested HMAC Algorithm Parameter";
    case 0x8005: return "Padding";
    case 0x8008: return "Supported Extensions";
    case 0xC000: return "Forward TSN supported";
    case 0xC001: return "Add IP Address";
    case 0xC002: return "Delete IP Address";
    case 0xC003: return "Error Cause Indication";
    case 0xC004: return "Set Primary IP";
    case 0xC005: return "Success Indication";
    case 0xC006: return "Adaptation Layer Indication";
    default: return fmt::format("Unknown ParamType: {}", t);
  }
}

std::string ReconfigResultName(std::uint32_t r) {
  switch (r) {
    case 0: return "0: Success - Nothing to do";
    case 1: return "1: Success - Performed";
    case 2: return "2: Denied";
    case 3: return "3: Error - Wrong SSN";
    case 4: return "4: Error - Request already in progress";
    case 5: return "5: Error - Bad Sequence Number";
    case 6: return "6: In progress";
    default: return fmt::format("Unknown reconfigResult: {}", r);
  }
}

std::string ErrorCauseCodeName(std::uint16_t c) {
  switch (c) {
    case 1: return "Invalid Stream Identifier";
    case 2: return "Missing Mandatory Parameter";
    case 3: return "Stale Cookie Error";
    case 4: return "Out of Resource";
    case 5: return "Unresolvable Address";
    case 6: return "Unrecognized Chunk Type";
    case 7: return "Invalid Mandatory Parameter";
    case 8: return "Unrecognized Parameters";
    case 9: return "No User Data";
    case 10: return "Cookie Received While Shutting Down";
    case 11: return "Restart of an Association with New Addresses";
    case 12: return "User Initiated Abort";
    case 13: return "Protocol Violation";
    default: return fmt::format("Unknown CauseCode: {}", c);
  }
}

// Only the WebRTC identifiers are named; any other value is reported with its number.
std::string PayloadProtocolIdentifierName(PayloadProtocolIdentifier p) {
  switch (p) {
    case 50: return "WebRTC DCEP";
    case 51: return "WebRTC String";
    case 53: return "WebRTC Binary";
    case 56: return "WebRTC String (Empty)";
    case 57: return "WebRTC Binary (Empty)";
    default: return fmt::format("Unknown Payload Protocol Identifier: {}", p);
  }
}

// ---- parameters ----------------------------------------------------------------------------

Result<ParamHeader> ParseParamHeader(ByteView b) {
  // Checks that four header bytes exist, that the self-reported length is at least 4, and that it
  // fits in `b`. Example: 20 bytes with length 9 give a 5-byte raw body; the padding up to 12 is
  // neither checked nor included, and callers step to the next parameter themselves.
  if (b.size() < 4) return Fail(ErrParamHeaderTooShort);
  std::uint16_t len = Get16(b.data() + 2);
  if (len < 4)
    return Fail(WrapF(ErrParamHeaderSelfReportedLengthShorter,
                      fmt::format(": param self reported length ({}) shorter than header length "
                                  "({})",
                                  len, 4)));
  if (b.size() < len)
    return Fail(WrapF(ErrParamHeaderSelfReportedLengthLonger,
                      fmt::format(": param length ({}) shorter than its self reported length ({})",
                                  b.size(), len)));
  ParamHeader h;
  h.typ = Get16(b.data());
  // The action bits come from the high byte of the type, which is why b[0] is masked rather than
  // the 16-bit value.
  h.unrecognizedAction = b[0] & kParamActionMask;
  h.len = len;
  h.raw = b.subspan(4, len - 4);
  return h;
}

// Decodes one parameter whose type is passed separately; callers take it from the same first two
// bytes of `b`. The body comes from ParseParamHeader, fixed-size kinds check their body size
// first, and Chunk List and Supported Extensions copy their bytes. Any type not listed fails with
// ErrParamTypeUnhandled.
Result<Param> BuildParam(std::uint16_t type, ByteView b) {
  auto h = ParseParamHeader(b);
  if (!h) return Fail(h.error());
  ByteView body = h->raw;
  switch (type) {
    case kParamHeartbeatInfo: return Param{ParamHeartbeatInfo{body}};
    case kParamStateCookie: return Param{ParamStateCookie{body}};
    case kParamOutSSNResetReq: {
      if (body.size() < 12) return Fail(ErrSSNResetRequestParamTooShort);
      ParamOutgoingResetRequest r;
      r.reconfigRequestSequenceNumber = Get32(body.data());
      r.reconfigResponseSequenceNumber = Get32(body.data() + 4);
      r.senderLastTSN = Get32(body.data() + 8);
      // Identifiers fill the rest two bytes at a time and a final odd byte is skipped; e.g. a
      // 17-byte body yields two identifiers, at 12 and 14.
      for (std::size_t i = 12; i + 2 <= body.size(); i += 2)
        r.streamIdentifiers.push_back(Get16(body.data() + i));
      return Param{std::move(r)};
    }
    case kParamReconfigResp: {
      if (body.size() < 8) return Fail(ErrReconfigRespParamTooShort);
      return Param{ParamReconfigResponse{Get32(body.data()), Get32(body.data() + 4)}};
    }
    case kParamEcnCapable: return Param{ParamECNCapable{}};
    case kParamZeroChecksumAcceptable:
      // Compares the whole parameter length, header included: 4 header bytes plus a 4-byte value.
      if (h->len != 8) return Fail(ErrZeroChecksumParamInvalidLength);
      return Param{ParamZeroChecksumAcceptable{Get32(body.data())}};
    case kParamRandom: return Param{ParamRandom{body}};
    case kParamChunkList: return Param{ParamChunkList{{body.begin(), body.end()}}};
    case kParamReqHMACAlgo: {
      if (body.size() % 2 != 0) return Fail(ErrInvalidChunkLength);
      ParamRequestedHMACAlgorithm r;
      for (std::size_t i = 0; i < body.size(); i += 2) {
        std::uint16_t id = Get16(body.data() + i);
        // Only identifiers 1 and 3 are accepted; 0 and 2 get their own wording in the error and
        // anything else its number.
        if (id != 1 && id != 3) {
          std::string name = id == 0   ? "HMAC Reserved (0x00)"
                             : id == 2 ? "HMAC Reserved (0x02)"
                                       : fmt::format("Unknown HMAC Algorithm type: {}", id);
          return Fail(WrapF(ErrInvalidAlgorithmType, ": " + name));
        }
        r.availableAlgorithms.push_back(id);
      }
      return Param{std::move(r)};
    }
    case kParamSupportedExt: return Param{ParamSupportedExtensions{{body.begin(), body.end()}}};
    case kParamForwardTSNSupp: return Param{ParamForwardTSNSupported{}};
    default: return Fail(WrapF(ErrParamTypeUnhandled, ": " + ParamTypeName(type)));
  }
}

// Indexed by the Param variant's alternative index, so kTypes must list wire types in the same
// order as Param's alternatives; adding or reordering an alternative needs the same change here.
std::uint16_t ParamTypeOf(const Param& p) {
  static constexpr std::uint16_t kTypes[] = {
      kParamHeartbeatInfo, kParamStateCookie, kParamOutSSNResetReq,         kParamReconfigResp,
      kParamEcnCapable,    kParamZeroChecksumAcceptable, kParamRandom,      kParamChunkList,
      kParamReqHMACAlgo,   kParamSupportedExt,           kParamForwardTSNSupp};
  return kTypes[p.index()];
}

// Writes the type, a zero length and the body, then patches the length to header plus body without
// padding; padding between parameters is the caller's job. Example: a Reconfig Response gets
// length 4 + 8 = 12. ECN Capable and Forward TSN Supported have no branch, so they come out as
// bare 4-byte headers.
void MarshalParam(const Param& p, Buffer& o) {
  std::size_t start = o.size();
  Put16(o, ParamTypeOf(p));
  Put16(o, 0);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ParamHeartbeatInfo>) {
          Append(o, v.heartbeatInformation);
        } else if constexpr (std::is_same_v<T, ParamStateCookie>) {
          Append(o, v.cookie);
        } else if constexpr (std::is_same_v<T, ParamOutgoingResetRequest>) {
          Put32(o, v.reconfigRequestSequenceNumber);
          Put32(o, v.reconfigResponseSequenceNumber);
          Put32(o, v.senderLastTSN);
          for (auto s : v.streamIdentifiers) Put16(o, s);
        } else if constexpr (std::is_same_v<T, ParamReconfigResponse>) {
          Put32(o, v.reconfigResponseSequenceNumber);
          Put32(o, v.result);
        } else if constexpr (std::is_same_v<T, ParamZeroChecksumAcceptable>) {
          Put32(o, v.edmid);
        } else if constexpr (std::is_same_v<T, ParamRandom>) {
          Append(o, v.randomData);
        } else if constexpr (std::is_same_v<T, ParamChunkList> ||
                             std::is_same_v<T, ParamSupportedExtensions>) {
          // Both hold one byte per chunk type code, so the same bytes are written for either.
          Append(o, v.chunkTypes);
        } else if constexpr (std::is_same_v<T, ParamRequestedHMACAlgorithm>) {
          for (auto a : v.availableAlgorithms) Put16(o, a);
        }
      },
      p);
  Set16(o, start + 2, static_cast<std::uint16_t>(o.size() - start));
}

// Describes a parameter by serializing it: its name, its length with the header, and a hex dump of
// the body alone.
std::string ParamString(const Param& p) {
  Buffer b;
  MarshalParam(p, b);
  return fmt::format("{} ({}): {}", ParamTypeName(ParamTypeOf(p)), b.size(),
                     HexDump(ByteView(b).subspan(4)));
}

// ---- error causes --------------------------------------------------------------------------

ErrorCause ErrorCause::Make(std::uint16_t code, ByteView body) {
  // Unlike BuildErrorCause, which leaves raw pointing into the packet, this copies the body into a
  // new buffer held in `owned`, so raw stays valid after `body` is gone.
  ErrorCause c;
  c.code = code;
  auto buf = std::make_shared<Buffer>(body.begin(), body.end());
  c.raw = ByteView(*buf);
  c.owned = std::move(buf);
  return c;
}

std::string ErrorCause::String() const {
  std::string name = ErrorCauseCodeName(code);
  // Only User Initiated Abort and Protocol Violation append their body, read as text; other codes
  // give just the name.
  if (code == kCauseUserInitiatedAbort || code == kCauseProtocolViolation)
    return name + ": " + std::string(raw.begin(), raw.end());
  return name;
}

// Reads one cause and returns it with its unpadded length so ParseCauses can step past it and its
// padding; raw is a view into `b`. Example: length 7 in a 12-byte view gives a 3-byte body and 7,
// and the caller moves 8.
Result<std::pair<ErrorCause, std::size_t>> BuildErrorCause(ByteView b) {
  if (b.size() < 4) return Fail(ErrCauseTooShort);
  std::uint16_t len = Get16(b.data() + 2);
  if (len < 4 || len > b.size()) return Fail(ErrCauseLengthInvalid);
  ErrorCause c;
  c.code = Get16(b.data());
  c.raw = b.subspan(4, len - 4);
  return std::make_pair(c, std::size_t{len});
}

Status MarshalErrorCause(const ErrorCause& c, Buffer& o) {
  // A body over kMaxErrorCauseValueLen is rejected before anything is written, leaving the buffer
  // unchanged.
  if (c.raw.size() > kMaxErrorCauseValueLen) return Fail(ErrCauseLengthInvalid);
  Put16(o, c.code);
  Put16(o, static_cast<std::uint16_t>(4 + c.raw.size()));
  Append(o, c.raw);
  return Ok();
}

// ---- chunks --------------------------------------------------------------------------------

void NormalizeIForwardTSNStreams(std::vector<ChunkIForwardTSNStream>& s) {
  // Merges entries for the same stream and ordering, keeping the first one's position and the
  // later message identifier by serial comparison, so each (stream, unordered) pair appears once
  // in first-seen order. Example: (5, ordered, 10), (7, ordered, 1), (5, ordered, 12) become (5,
  // ordered, 12), (7, ordered, 1), while an unordered entry for stream 5 stays separate.
  if (s.size() < 2) return;
  std::vector<ChunkIForwardTSNStream> out;
  out.reserve(s.size());
  std::unordered_map<std::uint32_t, std::size_t> index;  // key (stream << 1 | U) -> position
  for (const auto& e : s) {
    // The 16-bit identifier sits above the unordered bit, so distinct pairs always get distinct
    // keys.
    std::uint32_t key = (std::uint32_t{e.identifier} << 1) | (e.unordered ? 1u : 0u);
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh)
      out.push_back(e);
    else if (Sna32LT(out[it->second].messageIdentifier, e.messageIdentifier))
      out[it->second].messageIdentifier = e.messageIdentifier;
  }
  s = std::move(out);
}

// Switches on the Chunk variant index, so the cases must follow the order of Chunk's alternatives;
// index 0 covers DATA and I-DATA through iData, and any index past 14 is taken as I-FORWARD-TSN.
std::uint8_t ChunkTypeOf(const Chunk& c) {
  switch (c.index()) {
    case 0: return std::get<ChunkPayloadData>(c).iData ? kChunkIData : kChunkPayloadData;
    case 1: return kChunkInit;
    case 2: return kChunkInitAck;
    case 3: return kChunkSack;
    case 4: return kChunkHeartbeat;
    case 5: return kChunkHeartbeatAck;
    case 6: return kChunkAbort;
    case 7: return kChunkShutdown;
    case 8: return kChunkShutdownAck;
    case 9: return kChunkError;
    case 10: return kChunkCookieEcho;
    case 11: return kChunkCookieAck;
    case 12: return kChunkShutdownComplete;
    case 13: return kChunkReconfig;
    case 14: return kChunkForwardTSN;
    default: return kChunkIForwardTSN;
  }
}

// Applies rules the decoder does not: INIT and INIT-ACK need a nonzero initiate tag, nonzero
// stream counts and a window of at least 1500, and an INIT also fails if an unrecognized parameter
// asks for stop or stop-and-report. An I-FORWARD-TSN is counted after merging duplicates. Other
// chunks, and ones that pass, get the default result.
CheckResult CheckChunk(const Chunk& c) {
  if (auto* i = std::get_if<ChunkInit>(&c)) {
    if (i->initiateTag == 0) return {true, ErrChunkTypeInitInitiateTagZero};
    if (i->numInboundStreams == 0) return {true, ErrInitInboundStreamRequestZero};
    if (i->numOutboundStreams == 0) return {true, ErrInitOutboundStreamRequestZero};
    if (i->advertisedReceiverWindowCredit < 1500) return {true, ErrInitAdvertisedReceiver1500};
    for (const auto& u : i->unrecognizedParams)
      if (u.unrecognizedAction == kParamActionStop ||
          u.unrecognizedAction == kParamActionStopAndReport)
        return {true, ErrInitUnknownParam};
    return {};
  }
  if (auto* i = std::get_if<ChunkInitAck>(&c)) {
    if (i->initiateTag == 0) return {true, ErrChunkTypeInitAckInitiateTagZero};
    if (i->numInboundStreams == 0) return {true, ErrInitAckInboundStreamRequestZero};
    if (i->numOutboundStreams == 0) return {true, ErrInitAckOutboundStreamRequestZero};
    if (i->advertisedReceiverWindowCredit < 1500) return {true, ErrInitAckAdvertisedReceiver1500};
    return {};
  }
  if (auto* f = std::get_if<ChunkIForwardTSN>(&c)) {
    // Works on a copy, so the chunk itself is not altered.
    auto s = f->streams;
    NormalizeIForwardTSNStreams(s);
    if (s.size() > kMaxIForwardTSNStreams)
      return {true, WrapF(ErrIForwardTSNTooManyStreams,
                          fmt::format(": {} exceeds {}", s.size(), kMaxIForwardTSNStreams))};
  }
  return {};
}

// Writes the header layout ParsePayloadData reads: for I-DATA a reserved zero after the stream
// identifier, the message identifier, then the payload type on a beginning fragment or the
// fragment sequence number otherwise; for DATA the stream sequence number and payload type.
void MarshalPayloadData(const ChunkPayloadData& d, Buffer& o) {
  std::uint8_t flags = (d.endingFragment ? 0x01 : 0) | (d.beginningFragment ? 0x02 : 0) |
                       (d.unordered ? 0x04 : 0) | (d.immediateSack ? 0x08 : 0);
  std::size_t lenAt;
  BeginChunk(o, d.iData ? kChunkIData : kChunkPayloadData, flags, lenAt);
  Put32(o, d.tsn);
  Put16(o, d.streamIdentifier);
  if (d.iData) {
    Put16(o, 0);
    Put32(o, d.messageIdentifier);
    Put32(o, d.beginningFragment ? d.payloadType : d.fragmentSequenceNumber);
  } else {
    Put16(o, d.streamSequenceNumber);
    Put32(o, d.payloadType);
  }
  Append(o, d.userData);
  (void)EndChunk(o, lenAt);
}

// Appends one chunk without trailing padding. Payload chunks go through MarshalPayloadData; every
// other kind gets a header with zero flags, its body from the visitor, then its length patched by
// EndChunk.
Status MarshalChunk(const Chunk& c, Buffer& o) {
  if (auto* d = std::get_if<ChunkPayloadData>(&c)) {
    MarshalPayloadData(*d, o);
    return Ok();
  }
  std::size_t lenAt = 0;
  std::uint8_t typ = ChunkTypeOf(c);
  std::size_t begin = o.size();
  BeginChunk(o, typ, 0, lenAt);
  Status st = Ok();
  // Kinds with no branch below, such as SHUTDOWN-ACK and COOKIE-ACK, produce a 4-byte chunk with
  // an empty value.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChunkInit> || std::is_same_v<T, ChunkInitAck>) {
          MarshalInitCommon(v, o);
        } else if constexpr (std::is_same_v<T, ChunkHeartbeat> ||
                             std::is_same_v<T, ChunkHeartbeatAck>) {
          // Exactly one parameter, and it must be Heartbeat Info; the error chosen tells which of
          // the two rules failed.
          if (v.params.size() != 1 || !std::holds_alternative<ParamHeartbeatInfo>(v.params[0])) {
            if constexpr (std::is_same_v<T, ChunkHeartbeat>)
              st = Fail(v.params.size() != 1 ? ErrHeartbeatMarshalNoInfo : ErrHeartbeatParam);
            else
              st = Fail(v.params.size() != 1 ? ErrHeartbeatAckParams
                                              : ErrHeartbeatAckNotHeartbeatInfo);
            return;
          }
          MarshalParam(v.params[0], o);
        } else if constexpr (std::is_same_v<T, ChunkAbort> || std::is_same_v<T, ChunkError>) {
          // ABORT and ERROR share the cause layout, so both write their causes the same way.
          st = MarshalCauses(v.errorCauses, o);
        } else if constexpr (std::is_same_v<T, ChunkShutdown>) {
          Put32(o, v.cumulativeTSNAck);
        } else if constexpr (std::is_same_v<T, ChunkCookieEcho>) {
          Append(o, v.cookie);
        } else if constexpr (std::is_same_v<T, ChunkSelectiveAck>) {
          Put32(o, v.cumulativeTSNAck);
          Put32(o, v.advertisedReceiverWindowCredit);
          // The counts come from the vectors written right after, so the decoder's byte-count
          // check holds for the output.
          Put16(o, static_cast<std::uint16_t>(v.gapAckBlocks.size()));
          Put16(o, static_cast<std::uint16_t>(v.duplicateTSN.size()));
          for (auto g : v.gapAckBlocks) {
            Put16(o, g.start);
            Put16(o, g.end);
          }
          for (auto t : v.duplicateTSN) Put32(o, t);
        } else if constexpr (std::is_same_v<T, ChunkForwardTSN>) {
          Put32(o, v.newCumulativeTSN);
          for (auto s : v.streams) {
            Put16(o, s.identifier);
            Put16(o, s.sequence);
          }
        } else if constexpr (std::is_same_v<T, ChunkIForwardTSN>) {
          // Merges duplicate stream entries on a copy before counting and writing, the same
          // normalization CheckChunk applies.
          auto s = v.streams;
          NormalizeIForwardTSNStreams(s);
          if (s.size() > kMaxIForwardTSNStreams) {
            st = Fail(WrapF(ErrIForwardTSNTooManyStreams,
                            fmt::format(": {} exceeds {}", s.size(), kMaxIForwardTSNStreams)));
            return;
          }
          Put32(o, v.newCumulativeTSN);
          for (auto e : s) {
            Put16(o, e.identifier);
            // Only the lowest bit of this 16-bit field carries the unordered flag; the decoder
            // reads it with & 1.
            Put16(o, e.unordered ? 1 : 0);
            Put32(o, e.messageIdentifier);
          }
        } else if constexpr (std::is_same_v<T, ChunkReconfig>) {
          MarshalParam(v.paramA, o);
          // The second parameter starts after padding to 4, where the decoder looks for it.
          if (v.paramB) {
            PadTo4(o);
            MarshalParam(*v.paramB, o);
          }
        }
      },
      c);
  // The header was already written, so the buffer goes back to `begin`, dropping the whole partial
  // chunk.
  if (!st) {
    o.resize(begin);
    return st;
  }
  return EndChunk(o, lenAt);
}

// Decodes the chunk at the start of `b` and returns it with its value length, excluding header and
// padding; UnmarshalPacket adds both to reach the next chunk. Unknown types are rejected before
// the header is read, and the caller must supply at least kChunkHeaderSize bytes.
Result<std::pair<Chunk, std::size_t>> UnmarshalChunk(ByteView b) {
  std::uint8_t typ = b[0];
  switch (typ) {
    case kChunkPayloadData: case kChunkInit: case kChunkInitAck: case kChunkSack: case kChunkHeartbeat:
    case kChunkHeartbeatAck: case kChunkAbort: case kChunkShutdown: case kChunkShutdownAck: case kChunkError:
    case kChunkCookieEcho: case kChunkCookieAck: case kChunkShutdownComplete: case kChunkIData: case kChunkReconfig:
    case kChunkForwardTSN: case kChunkIForwardTSN:
      break;
    default:
      return Fail(WrapF(ErrUnmarshalUnknownChunkType, ": " + ChunkTypeName(typ)));
  }
  auto rc = ParseChunkHeader(b);
  if (!rc) return Fail(rc.error());
  ByteView v = rc->value;
  // Pairs every decoded chunk with the same value length, whatever its type.
  auto done = [&](Chunk c) { return std::make_pair(std::move(c), v.size()); };
  switch (typ) {
    case kChunkPayloadData:
    case kChunkIData: {
      // Checks the header size for this type, since ParsePayloadData reads fixed offsets without
      // bounds checks.
      if (v.size() < (typ == kChunkIData ? kIDataHeaderSize : kPayloadDataHeaderSize))
        return Fail(ErrChunkPayloadSmall);
      return done(ParsePayloadData(typ, rc->flags, v));
    }
    case kChunkInit:
    case kChunkInitAck: {
      bool ack = typ == kChunkInitAck;
      if (v.size() < kInitChunkMinLength)
        return Fail(WrapF(ack ? ErrChunkNotLongEnoughForParams : ErrChunkValueNotLongEnough,
                          fmt::format(": {} actual: {}", kInitChunkMinLength, v.size())));
      // INIT and INIT-ACK carry no flags, so any set bit rejects the chunk.
      if (rc->flags != 0) return Fail(ack ? ErrChunkTypeInitAckFlagZero : ErrChunkTypeInitFlagZero);
      auto common = ParseInitCommon(v, ack);
      if (!common) return Fail(common.error());
      if (ack) {
        ChunkInitAck c;
        // Both chunk types derive from ChunkInitCommon, so the parsed fields are moved into that
        // base part.
        static_cast<ChunkInitCommon&>(c) = std::move(*common);
        return done(std::move(c));
      }
      ChunkInit c;
      static_cast<ChunkInitCommon&>(c) = std::move(*common);
      return done(std::move(c));
    }
    case kChunkSack: {
      if (v.size() < kSelectiveAckHeaderSize)
        return Fail(WrapF(ErrSackSizeNotLargeEnoughInfo,
                          fmt::format(": {} remaining, needs {} bytes", v.size(),
                                      kSelectiveAckHeaderSize)));
      ChunkSelectiveAck s;
      s.cumulativeTSNAck = Get32(v.data());
      s.advertisedReceiverWindowCredit = Get32(v.data() + 4);
      std::size_t nGap = Get16(v.data() + 8), nDup = Get16(v.data() + 10);
      // Every byte after the fixed header must belong to a 4-byte gap block or duplicate TSN; e.g.
      // 3 entries in total need exactly 12 such bytes.
      if (4 * (nGap + nDup) != v.size() - kSelectiveAckHeaderSize)
        return Fail(ErrSackSizeNotMatchPredicted);
      s.gapAckBlocks.reserve(nGap);
      std::size_t off = 12;
      for (std::size_t i = 0; i < nGap; ++i, off += 4)
        s.gapAckBlocks.push_back({Get16(v.data() + off), Get16(v.data() + off + 2)});
      for (std::size_t i = 0; i < nDup; ++i, off += 4) s.duplicateTSN.push_back(Get32(v.data() + off));
      return done(std::move(s));
    }
    case kChunkHeartbeat: {
      auto p = ParseHeartbeatValue(v, false);
      if (!p) return Fail(p.error());
      return done(ChunkHeartbeat{std::move(*p)});
    }
    case kChunkHeartbeatAck: {
      auto p = ParseHeartbeatValue(v, true);
      if (!p) return Fail(p.error());
      return done(ChunkHeartbeatAck{std::move(*p)});
    }
    case kChunkAbort: {
      auto c = ParseCauses(v, ErrBuildAbortChunkFailed);
      if (!c) return Fail(c.error());
      return done(ChunkAbort{rc->flags, std::move(*c)});
    }
    case kChunkError: {
      auto c = ParseCauses(v, ErrBuildErrorChunkFailed);
      if (!c) return Fail(c.error());
      return done(ChunkError{std::move(*c)});
    }
    case kChunkShutdown:
      // SHUTDOWN's value is exactly the 4-byte cumulative TSN ack.
      if (v.size() != 4) return Fail(ErrInvalidChunkSize);
      return done(ChunkShutdown{Get32(v.data())});
    case kChunkShutdownAck: return done(ChunkShutdownAck{});
    // The cookie is taken from the value without further checks.
    case kChunkCookieEcho: return done(ChunkCookieEcho{v});
    case kChunkCookieAck: return done(ChunkCookieAck{});
    case kChunkShutdownComplete: return done(ChunkShutdownComplete{rc->flags});
    case kChunkForwardTSN: {
      if (v.size() < 4) return Fail(ErrChunkTooShort);
      std::size_t rest = v.size() - 4;
      // Each stream entry is 4 bytes, an identifier and a sequence number, so any remainder after
      // the cumulative TSN rejects the chunk.
      if (rest % 4 != 0)
        return Fail(Error::Wrap(ErrMarshalStreamFailed.Message() + ": " + ErrChunkTooShort.Message(),
                                ErrMarshalStreamFailed, ErrChunkTooShort));
      ChunkForwardTSN f;
      f.newCumulativeTSN = Get32(v.data());
      for (std::size_t off = 4; off < v.size(); off += 4)
        f.streams.push_back({Get16(v.data() + off), Get16(v.data() + off + 2)});
      return done(std::move(f));
    }
    case kChunkIForwardTSN: {
      if (v.size() < 4) return Fail(ErrIForwardTSNChunkTooShort);
      std::size_t rest = v.size() - 4;
      // Entries are 8 bytes: identifier, a 16-bit field whose low bit is the unordered flag, and
      // the message identifier.
      if (rest % 8 != 0)
        return Fail(Error::Wrap(
            ErrMarshalStreamFailed.Message() + ": " + ErrIForwardTSNChunkInvalidLength.Message(),
            ErrMarshalStreamFailed, ErrIForwardTSNChunkInvalidLength));
      // The entry count is capped before any entry is stored; a value of 4 + 8n bytes holds n
      // entries.
      if (rest / 8 > kMaxIForwardTSNStreams)
        return Fail(WrapF(ErrIForwardTSNTooManyStreams,
                          fmt::format(": {} exceeds {}", rest / 8, kMaxIForwardTSNStreams)));
      ChunkIForwardTSN f;
      f.newCumulativeTSN = Get32(v.data());
      for (std::size_t off = 4; off < v.size(); off += 8)
        f.streams.push_back({Get16(v.data() + off), (Get16(v.data() + off + 2) & 1) != 0,
                             Get32(v.data() + off + 4)});
      // Received duplicates are merged, so the decoded chunk matches what MarshalChunk would
      // write.
      NormalizeIForwardTSNStreams(f.streams);
      return done(std::move(f));
    }
    case kChunkReconfig: {
      auto tooShort = [] {
        return Fail(Error::Wrap(
            ErrChunkParseParamTypeFailed.Message() + ": " + ErrParamPacketTooShort.Message(),
            ErrChunkParseParamTypeFailed, ErrParamPacketTooShort));
      };
      // A RECONFIG holds one parameter and optionally a second after padding to 4. Example: a
      // first parameter of length 18 puts the second at 20; if the value ends at 20, paramB stays
      // empty.
      if (v.size() < 2) return tooShort();
      auto a = BuildParam(Get16(v.data()), v);
      if (!a) return Fail(a.error());
      // Read again only to locate the second parameter; BuildParam has already checked it fits the
      // value.
      std::size_t lenA = Get16(v.data() + 2);
      std::size_t offB = (lenA + 3) & ~std::size_t{3};
      ChunkReconfig r{std::move(*a), std::nullopt};
      if (offB < v.size()) {
        // A single leftover byte cannot hold a type; two or three bytes still reach BuildParam,
        // which rejects them as a header that is too short.
        if (v.size() - offB == 1) return tooShort();
        auto bp = BuildParam(Get16(v.data() + offB), v.subspan(offB));
        if (!bp) return Fail(bp.error());
        r.paramB = std::move(*bp);
      }
      return done(std::move(r));
    }
  }
  // Every type the first switch admits returns from the second, so this is reached only if a type
  // is added to the first list alone.
  return Fail(WrapF(ErrUnmarshalUnknownChunkType, ": " + ChunkTypeName(typ)));
}

// Lists duplicate TSNs space-separated in brackets, then one line per gap block.
std::string ChunkSelectiveAck::String() const {
  std::string dups = "[";
  for (std::size_t i = 0; i < duplicateTSN.size(); ++i)
    dups += (i ? " " : "") + std::to_string(duplicateTSN[i]);
  dups += "]";
  std::string res = fmt::format("SACK cumTsnAck={} arwnd={} dupTsn={}", cumulativeTSNAck,
                                advertisedReceiverWindowCredit, dups);
  for (auto g : gapAckBlocks) res = fmt::format("{}\n gap ack: {} - {}", res, g.start, g.end);
  return res;
}

std::string ChunkForwardTSN::String() const {
  std::string res = fmt::format("New Cumulative TSN: {}\n", newCumulativeTSN);
  for (auto s : streams) res += fmt::format(" - si={}, ssn={}\n", s.identifier, s.sequence);
  return res;
}

std::string ChunkIForwardTSN::String() const {
  std::string res = fmt::format("New Cumulative TSN: {}\n", newCumulativeTSN);
  for (auto s : streams)
    res += fmt::format(" - si={} mid={} unordered={}\n", s.identifier, s.messageIdentifier,
                       s.unordered);
  return res;
}

// ---- packet --------------------------------------------------------------------------------

Result<Packet> UnmarshalPacket(ByteView raw) {
  // Rejects input shorter than the common header, then verifies the checksum over all of it before
  // decoding, so any altered byte fails with ErrChecksumMismatch. Chunks are then decoded back to
  // back until the offset lands exactly on the end.
  if (raw.size() < kPacketHeaderSize)
    return Fail(WrapF(ErrPacketRawTooSmall,
                      fmt::format(": raw only {} bytes, {} is the minimum length", raw.size(),
                                  kPacketHeaderSize)));
  // Assembled least significant byte first, the order StampChecksum writes, so packets marshalled
  // here verify here.
  std::uint32_t theirs = std::uint32_t{raw[8]} | (std::uint32_t{raw[9]} << 8) |
                         (std::uint32_t{raw[10]} << 16) | (std::uint32_t{raw[11]} << 24);
  std::uint32_t ours = GeneratePacketChecksum(raw);
  if (theirs != ours)
    return Fail(WrapF(ErrChecksumMismatch, fmt::format(": {} ours: {}", theirs, ours)));
  Packet p;
  p.sourcePort = Get16(raw.data());
  p.destinationPort = Get16(raw.data() + 2);
  p.verificationTag = Get32(raw.data() + 4);
  std::size_t off = kPacketHeaderSize;
  while (true) {
    // Stops only when the last step ends exactly at the end; overshooting is reported as an error.
    if (off == raw.size()) break;
    if (off > raw.size())
      return Fail(WrapF(ErrParseSCTPChunkNotEnoughData,
                        fmt::format(": parsed past end of buffer by {} bytes (offset {}, length {})",
                                    off - raw.size(), off, raw.size())));
    if (raw.size() - off < kChunkHeaderSize)
      return Fail(WrapF(ErrParseSCTPChunkNotEnoughData,
                        fmt::format(": offset {} remaining {}", off, raw.size() - off)));
    auto c = UnmarshalChunk(raw.subspan(off));
    if (!c) return Fail(c.error());
    std::size_t vlen = c->second;
    p.chunks.push_back(std::move(c->first));
    // Steps over header, value and padding; e.g. a 5-byte value moves 4 + 5 + 3 = 12. A final
    // chunk whose padding is absent from the input carries the offset past the end, which the
    // check above rejects.
    off += 4 + vlen + ((4 - vlen % 4) % 4);
  }
  return p;
}

// Sums the packet and writes the result into bytes 8 to 11, least significant byte first; the span
// must begin at the packet's first header byte.
void StampChecksum(std::span<std::uint8_t> b) {
  std::uint32_t sum = GeneratePacketChecksum(b);
  b[8] = static_cast<std::uint8_t>(sum);
  b[9] = static_cast<std::uint8_t>(sum >> 8);
  b[10] = static_cast<std::uint8_t>(sum >> 16);
  b[11] = static_cast<std::uint8_t>(sum >> 24);
}

// Appends the packet after whatever `o` already holds: the common header with a zero checksum,
// then each chunk padded to 4. If any chunk fails, `o` is restored to its old size. With
// doChecksum false the checksum field stays zero.
Status MarshalPacketInto(const Packet& p, bool doChecksum, Buffer& o) {
  std::size_t base = o.size();
  Put16(o, p.sourcePort);
  Put16(o, p.destinationPort);
  Put32(o, p.verificationTag);
  Put32(o, 0);
  for (const auto& c : p.chunks) {
    if (auto s = MarshalChunk(c, o); !s) {
      o.resize(base);
      return s;
    }
    PadTo4(o);
  }
  // Runs last, over this packet's bytes alone, since every chunk must be in place before the sum
  // is taken.
  if (doChecksum) StampChecksum(std::span<std::uint8_t>(o).subspan(base));
  return Ok();
}

Result<Buffer> MarshalPacket(const Packet& p, bool doChecksum) {
  Buffer o;
  if (auto s = MarshalPacketInto(p, doChecksum, o); !s) return Fail(s.error());
  return o;
}

// SACK and the two forward-TSN chunks print their details; every other chunk prints only its type
// name.
std::string Packet::String() const {
  std::string res = fmt::format(
      "Packet:\n\tsourcePort: {}\n\tdestinationPort: {}\n\tverificationTag: {}\n\t", sourcePort,
      destinationPort, verificationTag);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string s;
    const Chunk& c = chunks[i];
    if (auto* k = std::get_if<ChunkSelectiveAck>(&c))
      s = k->String();
    else if (auto* f = std::get_if<ChunkForwardTSN>(&c))
      s = f->String();
    else if (auto* f2 = std::get_if<ChunkIForwardTSN>(&c))
      s = f2->String();
    else
      s = ChunkTypeName(ChunkTypeOf(c));
    res += fmt::format("Chunk {}:\n {}", i, s);
  }
  return res;
}

}  // namespace wd::sctp
