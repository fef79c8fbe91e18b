/*
 * Checks HmacSha256 and HmacSha1 against the RFC 4231 and RFC 2202 test vectors, each both in one
 * shot and through the incremental hasher fed in pieces. It then checks that one hasher object,
 * reused after Final and after a move, gives the one-shot tag each time, and that an empty key
 * gives a proper tag of its own.
 */
#include "crypto/hmac.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "crypto/hex_testing.h"

namespace wd::crypto {
namespace {

using testing::Hex;
using testing::Repeat;
using testing::Text;
using testing::Unhex;

// `expected` is text, compared with what Hex makes of the computed tag; `name` only labels the
// trace.
struct HmacCase {
  std::string name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  std::string expected;
};

// The data of case 6 in both tests; the 131-byte and 80-byte keys exceed the hash block, so they
// are hashed first.
const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargeKeyAndDataText =
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.";

// RFC 4231 section 4 (test case 5, a truncated tag, does not apply).
TEST(HmacSha256, Rfc4231) {
  const std::vector<HmacCase> cases = {
      {"1", Repeat(0x0b, 20), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Repeat(0xaa, 131), Text(kLargeKeyText),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Repeat(0xaa, 131), Text(kLargeKeyAndDataText),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + c.name);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.expected);
    HmacSha256Hasher h(c.key);
    const auto data = std::span<const uint8_t>(c.data);
    // The split falls at a third of the data: "Hi There" (8 bytes) goes as 2 then 6 bytes, and 50
    // bytes as 16 then 34. Update returns the hasher, so the two calls chain.
    h.Update(data.first(data.size() / 3)).Update(data.subspan(data.size() / 3));
    EXPECT_EQ(Hex(h.Final()), c.expected);
  }
}

// RFC 2202 section 3.
TEST(HmacSha1, Rfc2202) {
  const std::vector<HmacCase> cases = {
      {"1", Repeat(0x0b, 20), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", Text("Jefe"), Text("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"6", Repeat(0xaa, 80), Text(kLargeKeyText), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + c.name);
    EXPECT_EQ(Hex(HmacSha1(c.key, c.data)), c.expected);
    HmacSha1Hasher h(c.key);
    // One-byte Updates; the tag must still match the one-shot one.
    for (uint8_t b : c.data) h.Update(std::span<const uint8_t>(&b, 1));
    EXPECT_EQ(Hex(h.Final()), c.expected);
  }
}

// A hasher is reused for several messages under one key (one per STUN message, say): each tag
// must be the one-shot tag, with nothing carried over from the message before.
TEST(Hmac, FinalRestartsUnderTheSameKey) {
  const std::vector<uint8_t> key = RandomBytes(16);
  HmacSha1Hasher sha1(key);
  HmacSha256Hasher sha256(key);
  // Each pass reuses the hasher after the previous Final. 0 is an empty message, 64 is exactly one
  // block of SHA-1 and SHA-256, and 200 spans several blocks.
  for (size_t size : {0, 1, 64, 200}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> msg = RandomBytes(size);
    EXPECT_EQ(sha1.Update(msg).Final(), HmacSha1(key, msg));
    EXPECT_EQ(sha256.Update(msg).Final(), HmacSha256(key, msg));
  }
  // The moved-to hasher must keep both the key and the ability to restart.
  HmacSha256Hasher moved = std::move(sha256);
  EXPECT_EQ(moved.Update(AsBytes("x")).Final(), HmacSha256(key, AsBytes("x")));
}

TEST(Hmac, EmptyKeyIsAValidKey) {
  // Computed independently (Python's hmac module).
  EXPECT_EQ(Hex(HmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // The empty key must not behave like some other short key.
  EXPECT_NE(HmacSha256({}, AsBytes("a")), HmacSha256(AsBytes("k"), AsBytes("a")));
}

}  // namespace
}  // namespace wd::crypto
