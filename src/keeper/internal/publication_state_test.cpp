/*
 * Tests the encoding and decoding of the stored publication state and its loader over a store. A
 * sample state is encoded to a compact JSON document with a fixed member order, then decoded and
 * compared with the original. A table of documents checks which ones decode, and which error
 * sentinel and message prefix each refusal carries. Loading is checked to give nothing when the
 * store is empty, holds an unknown version, fails, or is slower than the five-second deadline.
 */
#include "keeper/internal/publication_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "keeper/services_testing.h"

namespace wd::keeper::internal {
namespace {

const char* kHost = "3418105078 1 udp 2130706431 10.0.0.1 50000 typ host";
const char* kSrflx = "3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx";
const char* kRelay = "259801599 1 udp 1023 203.0.113.5 49152 typ relay";
const char* kPart = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
const char* kPassword = "abcdefghijklmnopqrstuvwx";

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a state with every member present: ufrag part bytes 0..15 (the same bytes kPart encodes),
// the fixed password, a host and a relay line, the symmetric verdict and a relay server. The relay
// line and the symmetric verdict go together, which the decoder requires.
publicationState Sample() {
  publicationState s;
  for (int i = 0; i < 16; ++i) s.UfragPart[i] = uint8_t(i);
  s.Password = kPassword;
  s.CandidateLines = {kHost, kRelay};
  s.IsSymmetric = true;
  s.RelayServer = *AddrPort::Parse("192.0.2.7:3478");
  return s;
}

TEST(PublicationState, EncodesCompactlyAndReadsBack) {
  publicationState s = Sample();
  auto bytes = encodePublicationState(s);
  ASSERT_TRUE(bytes);
  // The encoder's output is fixed member by member: version 1 first, then ufragPart as kPart,
  // password, candidates in stored order, isSymmetric and relayServer as address:port, with no
  // whitespace.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
            fmt::format("{{\"version\":1,\"ufragPart\":\"{}\",\"password\":\"{}\",\"candidates\":"
                        "[\"{}\",\"{}\"],\"isSymmetric\":true,\"relayServer\":\"192.0.2.7:3478\"}}",
                        kPart, kPassword, kHost, kRelay));
  auto back = decodePublicationState(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);

