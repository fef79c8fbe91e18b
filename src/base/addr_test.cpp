/*
 * Tests for IPAddr, AddrPort and IPPrefix: text parsing and canonical formatting, rejected inputs
 * wrapped in ErrInvalidAddress, unmapping, construction from raw bytes, the classification
 * predicates, ordering, hashing, sockaddr conversion and prefix masking. The helpers Ip and Ap
 * parse text a test expects to be valid. They record a nonfatal failure and return a fallback
 * value, so one bad case does not abort the whole test.
 */
#include "base/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace wd {
namespace {

IPAddr Ip(std::string_view s) {
  auto r = IPAddr::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(IPAddr::V4Unspecified());
}

AddrPort Ap(std::string_view s) {
  auto r = AddrPort::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(AddrPort(IPAddr::V4Unspecified(), 0));
}

TEST(IPAddrTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool is4;
  };
  // Expected outputs are canonical: lowercase hex, leading zeros dropped in each group, zero runs
  // compressed, and a mapped address printed with a dotted tail whatever its input form, so
  // ::ffff:0102:0304 prints as ::ffff:1.2.3.4.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // a lone zero group stays
      {"fe80::0001:0000", "fe80::1:0", false},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},  // the longest run wins
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", false},
      {"::1.2.3.4", "::102:304", false},  // IPv4-compatible is plain IPv6
  };
  for (const Case& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    EXPECT_EQ(ip->Is4(), c.is4) << c.in;
    EXPECT_EQ(fmt::format("{}", *ip), c.out);
    // Reparsing the canonical text must give an equal value, including the family flag, so String
    // and Parse invert each other for these inputs.
    auto again = IPAddr::Parse(ip->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ip);
  }
}

TEST(IPAddrTest, ParseRejects) {
  // Covers leading zeros, hex and single-integer IPv4 forms, surrounding spaces, zones, brackets,
  // a port, too many groups, a doubled "::" and a group wider than four hex digits.
  const std::string_view bad[] = {
      "",           "1.2.3",         "1.2.3.4.5",     "01.2.3.4",        "1.2.3.04",
      "1.2.3.256",  "0x1.2.3.4",     "1.2.3.-4",      " 1.2.3.4",        "1.2.3.4 ",
      "16909060",   "1..2.3",        "[::1]",         "fe80::1%eth0",    ":::",
      "1::2::3",    "12345::",       "::ffff:1.2.3",  "1:2:3:4:5:6:7:8:9", "abc",
      "1.2.3.4:80",
  };
  for (std::string_view s : bad) {
    auto r = IPAddr::Parse(s);
    EXPECT_FALSE(r.has_value()) << "accepted " << s;
    // The error is checked only when parsing failed, and it must wrap ErrInvalidAddress rather
    // than merely be some error.
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidAddress));
    }
  }
  EXPECT_FALSE(IPAddr::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
}

TEST(IPAddrTest, Unmapping) {
  const IPAddr mapped = Ip("::ffff:10.0.0.1");
  const IPAddr plain = Ip("10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_FALSE(plain.Is4In6());
  // Different values until unmapped; that is why callers unmap before comparing.
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.Unmap(), plain);
  EXPECT_EQ(plain.Unmap(), plain);
  EXPECT_EQ(Ip("::1").Unmap(), Ip("::1"));
  EXPECT_EQ(Ip("::1.2.3.4").Unmap().Is6(), true);  // IPv4-compatible is not mapped
  // The two compare unequal only through the family flag, since As16 gives IPv4 in mapped form and
  // both carry the same 16 bytes.
  EXPECT_EQ(mapped.As16(), plain.As16());
  EXPECT_EQ(plain.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  // AddrPort::Unmap changes only the address; the port 7 carries over.
  EXPECT_EQ(Ap("[::ffff:10.0.0.1]:7").Unmap(), Ap("10.0.0.1:7"));
}

TEST(IPAddrTest, FromBytes) {
  const std::uint8_t four[] = {192, 0, 2, 1};
  EXPECT_EQ(IPAddr::FromBytes(four), Ip("192.0.2.1"));
  // The remaining bytes of the array are zero-initialized, so the bytes 20 01 0d b8, then eleven
  // zeros, then 01 read as 2001:db8::1.
  std::uint8_t sixteen[16] = {0x20, 0x01, 0x0d, 0xb8};
  sixteen[15] = 1;
  EXPECT_EQ(IPAddr::FromBytes(sixteen), Ip("2001:db8::1"));
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IPAddr::FromBytes(five).has_value());
  // An empty span has length 0, neither 4 nor 16, so it is refused like the five-byte one.
  EXPECT_FALSE(IPAddr::FromBytes({}).has_value());
}

