// The signed State Cookie an established association gives a peer that restarts (RFC 9260
// sections 5.2.2 and 5.2.4): both associations' tags, the new tag and TSN, when it was issued
// and the peer's INIT, under an HMAC-SHA256 with a key only this association knows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "sctp/codec.h"

namespace wd::sctp {

using RestartCookieKey = std::array<std::uint8_t, 32>;

struct RestartCookieFields {
  // Monotonic time of issue: only this association reads it back.
  std::int64_t issuedNs = 0;
  std::uint32_t localTieTag = 0;  // our tag when the cookie was made
  std::uint32_t peerTieTag = 0;   // the peer's tag then
  std::uint32_t localTag = 0;     // our tag after the restart
  std::uint32_t localTSN = 0;     // our initial TSN after the restart
};

Result<Buffer> SealRestartCookie(const RestartCookieKey& key, const RestartCookieFields& f,
                                 const ChunkInit& peerInit);

// The fields and the peer's INIT of a cookie whose MAC holds. `init` refers into `bytes`.
struct OpenedRestartCookie {
  RestartCookieFields fields;
  Buffer bytes;
  ChunkInit init;
};
std::optional<OpenedRestartCookie> OpenRestartCookie(const RestartCookieKey& key, ByteView cookie);

}  // namespace wd::sctp
