// The file session on a scripted keeper: start-up, admitting and removing the peer, readiness
// from the keeper's events and what the node is told of it, the link kept over the peer's ICE
// connection (an in-memory datagram pipe here), streams both ways, and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/datagram_pipe_testing.h"
#include "base/signal.h"
#include "keeper/errors.h"
#include "session/file_session_start.h"
#include "session/keeper_adapters.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

using namespace std::chrono_literals;
using keeper::ConnectionState;

Context RealLimit(Duration d = 10s) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;  // the contexts end by their deadline
  auto [ctx, cancel] = WithTimeout(Context::Background(SystemClock()), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// The keeper as the session sees it, scripted: calls are recorded, failures set, the peer's
// connection given by the test, and events delivered as the keeper would.
struct FakeKeeper : sessionKeeper {
  keeper::Config cfg;
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> addError;
  std::vector<keeper::PeerRef> added;
  peerConn conn;  // what Conn answers
  const Clock* clock = nullptr;     // the session's, set by a test that times the calls of Conn
  Queue<MonoTime> connAsked{1024};  // each call of Conn, at `clock`'s time (zero when unset)
  bool closed = false;

  Status AddPeers(const std::vector<keeper::PeerRef>& peers) override {
    std::lock_guard lock(mu);
    calls.push_back("AddPeers");
    if (closed) return Fail(keeper::ErrClosed);
    if (addError) return Fail(*addError);
    added.push_back(peers.at(0));
    return Ok();
  }
  Status RemovePeers(const std::vector<keeper::PeerRef>&) override {
    std::lock_guard lock(mu);
    calls.push_back("RemovePeers");
    return closed ? Fail(keeper::ErrClosed) : Ok();
  }
  Result<peerConn> Conn(const keeper::PeerRef&) override {
    (void)connAsked.TryPush(clock ? clock->Now() : MonoTime{});
    std::lock_guard lock(mu);
    return conn;
  }
  Status Close() override {
    std::lock_guard lock(mu);
    calls.push_back("Close");
    closed = true;
    if (onClose) onClose();
    return Ok();
  }
  std::function<void()> onClose;  // what closing the keeper's sockets does to the connection

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  keeper::PeerRef Peer() {
    std::lock_guard lock(mu);
    return added.empty() ? nullptr : added.back();
  }
  void SetConn(peerConn c) {
    std::lock_guard lock(mu);
    conn = std::move(c);
  }
  void Deliver(keeper::Event e) { cfg.OnEvent(e); }
  void State(ConnectionState s) { Deliver(keeper::PeerSessionStateEvent{Peer(), s}); }
  void ConnReady() { Deliver(keeper::PeerConnReadyEvent{Peer()}); }
};

using Report = std::pair<std::string, bool>;

// One installation: its folder, its scripted keeper, what the node is told, and its session.
struct Installation {
  testing::TempDir dir;
  std::shared_ptr<FakeKeeper> keeper = std::make_shared<FakeKeeper>();
  Queue<Report> reports{256};
  std::vector<std::string> progress;
  std::shared_ptr<FileSession> session;
  LinkFunc link = [this](const std::string& id, bool up) { (void)reports.TryPush({id, up}); };

  FileSessionOptions Options() {
    FileSessionOptions o;
    o.settings = [] { return Result<DeploymentSettings>(testing::LocalSettings()); };
    o.roster = [](std::vector<AddrPort> bootstrap) -> Result<std::shared_ptr<sdk::Roster>> {
      return std::make_shared<fixedRoster>(std::move(bootstrap));
    };
    auto k = keeper;
    o.keeper = [k](keeper::Config c) -> Result<std::shared_ptr<sessionKeeper>> {
      k->cfg = std::move(c);
      return k;
    };
    o.fund = [](const Context&, sessionStore&, const std::vector<AddrPort>&,
                const ProgressFunc&) { return Ok(); };
    o.link.initialRetransmit = 50ms;
    return o;
  }
  Status Start(const Context& root, FileSessionOptions o) {
    auto s = FileSessionStarter(std::move(o))(
        root, dir.File("state.json"), [this](const std::string& l) { progress.push_back(l); },
        link);
    if (!s) return Fail(s.error());
    session = std::move(*s);
    return Ok();
  }
  Status Start(const Context& root = Context::Background()) { return Start(root, Options()); }

  Report Next() {
    auto r = reports.Pop(RealLimit());
    EXPECT_TRUE(r) << "no link report";
    return r ? *r : Report{"<none>", false};
  }
  void Ready() {
    keeper->ConnReady();
    keeper->State(ConnectionState::kConnected);
  }
};

std::string OtherID() { return generateEd25519Identity()->publicKey; }

std::array<std::uint8_t, 32> KeyOf(const std::string& id) {
  std::array<std::uint8_t, 32> k{};
  auto b = decodeLowerHex(id, 32);
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// ---- start-up ----

TEST(StateFilePath, TheArgumentThenTheEnvironmentThenTheWorkingFolder) {
  struct Case {
    std::string given;
    const char* env;
    std::string want;
  } cases[] = {
      {"/a/state.json", "/env/state.json", "/a/state.json"},
      {"", "/env/state.json", "/env/state.json"},
      {"", "", "./wdp2p.json"},
      {"", nullptr, "./wdp2p.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(stateFilePath(c.given, c.env), c.want) << c.given;
}

TEST(FileSessionStart, AStateFileAtTheGivenPathAndTheRosterLines) {
  Installation a;
  ASSERT_TRUE(a.Start());
  EXPECT_EQ(a.progress, (std::vector<std::string>{"Loading VorlaneNetwork nodes...",
                                                  "VorlaneNetwork nodes ready: 3"}));
  auto loaded = loadStateCandidate(a.dir.File("state.json"),
                                   [] { return Result<DeploymentSettings>(Fail("no new state")); });
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->state.identity.publisherPublicKey, a.session->ID());
  EXPECT_EQ(a.session->ID().size(), 64u);
  EXPECT_EQ(a.keeper->cfg.NodeLineage.size(), 32u) << "the keeper was configured";

  // A second start on the same file keeps the identity.
  a.session.reset();
  Installation b;
  b.keeper = std::make_shared<FakeKeeper>();
  auto again = FileSessionStarter(b.Options())(Context::Background(), a.dir.File("state.json"),
                                               nullptr, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID(), loaded->state.identity.publisherPublicKey);
}

TEST(FileSessionStart, TheRosterErrorIsWrappedOnceWithItsCauseTestable) {
  const Error cause = Error::New("no ledger node answered");
  struct Failing : sdk::Roster {
    Error err;
    explicit Failing(Error e) : err(std::move(e)) {}
    void Invalidate() override {}
    Result<std::vector<AddrPort>> Pull(const Context&) override { return Fail(err); }
  };
  struct Case {
    const char* name;
    RosterFactory roster;
  } cases[] = {
      {"pull", [&](std::vector<AddrPort>) -> Result<std::shared_ptr<sdk::Roster>> {
         return std::make_shared<Failing>(cause);
       }},
      {"create", [&](std::vector<AddrPort>) -> Result<std::shared_ptr<sdk::Roster>> {
         return Fail(cause);
       }},
  };
  for (const Case& c : cases) {
    Installation a;
    FileSessionOptions o = a.Options();
    o.roster = c.roster;
    Status s = a.Start(Context::Background(), o);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), "VorlaneNetwork roster: no ledger node answered") << c.name;
    EXPECT_TRUE(Is(s.error(), cause)) << c.name;
    EXPECT_TRUE(a.dir.Names().empty()) << c.name << ": a new state is written only after the roster";
  }
}

TEST(FileSessionStart, FailuresOfTheLaterStepsComeBackUnchanged) {
  const Error cause = Error::New("keeper: config: node lineage is required");
  Installation a;
  FileSessionOptions o = a.Options();
  o.keeper = [&](keeper::Config) -> Result<std::shared_ptr<sessionKeeper>> { return Fail(cause); };
  Status s = a.Start(Context::Background(), o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), cause));
  EXPECT_EQ(s.error().Message(), cause.Message());

  Installation b;
  o = b.Options();
  o.fund = [&](const Context&, sessionStore&, const std::vector<AddrPort>&,
               const ProgressFunc& progress) -> Status {
    progress("Creating initial VorlaneNetwork ID UTXO...");
    return Fail(Error::New("funding: no spendable canonical seed output"));
  };
  s = b.Start(Context::Background(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "funding: no spendable canonical seed output");
  EXPECT_EQ(b.progress.back(), "Creating initial VorlaneNetwork ID UTXO...");
}

