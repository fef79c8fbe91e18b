#include "crypto/crc32.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/random.h"

namespace wd::crypto {
namespace {

using CrcFn = std::function<uint32_t(std::span<const uint8_t>, uint32_t)>;

struct Impl {
  std::string name;
  CrcFn fn;
};

// Every implementation this machine can run; the hardware one only where the CPU has it.
std::vector<Impl> Crc32cImpls() {
  std::vector<Impl> impls = {
      {"dispatching", [](auto d, uint32_t p) { return Crc32c(d, p); }},
      {"portable", [](auto d, uint32_t p) { return Crc32cPortable(d, p); }},
  };
  if (HasCrc32cHardware())
    impls.push_back({"sse4.2", [](auto d, uint32_t p) { return Crc32cHardware(d, p); }});
  return impls;
}

std::vector<Impl> AllImpls() {
  std::vector<Impl> impls = Crc32cImpls();
  impls.push_back({"crc32", [](auto d, uint32_t p) { return Crc32(d, p); }});
  return impls;
}

TEST(Crc, KnownAnswers) {
  struct Case {
    std::string input;
    uint32_t crc32;
    uint32_t crc32c;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000, 0x00000000},
      {"a", 0xE8B7BE43, 0xC1D04330},
      {"123456789", 0xCBF43926, 0xE3069283},
      // 43 bytes: whole 8-byte words plus a tail.
      {"The quick brown fox jumps over the lazy dog", 0x414FA339, 0x22620404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.input + "\"");
    EXPECT_EQ(Crc32(AsBytes(c.input)), c.crc32);
    for (const auto& impl : Crc32cImpls()) {
      SCOPED_TRACE(impl.name);
      EXPECT_EQ(impl.fn(AsBytes(c.input), 0), c.crc32c);
    }
  }
}

// iSCSI (RFC 3720 B.4) checksums of 32-byte patterns, which SCTP shares.
TEST(Crc, Rfc3720Patterns) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
  for (size_t i = 0; i < 32; ++i) {
    up[i] = static_cast<uint8_t>(i);
    down[i] = static_cast<uint8_t>(31 - i);
  }
  for (const auto& impl : Crc32cImpls()) {
    SCOPED_TRACE(impl.name);
    // The RFC prints the checksum in transmission order (little-endian bytes).
    EXPECT_EQ(impl.fn(zeros, 0), 0x8A9136AAu);
    EXPECT_EQ(impl.fn(ones, 0), 0x62A8AB43u);
    EXPECT_EQ(impl.fn(up, 0), 0x46DD794Eu);
    EXPECT_EQ(impl.fn(down, 0), 0x113FDB5Cu);
  }
}

TEST(Crc, PiecesEqualWholeAtEveryAlignment) {
  // 16 spare bytes in front let every start offset modulo 8 be tried on the same data.
  const std::vector<uint8_t> buffer = RandomBytes(16 + 1000);
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7}, {8, 9}, {3, 500, 501, 997}, {0, 0, 999}, {13, 29, 61, 125, 253}};
  for (const auto& impl : AllImpls()) {
    for (size_t offset = 0; offset < 16; ++offset) {
      const std::span<const uint8_t> data = std::span(buffer).subspan(offset, 1000);
      const uint32_t whole = impl.fn(data, 0);
      for (const auto& cuts : splits) {
        SCOPED_TRACE(impl.name + " offset " + std::to_string(offset) + " first cut " +
                     std::to_string(cuts.front()));
        uint32_t crc = 0;
        size_t at = 0;
        for (size_t cut : cuts) {
          crc = impl.fn(data.subspan(at, cut - at), crc);
          at = cut;
        }
        EXPECT_EQ(impl.fn(data.subspan(at), crc), whole);
      }
    }
  }
}

TEST(Crc32c, PathsAgreeOnRandomData) {
  if (!HasCrc32cHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  const std::vector<uint8_t> buffer = RandomBytes(70008);
  // Every short length at every alignment, then a few long ones.
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t len = 0; len <= 80; ++len) {
      const auto data = std::span(buffer).subspan(offset, len);
      ASSERT_EQ(Crc32cHardware(data, 0x12345678), Crc32cPortable(data, 0x12345678))
          << "offset " << offset << " length " << len;
    }
  // Around the sizes where the hardware path switches to three interleaved streams (3 x 256
  // and 3 x 8192 bytes), and sizes that take several rounds of them.
  for (size_t len : {767, 768, 769, 775, 776, 1024, 1500, 1543, 4096, 24575, 24576, 24577, 24583,
                     25344, 49152, 50000, 65536, 69999}) {
    for (size_t offset : {0, 1, 5}) {
      const auto data = std::span(buffer).subspan(offset, len);
      EXPECT_EQ(Crc32cHardware(data, 0xdeadbeef), Crc32cPortable(data, 0xdeadbeef))
          << "length " << len << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace wd::crypto
