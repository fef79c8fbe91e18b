/*
 * Checks the signaling value codec and the transaction coordinator through their public functions,
 * with `ParseLine` as the candidate parser. The value tests pin the exact compact encoding, the
 * exact refusal messages, the size limit to the byte and, through a table of edited texts, each
 * rule of the strict decoder. The coordinator test first runs many operations from several threads
 * and counts how many are inside at once. It then holds the token on one thread and lets a
 * waiter's fake-clock deadline pass.
 */
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/text.h"
#include "kv/errors.h"
#include "session/signaling.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

using testing::ParseLine;

// Two host candidates, one server-reflexive and one relay candidate; a record may hold at most one
// of the last two kinds, so kSrflx and kRelay together are refused.
const std::string kHost = "candidate:1 1 udp 2130706431 192.168.1.2 50000 typ host";
const std::string kHost2 = "candidate:2 1 udp 2130706430 10.0.0.2 50001 typ host";
const std::string kSrflx = "candidate:3 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 0.0.0.0 rport 0";
const std::string kRelay = "candidate:4 1 udp 16777215 198.51.100.7 41000 typ relay raddr 0.0.0.0 rport 0";

// Converters between text and the byte vectors the codec takes and returns.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A record the encoder accepts: ufragPart bytes 1 to 16 instead of the default zeros, a non-empty
// password and the candidates in the order given.
signalRecord Rec(std::vector<std::string> cands) {
  signalRecord r;
  for (std::size_t i = 0; i < r.ufragPart.size(); ++i) r.ufragPart[i] = static_cast<std::uint8_t>(i + 1);
  r.password = "pw-0123456789";
  r.candidates = std::move(cands);
  return r;
}

// The expected text has no whitespace and a fixed member order: version, then record with
// ufragPart, password and candidates.
TEST(SignalingValue, EncodesCompactlyAndDecodesBack) {
  signalRecord zero;
  zero.password = "p";
  zero.candidates = {kHost};
  auto v = encodeSignalingValue(zero, ParseLine);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Text(*v), R"({"version":2,"record":{"ufragPart":"AAAAAAAAAAAAAAAAAAAAAA","password":"p","candidates":[")" +
                          kHost + R"("]}})");
  // Decoding the encoder's output must give back a record equal member by member, the ufragPart
  // included.
  auto back = decodeSignalingValue(*v, ParseLine);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, zero);

  // One server-reflexive candidate between two host candidates is allowed, and equality shows the
  // candidate order survives the round trip.
  signalRecord r = Rec({kHost, kSrflx, kHost2});
  auto enc = encodeSignalingValue(r, ParseLine);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*decodeSignalingValue(*enc, ParseLine), r);
}

// Each refusal has an exact message, the same one the decoder gives for the same record.
TEST(SignalingValue, EncodingRefusesWhatAPeerWouldRefuse) {
  struct Case {
    signalRecord rec;
    const char* want;
  } cases[] = {
      {Rec({}), "invalid signaling record without candidates"},
      {Rec({kSrflx, kRelay}), "invalid signaling multiple server-reflexive or relay candidates"},
      {Rec({"candidate:5 1 udp 1 192.168.1.3 5 typ prflx"}), "invalid signaling peer-reflexive candidate"},
      {[] {
         auto r = Rec({kHost});
         r.password.clear();
         return r;
       }(),
       "invalid signaling password"},
  };
  // Every case must fail, with exactly the expected message.
  for (const auto& c : cases) {
    auto v = encodeSignalingValue(c.rec, ParseLine);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

// The password is all 'x', which needs no JSON escaping, so each added character adds exactly one
// byte to the value.
TEST(SignalingValue, TheSizeLimitIsExact) {
  // Grow the password until the value is exactly at the limit.
  signalRecord r = Rec({kHost});
  r.password = "x";
  // With a one-character password the value is base bytes long; a password of 1 + limit - base
  // characters therefore yields base - 1 + (1 + limit - base) = limit bytes.
  const std::size_t base = encodeSignalingValue(r, ParseLine)->size();
  r.password = std::string(1 + kMaxSignalingValue - base, 'x');
  auto atLimit = encodeSignalingValue(r, ParseLine);
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  EXPECT_EQ(atLimit->size(), kMaxSignalingValue);
  EXPECT_TRUE(decodeSignalingValue(*atLimit, ParseLine));

  // One more character makes 65416 bytes, which the encoder refuses.
  r.password.push_back('x');
  auto over = encodeSignalingValue(r, ParseLine);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "signaling value length 65416 exceeds 65415");
  // Trailing whitespace is accepted elsewhere, so refusing this value with one appended space
  // shows the length is checked on the raw bytes before any parsing.
  std::vector<std::uint8_t> big(*atLimit);
  big.push_back(' ');
  auto d = decodeSignalingValue(big, ParseLine);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "signaling value length 65416 exceeds 65415");
}

