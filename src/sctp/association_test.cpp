#include "sctp/association.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/datagram_pipe_testing.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using testing::Pattern;
using wd::testing::Impairment;
using wd::testing::PipeEnd;

// Two connected ends of the impaired in-memory link, on `clock` (the system clock when null).
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MemPair(Impairment a = {},
                                                                      Impairment b = {},
                                                                      Clock* clock = nullptr) {
  if (b.seed == a.seed) b.seed = a.seed + 1000;
  auto p = wd::testing::NewPipe({.clock = clock, .aToB = a, .bToA = b});
  return {std::move(p.a), std::move(p.b)};
}

struct Pair {
  std::shared_ptr<Association> client, server;
  std::shared_ptr<PipeEnd> cc, sc;
};

std::vector<AssociationOption> Opts(std::shared_ptr<DatagramConn> c) {
  return {WithNetConn(std::move(c)), WithBlockWrite(true), WithMTU(1150),
          WithMaxMessageSize(65536), WithLoggerFactory(SilentLoggerFactory())};
}

Pair Connect(Impairment a = {}, Impairment b = {}) {
  Pair p;
  std::tie(p.cc, p.sc) = MemPair(a, b);
  auto server = std::async(std::launch::async, [&] { return ServerWithOptions(Opts(p.sc)); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto c = ClientContext(ctx, Opts(p.cc));
  auto s = server.get();
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (c) p.client = *c;
  if (s) p.server = *s;
  cancel();
  return p;
}

// Data for one stream wakes that stream's reader once per message, and a reader blocked on
// another stream not at all.
TEST(AssociationWakeups, InboundDataWakesOnlyTheReaderItConcerns) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto idle = p.server->OpenStream(2, 53);
  ASSERT_TRUE(idle);
  std::thread idleReader([&] {
    std::vector<std::uint8_t> buf(70000);
    auto r = (*idle)->ReadSCTP(buf);
    EXPECT_TRUE(r) << r.error().Message();
  });
  constexpr int kMessages = 20;
  auto out = p.client->OpenStream(1, 53);
  ASSERT_TRUE(out);
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i)
      ASSERT_TRUE((*out)->WriteSCTP(Pattern(16384, static_cast<std::uint32_t>(i)), 53));
  });
  auto in = p.server->AcceptStream();
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> buf(70000);
  for (int i = 0; i < kMessages; ++i) {
    auto r = (*in)->ReadSCTP(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->n, 16384u);
  }
  writer.join();
  // About 300 packets arrived; each message woke its reader at most once, the accept once.
  std::uint64_t wakeups = p.server->Wakeups();
  EXPECT_LE(wakeups, std::uint64_t{kMessages + 2}) << "packets in: "
                                                   << p.server->Stats().nPacketsReceived;
  auto back = p.client->OpenStream(2, 53);
  ASSERT_TRUE(back);
  ASSERT_TRUE((*back)->WriteSCTP(Pattern(10, 1), 53));
  idleReader.join();
}

// An association whose write turn a filler holds: the filler's window fills, then the peer's
// acknowledgements are lost, so that its messages cannot all go into flight and it goes on
// waiting; writers that come meanwhile line up behind it. Release lets acknowledgements flow
// again; the peer then reads the filler's messages from `in`.
struct HeldTurn {
  static constexpr int kFillerMessages = 64;

