/*
 * Checks the establishment codec both ways. An OPEN with every field set must marshal to an exact
 * byte layout and parse back equal. An ACK and an all-default OPEN must round-trip, and an
 * oversized label must be refused. A table of malformed inputs must each fail with
 * ErrInvalidMessage.
 */
#include "datachannel/message.h"

#include <gtest/gtest.h>

namespace wd::datachannel {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> v;
  for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
  return v;
}

TEST(Message, OpenRoundTripsWithEveryField) {
  // The 13-byte label and 1-byte protocol give length fields 0x000d and 0x0001 in bytes 8 to 11 of
  // the expected bytes.
  Open o{ChannelType::kPartialReliableTimedUnordered, 0x0102, 0xA0B0C0D0, "wendrall-drop", "p"};
  auto b = Marshal(o);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Bytes({0x03, 0x82, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x0d, 0x00, 0x01,
                       'w', 'e', 'n', 'd', 'r', 'a', 'l', 'l', '-', 'd', 'r', 'o', 'p', 'p'}));
  auto m = Parse(*b);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Open>(*m), o);

  auto ack = Parse(MarshalAck());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<Ack>(*ack));

  // A default OPEN has empty label and protocol, so it is exactly the 12-byte header with both
  // lengths zero.
  Open empty{};
  auto e = Parse(*Marshal(empty));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Open>(*e), empty);

  Open huge{};
  // 0x10000 is one byte more than a 16-bit length field can hold.
  huge.label.assign(0x10000, 'x');
  EXPECT_TRUE(Is(Marshal(huge).error(), ErrInvalidMessage));
}

TEST(Message, RefusesEveryMalformedLength) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"unknown type", Bytes({0x04})},
      {"ACK with trailing byte", Bytes({0x02, 0x00})},
      {"OPEN shorter than its header", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label past the end", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x00, 'a'})},
      {"protocol past the end", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01, 'a'})},
      {"bytes after the protocol", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 'z'})},
      {"lengths that wrap a 16-bit sum",
       Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x00, 0x01})},
      {"unknown channel type", Bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00})},
  };
  for (auto& c : cases) {
    auto m = Parse(c.bytes);
    // The case name is streamed into the failure so the failing row can be told apart.
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(Is(m.error(), ErrInvalidMessage)) << c.name;
  }
}

}  // namespace
}  // namespace wd::datachannel
