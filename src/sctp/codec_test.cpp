/*
 * Unit tests that feed hand-built byte sequences to UnmarshalPacket, BuildParam and
 * BuildErrorCause and check which Error value comes back. They also check that marshal, unmarshal
 * and marshal again gives the same bytes for each chunk kind the codec writes. Packets are a fixed
 * 12-byte common header plus chunk bytes. Unless a case needs a bad checksum, the packet is sealed
 * with StampChecksum before decoding, because UnmarshalPacket rejects a checksum that does not
 * match. Errors are matched with Is against the exported values, and by exact message text where a
 * case gives one.
 */
#include "sctp/codec.h"

#include <gtest/gtest.h>

#include "sctp/checksum.h"

namespace wd::sctp {
namespace {

// Ports 5000 (0x1388) in both directions, verification tag 1, and a zero checksum field that
// Sealed fills in.
Buffer Hdr() { return Buffer{0x13, 0x88, 0x13, 0x88, 0, 0, 0, 1, 0, 0, 0, 0}; }

// Takes b by value, so the caller's buffer stays unstamped and can be reused for unsealed cases.
Buffer Sealed(Buffer b) {
  StampChecksum(b);
  return b;
}

Buffer Cat(Buffer a, std::initializer_list<std::uint8_t> more) {
  a.insert(a.end(), more);
  return a;
}

TEST(Checksum, KnownVector) {
  // RFC 3720 B.4: 32 bytes of zeros.
  Buffer zeros(32, 0);
  EXPECT_EQ(Crc32cUpdate(0, zeros), 0x8A9136AAu);
  Buffer inc(32);
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Crc32cUpdate(0, inc), 0x46DD794Eu);
  // Chaining over pieces equals the whole.
  EXPECT_EQ(Crc32cUpdate(Crc32cUpdate(0, ByteView(inc).first(5)), ByteView(inc).subspan(5)),
            0x46DD794Eu);
}

// seal asks for a valid checksum to be stamped first; text is the exact message expected, or null
// to check only the error identity.
struct BadPacketCase {
  const char* name;
  Buffer raw;
  bool seal;
  const Error* want;
  const char* text;
};

TEST(PacketDecode, MalformedInputs) {
  // Worked lengths: the unpadded DATA has length 17 in a 29-byte packet, and its padded end at 32
  // lies 3 bytes past the buffer. The COOKIE ACK case leaves 3 bytes at offset 16, under a chunk
  // header. Four zero bytes form a chunk of length 0, whose value length 0 − 4 wraps to 65532. The
  // SACK announcing one gap block and no duplicates predicts a 16-byte value but has 20.
  std::vector<BadPacketCase> cases = {
      {"11 bytes", Buffer(11, 0), false, &ErrPacketRawTooSmall,
       "raw is smaller than the minimum length for a SCTP packet: raw only 11 bytes, 12 is the "
       "minimum length"},
      {"zero checksum field", Cat(Hdr(), {7, 0, 0, 4}), false, &ErrChecksumMismatch, nullptr},
      // DATA with one byte of user data (length 17), no padding.
      {"unpadded last chunk",
       Cat(Hdr(), {0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 0xAA}), true,
       &ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: parsed past end of "
       "buffer by 3 bytes (offset 32, length 29)"},
      {"three stray bytes", Cat(Hdr(), {11, 0, 0, 4, 0, 0, 0}), true,
       &ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: offset 16 remaining 3"},
      {"nonzero padding", Cat(Hdr(), {0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 0xAA, 1, 2, 3}),
       true, &ErrChunkHeaderPaddingNonZero, "chunk padding is non-zero at offset: 19 "},
      {"four zero bytes", Cat(Hdr(), {11, 0, 0, 4, 0, 0, 0, 0}), true,
       &ErrChunkHeaderNotEnoughSpace,
       "not enough data left in SCTP packet to satisfy requested length: remain 0 req 65532 "},
      {"unknown type after sack",
       Cat(Hdr(), {3, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 0, 13, 0, 0, 4}), true,
       &ErrUnmarshalUnknownChunkType,
       "failed to unmarshal, contains unknown chunk type: Unknown ChunkType: 13"},
      {"data 11-byte value", Cat(Hdr(), {0, 3, 0, 15, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}), true,
       &ErrChunkPayloadSmall, nullptr},
      {"sack size mismatch",
       Cat(Hdr(), {3, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}),
       true, &ErrSackSizeNotMatchPredicted, nullptr},
      {"forward-tsn 10-byte value", Cat(Hdr(), {192, 0, 0, 14, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0}),
       true, &ErrMarshalStreamFailed, nullptr},
      {"shutdown 5-byte value", Cat(Hdr(), {7, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0}), true,
       &ErrInvalidChunkSize, nullptr},
      {"init 12-byte value with flags", Cat(Hdr(), {1, 1, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}),
       true, &ErrChunkValueNotLongEnough,
       "chunk Value isn't long enough for mandatory parameters exp: 16 actual: 12"},
      {"reconfig with incoming reset request (14)",
       Cat(Hdr(), {130, 0, 0, 20, 0, 14, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), true,
       &ErrParamTypeUnhandled, nullptr},
      {"heartbeat with second parameter",
       Cat(Hdr(), {4, 0, 0, 16, 0, 1, 0, 5, 9, 0, 0, 0, 0, 1, 0, 4}), true,
       &ErrHeartbeatExtraNonZero, nullptr},
      {"abort cause length 2", Cat(Hdr(), {6, 0, 0, 8, 0, 12, 0, 2}), true, &ErrBuildAbortChunkFailed,
       nullptr},
  };
  // More: the FORWARD-TSN value of 10 is not 4 plus whole 4-byte entries. SHUTDOWN has 5 value
  // bytes where 4 are needed. The INIT case also has non-zero flags, yet the short value is what
  // gets reported. The HEARTBEAT info of length 5 is padded to 8 and then a second parameter
  // follows. The ABORT cause of length 2 is under its 4-byte header.
  for (auto& c : cases) {
    Buffer raw = c.seal ? Sealed(c.raw) : c.raw;
    auto p = UnmarshalPacket(raw);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(Is(p.error(), *c.want)) << c.name << ": " << p.error().Message();
    if (c.text) {
      EXPECT_EQ(p.error().Message(), c.text) << c.name;
    }
  }
}

TEST(PacketDecode, AcceptedShapes) {
  // A common header with no chunks is a valid packet and yields an empty chunk list.
  auto empty = UnmarshalPacket(Sealed(Hdr()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());

  // Flags 3 set both B and E, so this is a whole message in one DATA chunk, padded from 17 to 20.
  auto data = UnmarshalPacket(
      Sealed(Cat(Hdr(), {0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 0xAA, 0, 0, 0})));
  ASSERT_TRUE(data) << data.error().Message();
  auto& d = std::get<ChunkPayloadData>(data->chunks[0]);
  EXPECT_TRUE(d.beginningFragment && d.endingFragment);
  EXPECT_EQ(d.userData.size(), 1u);

  auto hbAck = UnmarshalPacket(Sealed(Cat(Hdr(), {5, 0, 0, 12, 0, 1, 0, 8, 1, 2, 3, 4})));
  ASSERT_TRUE(hbAck);
  EXPECT_TRUE(std::holds_alternative<ChunkHeartbeatAck>(hbAck->chunks[0]));

  // ERROR with one cause (length 5, padded) followed by a SACK.
  auto errSack = UnmarshalPacket(Sealed(Cat(
      Hdr(), {9, 0, 0, 9, 0, 3, 0, 5, 7, 0, 0, 0, 3, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(errSack) << errSack.error().Message();
  // The cause of length 5 is padded to 8 inside a chunk of length 9, which is itself padded to 12,
  // so the SACK starts at offset 24.
  ASSERT_EQ(errSack->chunks.size(), 2u);
  EXPECT_EQ(std::get<ChunkError>(errSack->chunks[0]).errorCauses.size(), 1u);
  EXPECT_EQ(std::get<ChunkSelectiveAck>(errSack->chunks[1]).cumulativeTSNAck, 1u);
}

TEST(PacketEncode, ChecksumAndPadding) {
  Packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5000;
  p.verificationTag = 0x01020304;
  p.chunks.push_back(ChunkCookieEcho{ByteView(reinterpret_cast<const std::uint8_t*>("abcde"), 5)});
  auto b = MarshalPacket(p, true);
  ASSERT_TRUE(b);
  // 12 header + 4 chunk header + 5 cookie bytes = 21, padded to 24.
  ASSERT_EQ(b->size(), 24u);
  EXPECT_EQ((*b)[15], 9);  // chunk length excludes padding
  // Byte 21 is the first padding byte after the cookie and must be zero.
  EXPECT_EQ((*b)[21], 0);
  std::uint32_t sum = GeneratePacketChecksum(*b);
  // The checksum sits at bytes 8–11, least significant byte first.
  EXPECT_EQ((*b)[8], sum & 0xff);
  EXPECT_EQ((*b)[11], sum >> 24);
  auto back = UnmarshalPacket(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->verificationTag, 0x01020304u);
  auto& ce = std::get<ChunkCookieEcho>(back->chunks[0]);
  EXPECT_EQ(std::string(ce.cookie.begin(), ce.cookie.end()), "abcde");

  // Without doChecksum the checksum field is left at zero.
  auto z = MarshalPacket(p, false);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[8] | (*z)[9] | (*z)[10] | (*z)[11], 0);
}

// Every chunk kind this system writes decodes back to the same content.
TEST(ChunkCodec, RoundTrips) {
  std::uint8_t cookie[32] = {1, 2, 3};
  std::uint8_t info[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<Chunk> chunks;
  ChunkInit init;
  init.initiateTag = 77;
  init.advertisedReceiverWindowCredit = 1 << 20;
  // 65535 checks that both stream counts survive at their 16-bit maximum.
  init.numInboundStreams = init.numOutboundStreams = 65535;
  init.initialTSN = 1000;
  init.params.push_back(ParamSupportedExtensions{{kChunkReconfig, kChunkForwardTSN, kChunkIData, kChunkIForwardTSN}});
  init.params.push_back(ParamForwardTSNSupported{});
  chunks.push_back(init);
  ChunkInitAck ack;
  // Copies init's common fields into the INIT-ACK; the state cookie is then placed first among its
  // parameters.
  static_cast<ChunkInitCommon&>(ack) = init;
  ack.params.insert(ack.params.begin(), ParamStateCookie{ByteView(cookie)});
  chunks.push_back(ack);
  chunks.push_back(ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(info)}}});
  chunks.push_back(ChunkAbort{0, {ErrorCause::Make(kCauseUserInitiatedAbort,
                                                   ByteView(reinterpret_cast<const std::uint8_t*>("close"), 5)),
                                  ErrorCause::Make(kCauseProtocolViolation,
                                                   ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1))}});
  chunks.push_back(ChunkShutdown{0xFFFFFFFF});
  // Gap block {4, 65535} puts a 16-bit end offset at its limit.
  chunks.push_back(ChunkSelectiveAck{5, 1500, {{2, 2}, {4, 65535}}, {}});
  chunks.push_back(ChunkForwardTSN{9, {{1, 4}}});
  // The two entries for stream 1 differ only in unordered, so they are distinct (stream, U) keys.
  chunks.push_back(ChunkIForwardTSN{9, {{1, false, 7}, {1, true, 2}}});
  chunks.push_back(ChunkReconfig{ParamOutgoingResetRequest{3, 0, 99, {1}},
                                 Param{ParamReconfigResponse{2, kReconfigResultInProgress}}});
  ChunkPayloadData idata;
  idata.iData = true;
  idata.beginningFragment = false;
  idata.endingFragment = true;
  idata.unordered = true;
  idata.tsn = 42;
  idata.messageIdentifier = 70000;
  idata.fragmentSequenceNumber = 3;
  idata.userData = ByteView(info);
  chunks.push_back(idata);

  for (const auto& c : chunks) {
    Packet p{5000, 5000, 1, {c}};
    auto raw = MarshalPacket(p, true);
    ASSERT_TRUE(raw) << ChunkTypeName(ChunkTypeOf(c));
    // For every kind except I-DATA the flags byte at offset 13 must be zero; the mask 0 turns the
    // check off for I-DATA.
    EXPECT_EQ((*raw)[13] & (ChunkTypeOf(c) == kChunkIData ? 0 : 0xff), 0) << "flags of control chunks";
    auto back = UnmarshalPacket(*raw);
    ASSERT_TRUE(back) << ChunkTypeName(ChunkTypeOf(c)) << ": " << back.error().Message();
    ASSERT_EQ(back->chunks.size(), 1u);
    EXPECT_EQ(ChunkTypeOf(back->chunks[0]), ChunkTypeOf(c));
    auto again = MarshalPacket(*back, true);
    ASSERT_TRUE(again);
    // Re-marshalling the decoded chunk must reproduce identical bytes, padding and checksum
    // included.
    EXPECT_EQ(*again, *raw) << ChunkTypeName(ChunkTypeOf(c));
  }

  // Field checks on a few that carry choices of this system.
  Packet p{5000, 5000, 1, {idata}};
  auto raw = MarshalPacket(p, true);
  EXPECT_EQ((*raw)[12], kChunkIData);
  // 0x05 is unordered (0x04) plus ending (0x01), with the beginning bit clear.
  EXPECT_EQ((*raw)[13], 0x05);
  auto back = UnmarshalPacket(*raw);
  auto& d = std::get<ChunkPayloadData>(back->chunks[0]);
  EXPECT_EQ(d.fragmentSequenceNumber, 3u);
  // Not a beginning fragment, so the shared slot carried the FSN and no payload type is decoded.
  EXPECT_EQ(d.payloadType, 0u);
  // 70000 − 65536 = 4464: the low 16 bits of the message identifier.
  EXPECT_EQ(d.streamSequenceNumber, 4464);
}

TEST(ParamCodec, Table) {
  Buffer b;
  MarshalParam(ParamSupportedExtensions{{kChunkReconfig, kChunkForwardTSN}}, b);
  // 0x82 and 0xC0 are chunk types 130 and 192; length 6 is 4 + 2 with no padding.
  EXPECT_EQ(b, (Buffer{0x80, 0x08, 0x00, 0x06, 0x82, 0xC0}));

  struct Case {
    Buffer raw;
    const Error* want;
  };
  std::vector<Case> cases = {
      {{0, 1, 0, 3}, &ErrParamHeaderSelfReportedLengthShorter},
      {{0, 1, 0, 12, 1, 2, 3, 4}, &ErrParamHeaderSelfReportedLengthLonger},
      {{0x80, 0x01, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0}, &ErrZeroChecksumParamInvalidLength},
      {{0x80, 0x04, 0, 6, 0, 2}, &ErrInvalidAlgorithmType},
      {{0, 13, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2}, &ErrSSNResetRequestParamTooShort},
      {{0, 5, 0, 8, 1, 2, 3, 4}, &ErrParamTypeUnhandled},
  };
  for (auto& c : cases) {
    // The type argument is read from the first two raw bytes, as a caller would after parsing the
    // header.
    auto p = BuildParam(static_cast<std::uint16_t>((c.raw[0] << 8) | c.raw[1]), c.raw);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), *c.want)) << p.error().Message();
  }
  auto hmac = BuildParam(0x8004, Buffer{0x80, 0x04, 0, 6, 0, 5});
  EXPECT_EQ(hmac.error().Message(), "invalid algorithm type: Unknown HMAC Algorithm type: 5");

  // Length 17 is 16 fixed bytes plus one byte, which is too few for a 16-bit stream identifier, so
  // the list comes back empty.
  Buffer req13{0, 13, 0, 17, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9};
  auto r = BuildParam(13, req13);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<ParamOutgoingResetRequest>(*r).streamIdentifiers.empty());
}