  HeldTurn() : p(Connect()) {}
  ~HeldTurn() {
    if (fill.joinable()) fill.join();
  }
  // Until `n` writers wait for the turn; their number then.
  std::size_t WaitWriters(std::size_t n) {
    for (int i = 0; i < 5000 && p.client->WritersWaiting() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p.client->WritersWaiting();
  }
  void Hold() {
    ASSERT_TRUE(p.client && p.server);
    filler = *p.client->OpenStream(1, 53);
    fill = std::thread([this] {
      for (int i = 0; i < kFillerMessages; ++i)
        ASSERT_TRUE(filler->WriteSCTP(Pattern(16384, static_cast<std::uint32_t>(i)), 53));
    });
    // The filler waits once its window is full; with no acknowledgement coming any more, it
    // goes on waiting.
    ASSERT_EQ(WaitWriters(1), 1u);
    p.sc->SetImpairment({.loss = 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // what was on its way arrives
    ASSERT_EQ(WaitWriters(1), 1u);
  }
  void Release() { p.sc->SetImpairment({}); }
  // The peer's end of the filler's stream, read to the end on a thread of its own.
  std::thread DrainFiller() {
    auto in = *p.server->AcceptStream();
    EXPECT_EQ(in->StreamIdentifier(), 1);
    return std::thread([in] {
      std::vector<std::uint8_t> buf(70000);
      for (int i = 0; i < kFillerMessages; ++i) ASSERT_TRUE(in->ReadSCTP(buf));
    });
  }

  Pair p;
  std::shared_ptr<Stream> filler;
  std::thread fill;
};

// Writers that find the write turn taken get it one at a time, in the order they came: each
// is woken once, when its turn comes, and their messages go out in that order. A filler holds
// the turn while the peer's acknowledgements are lost (its message cannot all go into flight
// without them), and writers on new streams line up behind it; once acknowledgements flow
// again, the order the peer's streams open in is the order of the turns.
TEST(AssociationWakeups, WriteTurnsPassOneWriterAtATimeInOrder) {
  HeldTurn h;
  ASSERT_NO_FATAL_FAILURE(h.Hold());
  auto& p = h.p;
  constexpr int kWriters = 32;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    const auto si = static_cast<std::uint16_t>(3 + 2 * i);
    writers.emplace_back([&, si] {
      auto s = *p.client->OpenStream(si, 53);
      ASSERT_TRUE(s->WriteSCTP(Pattern(16384, si), 53));
    });
    ASSERT_EQ(h.WaitWriters(static_cast<std::size_t>(i) + 2), static_cast<std::size_t>(i) + 2);
  }
  const std::uint64_t wakeups = p.client->Wakeups();
  h.Release();

  std::thread drain = h.DrainFiller();
  std::vector<std::uint8_t> other(70000);
  for (int i = 0; i < kWriters; ++i) {
    auto s = p.server->AcceptStream();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->StreamIdentifier(), 3 + 2 * i) << "turn " << i;
    auto r = (*s)->ReadSCTP(other);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 16384u);
  }
  drain.join();
  h.fill.join();
  for (auto& t : writers) t.join();
  // One wake-up per turn handed over: each writer once, and the filler at most once for each
  // of its messages still to go. Waking every waiter at each release would cost about
  // kWriters * kWriters / 2.
  EXPECT_LE(p.client->Wakeups() - wakeups, std::uint64_t{kWriters + HeldTurn::kFillerMessages});
}

// A writer whose stream another thread closes while it waits for the write turn fails as a
// write after Close does: its message would go after the stream's reset (a peer that knew the
// stream never reads it; this one, which did not, opens stream 3 anew). The turn it is handed
// goes on to the writer behind it. The turn is held as above.
TEST(AssociationWakeups, AWriterWhoseStreamClosesWhileItWaitsFailsAndPassesTheTurn) {
  HeldTurn h;
  ASSERT_NO_FATAL_FAILURE(h.Hold());
  auto& p = h.p;
  auto closing = *p.client->OpenStream(3, 53);
  auto next = *p.client->OpenStream(5, 53);
  // Should the turn stop with either of them, its write ends at the deadline.
  for (auto& s : {closing, next})
    ASSERT_TRUE(s->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  auto closedWrite =
      std::async(std::launch::async, [&] { return closing->WriteSCTP(Pattern(1000, 3), 53); });
  ASSERT_EQ(h.WaitWriters(2), 2u);
  auto nextWrite =
      std::async(std::launch::async, [&] { return next->WriteSCTP(Pattern(1000, 5), 53); });
  ASSERT_EQ(h.WaitWriters(3), 3u);
  ASSERT_TRUE(closing->Close());
  h.Release();

  auto closed = closedWrite.get();
  EXPECT_TRUE(!closed && Is(closed.error(), ErrStreamClosed));
  auto written = nextWrite.get();
  EXPECT_TRUE(written) << written.error().Message();

  // The peer sees the filler's stream and then the next writer's; nothing came on stream 3.
  std::thread drain = h.DrainFiller();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto s = p.server->AcceptStream(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->StreamIdentifier(), 5);
  std::vector<std::uint8_t> other(2000);
  auto r = (*s)->ReadSCTP(other);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->n, 1000u);
  cancel();
  drain.join();
}

