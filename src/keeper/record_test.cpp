/*
 * Tests the keeper record helpers: zero detection, credential sizes and alphabet, mirrored session
 * ufrags, set comparison of candidate lines, line parsing, the peer-record check and the candidate
 * list desiredRecordContent builds. Line and Host build candidates through the ice library and
 * turn a construction failure into a test failure while still returning a pointer, so a table can
 * be built and run to its end. Table-driven tests loop over named cases and tag every expectation
 * with the case name.
 */
#include "keeper/record.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace wd::keeper {
namespace {

// Parses one marshalled candidate line. A bad fixture fails the expectation with the line text and
// yields nullptr rather than aborting.
ice::CandidatePtr Line(std::string_view line) {
  auto c = ice::UnmarshalCandidate(line);
  EXPECT_TRUE(c) << line;
  return c ? *c : nullptr;
}

// Builds a UDP host candidate on component 1. The address may be a name such as "abc.local", which
// lets the validator cases feed it endpoints the check must refuse.
ice::CandidatePtr Host(std::string address, int port) {
  auto c = ice::NewCandidateHost(
      {.network = "udp", .address = std::move(address), .port = port, .component = 1});
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

// Both helpers dereference the parse result unchecked, so they are meant only for literals known
// to parse.
AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }
IPAddr IP(std::string_view s) { return *IPAddr::Parse(s); }

TEST(Record, ZeroMeansNothingNew) {
  EXPECT_TRUE(Record{}.IsZero());
  Record r;
  // Setting only the final byte of the ufrag part is enough to make the record non-zero.
  r.UfragPart[15] = 1;
  EXPECT_FALSE(r.IsZero());
  EXPECT_FALSE((Record{.Password = "x"}.IsZero()));
  EXPECT_FALSE((Record{.Candidates = {Host("10.0.0.1", 1)}}.IsZero()));
}

TEST(Record, CredentialsHaveTheirSizesAndAlphabet) {
  // A fixed seed makes the draws repeatable. The two ufrag parts still differ because each call
  // takes fresh bytes from the same source.
  SeededRandom random(7);
  UfragBytes a = generateUfragPart(random);
  UfragBytes b = generateUfragPart(random);
  EXPECT_NE(a, b);
  std::string pw = generatePassword(random);
  ASSERT_EQ(pw.size(), 24u);
  EXPECT_EQ(pw.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  // 24 characters times 6 bits is 144 bits, which is 18 bytes. Because 18 is a multiple of 3, no
  // padding is needed.
  EXPECT_EQ(Base64Decode(pw)->size(), 18u);
  EXPECT_EQ(encodeUfragPart(a).size(), 22u);
  // 16 bytes are five 3-byte groups plus one byte. That last byte encodes to 2 characters, so
  // appending "==" restores the padded form the decoder accepts.
  EXPECT_EQ(*Base64Decode(encodeUfragPart(a) + "=="), std::vector<uint8_t>(a.begin(), a.end()));
}

TEST(Record, SessionUfragsMirrorEachOther) {
  UfragBytes a{}, b{};
  // Distinct fill bytes make each 22-character part recognisable inside the 44-character
  // concatenations.
  a.fill(0x11);
  b.fill(0xee);
  auto [localA, remoteA] = sessionUfrags(a, b);
  auto [localB, remoteB] = sessionUfrags(b, a);
  EXPECT_EQ(localA, encodeUfragPart(a) + encodeUfragPart(b));
  EXPECT_EQ(remoteA, encodeUfragPart(b) + encodeUfragPart(a));
  EXPECT_EQ(localA.size(), 44u);
  EXPECT_EQ(localA, remoteB);
  EXPECT_EQ(remoteA, localB);
}

TEST(Record, LinesCompareAsSets) {
  // The repeated "x" on the left collapses. {"x"} against {"x","y"} fails because "y" is missing
  // from the left.
  EXPECT_TRUE(recordLinesSetEqual({"x", "y", "x"}, {"y", "x"}));
  EXPECT_FALSE(recordLinesSetEqual({"x"}, {"x", "y"}));
  EXPECT_TRUE(recordLinesSetEqual({}, {}));

  // The same two hosts in reverse order compare equal. Only one field is then changed at a time,
  // which is why UfragPart[0] is reset before Password changes.
  Record a{.Password = "p", .Candidates = {Host("10.0.0.1", 5000), Host("10.0.0.2", 5000)}};
  Record b{.Password = "p", .Candidates = {Host("10.0.0.2", 5000), Host("10.0.0.1", 5000)}};
  EXPECT_TRUE(sameRecordSet(a, b));
  b.UfragPart[0] = 1;
  EXPECT_FALSE(sameRecordSet(a, b));
  b.UfragPart[0] = 0;
  b.Password = "q";
  EXPECT_FALSE(sameRecordSet(a, b));
}

TEST(Record, ParseCandidateLinesStopsAtTheFirstBadLine) {
  // The round trip checks that marshalCandidates reproduces the input text exactly.
  auto ok = parseCandidateLines({"3418105078 1 udp 2130706431 192.0.2.10 50000 typ host"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(marshalCandidates(*ok)[0], "3418105078 1 udp 2130706431 192.0.2.10 50000 typ host");
  // A valid first line does not rescue the list: the second line's failure fails the whole parse.
  EXPECT_FALSE(parseCandidateLines({"3418105078 1 udp 2130706431 192.0.2.10 50000 typ host",
                                    "garbage"}));
}

TEST(Record, ValidatePeerRecord) {
  // relay2 differs from relay only by address, so two relays still count as multiple NAT-class
  // candidates.
  auto srflx = Line("3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx");
  auto relay = Line("259801599 1 udp 1023 203.0.113.5 49152 typ relay");
  auto relay2 = Line("259801599 1 udp 1023 203.0.113.6 49152 typ relay");
  auto prflx = Line("1 1 udp 1862270975 198.51.100.8 1234 typ prflx");
  struct Case {
    const char* name;
    std::vector<ice::CandidatePtr> candidates;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"host and srflx", {Host("10.0.0.1", 5000), srflx}, nullptr},
      {"loopback host", {Host("127.0.0.1", 5000)}, nullptr},
      {"empty", {}, "keeper: invalid peer record: no candidates"},
      {"nil", {Host("10.0.0.1", 5000), nullptr}, "keeper: invalid peer record: nil candidate"},
      {"srflx and relay", {Host("10.0.0.1", 5000), srflx, relay},
       "keeper: invalid peer record: multiple NAT-class candidates"},
      {"two relays", {relay, relay2}, "keeper: invalid peer record: multiple NAT-class candidates"},
      {"mdns name", {Host("abc.local", 5000)},
       "keeper: invalid peer record: unroutable candidate endpoint"},
      {"unspecified", {Host("0.0.0.0", 5000)},
       "keeper: invalid peer record: unroutable candidate endpoint"},
      {"port zero", {Host("10.0.0.1", 0)},
       "keeper: invalid peer record: unroutable candidate endpoint"},
      {"ipv6", {Host("2001:db8::1", 5000)}, "keeper: invalid peer record: non-UDP4 candidate"},
      {"tcp", {Line("1 1 tcp 2128609279 10.0.0.1 9 typ host tcptype active")},
       "keeper: invalid peer record: non-UDP4 candidate"},
      {"prflx", {prflx}, "keeper: invalid peer record: peer-reflexive candidate"},
  };
  for (const Case& c : cases) {
    Status s = validatePeerRecord(Record{.Candidates = c.candidates});
    if (!c.error) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
      continue;
    }
    // ASSERT ends the test on an unexpected success, so s.error() below is never read from a
    // success value.
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPeerRecordInvalid)) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
}

TEST(Record, DesiredContent) {
  struct Case {
    const char* name;
    RecordContentInput in;
    bool computable;
    std::vector<std::string> addrs;  // "type address:port" in order
  } cases[] = {
      {"nat undefined", {.HostAddrs = {IP("10.0.0.1")}, .DirectPort = 5000}, false, {}},
      {"cone nat, hosts sorted",
       {.HostAddrs = {IP("10.0.0.2"), IP("10.0.0.1"), IP("10.0.0.2"), IP("::ffff:10.0.0.3"),
                      IP("2001:db8::1")},
        .DirectPort = 5000,
        .NATDefined = true,
        .Mapped = AP("203.0.113.5:40000")},
       true,
       {"host 10.0.0.1:5000", "host 10.0.0.2:5000", "host 10.0.0.3:5000",
        "srflx 203.0.113.5:40000"}},
      {"cone nat, no hosts",
       {.DirectPort = 5000, .NATDefined = true, .Mapped = AP("[::ffff:203.0.113.5]:40000")},
       true,
       {"srflx 203.0.113.5:40000"}},
      {"symmetric, relay active",
       {.HostAddrs = {IP("10.0.0.1")},
        .DirectPort = 5000,
        .NATDefined = true,
        .IsSymmetric = true,
        .RelayActive = true,
        .RelayedAddr = AP("198.51.100.9:50001")},
       true,
       {"host 10.0.0.1:5000", "relay 198.51.100.9:50001"}},
      {"symmetric, relay pending",
       {.HostAddrs = {IP("10.0.0.1")}, .DirectPort = 5000, .NATDefined = true, .IsSymmetric = true},
       false,
       {}},
      {"symmetric, relay exhausted",
       {.HostAddrs = {IP("10.0.0.1")},
        .DirectPort = 5000,
        .NATDefined = true,
        .IsSymmetric = true,
        .RelayExhausted = true},
       true,
       {"host 10.0.0.1:5000"}},
      {"static external elsewhere",
       {.StaticExternal = AP("192.0.2.1:6000"), .HostAddrs = {IP("10.0.0.1")}, .DirectPort = 5000},
       true,
       {"host 10.0.0.1:5000", "host 192.0.2.1:6000"}},
      {"static external is a host",
       {.StaticExternal = AP("10.0.0.1:5000"), .HostAddrs = {IP("10.0.0.1")}, .DirectPort = 5000},
       true,
       {"host 10.0.0.1:5000"}},
  };
  for (const Case& c : cases) {
    auto r = desiredRecordContent(c.in);
    // The outer Result succeeds in every case; only the inner optional varies.
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->has_value(), c.computable) << c.name;
    if (!c.computable) continue;
    std::vector<std::string> got;
    for (const auto& cand : (*r)->Candidates) {
      got.push_back(fmt::format("{} {}:{}", ice::CandidateTypeString(cand->Type()),
                                cand->Address(), cand->Port()));
      // Every candidate must be component 1 and its marshalled form must carry no raddr, including
      // the srflx and relay lines.
      EXPECT_EQ(cand->Component(), 1) << c.name;
      EXPECT_EQ(cand->Marshal().find("raddr"), std::string::npos) << c.name;
    }
    EXPECT_EQ(got, c.addrs) << c.name;
  }
}

// Two calls on the same input must give identical lines, shown here for a symmetric NAT with an
// active relay.
TEST(Record, SameContentGivesTheSameLines) {
  RecordContentInput in{.HostAddrs = {IP("10.0.0.1")},
                        .DirectPort = 5000,
                        .NATDefined = true,
                        .IsSymmetric = true,
                        .RelayActive = true,
                        .RelayedAddr = AP("198.51.100.9:50001")};
  auto a = desiredRecordContent(in);
  auto b = desiredRecordContent(in);
  // a && b checks the Results and *a && *b checks the inner optionals.
  ASSERT_TRUE(a && b && *a && *b);
  EXPECT_EQ(marshalCandidates((*a)->Candidates), marshalCandidates((*b)->Candidates));
  // A line built here parses back to itself and passes the peer check.
  auto back = parseCandidateLines(marshalCandidates((*a)->Candidates));
  ASSERT_TRUE(back);
  EXPECT_EQ(marshalCandidates(*back), marshalCandidates((*a)->Candidates));
  // A locally built record passes the same check peers apply to fetched records.
  EXPECT_TRUE(validatePeerRecord(Record{.Candidates = *back}));
}

}  // namespace
}  // namespace wd::keeper