  // Second round: with no relay server the member is left out entirely. The srflx line replaces
  // the relay line because the verdict is no longer symmetric, and a srflx line under the
  // symmetric verdict is refused.
  s.RelayServer.reset();
  s.IsSymmetric = false;
  s.CandidateLines = {kHost, kSrflx};
  bytes = encodePublicationState(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()).find("relayServer"), std::string::npos);
  back = decodePublicationState(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(PublicationState, DecodeRefusals) {
  // doc puts its members after a valid version, ufrag part and password, so those cases vary only
  // the candidate-related members. Cases that test the ufrag part or password build their whole
  // document themselves.
  auto doc = [](std::string members) {
    return fmt::format("{{\"version\":1,\"ufragPart\":\"{}\",\"password\":\"{}\",{}}}", kPart,
                       kPassword, members);
  };
  std::string host = fmt::format("\"{}\"", kHost);
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: accepted
    bool versionError = false;
  } cases[] = {
      {"host and relay, symmetric",
       doc(fmt::format("\"candidates\":[{},\"{}\"],\"isSymmetric\":true", host, kRelay)), nullptr},
      {"letter case and unknown members",
       fmt::format("{{\"Version\":1,\"UFRAGPART\":\"{}\",\"Password\":\"{}\",\"more\":{{}},"
                   "\"candidates\":[{}]}}",
                   kPart, kPassword, host),
       nullptr},
      {"relay server not an address",
       doc(fmt::format("\"candidates\":[{}],\"relayServer\":\"turn.example\"", host)), nullptr},
      {"not json", "{\"version\":", "keeper: corrupt publication state: "},
      {"wrong member type", doc("\"candidates\":\"x\""), "keeper: corrupt publication state: "},
      {"version 2", "{\"version\":2}", "keeper: unknown publication state version: version 2", true},
      {"ufrag 15 bytes",
       fmt::format("{{\"version\":1,\"ufragPart\":\"AAECAwQFBgcICQoLDA0O\",\"candidates\":[{}]}}",
                   host),
       "keeper: corrupt publication state: ufrag part length 15"},
      {"password with -",
       fmt::format("{{\"version\":1,\"ufragPart\":\"{}\",\"password\":\"abcdefghijklmnopqrstuvw-\","
                   "\"candidates\":[{}]}}",
                   kPart, host),
       "keeper: corrupt publication state: password format"},
      {"password with _",
       fmt::format("{{\"version\":1,\"ufragPart\":\"{}\",\"password\":\"abcdefghijklmnopqrstuvw_\","
                   "\"candidates\":[{}]}}",
                   kPart, host),
       "keeper: corrupt publication state: password format"},
      {"no candidates", doc("\"candidates\":[]"), "keeper: corrupt publication state: no candidates"},
      {"bad line", doc("\"candidates\":[\"1 1 udp\"]"),
       "keeper: corrupt publication state: candidate line: "},
      {"ipv6 line", doc("\"candidates\":[\"1 1 udp 2130706431 2001:db8::1 5000 typ host\"]"),
       "keeper: corrupt publication state: non-UDP4 candidate"},
      {"unspecified", doc("\"candidates\":[\"1 1 udp 2130706431 0.0.0.0 5000 typ host\"]"),
       "keeper: corrupt publication state: unroutable candidate endpoint"},
      {"prflx", doc("\"candidates\":[\"1 1 udp 1862270975 198.51.100.8 1234 typ prflx\"]"),
       "keeper: corrupt publication state: peer-reflexive candidate"},
      {"srflx and relay",
       doc(fmt::format("\"candidates\":[\"{}\",\"{}\"],\"isSymmetric\":true", kSrflx, kRelay)),
       "keeper: corrupt publication state: multiple NAT-class candidates"},
      {"relay, not symmetric", doc(fmt::format("\"candidates\":[{},\"{}\"]", host, kRelay)),
       "keeper: corrupt publication state: relay without the symmetric verdict"},
      {"srflx, symmetric",
       doc(fmt::format("\"candidates\":[\"{}\"],\"isSymmetric\":true", kSrflx)),
       "keeper: corrupt publication state: server-reflexive under the symmetric verdict"},
  };
  // Accepted cases must also decode with no relay server. This covers the case whose relayServer
  // is not an address: that value is dropped rather than refused.
  for (const Case& c : cases) {
    auto r = decodePublicationState(Bytes(c.json));
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      if (r) {
        EXPECT_FALSE(r->RelayServer) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Messages are matched by prefix, so expectations ending in ": " allow any parser or line
    // detail after them. Only the version-2 case expects the version sentinel; every other refusal
    // must carry the corrupt one.
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(Is(r.error(), c.versionError ? ErrPublicationStateVersion
                                             : ErrPublicationStateCorrupt))
        << c.name;
  }
}

// Member names match without regard to case, so PASSWORD sets the same member as password. A later
// duplicate replaces the earlier value, and the too-short first password does not cause a refusal.
// The same holds for the two isSymmetric values.
TEST(PublicationState, ARepeatedMemberKeepsItsLastValue) {
  std::string json = fmt::format(
      "{{\"version\":1,\"ufragPart\":\"{}\",\"password\":\"short\",\"PASSWORD\":\"{}\","
      "\"candidates\":[\"{}\"],\"isSymmetric\":true,\"isSymmetric\":false}}",
      kPart, kPassword, kHost);
  auto r = decodePublicationState(Bytes(json));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Password, kPassword);
  EXPECT_FALSE(r->IsSymmetric);
}

// loadPublicationState turns every failure into an empty optional. That covers nothing stored, a
// document that fails to decode, and a store whose load fails even though it holds a good
// document.
TEST(PublicationState, LoadGivesNothingForAnyFailure) {
  FakeClock clock;
  auto good = encodePublicationState(Sample());
  ASSERT_TRUE(good);

  testing::MemoryStore store;
  EXPECT_FALSE(loadPublicationState(store, clock));  // nothing stored
  store.Set(kPublicationStateKey, *good);
  auto loaded = loadPublicationState(store, clock);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Sample());

  store.Set(kPublicationStateKey, Bytes("{\"version\":2}"));
  EXPECT_FALSE(loadPublicationState(store, clock));
  EXPECT_TRUE(store.Get(kPublicationStateKey));  // a bad document is left for the next persist

  testing::MemoryStore failing;
  failing.Set(kPublicationStateKey, *good);
  failing.FailLoad(Error::New("disk"));
  EXPECT_FALSE(loadPublicationState(failing, clock));
}

// The store's load takes 6 s on the fake clock while the loader gives up at 5 s. loaded starts
// non-empty, so an empty value afterwards shows the reader assigned the timed-out result.
TEST(PublicationState, ASlowStoreGivesNothingAfterFiveSeconds) {
  FakeClock clock;
  testing::MemoryStore store;
  auto good = encodePublicationState(Sample());
  ASSERT_TRUE(good);
  store.Set(kPublicationStateKey, *good);
  store.SetLoadDelay(std::chrono::seconds(6));
  std::optional<publicationState> loaded = Sample();
  std::jthread reader([&] { loaded = loadPublicationState(store, clock); });
  // The sleep and the 5 s deadline are both waiting on the clock.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // Advancing exactly 5 s fires the deadline timer but not the 6 s load delay, so the loader must
  // return before the load completes.
  clock.Advance(std::chrono::seconds(5));
  reader.join();
  EXPECT_FALSE(loaded);
}

}  // namespace
}  // namespace wd::keeper::internal