// Each case edits one spot of a valid value; an empty `want` means the text must decode, otherwise
// the error must start with `want`.
TEST(SignalingValue, StrictDecoding) {
  const std::string ok = R"({"version":2,"record":{"ufragPart":"AAAAAAAAAAAAAAAAAAAAAA","password":"p","candidates":[")" +
                         kHost + R"("]}})";
  // Replaces only the first occurrence of `from`; every `from` used below occurs in `ok`.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string in;
    std::string want;  // prefix; empty: accepted
  } cases[] = {
      {ok, ""},
      {" \n\t" + ok + "\r\n ", ""},
      {with("\"version\"", "\"VERSION\""), ""},
      {with("\"ufragPart\"", "\"UfragPart\""), ""},
      {with("\"version\":2", "\"version\":3,\"version\":2"), ""},
      {with("\"candidates\":[", "\"candidates\":[\"x\"],\"candidates\":["), ""},
      {"", "signaling value is empty"},
      {"[1]", "signaling decode: expected JSON object"},
      {"  null", "signaling decode: expected JSON object"},
      {ok + ok, "signaling decode: multiple JSON values"},
      {ok + " x", "signaling decode: invalid character"},
      {ok.substr(0, ok.size() - 1), "signaling decode: "},
      {with("\"version\":2", "\"version\":2,\"extra\":1"), "signaling decode: json: unknown field \"extra\""},
      {with("\"password\"", "\"other\":1,\"password\""), "signaling decode: json: unknown field \"other\""},
      {with("\"version\":2", "\"version\":\"2\""), "signaling decode: json: cannot unmarshal string"},
      {with("\"version\":2", "\"version\":2.0"),
       "signaling decode: json: cannot unmarshal number into version of type integer"},
      {with("\"candidates\":[", "\"candidates\":[1,"),
       "signaling decode: json: cannot unmarshal number into candidates of type string"},
      {with("\"version\":2", "\"version\":1"), "unsupported signaling value version 1"},
      {with("\"version\":2,", ""), "unsupported signaling value version 0"},
      {with("AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA=="), "invalid signaling ufrag part"},
      {with("AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAB"), "invalid signaling ufrag part"},
      {with("AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAA"), "invalid signaling ufrag part"},
      {with("\"p\"", "\"\""), "invalid signaling password"},
      {with("\"p\"", "null"), "invalid signaling password"},
      {with(kHost, "garbage"), "invalid signaling candidate: attribute not long enough"},
      {with(kHost, "candidate:1 1 udp 1 2001:db8::1 5 typ host"), "invalid signaling candidate address or network"},
      {with(kHost, "candidate:1 1 tcp 1 192.168.1.2 5 typ host tcptype active"),
       "invalid signaling candidate address or network"},
      {with(kHost, "candidate:1 1 udp 1 192.168.1.2 0 typ host"), "invalid signaling candidate address or network"},
      {with(kHost, "candidate:1 1 udp 1 0.0.0.0 5 typ host"), "invalid signaling candidate address or network"},
      {with(kHost, "candidate:1 1 udp 1 0b3c0f61-6f56-4d6b-9a3e-0d7c1c0e8d2a.local 5 typ host"),
       "invalid signaling candidate address or network"},
      {with(kHost, kSrflx + "\",\"" + kRelay), "invalid signaling multiple server-reflexive or relay candidates"},
      {with("[\"" + kHost + "\"]", "[]"), "invalid signaling record without candidates"},
      {with("[\"" + kHost + "\"]", "null"), "invalid signaling record without candidates"},
  };
  // For refusals only the message prefix is compared, so wrapped detail after it may change.
  for (const auto& c : cases) {
    auto r = decodeSignalingValue(Bytes(c.in), ParseLine);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.in << " -> " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.in << " -> " << r.error().Message();
    }
  }
}

// `inside` counts operations running at this moment and `most` keeps the highest count seen; with
// one token it must never exceed 1.
TEST(TransactionCoordinator, RunsOneOperationAtATimeAndGivesTheTokenBack) {
  auto coord = newTransactionCoordinator();
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        Status s = coord->run(Context::Background(), [&]() -> Status {
          int now = ++inside;
          most = std::max(most.load(), now);
          std::this_thread::yield();
          --inside;
          if ((i + j) % 3 == 0) return Fail("op failed");  // a failure gives the token back too
          return Ok();
        });
        // A run fails exactly when its operation failed, i.e. when (i + j) is a multiple of 3.
        EXPECT_EQ(!s, (i + j) % 3 == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);

  // While the token is held, a waiter gives up when its context ends and its operation never runs.
  FakeClock clock;
  // `held` tells the test that the holder owns the token; `release` keeps the holder inside its
  // operation until the test closes it.
  Signal held, release;
  std::thread holder([&] {
    (void)coord->run(Context::Background(), [&] {
      held.Close();
      release.Wait();
      return Ok();
    });
  });
  held.Wait();
  // The 30 s deadline cannot pass while the holder keeps the token, until the clock is moved.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(30));
  bool ran = false;
  std::thread waiter([&] {
    Status s = coord->run(ctx, [&] {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  });
  // Moving 31 s passes the deadline, so the waiter stops waiting, returns the deadline error and
  // never runs its operation.
  clock.Advance(std::chrono::seconds(31));
  waiter.join();
  EXPECT_FALSE(ran);
  // Once the holder's operation returns, its token goes back and a new run succeeds right away.
  release.Close();
  holder.join();
  EXPECT_TRUE(coord->run(Context::Background(), [] { return Ok(); }));
}

}  // namespace
}  // namespace wd::session
