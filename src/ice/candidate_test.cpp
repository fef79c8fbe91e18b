/*
 * Tests for the ICE candidate type. The candidate factories (host, server-reflexive,
 * peer-reflexive, relay) are checked against the exact lines that Marshal writes and the
 * priorities they compute. UnmarshalCandidate is checked on round trips, on the fields it reads,
 * on its error sentinels and their messages, and on how it treats odd spacing, extensions, mapped
 * and zoned addresses, and names it cannot resolve. Also covered are the two equality predicates,
 * AddExtension's replace and validate rules, and the relay close hook, which can be taken only
 * once. The Parse helper lets each test work on a line that is known to parse.
 */
#include "ice/candidate.h"

#include <gtest/gtest.h>

namespace wd::ice {
namespace {

// Uses a non-fatal EXPECT, so a line that fails to parse reports the error text and returns
// nullptr instead of stopping the test. Callers that dereference the result rely on the line being
// valid.
CandidatePtr Parse(std::string_view line) {
  auto c = UnmarshalCandidate(line);
  EXPECT_TRUE(c) << line << ": " << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// The expected priorities fit (type preference << 24) + (local preference << 8) + (256 −
// component). For host, 126 << 24 + 65535 << 8 + 255 gives 2130706431. For srflx the type
// preference is 100, giving 1694498815. For prflx it is 110, giving 1862270975. For relay, 0 << 24
// + 3 << 8 + 255 gives 1023.
TEST(Candidate, WrittenFormsOfEachKind) {
  auto host = NewCandidateHost(
      {.network = "udp", .address = "192.0.2.10", .port = 50000, .component = 1});
  auto srflx = NewCandidateServerReflexive({.network = "udp",
                                            .address = "198.51.100.7",
                                            .port = 61000,
                                            .component = 1,
                                            .relAddr = "10.0.0.2",
                                            .relPort = 50000});
  auto prflx = NewCandidatePeerReflexive(
      {.network = "udp", .address = "198.51.100.8", .port = 1234, .component = 1});
  auto relay = NewCandidateRelay({.network = "udp",
                                  .address = "203.0.113.5",
                                  .port = 49152,
                                  .component = 1,
                                  .relayProtocol = "udp"});
  ASSERT_TRUE(host && srflx && prflx && relay);
  // The related address and port appear only on the srflx line. The relay line carries no relay
  // protocol, even though one was given.
  EXPECT_EQ((*host)->Marshal(), "3418105078 1 udp 2130706431 192.0.2.10 50000 typ host");
  EXPECT_EQ((*srflx)->Marshal(),
            "3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 50000");
  EXPECT_EQ((*prflx)->Priority(), 1862270975u);
  EXPECT_EQ((*relay)->Marshal(), "259801599 1 udp 1023 203.0.113.5 49152 typ relay");
  // String shows the network type with its IP family (udp4), not the network text passed in. The
  // resolved address is listed after the written one.
  EXPECT_EQ((*host)->String(), "udp4 host 192.0.2.10:50000 (resolved: 192.0.2.10:50000)");
  EXPECT_TRUE((*host)->Id().starts_with("candidate:"));
  // 42 is the 10 characters of the "candidate:" prefix plus 32 more. Two candidates of different
  // kinds are expected to get different ids.
  EXPECT_EQ((*host)->Id().size(), 42u);
  EXPECT_NE((*host)->Id(), (*srflx)->Id());
}

// Each expected value follows the priority formula traced in WrittenFormsOfEachKind, with
// component 1 adding 255 unless a case says otherwise.
TEST(Candidate, PriorityAndLocalPreference) {
  struct Case {
    const char* name;
    Result<CandidatePtr> c;
    uint32_t priority;
  } cases[] = {
      {"relay over tls", NewCandidateRelay({.network = "udp", .address = "203.0.113.5",
                                            .component = 1, .relayProtocol = "tls"}),
       255},
      {"relay over tcp", NewCandidateRelay({.network = "udp", .address = "203.0.113.5",
                                            .component = 1, .relayProtocol = "tcp"}),
       511},
      {"relay over dtls", NewCandidateRelay({.network = "udp", .address = "203.0.113.5",
                                             .component = 1, .relayProtocol = "dtls"}),
       767},
      {"relay over nothing", NewCandidateRelay({.network = "udp", .address = "203.0.113.5",
                                                .component = 1}),
       1023},
      // (126 - 27) << 24, (4 << 13 | 8191) << 8, 255
      {"passive tcp host", NewCandidateHost({.network = "tcp", .address = "192.0.2.1",
                                             .component = 1, .tcpType = TcpType::kPassive}),
       (99u << 24) + (((4u << 13) + 8191) << 8) + 255},
      {"component 0 adds 256", NewCandidateHost({.network = "udp", .address = "192.0.2.1"}),
       2130706432},
      {"component above 256 wraps the last term",
       NewCandidateHost({.network = "udp", .address = "192.0.2.1", .component = 300}),
       (126u << 24) + (65535u << 8) + 65492},
      {"fixed priority", NewCandidateHost({.network = "udp", .address = "192.0.2.1",
                                           .component = 1, .priority = 7}),
       7},
  };
  // ASSERT stops at the first case whose factory failed, so the priority is never read from an
  // error result.
  for (auto& c : cases) {
    ASSERT_TRUE(c.c) << c.name;
    EXPECT_EQ((*c.c)->Priority(), c.priority) << c.name;
  }
}

// Each line is read, written back byte for byte, and read again with the "candidate:" prefix. The
// prefixed reading must be Equal to the plain one. The cases cover an empty foundation, a key with
// no value between other tokens, and duplicate keys kept in order. They also include raddr/rport
// given after another extension, which is then written back as plain extensions.
TEST(Candidate, LineRoundTrips) {
  // Each line is read and written back exactly.
  const char* lines[] = {
      "3418105078 1 udp 2130706431 192.0.2.10 50000 typ host",
      "3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 50000",
      "259801599 1 udp 1023 203.0.113.5 49152 typ relay",
      "1 1 udp 1862270975 198.51.100.8 1234 typ prflx raddr 0.0.0.0 rport 9",
      "abc+/ 2 udp 5 2001:db8::1 9 typ host ufrag a1b2 generation 0",
      " 1 udp 2130706431 192.0.2.10 50000 typ host",  // empty foundation
      "7 1 tcp 1 192.0.2.10 9 typ host tcptype passive",
      "7 1 udp 1 192.0.2.10 9 typ host k v k w",  // duplicate keys are kept
      "7 1 udp 1 192.0.2.10 9 typ host k  x 1",  // a key without a value inside the line
      // Not in the related pair's place, so an extension like any other.
      "1 1 udp 1 198.51.100.7 5 typ srflx generation 0 raddr 10.0.0.1 rport 5",
  };
  // Equal is used for the prefixed form rather than comparing Marshal output, because a prefixed
  // line is not expected to write back with its prefix.
  for (const char* line : lines) {
    auto c = Parse(line);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Marshal(), line);
    auto prefixed = Parse(std::string("candidate:") + line);
    ASSERT_TRUE(prefixed);
    EXPECT_TRUE(prefixed->Equal(*c)) << line;
  }
}

TEST(Candidate, LineFieldsAreRead) {
  auto host = Parse("3418105078 1 udp 2130706431 192.0.2.10 50000 typ host");
  EXPECT_EQ(host->Type(), CandidateType::kHost);
  EXPECT_EQ(host->Foundation(), "3418105078");
  EXPECT_EQ(host->Priority(), 2130706431u);
  EXPECT_EQ(host->Resolved(), AddrPort::Parse("192.0.2.10:50000").value());

  // A line that starts with a blank is read with a foundation of a single space, not an empty
  // string.
  auto empty = Parse(" 1 udp 2130706431 192.0.2.10 50000 typ host");
  EXPECT_EQ(empty->Foundation(), " ");

  // A priority of 0 on the line is replaced by the computed one: 126 << 24 + 65535 << 8 + (256 −
  // 1) gives 2130706431. The largest 32-bit value is kept as written.
  auto zeroPriority = Parse("x 1 udp 0 192.0.2.10 1 typ host");
  EXPECT_EQ(zeroPriority->Priority(), 2130706431u);
  EXPECT_EQ(Parse("x 1 udp 4294967295 192.0.2.10 1 typ host")->Priority(), 4294967295u);

  // Two blanks leave an empty component token, which is read as component 0 rather than rejected.
  auto twoBlanks = Parse("x  udp 1 192.0.2.10 1 typ host");
  EXPECT_EQ(twoBlanks->Component(), 0);

  // A host line reads and drops its related address; a reflexive one keeps it.
  auto hostRel = Parse("x 1 udp 1 192.0.2.10 1 typ host raddr 10.0.0.1 rport 5");
  EXPECT_FALSE(hostRel->RelatedAddress());
  auto srflx = Parse("x 1 udp 1 198.51.100.7 1 typ srflx raddr 10.0.0.1 rport 5");
  EXPECT_EQ(srflx->RelatedAddress(), (CandidateRelatedAddress{"10.0.0.1", 5}));

  auto passive = Parse("x 1 tcp 1 192.0.2.10 9 typ host tcptype passive");
  EXPECT_EQ(passive->GetTcpType(), TcpType::kPassive);
  EXPECT_EQ(passive->GetNetworkType(), NetworkType::kTcp4);
  EXPECT_EQ(passive->Extensions(), (std::vector<CandidateExtension>{{"tcptype", "passive"}}));

  // A trailing key with no value is kept with an empty value.
  auto keyOnly = Parse("x 1 udp 1 192.0.2.10 9 typ host a b lone");
  EXPECT_EQ(keyOnly->Extensions(),
            (std::vector<CandidateExtension>{{"a", "b"}, {"lone", ""}}));

  // A .local name is not resolved. The network type defaults to UDP over IPv4 even though the
  // protocol token is unknown.
  auto mdns = Parse("x 1 whatever 1 0a1b2c3d.local 9 typ host");
  EXPECT_EQ(mdns->GetNetworkType(), NetworkType::kUdp4);
  EXPECT_FALSE(mdns->Resolved());

  // An IPv4-mapped IPv6 address resolves to its IPv4 form and an IPv4 network type.
  auto mapped = Parse("x 1 udp4 1 ::ffff:192.0.2.1 9 typ host");
  EXPECT_EQ(mapped->GetNetworkType(), NetworkType::kUdp4);
  EXPECT_EQ(mapped->Resolved(), AddrPort::Parse("192.0.2.1:9").value());

  // The protocol token is read without regard to case, and "udp4" is read the same as "udp".
  EXPECT_EQ(Parse("x 1 UDP 1 192.0.2.1 1 typ host")->GetNetworkType(), NetworkType::kUdp4);
  EXPECT_EQ(Parse("x 1 udp4 1 192.0.2.1 1 typ host")->GetNetworkType(), NetworkType::kUdp4);

  // The zone after % is dropped from Address, and the IPv6 family is still detected.
  auto zoned = Parse("x 1 udp 1 fe80::1%eth0 9 typ host");
  EXPECT_EQ(zoned->Address(), "fe80::1");
  EXPECT_EQ(zoned->GetNetworkType(), NetworkType::kUdp6);
}

// Each case gives a malformed line, the sentinel error it must wrap, and the full message. An
// empty message skips the text check. Cases cover: foundations over 32 characters or with
// non-ice-chars; components over five digits or above 65535; priorities past 32 bits or with stray
// characters; ports above 65535; a missing or unknown typ; incomplete or repeated raddr/rport
// pairs; stray blanks or bytes outside the allowed set in extensions; an unknown tcptype; an
// unknown protocol; and a host name that is not an IP address.
TEST(Candidate, LineErrors) {
  const std::string long33(33, 'a');
  struct Case {
    std::string line;
    const Error* sentinel;
    std::string message;
  } cases[] = {
      {long33 + " 1 udp 1 192.0.2.1 1 typ host", &ErrParseFoundation,
       "failed to parse foundation: token too long: " + std::string(32, 'a') +
           " expected 1x32 in " + long33 + " 1 udp 1 192.0.2.1 1 typ host"},
      {"a-b 1 udp 1 192.0.2.1 1 typ host", &ErrParseFoundation,
       "failed to parse foundation: invalid ice-char token: - in a-b 1 udp 1 192.0.2.1 1 typ host"},
      {"abc", &ErrAttributeTooShortICECandidate,
       "attribute not long enough to be ICE candidate: expected component in abc"},
      {"a 65536 udp 1 192.0.2.1 1 typ host", &ErrParseComponent,
       "failed to parse component: invalid RFC 8445 component-id 65536 in a 65536 udp 1 "
       "192.0.2.1 1 typ host"},
      {"a 123456 udp 1 192.0.2.1 1 typ host", &ErrParseComponent,
       "failed to parse component: token too long: 12345 expected 1x5 in a 123456 udp 1 "
       "192.0.2.1 1 typ host"},
      {"a 1 udp", &ErrAttributeTooShortICECandidate,
       "attribute not long enough to be ICE candidate: expected priority in a 1 udp"},
      {"a 1 udp 4294967296 192.0.2.1 1 typ host", &ErrParsePriority,
       "failed to parse priority: invalid RFC 8445 priority 4294967296 in a 1 udp 4294967296 "
       "192.0.2.1 1 typ host"},
      {"a 1 udp 1x 192.0.2.1 1 typ host", &ErrParsePriority,
       "failed to parse priority: invalid digit token: x in a 1 udp 1x 192.0.2.1 1 typ host"},
      {"a 1 udp 1 192.0.2.1", &ErrAttributeTooShortICECandidate,
       "attribute not long enough to be ICE candidate: expected port in a 1 udp 1 192.0.2.1"},
      {"a 1 udp 1 192.0.2.1 70000 typ host", &ErrParsePort,
       "failed to parse port: invalid RFC 4566 port 70000 in a 1 udp 1 192.0.2.1 70000 typ host"},
      {"a 1 udp 1 192.0.2.1 1", &ErrUnknownCandidateTyp, "unknown candidate typ ()"},
      {"a 1 udp 1 192.0.2.1 1 type host", &ErrUnknownCandidateTyp,
       "unknown candidate typ (type)"},
      {"a 1 udp 1 192.0.2.1 1 typ", &ErrAttributeTooShortICECandidate,
       "attribute not long enough to be ICE candidate: expected candidate type in a 1 udp 1 "
       "192.0.2.1 1 typ"},
      {"a 1 udp 1 192.0.2.1 1 typ bogus", &ErrUnknownCandidateTyp,
       "unknown candidate typ (bogus)"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr", &ErrParseRelatedAddr,
       "failed to parse related addresses: expected raddr value in a 1 udp 1 192.0.2.1 1 typ "
       "srflx raddr"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr 10.0.0.1", &ErrParseRelatedAddr,
       "failed to parse related addresses: expected rport in a 1 udp 1 192.0.2.1 1 typ srflx "
       "raddr 10.0.0.1"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr 10.0.0.1 port 5", &ErrParseRelatedAddr,
       "failed to parse related addresses: expected rport in a 1 udp 1 192.0.2.1 1 typ srflx "
       "raddr 10.0.0.1 port 5"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr 10.0.0.1 rport", &ErrParseRelatedAddr,
       "failed to parse related addresses: expected rport value in a 1 udp 1 192.0.2.1 1 typ "
       "srflx raddr 10.0.0.1 rport"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr 10.0.0.1 rport 99999", &ErrParseRelatedAddr,
       "failed to parse related addresses: invalid RFC 4566 port 99999"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr  rport 5", &ErrParseRelatedAddr,
       "failed to parse related addresses: expected raddr value in a 1 udp 1 192.0.2.1 1 typ "
       "srflx raddr  rport 5"},
      {"a 1 udp 1 192.0.2.1 1 typ srflx raddr :: rport 0 raddr 1.2.3.4 rport 5",
       &ErrParseRelatedAddr,
       "failed to parse related addresses: repeated raddr in a 1 udp 1 192.0.2.1 1 typ srflx "
       "raddr :: rport 0 raddr 1.2.3.4 rport 5"},
      {"a 1 udp 1 192.0.2.1 1 typ host raddr 10.0.0.1 rport 1 generation 0 rport 5",
       &ErrParseRelatedAddr,
       "failed to parse related addresses: repeated rport in a 1 udp 1 192.0.2.1 1 typ host "
       "raddr 10.0.0.1 rport 1 generation 0 rport 5"},
      {"a 1 udp 1 192.0.2.1 1 typ host  k v", &ErrParseExtension,
       "failed to parse extension: unexpected space  k v"},
      {"a 1 udp 1 192.0.2.1 1 typ host k \xc4\x80", &ErrParseExtension,
       "failed to parse extension: failed to parse extension: failed to read value invalid "
       "byte-string character: \xc4\x80"},
      {"a 1 udp 1 192.0.2.1 1 typ host \r v", &ErrParseExtension,
       "failed to parse extension: failed to parse extension: failed to read key invalid "
       "byte-string character: \r"},
      {"a 1 tcp 1 192.0.2.1 1 typ host tcptype sideways", &ErrParseTCPType,
       "failed to parse TCP type: invalid or unsupported TCPtype sideways"},
      {"a 1 sctp 1 192.0.2.1 1 typ host", &ErrDetermineNetworkType,
       "unable to determine networkType from sctp 192.0.2.1"},
      {"a 1 udp 1 example.com 1 typ host", &ErrInvalidAddress, ""},
  };
  // Is checks that the error wraps the given sentinel. The message is compared only when the case
  // gives one, because the invalid-address message is not pinned here.
  for (const auto& c : cases) {
    auto r = UnmarshalCandidate(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.line << " -> " << r.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// Equal ignores foundation and priority but compares type and related address.
// TransportAddressEqual compares only the written address and port, so a mapped form of the same
// IP differs from it.
TEST(Candidate, Equality) {
  auto a = Parse("1 1 udp 1 198.51.100.7 5 typ srflx raddr 10.0.0.1 rport 5");
  auto sameAddr = Parse("2 1 udp 9 198.51.100.7 5 typ prflx raddr 10.0.0.1 rport 5");
  auto otherRel = Parse("1 1 udp 1 198.51.100.7 5 typ srflx raddr 10.0.0.2 rport 5");
  auto otherPort = Parse("1 1 udp 1 198.51.100.7 6 typ srflx raddr 10.0.0.1 rport 5");
  auto mappedText = Parse("1 1 udp 1 ::ffff:198.51.100.7 5 typ srflx raddr 10.0.0.1 rport 5");
  EXPECT_TRUE(a->Equal(*Parse("9 1 udp 77 198.51.100.7 5 typ srflx raddr 10.0.0.1 rport 5")));
  EXPECT_TRUE(a->TransportAddressEqual(*sameAddr));
  EXPECT_FALSE(a->Equal(*sameAddr));  // type differs
  EXPECT_TRUE(a->TransportAddressEqual(*otherRel));
  EXPECT_FALSE(a->Equal(*otherRel));
  EXPECT_FALSE(a->TransportAddressEqual(*otherPort));
  // Same resolved address, but the address text differs.
  EXPECT_FALSE(a->TransportAddressEqual(*mappedText));
}

// AddExtension replaces the value of a key already present rather than adding a duplicate. A
// tcptype value is stored in lower case and also sets GetTcpType. The expected list order differs
// from the order of the calls.
TEST(Candidate, Extensions) {
  auto c = NewCandidateHost({.network = "udp", .address = "192.0.2.1", .component = 1}).value();
  EXPECT_TRUE(c->AddExtension("ufrag", "a"));
  EXPECT_TRUE(c->AddExtension("x", "1"));
  EXPECT_TRUE(c->AddExtension("ufrag", "b"));  // replaces
  EXPECT_TRUE(c->AddExtension("tcptype", "SO"));
  EXPECT_EQ(c->GetTcpType(), TcpType::kSimultaneousOpen);
  EXPECT_EQ(c->Extensions(),
            (std::vector<CandidateExtension>{{"tcptype", "so"}, {"ufrag", "b"}, {"x", "1"}}));
  // An invalid tcptype or an empty key is refused with an error, and the extension list is not
  // changed by it.
  auto bad = c->AddExtension("tcptype", "Nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to parse TCP type: invalid or unsupported TCPtype Nope");
  auto empty = c->AddExtension("", "v");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "failed to parse extension: key is empty");
}

// TakeOnClose hands the hook over and leaves nothing behind, so a second take returns an empty
// hook and the hook runs at most once through it.
TEST(Candidate, RelayCloseHookIsHandedOverOnce) {
  int runs = 0;
  auto c = NewCandidateRelay({.network = "udp4",
                              .address = "203.0.113.5",
                              .port = 1,
                              .component = 1,
                              .relayProtocol = "udp",
                              .onClose = [&] {
                                ++runs;
                                return Ok();
                              }})
               .value();
  auto hook = c->TakeOnClose();
  ASSERT_TRUE(hook);
  EXPECT_TRUE(hook());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(c->TakeOnClose());
}

}  // namespace
}  // namespace wd::ice