TEST(AssociationOptions, Refusals) {
  auto [a, b] = MemPair();
  struct Case {
    std::vector<AssociationOption> opts;
    const Error* want;
  };
  std::vector<Case> cases = {
      {{WithMTU(35), WithNetConn(a)}, &ErrMTUTooSmallOption},
      {{WithMTU(0), WithNetConn(a)}, &ErrZeroMTUOption},
      {{WithMaxMessageSize(0), WithNetConn(a)}, &ErrZeroMaxMessageSize},
      {{WithNetConn(nullptr)}, &ErrNilNetConn},
      {{WithMTU(1150)}, &ErrNilNetConn},
      {{WithLiveness(std::chrono::seconds(5), std::chrono::seconds(5)), WithNetConn(a)},
       &ErrLivenessOption},
      {{WithLiveness(std::chrono::seconds(2), std::chrono::seconds(1)), WithNetConn(a)},
       &ErrLivenessOption},
      {{WithLiveness(-std::chrono::seconds(1), Duration{}), WithNetConn(a)}, &ErrLivenessOption},
      {{WithLiveness(std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(5)),
        WithNetConn(a)},
       &ErrLivenessOption},
      {{WithLiveness(std::chrono::seconds(1), std::chrono::seconds(5), -std::chrono::seconds(1)),
        WithNetConn(a)},
       &ErrLivenessOption},
  };
  for (auto& c : cases) {
    auto r = ServerWithOptions(c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
  }
  // 36 is the smallest MTU accepted.
  Config cfg;
  EXPECT_TRUE(WithMTU(36)(cfg));
  // Either half of the watch may be left off.
  EXPECT_TRUE(WithLiveness(std::chrono::seconds(1), Duration{})(cfg));
  EXPECT_TRUE(WithLiveness(Duration{}, std::chrono::seconds(5))(cfg));
  EXPECT_TRUE(WithLiveness(std::chrono::seconds(1), std::chrono::seconds(5))(cfg));
  EXPECT_TRUE(WithLiveness(std::chrono::seconds(1), std::chrono::seconds(5),
                           std::chrono::milliseconds(100))(cfg));
}

void ExchangeAndCheck(Pair& p, int perSide, std::chrono::seconds limit) {
  // Client writes on streams 1..3, server on 10..11; sizes 16 KiB and 64 KiB.
  auto writer = [&](Association& a, std::uint16_t base, int nStreams, std::uint32_t seed) {
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < nStreams; ++i)
      streams.push_back(*a.OpenStream(static_cast<std::uint16_t>(base + i), 53));
    for (int i = 0; i < perSide; ++i) {
      auto msg = Pattern(i % 2 ? 65536 : 16384, seed + static_cast<std::uint32_t>(i));
      auto n = streams[static_cast<std::size_t>(i % nStreams)]->WriteSCTP(msg, 53);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, msg.size());
    }
  };
  auto reader = [&](Association& a, int nStreams, std::uint16_t base, std::uint32_t seed) {
    std::vector<std::thread> ts;
    std::atomic<int> got{0};
    for (int k = 0; k < nStreams; ++k) {
      auto s = a.AcceptStream();
      ASSERT_TRUE(s) << s.error().Message();
      ts.emplace_back([&, s = *s] {
        std::vector<std::uint8_t> buf(65536);
        int idx = s->StreamIdentifier() - base;
        for (int i = idx; i < perSide; i += nStreams) {
          ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + limit));
          auto r = s->ReadSCTP(buf);
          ASSERT_TRUE(r) << r.error().Message();
          auto want = Pattern(i % 2 ? 65536 : 16384, seed + static_cast<std::uint32_t>(i));
          ASSERT_EQ(r->n, want.size());
          EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "message " << i;
          EXPECT_EQ(r->ppi, 53u);
          ++got;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(got.load(), perSide);
  };
  std::thread w1([&] { writer(*p.client, 1, 3, 0); });
  std::thread w2([&] { writer(*p.server, 10, 2, 1000); });
  std::thread r1([&] { reader(*p.server, 3, 1, 0); });
  std::thread r2([&] { reader(*p.client, 2, 10, 1000); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
}

TEST(AssociationNet, HandshakeAndDataBothWays) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->State(), AssociationState::kEstablished);
  EXPECT_EQ(p.server->State(), AssociationState::kEstablished);
  ExchangeAndCheck(p, 12, std::chrono::seconds(20));
  p.client->Abort("close");
}

TEST(AssociationNet, LossyChannelDeliversEverything) {
  for (auto imp : {Impairment{.loss = 0.01, .duplicate = 0.01, .reorder = 0.05, .seed = 7},
                   Impairment{.loss = 0.05, .duplicate = 0.02, .reorder = 0.1, .seed = 9}}) {
    Impairment back = imp;
    back.seed = imp.seed + 1;
    auto p = Connect(imp, back);
    ASSERT_TRUE(p.client && p.server);
    ExchangeAndCheck(p, 8, std::chrono::seconds(30));
    p.client->Abort("close");
  }
}

TEST(AssociationNet, StreamResetBothWays) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(5, 53);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cs->WriteSCTP(Pattern(1000, i), 53));
  ASSERT_TRUE(cs->Close());
  EXPECT_EQ(cs->State(), StreamStateKind::kClosing);
  EXPECT_TRUE(Is(cs->WriteSCTP(Pattern(10, 0), 53).error(), ErrStreamClosed));
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss);
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 3; ++i) {
    auto r = (*ss)->ReadSCTP(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->n, 1000u);
  }
  auto eof = (*ss)->ReadSCTP(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrEOF));
  // The server's data-channel layer closes its side on end of stream.
  ASSERT_TRUE((*ss)->Close());
  EXPECT_EQ((*ss)->State(), StreamStateKind::kClosed);
  ASSERT_TRUE(cs->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto ceof = cs->ReadSCTP(buf);
  ASSERT_FALSE(ceof);
  EXPECT_TRUE(Is(ceof.error(), ErrEOF));
  EXPECT_EQ(cs->State(), StreamStateKind::kClosed);
  EXPECT_TRUE(cs->Close());  // a second close does nothing
  p.client->Abort("close");
}