TEST(IPAddrTest, Predicates) {
  struct Case {
    std::string_view ip;
    bool unspecified, loopback, priv, linkLocal, multicast, global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, true},
      {"172.16.0.1", false, false, true, false, false, true},
      {"172.31.255.255", false, false, true, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"172.15.0.1", false, false, false, false, false, true},
      {"192.168.1.10", false, false, true, false, false, true},
      {"::ffff:192.168.1.10", false, false, true, false, false, true},
      {"fd00::1", false, false, true, false, false, true},
      {"fc00::1", false, false, true, false, false, true},
      {"fe00::1", false, false, false, false, false, true},
      {"169.254.3.4", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.251", false, false, false, false, true, false},
      {"239.255.255.250", false, false, false, false, true, false},
      {"ff02::fb", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const IPAddr a = Ip(c.ip);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.ip;
  }
  EXPECT_TRUE(Ip("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_TRUE(Ip("ff02::fb").IsLinkLocalMulticast());
  EXPECT_FALSE(Ip("239.1.1.1").IsLinkLocalMulticast());
  EXPECT_FALSE(Ip("ff05::2").IsLinkLocalMulticast());
}

TEST(AddrPortTest, ParseAndFormat) {
  struct Case {
    std::string_view in, out;
  };
  // Leading zeros are allowed in the port ("0080" formats as 80), unlike in IPv4 parts.
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:DB8::0]:443", "[2001:db8::]:443"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
  };
  for (const Case& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << c.in;
    EXPECT_EQ(ap->String(), c.out);
    EXPECT_EQ(fmt::format("{}", *ap), c.out);
  }
  // Rejected: a missing or empty port, 65536 and 123456 over the range, signs, an unbracketed
  // IPv6, a bracketed IPv4, an unclosed bracket, a missing address and a space inside the port.
  const std::string_view bad[] = {"1.2.3.4",     "1.2.3.4:",   "1.2.3.4:65536", "1.2.3.4:-1",
                                  "1.2.3.4:+1",  "::1:80",     "[::1]",         "[::1]80",
                                  "[1.2.3.4]:80", "[::1:80",   ":80",           "1.2.3:80",
                                  "1.2.3.4:8 0", "1.2.3.4:123456"};
  for (std::string_view s : bad) {
    auto r = AddrPort::Parse(s);
    EXPECT_FALSE(r.has_value()) << "accepted " << s;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidAddress));
    }
  }
}

TEST(AddrPortTest, OrderingIsFamilyThenBytesThenPort) {
  std::vector<AddrPort> sorted = {
      Ap("1.2.3.4:5"),     Ap("1.2.3.4:6"),   Ap("1.2.3.5:1"),   Ap("9.0.0.0:0"),
      Ap("255.0.0.0:0"),   Ap("[::]:0"),      Ap("[::1]:1"),     Ap("[::ffff:1.2.3.4]:5"),
      Ap("[2001:db8::]:1"),
  };
  // The list is reversed and then two elements are swapped, so the input is neither sorted nor a
  // plain reversal.
  std::vector<AddrPort> shuffled(sorted.rbegin(), sorted.rend());
  std::swap(shuffled[1], shuffled[5]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  // A mapped address sorts with IPv6, not next to its IPv4 twin.
  EXPECT_LT(Ip("255.255.255.255"), Ip("::"));
  // Both hold the same 16 bytes; the family is compared first, so the plain IPv4 value sorts
  // first.
  EXPECT_LT(Ip("1.2.3.4"), Ip("::ffff:1.2.3.4"));
}

TEST(AddrPortTest, HashSeparatesFamiliesAndPorts) {
  std::unordered_set<AddrPort> set;
  set.insert(Ap("1.2.3.4:5"));
  set.insert(Ap("1.2.3.4:5"));
  set.insert(Ap("1.2.3.4:6"));
  set.insert(Ap("[::ffff:1.2.3.4]:5"));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(Ap("[::ffff:1.2.3.4]:5").Unmap()));
  std::unordered_set<IPAddr> ips = {Ip("1.2.3.4"), Ip("::ffff:1.2.3.4"), Ip("1.2.3.4")};
  EXPECT_EQ(ips.size(), 2u);
}

TEST(AddrPortTest, SockaddrRoundTrip) {
  for (std::string_view s : {"1.2.3.4:5", "[2001:db8::7]:65535", "[::ffff:10.0.0.1]:53"}) {
    const AddrPort ap = Ap(s);
    sockaddr_storage ss;
    const socklen_t len = ap.ToSockaddr(ss);
    // The mapped address stays IPv6, so it is written as sockaddr_in6, and the round trip returns
    // it still mapped.
    EXPECT_EQ(ss.ss_family, ap.Addr().Is4() ? AF_INET : AF_INET6);
    auto back = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ap);
    // A truncated length is refused rather than read past.
    EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1));
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  // The length is the full storage size here, so the refusal comes from the AF_UNIX family and not
  // from the length.
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&unix), sizeof unix));
}

TEST(IPPrefixTest, MaskAndContains) {
  const IPPrefix p{Ip("192.168.1.10"), 24};
  EXPECT_EQ(p.Masked(), Ip("192.168.1.0"));
  EXPECT_TRUE(p.Contains(Ip("192.168.1.200")));
  EXPECT_FALSE(p.Contains(Ip("192.168.2.1")));
  EXPECT_FALSE(p.Contains(Ip("::ffff:192.168.1.1")));  // other family
  // String keeps the address as given rather than the masked one.
  EXPECT_EQ(p.String(), "192.168.1.10/24");
  // Nine bits keep the octet 10 and the top bit of the second octet (255 becomes 128); the rest is
  // cleared, giving 10.128.0.0.
  EXPECT_EQ((IPPrefix{Ip("10.255.255.255"), 9}).Masked(), Ip("10.128.0.0"));
  EXPECT_EQ((IPPrefix{Ip("fe80::1:2"), 64}).Masked(), Ip("fe80::"));
  // A length of 0 clears every bit; 32 keeps the address whole.
  EXPECT_EQ((IPPrefix{Ip("1.2.3.4"), 0}).Masked(), Ip("0.0.0.0"));
  EXPECT_EQ((IPPrefix{Ip("1.2.3.4"), 32}).Masked(), Ip("1.2.3.4"));
}

}  // namespace
}  // namespace wd
