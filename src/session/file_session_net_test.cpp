// File sessions on the real parts: the local ledger node for the roster, funding and signaling,
// coturn on two loopback addresses as STUN and TURN servers, real keepers, DTLS and SCTP. Two
// sessions that admit each other link up and carry a file's bytes both ways; a third identity
// that knows one of their IDs gets nothing from it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "keeper/events.h"
#include "sdk/local_node.h"
#include "session/file_session_start.h"
#include "session/funding.h"
#include "session/loopback_lab_testing.h"
#include "session/test_support.h"
#include "stun/coturn_fixture.h"

namespace wd::session {
namespace {

using namespace std::chrono_literals;

Context RealLimit(Duration d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;  // the contexts end by their deadline
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

using Report = std::pair<std::string, bool>;

// The keeper events of one session, for failure messages.
struct Trace {
  std::mutex mu;
  std::string text;
  void Add(const keeper::Event& e) {
    std::string line(keeper::EventName(e));
    if (auto* s = std::get_if<keeper::PeerSessionStateEvent>(&e))
      line += fmt::format("({})", keeper::ConnectionStateString(s->State));
    if (auto* f = std::get_if<keeper::PeerFetchFailedEvent>(&e)) line += "(" + f->Err.Message() + ")";
    std::lock_guard lock(mu);
    text += line + " ";
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

using Lab = testing::LoopbackLab;

// One installation on the lab: its own state file, what its node is told, its session.
struct Installation {
  testing::TempDir dir;
  Queue<Report> reports{1024};
  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  std::shared_ptr<FileSession> session;

  Status Start(const Lab& lab) {
    if (Status w = lab.WriteState(dir.File("state.json")); !w) return w;
    auto s = FileSessionStarter(lab.Options([t = trace](const keeper::Event& e) { t->Add(e); }))(
        Context::Background(), dir.File("state.json"), nullptr,
        [this](const std::string& id, bool up) { (void)reports.TryPush({id, up}); });
    if (!s) return Fail(s.error());
    session = std::move(*s);
    return Ok();
  }
  // Waits for the report (id, up); false when it did not come within `limit`.
  bool AwaitReport(const Report& want, Duration limit) {
    Context ctx = RealLimit(limit);
    for (;;) {
      auto r = reports.Pop(ctx);
      if (!r) return false;
      if (*r == want) return true;
    }
  }
};

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Sends `data` from one session to the other and returns what arrived.
std::vector<std::uint8_t> Carry(Installation& from, Installation& to,
                                const std::vector<std::uint8_t>& data) {
  auto out = from.session->OpenSend(RealLimit(30s), to.session->ID());
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return {};
  std::vector<std::uint8_t> got(data.size());
  std::thread writer([&] {
    (void)(*out)->SetDeadline(SystemClock().Now() + 60s);
    EXPECT_TRUE((*out)->Write(data));
  });
  auto in = to.session->Accepted().Pop(RealLimit(30s));
  EXPECT_TRUE(in) << "nothing accepted";
  if (in) {
    EXPECT_EQ(in->From, from.session->ID());
    (void)in->Conn->SetDeadline(SystemClock().Now() + 60s);
    ReadFullResult r = ReadFull(*in->Conn, got);
    EXPECT_FALSE(r.err) << r.err->Message();
    got.resize(r.got);
    (void)in->Conn->Close();
  }
  writer.join();
  (void)(*out)->Close();
  return got;
}

TEST(FileSessionNet, TwoSessionsLinkAndCarryAFileAndAThirdIdentityGetsNothing) {
  Lab lab;
  Status started = lab.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Installation a, b, c;
  for (Installation* i : {&a, &b, &c}) {
    Status s = i->Start(lab);
    ASSERT_TRUE(s) << s.error().Message();
  }
  const std::string A = a.session->ID(), B = b.session->ID();
  // C knows A's ID; A never admits C.
  ASSERT_TRUE(c.session->AddPeer(Context::Background(), A));
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), B));
  ASSERT_TRUE(b.session->AddPeer(Context::Background(), A));
  ASSERT_TRUE(a.AwaitReport({B, true}, 90s))
      << "A never saw B up\nA: " << a.trace->Text() << "\nB: " << b.trace->Text();
  ASSERT_TRUE(b.AwaitReport({A, true}, 90s))
      << "B never saw A up\nA: " << a.trace->Text() << "\nB: " << b.trace->Text();

  const auto big = RandomBytes(1 << 20, 1);
  EXPECT_TRUE(Carry(a, b, big) == big) << "A to B";
  const auto small = RandomBytes(1000, 2);
  EXPECT_TRUE(Carry(b, a, small) == small) << "B to A";

  // C has been trying all along: never up, no stream reached A from it.
  EXPECT_FALSE(c.AwaitReport({A, true}, 3s));
  EXPECT_TRUE(Is(c.session->OpenSend(Context::Background(), A).error(), ErrPeerNotReady));
  EXPECT_FALSE(a.session->Accepted().TryPop());

  // A removes B: A's node is told there is no peer.
  ASSERT_TRUE(a.session->RemovePeer(Context::Background(), B));
  EXPECT_TRUE(a.AwaitReport({"", false}, 10s));
}

// The funding recovery the signaling publisher calls adopts a document only once it is written:
// a recovery whose writes fail leaves the session's document as it was, and the next one, with
// the file writable again, funds the identity and leaves memory and file equal.
TEST(FileSessionNet, AFundingRecoveryAdoptsOnlyWhatItWrote) {
  testing::TempDir cache, dir;
  sdk::LocalNodeOptions o;
  o.seedHex = testing::LocalSettings().canonicalSeed;
  o.cacheDir = cache.path();
  auto ledger = sdk::LocalNode::Start(o);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  // The state file's folder is a plain file for now: every write fails.
  const std::string folder = dir.File("blocked");
  testing::PutFile(folder, "");
  sessionStore store(folder + "/state.json", *doc);
  fixedRoster roster((*ledger)->Endpoints());
  const fundingEnv env{.canonicalSeed = [] {
    return Result<std::string>(testing::LocalSettings().canonicalSeed);
  }};
  const persistentState before = store.Snapshot();

  auto failed = recoverFundingInSession(Context::Background(), store, roster, env);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("funding: persist charge transaction: "))
      << failed.error().Message();
  EXPECT_EQ(store.Snapshot(), before) << "nothing unwritten was adopted";

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  auto restored = recoverFundingInSession(Context::Background(), store, roster, env);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_TRUE(*restored);
  auto onDisk = loadStateCandidate(store.path(), [] {
    return Result<DeploymentSettings>(Fail("no new state"));
  });
  ASSERT_TRUE(onDisk) << onDisk.error().Message();
  EXPECT_EQ(onDisk->state, store.Snapshot());
  EXPECT_FALSE(store.Snapshot().funding.transaction) << "the charge completed";
}

}  // namespace
}  // namespace wd::session
