/*
 * Seals and opens a restart cookie made of a 24-byte header of six big-endian words, the peer's
 * INIT without its chunk header, and an HMAC-SHA256 over both. SealRestartCookie writes those
 * parts in that order and appends the MAC. OpenRestartCookie verifies the MAC before reading any
 * field, then rebuilds a chunk header so the shared chunk decoder can parse the INIT.
 */
#include "sctp/restart_cookie.h"

#include <cstring>

#include "crypto/compare.h"
#include "crypto/hmac.h"

namespace wd::sctp {
namespace {
constexpr std::size_t kHeader = 24;
constexpr std::size_t kMac = 32;
// Header, at least 16 INIT body bytes and the MAC make 72 bytes; anything shorter is rejected
// before a MAC is computed.
constexpr std::size_t kMin = kHeader + 16 + kMac;

void Put32(Buffer& o, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
}  // namespace

Result<Buffer> SealRestartCookie(const RestartCookieKey& key, const RestartCookieFields& f,
                                 const ChunkInit& peerInit) {
  Buffer cookie;
  // The high word is written first, so Get32(h) << 32 | Get32(h + 4) on open restores the value,
  // negative ones included through the casts.
  auto issued = static_cast<std::uint64_t>(f.issuedNs);
  Put32(cookie, static_cast<std::uint32_t>(issued >> 32));
  Put32(cookie, static_cast<std::uint32_t>(issued));
  Put32(cookie, f.localTieTag);
  Put32(cookie, f.peerTieTag);
  Put32(cookie, f.localTag);
  Put32(cookie, f.localTSN);
  ChunkInit body;
  // Only the ChunkInitCommon part of the peer's INIT is carried into the cookie.
  static_cast<ChunkInitCommon&>(body) = peerInit;
  body.unrecognizedParams.clear();
  Buffer initBytes;
  if (auto st = MarshalChunk(body, initBytes); !st) return Fail(st.error());
  // The chunk header is left out: type and flags are known, the length is implied.
  cookie.insert(cookie.end(), initBytes.begin() + 4, initBytes.end());
  // The MAC covers the header and the INIT body, so changing any earlier byte makes the check on
  // open fail.
  auto mac = crypto::HmacSha256(key, cookie);
  cookie.insert(cookie.end(), mac.begin(), mac.end());
  return cookie;
}

std::optional<OpenedRestartCookie> OpenRestartCookie(const RestartCookieKey& key,
                                                     ByteView ck) {
  if (ck.size() < kMin) return std::nullopt;
  // The MAC is recomputed over everything but the last 32 bytes and compared in constant time
  // before any field is read.
  auto mac = crypto::HmacSha256(key, ck.first(ck.size() - kMac));
  if (!crypto::ConstantTimeEqual(mac, ck.last(kMac))) return std::nullopt;
  const std::uint8_t* h = ck.data();
  OpenedRestartCookie o;
  o.fields.issuedNs =
      static_cast<std::int64_t>((std::uint64_t{Get32(h)} << 32) | Get32(h + 4));
  o.fields.localTieTag = Get32(h + 8);
  o.fields.peerTieTag = Get32(h + 12);
  o.fields.localTag = Get32(h + 16);
  o.fields.localTSN = Get32(h + 20);
  ByteView body = ck.subspan(kHeader, ck.size() - kHeader - kMac);
  // Sized once and filled in place: an insert after a four-byte initialiser trips a false
  // array-bounds warning in g++ 12's optimiser.
  o.bytes.assign(4 + body.size(), 0);
  // The flags byte stays 0.
  o.bytes[0] = kChunkInit;
  if (!body.empty()) std::memcpy(o.bytes.data() + 4, body.data(), body.size());
  // The length counts the header and body but not padding: a 22-byte body gives 26 here, and the
  // zeros below bring the buffer to 28.
  std::size_t len = o.bytes.size();
  o.bytes[2] = static_cast<std::uint8_t>(len >> 8);
  o.bytes[3] = static_cast<std::uint8_t>(len);
  while (o.bytes.size() % 4) o.bytes.push_back(0);
  auto decoded = UnmarshalChunk(o.bytes);
  // A body that does not decode, or decodes as another chunk type, yields no cookie even though
  // its MAC held.
  if (!decoded) return std::nullopt;
  auto* init = std::get_if<ChunkInit>(&decoded->first);
  if (!init) return std::nullopt;
  o.init = std::move(*init);
  return o;
}

}  // namespace wd::sctp