TEST(FileSessionStart, TheRootsEndShutsTheSessionDownOnce) {
  Installation a;
  auto [root, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(a.Start(root));
  cancel();
  a.session->Wait();
  EXPECT_EQ(a.keeper->Calls(), (std::vector<std::string>{"Close"}));
  EXPECT_TRUE(Is(a.session->AddPeer(Context::Background(), OtherID()).error(), keeper::ErrClosed));
  a.session.reset();  // shuts down again: nothing happens
  EXPECT_EQ(a.keeper->Calls(), (std::vector<std::string>{"Close", "AddPeers"}));
}

// ---- the peer ----

TEST(FileSessionPeer, AdmittingAndRemoving) {
  Installation a;
  ASSERT_TRUE(a.Start());
  auto& s = *a.session;
  const Context bg = Context::Background();
  const std::string b = OtherID(), c = OtherID();

  EXPECT_TRUE(Is(s.AddPeer(bg, s.ID()).error(), ErrOwnPeerID));
  EXPECT_TRUE(Is(s.AddPeer(bg, "not an id").error(), ErrInvalidPeerID));
  EXPECT_TRUE(Is(s.OpenSend(bg, b).error(), ErrPeerNotAdmitted));
  ASSERT_TRUE(s.RemovePeer(bg, c)) << "never admitted";
  EXPECT_TRUE(a.keeper->Calls().empty()) << "nothing to tell the keeper";

  ASSERT_TRUE(s.AddPeer(bg, b));
  EXPECT_EQ(a.Next(), Report(b, false));
  std::string shouted = "  " + b + "\n";
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  ASSERT_TRUE(s.AddPeer(bg, shouted)) << "the same peer again";
  EXPECT_TRUE(Is(s.AddPeer(bg, c).error(), ErrOtherPeerAdmitted));
  EXPECT_EQ(a.keeper->Calls(), (std::vector<std::string>{"AddPeers"}));
  EXPECT_TRUE(Is(s.OpenSend(bg, b).error(), ErrPeerNotReady));
  EXPECT_TRUE(Is(s.OpenSend(bg, c).error(), ErrPeerNotAdmitted));

  ASSERT_TRUE(s.RemovePeer(bg, b));
  EXPECT_EQ(a.Next(), Report("", false));
  EXPECT_EQ(a.keeper->Calls(), (std::vector<std::string>{"AddPeers", "RemovePeers"}));

  // The keeper refusing leaves no peer behind.
  a.keeper->addError = keeper::ErrPeerAlreadyAdded;
  EXPECT_TRUE(Is(s.AddPeer(bg, c).error(), keeper::ErrPeerAlreadyAdded));
  a.keeper->addError.reset();
  ASSERT_TRUE(s.AddPeer(bg, b)) << "c was not left admitted";
  EXPECT_EQ(a.Next(), Report(b, false));

  auto [ended, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(Is(s.AddPeer(ended, b).error(), ErrCanceled));
  EXPECT_TRUE(Is(s.RemovePeer(ended, b).error(), ErrCanceled));
  EXPECT_TRUE(Is(s.OpenSend(ended, b).error(), ErrCanceled));
}

TEST(FileSessionPeer, ReadinessFollowsTheKeepersEvents) {
  Installation a;
  ASSERT_TRUE(a.Start());
  const std::string b = OtherID();
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), b));
  EXPECT_EQ(a.Next(), Report(b, false));

  // The connection alone is not readiness; the first Connected then is.
  a.keeper->ConnReady();
  a.keeper->State(ConnectionState::kChecking);
  a.keeper->State(ConnectionState::kConnected);
  EXPECT_EQ(a.Next(), Report(b, true));
  a.keeper->State(ConnectionState::kCompleted);  // still up: nothing to report
  a.keeper->State(ConnectionState::kDisconnected);
  EXPECT_EQ(a.Next(), Report(b, false));
  a.keeper->State(ConnectionState::kCompleted);
  EXPECT_EQ(a.Next(), Report(b, true));

  // Events about receivers that are not the admitted one change nothing.
  struct Stranger : keeper::RemotePeerReceiver {
    Result<keeper::Record> ReceiveIfUpdated() override { return keeper::Record{}; }
  };
  a.keeper->Deliver(keeper::PeerSessionStateEvent{std::make_shared<Stranger>(),
                                                  ConnectionState::kFailed});
  a.keeper->Deliver(keeper::PeerFetchFailedEvent{a.keeper->Peer(), Error::New("ledger down")});
  a.keeper->Deliver(keeper::NATFactEvent{});

  // Recreated sessions: down, though still admitted; back once the new runner reports.
  a.keeper->Deliver(keeper::SessionsRecreatedEvent{});
  EXPECT_EQ(a.Next(), Report(b, false));
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), b));
  EXPECT_EQ(a.keeper->Calls(), (std::vector<std::string>{"AddPeers"}));
  a.keeper->State(ConnectionState::kConnected);
  a.keeper->ConnReady();
  EXPECT_EQ(a.Next(), Report(b, true));

  // A peer removed and added again: what its old receiver still reports is not the new one's.
  const keeper::PeerRef old = a.keeper->Peer();
  ASSERT_TRUE(a.session->RemovePeer(Context::Background(), b));
  EXPECT_EQ(a.Next(), Report("", false));
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), b));
  EXPECT_EQ(a.Next(), Report(b, false));
  a.keeper->Deliver(keeper::PeerConnReadyEvent{old});
  a.keeper->Deliver(keeper::PeerSessionStateEvent{old, ConnectionState::kConnected});
  a.keeper->ConnReady();  // the new receiver's connection, without its Connected
  a.keeper->State(ConnectionState::kConnected);
  EXPECT_EQ(a.Next(), Report(b, true)) << "only after the new receiver's own states";
  EXPECT_FALSE(a.reports.TryPop());
}

