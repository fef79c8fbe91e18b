// The engine over a scripted socket: the early-request password resolver, the unknown-ufrag
// taps, the probe's mapped-address envelope, the parallel probes' order and close.
#include "keeper/internal/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ice/fake_packet_conn.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

AddrPort AP(const char* s) { return AddrPort::Parse(s).value(); }

std::array<std::uint8_t, 16> Part(std::uint8_t fill) {
  std::array<std::uint8_t, 16> p;
  p.fill(fill);
  return p;
}

// Keeps the fake socket next to the engine so tests can script replies; the engine runs on the
// default clock.
struct EngineOverFake {
  std::shared_ptr<ice::testing::FakePacketConn> conn =
      std::make_shared<ice::testing::FakePacketConn>(AP("127.0.0.1:4000"));
  std::unique_ptr<engine> eng;
  explicit EngineOverFake(engineSettings s = {}) { eng = engine::newEngineOver(s, conn); }
  // Answers every Binding request with `mapped` as XOR-MAPPED-ADDRESS.
  void AnswerWith(AddrPort mapped) {
    // The reply reuses the request's transaction id and goes back to the address it was sent to,
    // so the multiplexer matches it to the waiting probe; undecodable data gets no reply.
    conn->SetResponder([this, mapped](const ice::testing::FakePacketConn::Sent& sent) {
      auto req = stun::Message::Decode(sent.data);
      if (!req) return;
      stun::Message resp(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess},
                         req->Id());
      resp.AddXorAddress(stun::AttrType::kXorMappedAddress, mapped);
      conn->Inject(resp.Bytes(), sent.to);
    });
  }
};