TEST(InitCheck, Table) {
  auto base = [] {
    ChunkInit i;
    i.initiateTag = 1;
    i.numInboundStreams = i.numOutboundStreams = 1;
    i.advertisedReceiverWindowCredit = 1500;
    return i;
  };
  auto withUnknown = [&](std::uint16_t typ) {
    ChunkInit i = base();
    // The action bits are the masked top two bits of the type, stored unshifted; length 4 means an
    // empty body.
    i.unrecognizedParams.push_back({typ, static_cast<std::uint8_t>((typ >> 8) & 0xC0), 4, {}});
    return i;
  };
  struct Case {
    ChunkInit init;
    const Error* want;
  };
  ChunkInit lowWnd = base();
  lowWnd.advertisedReceiverWindowCredit = 1499;
  ChunkInit zeroTagAndStreams = base();
  zeroTagAndStreams.initiateTag = 0;
  zeroTagAndStreams.numInboundStreams = 0;
  // zeroTagAndStreams shows the initiate tag is checked before the inbound stream count. 0x8020
  // carries the skip action and passes, where 0x0020 (stop) fails.
  std::vector<Case> cases = {{base(), nullptr},
                             {lowWnd, &ErrInitAdvertisedReceiver1500},
                             {zeroTagAndStreams, &ErrChunkTypeInitInitiateTagZero},
                             {withUnknown(0x0020), &ErrInitUnknownParam},
                             {withUnknown(0x8020), nullptr}};
  for (auto& c : cases) {
    auto r = CheckChunk(c.init);
    if (!c.want) {
      EXPECT_FALSE(r.err.has_value());
    } else {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_TRUE(Is(*r.err, *c.want)) << r.err->Message();
    }
  }
  // An unknown stop parameter in an INIT-ACK passes.
  ChunkInitAck a;
  static_cast<ChunkInitCommon&>(a) = withUnknown(0x0020);
  EXPECT_FALSE(CheckChunk(a).err.has_value());
}