TEST(AssociationNet, AbortReachesPeerReaders) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(1, 53);
  ASSERT_TRUE(cs->WriteSCTP(Pattern(10, 1), 53));
  auto ss = *p.server->AcceptStream();
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(ss->ReadSCTP(buf));
  auto blocked = std::async(std::launch::async, [&] { return ss->ReadSCTP(buf); });
  auto t0 = std::chrono::steady_clock::now();
  p.client->Abort("close");
  auto took = std::chrono::steady_clock::now() - t0;
  // It does not sit out its two 200 ms waits (generous bound for a loaded machine).
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(p.client->State(), AssociationState::kClosed);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrChunk));
  EXPECT_TRUE(Is(r.error(), ErrUserInitiatedAbort));
  EXPECT_NE(r.error().Message().find("User Initiated Abort: close"), std::string::npos);
  // Everything on the aborted side fails afterwards.
  EXPECT_TRUE(Is(cs->WriteSCTP(Pattern(10, 1), 53).error(), ErrPayloadDataStateNotExist));
  EXPECT_TRUE(Is(p.client->OpenStream(3, 53).error(), ErrAssociationClosed));
  EXPECT_TRUE(Is(p.server->AcceptStream().error(), ErrEOF));
  auto rc = cs->Close();
  ASSERT_FALSE(rc);
  EXPECT_TRUE(Is(rc.error(), ErrResetPacketInStateNotExist));
}