// Covers an exact match, a longer ufrag starting with the prefix, one character short, a different
// first character and an empty ufrag; a second commit must replace the prefix, not add to it.
TEST(EngineResolver, AnswersOnlyUfragsBeginningWithTheCommittedPrefix) {
  EngineOverFake f;
  const std::string prefix = "AQEBAQEBAQEBAQEBAQEBAQ";  // 16 bytes of 0x01, unpadded
  EXPECT_EQ(f.eng->resolvePassword(prefix), std::nullopt) << "nothing committed yet";

  f.eng->commitCreds(Part(1), "pw-one");
  struct Case {
    std::string ufrag;
    std::optional<std::string> want;
  } cases[] = {
      {prefix, "pw-one"},
      {prefix + "peerpartpeerpartpeerpa", "pw-one"},
      {prefix.substr(0, 21), std::nullopt},
      {"BQEBAQEBAQEBAQEBAQEBAQ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eng->resolvePassword(c.ufrag), c.want) << c.ufrag;

  f.eng->commitCreds(Part(2), "pw-two");
  EXPECT_EQ(f.eng->resolvePassword(prefix), std::nullopt) << "the old prefix is gone";
  EXPECT_EQ(f.eng->resolvePassword("AgICAgICAgICAgICAgICAg"), "pw-two");
}

TEST(EngineUnknownUfrag, CallsTheSignalTapAndDeliversAcceptedAnnouncements) {
  std::vector<std::string> accepted;
  engineSettings s;
  // The hook returns user:value as the hash, so the one accepted announcement arrives as "a:b:hi".
  s.AnnounceAccept = [](const std::string& user, std::span<const std::uint8_t> v) {
    return std::pair<std::string, bool>(user + ":" + std::string(v.begin(), v.end()), true);
  };
  EngineOverFake f(s);
  stun::Message plain(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  plain.AddText(stun::AttrType::kUsername, "a:b");
  stun::Message announcing(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  announcing.AddText(stun::AttrType::kUsername, "a:b");
  announcing.AddText(static_cast<stun::AttrType>(kAnnouncementAttr), "hi");

  // Before the taps exist a request reaches nothing.
  f.eng->onUnknownUfrag("a", announcing, AP("1.2.3.4:5"));

  int signals = 0;
  f.eng->installSignalTap([&] { ++signals; });
  f.eng->installAnnounceTap([&](const std::string& h) { accepted.push_back(h); });
  f.eng->onUnknownUfrag("a", plain, AP("1.2.3.4:5"));
  f.eng->onUnknownUfrag("a", announcing, AP("1.2.3.4:5"));
  // Both requests after the taps are installed fire the signal, but only the one carrying the
  // announcement attribute reaches the announce tap; the earlier call counts for neither.
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(accepted, std::vector<std::string>{"a:b:hi"});
}

// A fresh engine per case keeps one responder from answering another case's probe; a zero address,
// a zero port and a true IPv6 mapping fail with the envelope error.
TEST(EngineProbe, AcceptsOnlyUsableIPv4Mappings) {
  struct Case {
    const char* mapped;
    bool ok;
    const char* want;
  } cases[] = {
      {"203.0.113.7:5000", true, "203.0.113.7:5000"},
      {"[::ffff:1.2.3.4]:5000", true, "1.2.3.4:5000"},
      {"0.0.0.0:5000", false, nullptr},
      {"1.2.3.4:0", false, nullptr},
      {"[2001:db8::1]:5000", false, nullptr},
  };
  for (const auto& c : cases) {
    EngineOverFake f;
    f.AnswerWith(AP(c.mapped));
    auto got = f.eng->Probe(Context::Background(), AP("198.51.100.1:3478"));
    ASSERT_EQ(got.has_value(), c.ok) << c.mapped;
    if (c.ok) {
      EXPECT_EQ(got->Mapped, AP(c.want));
    } else {
      EXPECT_NE(got.error().Message().find("outside the UDP/IPv4 envelope"), std::string::npos)
          << got.error().Message();
    }
  }
}

TEST(EngineProbe, TheContextsDeadlineReplacesTheProbeDeadline) {
  FakeClock clock;
  auto conn = std::make_shared<ice::testing::FakePacketConn>(AP("127.0.0.1:4000"), clock);
  engineSettings s;
  s.ProbeDeadline = 4s;
  auto eng = engine::newEngineOver(s, conn, clock);
  // The context runs on the same fake clock, so its 10 s deadline passes only as the test advances
  // time.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 10s);
  std::atomic<bool> done{false};
  Result<probeAnswer> got = Fail(ErrCanceled);
  std::jthread prober([&] {
    got = eng->Probe(ctx, AP("198.51.100.1:3478"));
    done = true;
  });
  // Nothing answers: the probe must still wait after 4 s and give up by 10 s.
  for (int i = 0; i < 9 && !done; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(500ms);
  }
  std::this_thread::sleep_for(100ms);  // real time for a wrongly ended probe to return
  EXPECT_FALSE(done) << "gave up at the probe deadline although ctx allowed 10 s";
  // Up to 40 more steps carry fake time well past 10 s; the wait result is ignored because the
  // probe may already have stopped setting timers.
  for (int i = 0; i < 40 && !done; ++i) {
    clock.WaitForTimers(1, std::chrono::milliseconds(200));
    clock.Advance(500ms);
  }
  prober.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(got.has_value());
  cancel();
  EXPECT_TRUE(eng->close());
}

// The second close goes through the multiplexer and socket again; the socket's already-closed
// error counts as success.
TEST(EngineClose, ClosesOnceAndReportsNoErrorForTheAlreadyClosedSocket) {
  EngineOverFake f;
  EXPECT_TRUE(f.eng->close());
  EXPECT_TRUE(f.eng->close());
}

// A probe port answering from a script, for the parallel probes.
class ScriptedProbe : public probePort {
 public:
  std::map<AddrPort, Result<probeAnswer>> answers;
  std::set<AddrPort> silent;  // wait for the context
  Result<probeAnswer> Probe(const Context& ctx, AddrPort server) override {
    // A silent server blocks until the context ends and fails with the context's error; every
    // other server needs a scripted answer, or at throws.
    if (silent.count(server)) {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    return answers.at(server);
  }
};

TEST(ParallelProbes, OneResultPerServerInListOrder) {
  ScriptedProbe probe;
  const AddrPort a = AP("198.51.100.1:3478"), b = AP("198.51.100.2:3478"),
                 c = AP("198.51.100.3:3478"), d = AP("198.51.100.4:3478");
  probe.answers.emplace(a, probeAnswer{AP("203.0.113.1:1000"), 5ms});
  probe.silent.insert(b);
  probe.answers.emplace(c, probeAnswer{AP("[::ffff:203.0.113.1]:1000"), 7ms});
  probe.answers.emplace(d, probeAnswer{AP("0.0.0.0:1000"), 9ms});

  // An empty server list yields an empty result.
  EXPECT_TRUE(probeServersParallelObserved(Context::Background(), probe, 50ms, {}).empty());

  std::mutex mu;
  std::vector<AddrPort> observed;
  auto results = probeServersParallelObserved(
      Context::Background(), probe, 50ms, {a, b, c, d}, {}, [&](const healthcheckResult& r) {
        std::lock_guard lock(mu);
        observed.push_back(r.Server);
      });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Server, a);
  EXPECT_TRUE(results[0].OK);
  EXPECT_EQ(results[1].Server, b);
  EXPECT_FALSE(results[1].OK);
  ASSERT_TRUE(results[1].Cause);
  EXPECT_TRUE(Is(*results[1].Cause, ErrDeadlineExceeded));
  EXPECT_TRUE(results[2].OK);
  EXPECT_EQ(results[2].Mapped, AP("203.0.113.1:1000")) << "unmapped";
  // A rejected mapping still keeps its address and round-trip time in the result.
  EXPECT_FALSE(results[3].OK) << "0.0.0.0 is outside the envelope";
  EXPECT_EQ(results[3].Mapped, AP("0.0.0.0:1000")) << "the invalid mapping is kept";
  EXPECT_EQ(results[3].RTT, 9ms);
  // Each server is observed once, in the order its probe ends (which real time decides).
  std::sort(observed.begin(), observed.end());
  EXPECT_EQ(observed, (std::vector<AddrPort>{a, b, c, d}));
}

}  // namespace
}  // namespace wd::keeper::internal