// Two reports racing: the one that saw the later state reaches the node last.
TEST(FileSessionPeer, ReportsReachTheNodeInTheOrderOfTheStatesTheySaw) {
  Installation a;
  Signal entered, release;
  std::atomic<int> calls{0};
  a.link = [&](const std::string& id, bool up) {
    if (++calls == 2) {  // the report of the peer coming up, on the event task
      entered.Close();
      release.Wait();
    }
    (void)a.reports.TryPush({id, up});
  };
  ASSERT_TRUE(a.Start());
  const std::string b = OtherID();
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), b));
  EXPECT_EQ(a.Next(), Report(b, false));
  a.Ready();
  ASSERT_TRUE(entered.Wait(RealLimit()));
  // The peer goes away while the node is still being told it is up.
  std::thread remover([&] { EXPECT_TRUE(a.session->RemovePeer(Context::Background(), b)); });
  auto early = a.reports.Pop(RealLimit(300ms));
  EXPECT_FALSE(early) << "a later state overtook the report still being handed over";
  release.Close();
  remover.join();
  std::vector<Report> got;
  if (early) got.push_back(*early);
  while (got.size() < 2) {
    auto r = a.reports.Pop(RealLimit());
    if (!r) break;
    got.push_back(*r);
  }
  EXPECT_EQ(got, (std::vector<Report>{{b, true}, {"", false}})) << "the node's last word is down";
}