TEST(ErrorCauseCodec, TextAndLayout) {
  Buffer b;
  ASSERT_TRUE(MarshalErrorCause(
      ErrorCause::Make(kCauseUserInitiatedAbort, ByteView(reinterpret_cast<const std::uint8_t*>("close"), 5)),
      b));
  // Cause Length 9 = 4 + 5, with no padding after a lone cause.
  EXPECT_EQ(b, (Buffer{0, 12, 0, 9, 'c', 'l', 'o', 's', 'e'}));
  auto back = BuildErrorCause(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.String(), "User Initiated Abort: close");
  EXPECT_EQ(ErrorCause::Make(42, {}).String(), "Unknown CauseCode: 42");

  // Causes inside ABORT and ERROR are laid out padded to 4 bytes (RFC 9260 3.3.10).
  ChunkAbort two{0, {ErrorCause::Make(kCauseUserInitiatedAbort, ByteView(reinterpret_cast<const std::uint8_t*>("close"), 5)),
                     ErrorCause::Make(kCauseProtocolViolation, ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1))}};
  Buffer out;
  ASSERT_TRUE(MarshalChunk(two, out));
  // Chunk length 21 = 4 + 12 + 5: the first cause is padded from 9 to 12, and the last cause is
  // not padded inside the chunk.
  EXPECT_EQ(out, (Buffer{6, 0, 0, 21, 0, 12, 0, 9, 'c', 'l', 'o', 's', 'e', 0, 0, 0, 0, 13, 0, 5, 'x'}));
  while (out.size() % 4) out.push_back(0);
  Buffer pkt = Hdr();
  pkt.insert(pkt.end(), out.begin(), out.end());
  StampChecksum(pkt);
  auto back2 = UnmarshalPacket(pkt);
  ASSERT_TRUE(back2) << back2.error().Message();
  auto& causes = std::get<ChunkAbort>(back2->chunks[0]).errorCauses;
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[1].String(), "Protocol Violation: x");
  // A Cause Length of 2 is under the 4-byte header; three bytes cannot hold the header at all.
  EXPECT_TRUE(Is(BuildErrorCause(Buffer{0, 3, 0, 2}).error(), ErrCauseLengthInvalid));
  EXPECT_TRUE(Is(BuildErrorCause(Buffer{0, 3, 0}).error(), ErrCauseTooShort));
}