TEST(AssociationNet, ReadDeadlineAndShortBuffer) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(2, 53);
  ASSERT_TRUE(cs->WriteSCTP(Pattern(10, 1), 53));
  auto ss = *p.server->AcceptStream();
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(ss->ReadSCTP(buf));
  ASSERT_TRUE(ss->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = ss->ReadSCTP(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrReadDeadlineExceeded));
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // A message that arrives afterwards is still read once the deadline is cleared.
  ASSERT_TRUE(cs->WriteSCTP(Pattern(50, 2), 51));
  ASSERT_TRUE(ss->SetReadDeadline(std::nullopt));
  std::vector<std::uint8_t> small(49);
  std::optional<Error> shortErr;
  for (int i = 0; i < 100; ++i) {
    auto s = ss->ReadSCTP(small);
    if (!s) {
      shortErr = s.error();
      break;
    }
  }
  ASSERT_TRUE(shortErr.has_value());
  EXPECT_TRUE(Is(*shortErr, ErrShortBuffer));
  EXPECT_EQ(As<ShortBufferInfo>(*shortErr)->messageLength, 50u);
  auto full = ss->ReadSCTP(buf);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->n, 50u);
  EXPECT_EQ(full->ppi, 51u);
  // Messages larger than the limit are refused whole.
  auto big = cs->WriteSCTP(Pattern(65537, 1), 53);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrOutboundPacketTooLarge));
  EXPECT_EQ(big.error().Message(), "outbound packet larger than maximum message size: 65536");
  EXPECT_TRUE(cs->WriteSCTP(Pattern(65536, 1), 53));
  p.client->Abort("close");
}