// ---- links ----

const AddrPort kRemote(IPAddr::V4Loopback(), 4000);

// Two installations that admit each other, with a pipe as the ICE connection between them.
struct LinkedPair : ::testing::Test {
  Installation a, b;
  void SetUp() override {
    auto p = wd::testing::NewPipe({.queuePackets = 1 << 15});
    // A closed keeper sends nothing more; the other side learns nothing of it.
    for (auto [k, end] : {std::pair{a.keeper, p.a.get()}, std::pair{b.keeper, p.b.get()}})
      k->onClose = [end] { end->SetImpairment({.loss = 1.0}); };
    a.keeper->SetConn({std::shared_ptr<DatagramConn>(std::move(p.a)), kRemote});
    b.keeper->SetConn({std::shared_ptr<DatagramConn>(std::move(p.b)), kRemote});
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(a.session->AddPeer(Context::Background(), b.session->ID()));
    ASSERT_TRUE(b.session->AddPeer(Context::Background(), a.session->ID()));
    EXPECT_EQ(a.Next(), Report(b.session->ID(), false));
    EXPECT_EQ(b.Next(), Report(a.session->ID(), false));
    a.Ready();
    b.Ready();
    EXPECT_EQ(a.Next(), Report(b.session->ID(), true));
    EXPECT_EQ(b.Next(), Report(a.session->ID(), true));
  }
};

