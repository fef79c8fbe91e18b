/*
 * Seals a cookie and checks that opening it under the same key returns every header field and the
 * INIT's tag and TSN. It then checks that each spoiled copy fails to open.
 */
#include "sctp/restart_cookie.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

TEST(RestartCookie, OpensOnlyAnUntouchedCookieUnderItsKey) {
  RestartCookieKey key{};
  key[0] = 1;
  ChunkInit init;
  init.initiateTag = 0xabcdef01;
  init.advertisedReceiverWindowCredit = 1 << 20;
  init.numOutboundStreams = init.numInboundStreams = 1024;
  init.initialTSN = 77;
  RestartCookieFields f{123456789012345, 1, 2, 3, 4};
  auto sealed = SealRestartCookie(key, f, init);
  ASSERT_TRUE(sealed);

  auto opened = OpenRestartCookie(key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->fields.issuedNs, f.issuedNs);
  EXPECT_EQ(opened->fields.localTieTag, 1u);
  EXPECT_EQ(opened->fields.peerTieTag, 2u);
  EXPECT_EQ(opened->fields.localTag, 3u);
  EXPECT_EQ(opened->fields.localTSN, 4u);
  EXPECT_EQ(opened->init.initiateTag, init.initiateTag);
  EXPECT_EQ(opened->init.initialTSN, 77u);

  struct Case {
    const char* name;
    std::function<void(Buffer&, RestartCookieKey&)> spoil;
  };
  // Byte 17 lies in the localTag word of the header. At 60 bytes the cookie is below the 72-byte
  // minimum, so that case fails on length alone.
  const std::vector<Case> cases = {
      {"a header byte changed", [](Buffer& b, RestartCookieKey&) { b[17] ^= 1; }},
      {"a MAC byte changed", [](Buffer& b, RestartCookieKey&) { b.back() ^= 0x80; }},
      {"another key", [](Buffer&, RestartCookieKey& k) { k[31] = 9; }},
      {"cut short", [](Buffer& b, RestartCookieKey&) { b.resize(60); }},
      {"empty", [](Buffer& b, RestartCookieKey&) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copies of the cookie and key, so one case cannot affect the next.
    Buffer b = *sealed;
    RestartCookieKey k = key;
    c.spoil(b, k);
    EXPECT_FALSE(OpenRestartCookie(k, b));
  }
}

}  // namespace
}  // namespace wd::sctp