TEST(IForwardTSN, MergeAndLimit) {
  // (1,false) appears at positions 0 and 2. The merge keeps position 0 with MID 7 and drops
  // position 2, so (1,true) moves to index 2.
  std::vector<ChunkIForwardTSNStream> s = {{1, false, 5}, {2, false, 1}, {1, false, 7}, {1, true, 2}};
  NormalizeIForwardTSNStreams(s);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].messageIdentifier, 7u);
  EXPECT_TRUE(s[2].unordered);
  // 3 is kept over 0xFFFFFFFF, so "newest" here is not the larger unsigned value.
  std::vector<ChunkIForwardTSNStream> w = {{1, false, 0xFFFFFFFF}, {1, false, 3}};
  NormalizeIForwardTSNStreams(w);
  EXPECT_EQ(w[0].messageIdentifier, 3u);

  ChunkIForwardTSN big;
  // 8191 entries is one over kMaxIForwardTSNStreams; after pop_back the 8190 remaining entries
  // marshal.
  for (std::uint32_t i = 0; i < 8191; ++i)
    big.streams.push_back({static_cast<std::uint16_t>(i), false, 1});
  Buffer out;
  EXPECT_TRUE(Is(MarshalChunk(big, out).error(), ErrIForwardTSNTooManyStreams));
  big.streams.pop_back();
  EXPECT_TRUE(MarshalChunk(big, out).has_value());
}

}  // namespace
}  // namespace wd::sctp