std::string ReadText(FileConn& c, std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 256> buf;
  (void)c.SetDeadline(SystemClock().Now() + 10s);
  while (out.size() < n) {
    auto got = c.Read(buf);
    if (!got) return out + "<" + got.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

Status WriteText(FileConn& c, std::string_view text) {
  return c.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(LinkedPair, StreamsGoBothWaysAndOnlyTheAdmittedPeerIsNamed) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto out = from->session->OpenSend(RealLimit(), to->session->ID());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(WriteText(**out, "hello from " + from->session->ID()));
    auto in = to->session->Accepted().Pop(RealLimit());
    ASSERT_TRUE(in) << "nothing accepted";
    EXPECT_EQ(in->From, from->session->ID());
    EXPECT_EQ(ReadText(*in->Conn, 75), "hello from " + from->session->ID());
    ASSERT_TRUE(WriteText(*in->Conn, "ok"));
    EXPECT_EQ(ReadText(**out, 2), "ok");
    EXPECT_TRUE((*out)->Close());
    EXPECT_TRUE(in->Conn->Close());
  }
}

// The receiving node answers BUSY before it reads an offer, and closes the stream at once: the
// answer still reaches the sender, whose offer crosses it, and the link goes on.
TEST_F(LinkedPair, AnAnswerWrittenBeforeTheOfferAndAClosedStreamReachTheSender) {
  auto out = a.session->OpenSend(RealLimit(), b.session->ID());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(WriteText(**out, "an offer"));
  auto in = b.session->Accepted().Pop(RealLimit());
  ASSERT_TRUE(in);
  ASSERT_TRUE(WriteText(*in->Conn, "BUSY\n"));
  EXPECT_TRUE(in->Conn->Close());
  EXPECT_EQ(ReadText(**out, 5), "BUSY\n");
  std::array<std::uint8_t, 16> buf;
  auto end = (*out)->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().Message();
  EXPECT_TRUE((*out)->Close());
  // The link goes on.
  ASSERT_TRUE(a.session->OpenSend(RealLimit(), b.session->ID()));
  EXPECT_TRUE(b.session->Accepted().Pop(RealLimit()));
}

TEST_F(LinkedPair, ADisconnectedSessionClosesTheLinkAndReportsDown) {
  auto out = a.session->OpenSend(RealLimit(), b.session->ID());
  ASSERT_TRUE(out) << out.error().Message();
  auto in = b.session->Accepted().Pop(RealLimit());
  ASSERT_TRUE(in);
  a.keeper->State(ConnectionState::kDisconnected);
  EXPECT_EQ(a.Next(), Report(b.session->ID(), false));
  // The stream on the closed link fails at once rather than waiting for its deadline.
  (void)(*out)->SetDeadline(SystemClock().Now() + 20s);
  std::array<std::uint8_t, 16> buf;
  auto got = (*out)->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), ErrTimeout)) << got.error().Message();
  EXPECT_TRUE(Is(a.session->OpenSend(RealLimit(), b.session->ID()).error(), ErrPeerNotReady));

  // Back up: a new link, and streams again.
  a.keeper->State(ConnectionState::kConnected);
  EXPECT_EQ(a.Next(), Report(b.session->ID(), true));
  auto again = a.session->OpenSend(RealLimit(), b.session->ID());
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(WriteText(**again, "again"));
  for (;;) {  // the stream of the old link may be accepted first, and then fail
    auto next = b.session->Accepted().Pop(RealLimit());
    ASSERT_TRUE(next);
    std::string text = ReadText(*next->Conn, 5);
    if (text == "again") break;
  }
}

// A session that shuts down says goodbye on its link before its keeper closes the connection:
// the peer, whose ICE session may well look alive a while longer, gives its end up at once and
// tries a new link, instead of keeping one that nobody answers on.
TEST_F(LinkedPair, AShutDownTellsThePeerTheLinkIsGone) {
  auto out = a.session->OpenSend(RealLimit(), b.session->ID());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(b.session->Accepted().Pop(RealLimit())) << "the link carries streams";
  while (a.keeper->connAsked.TryPop()) {
  }
  b.session.reset();
  EXPECT_TRUE(a.keeper->connAsked.Pop(RealLimit(20s))) << "A kept the link B has left";
}

TEST(FileSessionLink, ExactlyOneSideIsTheClient) {
  for (int i = 0; i < 8; ++i) {
    auto x = KeyOf(OtherID());
    auto y = KeyOf(OtherID());
    EXPECT_NE(linkClient(x, y), linkClient(y, x));
  }
  std::array<std::uint8_t, 32> low{}, high{};
  low[0] = 0x7f;
  high[0] = 0x80;  // compared as unsigned bytes
  EXPECT_TRUE(linkClient(low, high));
  EXPECT_FALSE(linkClient(high, low));
  low[0] = high[0];
  low[31] = 1;
  EXPECT_FALSE(linkClient(low, high)) << "the last byte decides";
}