TEST(AssociationNet, BufferedAmountFallsAsThePeerAcknowledges) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(2, 53);
  ASSERT_TRUE(cs->WriteSCTP(Pattern(60000, 1), 53));
  ASSERT_TRUE(cs->WaitBufferedAmountAtMost(0, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(cs->BufferedAmount(), 0u);
  p.client->Abort("close");
}

TEST(AssociationNet, HandshakeEndsWithClosedConnOrCanceledContext) {
  {
    auto [a, b] = MemPair();
    auto server = std::async(std::launch::async, [&] { return ServerWithOptions(Opts(b)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(b->Close());
    auto r = server.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrAssociationClosedBeforeConn));
  }
  {
    auto [a, b] = MemPair(Impairment{.loss = 1.0});  // nothing from the client gets through
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = ClientContext(ctx, Opts(a));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  }
  {
    auto [a, b] = MemPair();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = ClientContext(ctx, Opts(a));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// The association's timers and stream deadlines run on the injected clock.
TEST(AssociationFakeClock, RetransmissionAndReadDeadlineFollowTheClock) {
  FakeClock clock;
  auto opts = [&](std::shared_ptr<DatagramConn> c) {
    auto o = Opts(std::move(c));
    o.push_back(WithClock(clock));
    return o;
  };
  {
    // Nobody answers: the INIT is resent only when the clock reaches the T1-init expiry.
    auto [a, b] = MemPair({}, {}, &clock);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    auto client = std::async(std::launch::async, [&, a = a, ctx = ctx] {
      return ClientContext(ctx, opts(a));
    });
    auto waitWritten = [&](std::size_t n) {
      for (int i = 0; i < 500 && a->Stats().written.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return a->Stats().written.load();
    };
    EXPECT_EQ(waitWritten(1), 1u);
    ASSERT_TRUE(clock.WaitForTimers(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(a->Stats().written.load(), 1u);
    clock.Advance(std::chrono::milliseconds(999));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(a->Stats().written.load(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(waitWritten(2), 2u);
    cancel();
    auto r = client.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  auto [a, b] = MemPair({}, {}, &clock);
  auto server = std::async(std::launch::async, [&, b = b] { return ServerWithOptions(opts(b)); });
  auto c = ClientContext(Context::Background(clock), opts(a));
  auto s = server.get();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(s) << s.error().Message();
  auto cs = *(*c)->OpenStream(1, 53);
  ASSERT_TRUE(cs->WriteSCTP(Pattern(10, 1), 53));
  auto ss = *(*s)->AcceptStream();
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(ss->ReadSCTP(buf));
  ASSERT_TRUE(ss->SetReadDeadline(clock.Now() + std::chrono::seconds(5)));
  auto blocked = std::async(std::launch::async, [&] { return ss->ReadSCTP(buf); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(5));
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrReadDeadlineExceeded));
  (*c)->Abort("close");
}

// A peer that falls silent (what it sends is lost, while what we send still reaches it) is
// probed every probe interval of the association's clock and given up at the silence limit: a
// blocked read, a writer waiting for the write turn and a wait for the peer's acknowledgement
// fail with ErrPeerSilent, and the peer, which still hears us, gets the ABORT.
TEST(AssociationFakeClock, SilentPeerEndsTheAssociation) {
  using namespace std::chrono_literals;
  FakeClock clock;
  std::atomic<int> heartbeats{0}, aborts{0};
  auto pipe = wd::testing::NewPipe(
      {.clock = &clock,
       .tap = [&](wd::testing::Direction d, std::span<const std::uint8_t> bytes,
                  wd::testing::Fate) {
         if (d != wd::testing::Direction::AToB || bytes.size() <= 12) return;
         if (bytes[12] == kChunkHeartbeat) ++heartbeats;
         if (bytes[12] == kChunkAbort) ++aborts;
       }});
  std::shared_ptr<PipeEnd> a = std::move(pipe.a), b = std::move(pipe.b);
  auto opts = [&](std::shared_ptr<DatagramConn> c) {
    auto o = Opts(std::move(c));
    o.push_back(WithClock(clock));
    o.push_back(WithLiveness(1s, 5s));
    return o;
  };
  auto server = std::async(std::launch::async, [&] { return ServerWithOptions(opts(b)); });
  auto c = ClientContext(Context::Background(clock), opts(a));
  auto s = server.get();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(s) << s.error().Message();
  auto& client = **c;
  // Should the association outlive a failed check, the blocked calls below still end.
  struct EndBoth {
    Association &client, &server;
    ~EndBoth() {
      client.Abort("test over");
      server.Abort("test over");
    }
  };
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(2ms);
    return pred();
  };

  b->SetImpairment({.loss = 1});  // the server's packets are lost from now on
  auto cs = *client.OpenStream(1, 53);
  // More than the first window: the write holds the write turn, as no SACK comes back.
  ASSERT_TRUE(cs->WriteSCTP(Pattern(65536, 1), 53));
  auto ss = s.value()->AcceptStream();
  ASSERT_TRUE(ss) << ss.error().Message();
  std::vector<std::uint8_t> serverBuf(70000), clientBuf(100);
  auto serverRead = std::async(std::launch::async, [&] { return (*ss)->ReadSCTP(serverBuf); });
  auto read = std::async(std::launch::async, [&] { return cs->ReadSCTP(clientBuf); });
  auto acked = std::async(std::launch::async,
                          [&] { return cs->WaitBufferedAmountAtMost(0, std::nullopt); });
  auto second = *client.OpenStream(2, 53);
  auto blockedWrite =
      std::async(std::launch::async, [&] { return second->WriteSCTP(Pattern(10, 2), 53); });
  EndBoth end{client, **s};
  ASSERT_TRUE(waitFor([&] { return client.WritersWaiting() == 1; }));

  // A probe each second of the silence, and nothing ends before its limit.
  for (int k = 1; k <= 4; ++k) {
    clock.Advance(1s);
    EXPECT_TRUE(waitFor([&] { return heartbeats.load() >= k; })) << k;
  }
  EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(client.State(), AssociationState::kEstablished);
  EXPECT_EQ(aborts.load(), 0);

  clock.Advance(1s);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrPeerSilent)) << r.error().Message();
  auto w = blockedWrite.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrPeerSilent)) << w.error().Message();
  auto ack = acked.get();
  ASSERT_FALSE(ack);
  EXPECT_TRUE(Is(ack.error(), ErrPeerSilent)) << ack.error().Message();
  EXPECT_TRUE(Is(ack.error(), ErrAssociationClosed));
  EXPECT_EQ(client.State(), AssociationState::kClosed);
  EXPECT_TRUE(Is(client.AcceptStream().error(), ErrEOF));
  EXPECT_TRUE(Is(cs->WriteSCTP(Pattern(10, 3), 53).error(), ErrPeerSilent));
  EXPECT_EQ(aborts.load(), 1);
  // The peer heard the ABORT and its reason.
  auto sr = serverRead.get();
  ASSERT_FALSE(sr);
  EXPECT_TRUE(Is(sr.error(), ErrUserInitiatedAbort)) << sr.error().Message();
  EXPECT_NE(sr.error().Message().find("peer silent"), std::string::npos);
}

}  // namespace
}  // namespace wd::sctp