// A conn that refuses everything: a link over it fails at once.
struct DeadConn : DatagramConn {
  Result<std::size_t> ReadPacket(std::span<std::uint8_t>) override { return Fail(wd::ErrConnClosed); }
  Status WritePacket(std::span<const std::uint8_t>) override { return Fail(wd::ErrConnClosed); }
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}
  Status Close() override { return Ok(); }
};

// The time of the link task's next ask of the keeper for the connection (each ask starts an
// attempt), advancing the clock `step` at a time; none within `limit`. An ask before `notBefore`
// is taken as soon as it shows, later ones are given time to come. The ask carries the time it
// was made at: a task slower than the wait asks at one step and is seen at the next.
std::optional<MonoTime> NextAsk(FakeClock& clock, FakeKeeper& keeper, Duration step,
                                Duration limit, Duration notBefore = {}) {
  const MonoTime from = clock.Now();
  while (clock.Now() - from < limit) {
    clock.Advance(step);
    const bool due = clock.Now() - from >= notBefore;
    if (!due) {
      if (auto asked = keeper.connAsked.TryPop()) return *asked;
    } else if (auto asked = keeper.connAsked.Pop(RealLimit(20ms))) {
      return *asked;
    }
  }
  return std::nullopt;
}

// The link task asks again every 200 ms while the peer is ready, and not while it is not.
TEST(FileSessionLink, AFailingLinkIsRetriedEvery200msWhileReady) {
  struct Case {
    const char* name;
    peerConn conn;
  } cases[] = {
      {"no connection yet", {}},
      {"no selected pair", {std::make_shared<DeadConn>(), std::nullopt}},
      {"handshake fails", {std::make_shared<DeadConn>(), kRemote}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Installation a;
    a.keeper->clock = &clock;
    a.keeper->SetConn(c.conn);
    auto [root, cancel] = WithCancel(Context::Background(clock));
    ASSERT_TRUE(a.Start(root));
    ASSERT_TRUE(a.session->AddPeer(Context::Background(), OtherID()));
    a.Next();
    a.Ready();
    a.Next();
    auto first = a.keeper->connAsked.Pop(RealLimit());
    ASSERT_TRUE(first);
    MonoTime last = *first;
    for (int i = 0; i < 3; ++i) {
      auto again = NextAsk(clock, *a.keeper, 10ms, 5s, 200ms);
      ASSERT_TRUE(again) << "try " << i;
      EXPECT_GE(*again - last, 200ms) << "too early";
      last = *again;
    }
    a.keeper->State(ConnectionState::kDisconnected);
    a.Next();
    // The pause ends with the peer not ready: no further try.
    EXPECT_FALSE(NextAsk(clock, *a.keeper, 100ms, 500ms));
    a.keeper->State(ConnectionState::kConnected);
    a.Next();
    ASSERT_TRUE(a.keeper->connAsked.Pop(RealLimit())) << "ready again: asks at once";
    EXPECT_FALSE(a.keeper->connAsked.TryPop()) << "nothing was tried while not ready";
    cancel();
    a.session->Wait();
    a.session.reset();
  }
}

// An opening of the link that nobody answers (a peer still on a link of its own drops every
// handshake datagram) is given up after 30 s and tried afresh, whichever role this side has.
TEST(FileSessionLink, AnOpeningNobodyAnswersIsTriedAfreshAfter30s) {
  FakeClock clock;
  auto p = wd::testing::NewPipe({.clock = &clock});  // the far end never answers
  Installation a;
  a.keeper->clock = &clock;
  a.keeper->SetConn({std::shared_ptr<DatagramConn>(std::move(p.a)), kRemote});
  auto [root, cancel] = WithCancel(Context::Background(clock));
  ASSERT_TRUE(a.Start(root));
  ASSERT_TRUE(a.session->AddPeer(Context::Background(), OtherID()));
  a.Next();
  a.Ready();
  a.Next();
  auto first = a.keeper->connAsked.Pop(RealLimit());
  ASSERT_TRUE(first);
  ASSERT_TRUE(clock.WaitForTimers(1)) << "the attempt has its deadline";
  auto again = NextAsk(clock, *a.keeper, 100ms, 60s, 30s + 200ms);
  ASSERT_TRUE(again) << "the opening never ended";
  EXPECT_GE(*again - *first, 30s + 200ms);
  cancel();
  a.session->Wait();
}

}  // namespace
}  // namespace wd::session
