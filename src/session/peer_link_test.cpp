#include "session/peer_link.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "base/datagram_pipe_testing.h"

namespace wd::session {
namespace {

using namespace std::chrono_literals;
using wd::testing::Impairment;

const AddrPort kRemote(IPAddr::V4Loopback(), 4000);
const LinkOptions kFast{.initialRetransmit = 50ms};

// Two ends of an impaired in-memory datagram pipe, shared.
std::pair<std::shared_ptr<wd::testing::PipeEnd>, std::shared_ptr<wd::testing::PipeEnd>> MemPair(
    wd::testing::Impairment aToB = {}, wd::testing::Impairment bToA = {},
    std::size_t queuePackets = 8192) {
  if (bToA.seed == aToB.seed) bToA.seed = aToB.seed + 1000;
  auto p = wd::testing::NewPipe({.aToB = aToB, .bToA = bToA, .queuePackets = queuePackets});
  return {std::shared_ptr<wd::testing::PipeEnd>(std::move(p.a)),
          std::shared_ptr<wd::testing::PipeEnd>(std::move(p.b))};
}

struct Side {
  crypto::Ed25519KeyPair keys = crypto::GenerateKeyPair();
  dtls::Certificate cert = *fileCertificate(keys.privateKey);
};

struct Links {
  std::shared_ptr<DatagramConn> iceA, iceB;
  Result<std::shared_ptr<fileLink>> a = Fail("not run"), b = Fail("not run");
};

// Opens both ends, the side with the lower key as client, over a pair with the given impairment.
Links OpenPair(Impairment imp = {}, Duration bound = 20s, const Links* reuse = nullptr,
               const LinkOptions& opts = kFast) {
  static Side x, y;
  Links l;
  if (reuse) {
    l.iceA = reuse->iceA;
    l.iceB = reuse->iceB;
  } else {
    std::tie(l.iceA, l.iceB) = MemPair(imp, imp, 1 << 15);
  }
  bool xClient = x.keys.publicKey < y.keys.publicKey;
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  std::thread t([&, ctx = ctx] {
    l.b = openFileLink(ctx, l.iceB, kRemote, y.cert, x.keys.publicKey, !xClient, opts);
  });
  l.a = openFileLink(ctx, l.iceA, kRemote, x.cert, y.keys.publicKey, xClient, opts);
  t.join();
  return l;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Reads until end of stream or an error; the error is reported through `err`.
std::vector<std::uint8_t> ReadAll(fileStack& s, std::optional<Error>& err,
                                  std::size_t chunk = 32768) {
  std::vector<std::uint8_t> out, buf(chunk);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) err = n.error();
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

TEST(StreamID, EachSideCountsByTwoAndSkips65535) {
  struct Case {
    std::uint16_t start;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {0, {0, 2, 4}},
      {1, {1, 3, 5}},
      {65532, {65532, 65534, 0}},
      {65533, {65533, 1, 3}},  // the server's count would reach 65535: it goes on at 1
  };
  for (auto& c : cases) {
    std::uint16_t next = c.start;
    std::vector<std::uint16_t> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(takeStreamID(next));
    EXPECT_EQ(got, c.want) << "from " << c.start;
  }
}

TEST(FileLink, ClientAndServerDialTheirOwnStreamIDs) {
  Links l = OpenPair();
  ASSERT_TRUE(l.a && l.b) << (l.a ? l.b.error() : l.a.error()).Message();
  EXPECT_NE((*l.a)->client(), (*l.b)->client());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  for (auto* side : {&l.a, &l.b}) {
    std::uint16_t first = (**side)->client() ? 0 : 1;
    for (std::uint16_t i = 0; i < 3; ++i) {
      auto s = (**side)->Dial(ctx);
      ASSERT_TRUE(s);
      EXPECT_EQ((*s)->channel().StreamIdentifier(), first + 2 * i);
      EXPECT_EQ((*s)->channel().config().label, "wendrall-drop");
    }
  }
}

TEST(FileLink, StreamSemanticsOfPiecesAndReads) {
  Links l = OpenPair();
  ASSERT_TRUE(l.a && l.b);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto out = (*l.a)->Dial(ctx);
  ASSERT_TRUE(out);
  auto in = (*l.b)->Accept(ctx);
  ASSERT_TRUE(in);

  // A write of 40,000 bytes goes out as messages of 16,384, 16,384 and 7,232 bytes.
  auto data = RandomBytes(40000, 1);
  ASSERT_TRUE((*out)->Write(data));
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t want : {16384u, 16384u, 7232u}) {
    auto r = (*in)->channel().ReadDataChannel(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, want);
    EXPECT_FALSE(r->isString);
  }

  // A 10-byte read after a 16,384-byte message returns 10 bytes and keeps the rest; an empty
  // message between two others is skipped, not taken as the end of the stream.
  auto first = RandomBytes(16384, 2), second = RandomBytes(100, 3);
  ASSERT_TRUE((*out)->Write(first));
  ASSERT_TRUE((*out)->channel().WriteDataChannel({}, false));
  ASSERT_TRUE((*out)->Write(second));
  std::uint8_t small[10];
  auto n = (*in)->Read(small);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_TRUE(std::equal(small, small + 10, first.begin()));
  std::vector<std::uint8_t> rest;
  while (rest.size() < first.size() - 10 + second.size()) {
    auto m = (*in)->Read(buf);
    ASSERT_TRUE(m) << m.error().Message();
    rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<long>(*m));
  }
  std::vector<std::uint8_t> want(first.begin() + 10, first.end());
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(rest, want);

  // After Close a read is the end of the stream.
  ASSERT_TRUE((*in)->Close());
  EXPECT_TRUE(Is((*in)->Read(buf).error(), ErrEOF));
}

// Several files at once, each on its own channel, in both directions, over a bad path.
TEST(FileLink, ConcurrentFilesArriveIntactOverAnImpairedPath) {
  struct Case {
    const char* name;
    Impairment imp;
  } cases[] = {
      {"1% loss", {.loss = 0.01, .duplicate = 0.01, .reorder = 0.01, .seed = 3}},
      {"5% loss", {.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .seed = 4}},
  };
  for (auto& c : cases) {
    Links l = OpenPair(c.imp, 60s);
    ASSERT_TRUE(l.a && l.b) << c.name;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    constexpr int kFiles = 4;
    std::vector<std::vector<std::uint8_t>> files, got(kFiles);
    for (int i = 0; i < kFiles; ++i)
      files.push_back(RandomBytes(200'000 + 12'345 * static_cast<std::size_t>(i), 10 + i));
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i) {
      // Even files go from a to b, odd ones from b to a.
      auto& from = i % 2 == 0 ? *l.a : *l.b;
      auto& to = i % 2 == 0 ? *l.b : *l.a;
      threads.emplace_back([&, i, from] {
        auto s = from->Dial(ctx);
        if (!s) return;
        if ((*s)->Write(files[static_cast<std::size_t>(i)])) (void)(*s)->Close();
      });
      threads.emplace_back([&, to] {
        auto s = to->Accept(ctx);
        if (!s) return;
        // Which file this is shows in its first bytes: match it by content.
        std::optional<Error> err;
        auto data = ReadAll(**s, err);
        for (int k = 0; k < kFiles; ++k)
          if (data == files[static_cast<std::size_t>(k)]) got[static_cast<std::size_t>(k)] = data;
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(got[static_cast<std::size_t>(i)].size(), files[static_cast<std::size_t>(i)].size())
          << c.name << " file " << i;
    (void)(*l.a)->Close();
    (void)(*l.b)->Close();
  }
}

TEST(FileLink, AChannelClosedByEitherSideEndsTheOthersReads) {
  Links l = OpenPair();
  ASSERT_TRUE(l.a && l.b);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  for (bool dialerCloses : {true, false}) {
    auto out = (*l.a)->Dial(ctx);
    ASSERT_TRUE(out);
    auto in = (*l.b)->Accept(ctx);
    ASSERT_TRUE(in);
    auto& closer = dialerCloses ? **out : **in;
    auto& reader = dialerCloses ? **in : **out;
    auto data = RandomBytes(50'000, 9);
    ASSERT_TRUE(closer.Write(data));
    ASSERT_TRUE(closer.Close());
    ASSERT_TRUE(closer.Close());  // a second Close does nothing
    ASSERT_TRUE(reader.SetDeadline(SystemClock().Now() + 10s));
    std::optional<Error> err;
    EXPECT_EQ(ReadAll(reader, err), data) << dialerCloses;
    EXPECT_FALSE(err) << err->Message();
  }
}

// A reader that gives up mid-file closes its channel while the other side is still writing: the
// writer's next write fails with ErrClosedByPeer, and files move both ways on the same link right
// after. The writer used to go on filling the link's shared window until every stream stalled.
TEST(FileLink, AWriterFailsWhenItsReaderClosesMidFile) {
  Links l = OpenPair();
  ASSERT_TRUE(l.a && l.b);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  for (bool dialerWrites : {true, false}) {
    SCOPED_TRACE(dialerWrites ? "dialer writes" : "accepter writes");
    auto out = (*l.a)->Dial(ctx);
    ASSERT_TRUE(out);
    auto in = (*l.b)->Accept(ctx);
    ASSERT_TRUE(in);
    fileStack& writer = dialerWrites ? **out : **in;
    fileStack& reader = dialerWrites ? **in : **out;
    // Bounds a write stuck behind a shut window, so the fault shows as a time-out.
    ASSERT_TRUE(writer.SetDeadline(SystemClock().Now() + 20s));
    ASSERT_TRUE(reader.SetDeadline(SystemClock().Now() + 20s));
    Status wrote = Ok();
    std::thread write([&] {
      const auto chunk = RandomBytes(16384, 6);
      for (std::size_t sent = 0; sent < (64u << 20) && (wrote = writer.Write(chunk));)
        sent += chunk.size();
    });
    std::vector<std::uint8_t> buf(32768);
    for (std::size_t got = 0; got < (1u << 20);) {
      auto n = reader.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      got += *n;
    }
    ASSERT_TRUE(reader.Close());
    write.join();
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(Is(wrote.error(), ErrClosedByPeer)) << wrote.error().Message();
    EXPECT_TRUE(writer.Close());

    // The link is whole: one file each way at once, each larger than the receive window.
    std::vector<std::uint8_t> files[2] = {RandomBytes(3 << 20, 7), RandomBytes(3 << 20, 8)};
    std::vector<std::uint8_t> got[2];
    std::vector<std::thread> moves;
    for (int i = 0; i < 2; ++i) {
      fileLink& from = i == 0 ? **l.a : **l.b;
      fileLink& to = i == 0 ? **l.b : **l.a;
      moves.emplace_back([&, i] {
        auto s = from.Dial(ctx);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->SetDeadline(SystemClock().Now() + 20s));
        ASSERT_TRUE((*s)->Write(files[i]));
        ASSERT_TRUE((*s)->Close());
      });
      moves.emplace_back([&, i] {
        auto s = to.Accept(ctx);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->SetDeadline(SystemClock().Now() + 20s));
        std::optional<Error> err;
        got[i] = ReadAll(**s, err);
        EXPECT_FALSE(err) << err->Message();
      });
    }
    for (auto& t : moves) t.join();
    EXPECT_TRUE(got[0] == files[0]) << "a to b differs";
    EXPECT_TRUE(got[1] == files[1]) << "b to a differs";
  }
}

// Closing a link ends the transfers running on it, on this side and, through the ABORT, on the
// peer's: each read and write fails with ErrLinkEnded, whatever the transport reported. A stream
// its writer had closed before still reads to its end.
TEST(FileLink, ClosingTheLinkEndsRunningTransfers) {
  Links l = OpenPair();
  ASSERT_TRUE(l.a && l.b);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto out = (*l.a)->Dial(ctx);
  ASSERT_TRUE(out);
  auto in = (*l.b)->Accept(ctx);
  ASSERT_TRUE(in);
  auto done = (*l.b)->Dial(ctx);
  ASSERT_TRUE(done);
  auto doneIn = (*l.a)->Accept(ctx);
  ASSERT_TRUE(doneIn);
  const auto last = RandomBytes(20'000, 4);
  ASSERT_TRUE((*done)->Write(last));
  ASSERT_TRUE((*done)->Close());

  Status wrote = Ok();
  std::optional<Error> readErr;
  std::thread writer([&] {
    auto chunk = RandomBytes(16384, 5);
    while ((wrote = (*out)->Write(chunk))) {
    }
  });
  std::thread reader([&] { ReadAll(**in, readErr); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*l.a)->Close());
  ASSERT_TRUE((*l.a)->Close());
  writer.join();
  reader.join();  // the peer's abort ends the other side's reads
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(Is(wrote.error(), ErrLinkEnded)) << wrote.error().Message();
  ASSERT_TRUE(readErr.has_value());
  EXPECT_TRUE(Is(*readErr, ErrLinkEnded)) << readErr->Message();
  std::optional<Error> doneErr;
  EXPECT_EQ(ReadAll(**doneIn, doneErr), last);
  EXPECT_FALSE(doneErr) << doneErr->Message();
  // Closing a file stream of a closed link succeeds. Opening one fails with the link, on the
  // side that closed it and on the side whose association the ABORT ended (whose OPEN the
  // association refuses: "sending payload data in non-established state").
  EXPECT_TRUE((*out)->Close());
  for (auto* link : {&l.a, &l.b}) {
    auto opened = (**link)->Dial(ctx);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrLinkEnded)) << opened.error().Message();
  }
  // The ICE connection belongs to the keeper: the link's close leaves it open.
  const std::uint8_t ping[] = {1};
  EXPECT_TRUE(l.iceA->WritePacket(ping));
}

TEST(FileLink, ANewLinkOpensOverTheSameICEConnectionAfterOneEnded) {
  Links first = OpenPair();
  ASSERT_TRUE(first.a && first.b);
  // One side ends while the other still runs, as when readiness drops on one side first.
  ASSERT_TRUE((*first.a)->Close());
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*first.b)->Close());
  Links second = OpenPair({}, 20s, &first);
  ASSERT_TRUE(second.a && second.b) << (second.a ? second.b.error() : second.a.error()).Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto out = (*second.a)->Dial(ctx);
  ASSERT_TRUE(out);
  auto in = (*second.b)->Accept(ctx);
  ASSERT_TRUE(in);
  auto data = RandomBytes(30'000, 11);
  ASSERT_TRUE((*out)->Write(data));
  ASSERT_TRUE((*out)->Close());
  std::optional<Error> err;
  EXPECT_EQ(ReadAll(**in, err), data);
}

// A transport whose writes can be lost, as in an outage of one direction.
class Muffled final : public DatagramConn {
 public:
  explicit Muffled(std::shared_ptr<DatagramConn> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> muted{false};

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    return inner_->ReadPacket(buf);
  }
  Status WritePacket(std::span<const std::uint8_t> packet) override {
    return muted ? Ok() : inner_->WritePacket(packet);
  }
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> lengths) override {
    return inner_->ReadPackets(bufs, lengths);
  }
  Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                      std::size_t& written) override {
    if (!muted) return inner_->WritePackets(packets, written);
    written = packets.size();
    return Ok();
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<DatagramConn> inner_;
};

// One side lets go of its link and nothing of its goodbye (ABORT, close_notify) reaches the
// other, as when it let go for an outage of the other's datagrams to it while its own datagrams
// fell into a loss of their own. The other side's transport still works both ways, but its
// peer answers its association no more: within the silence limit the link ends, the file in
// flight on it fails with the link, and a new link opens between the two. Either side may be
// the one that lets go: one of them is the DTLS client, the other the server.
TEST(FileLink, AnEndGoneUnheardEndsTheOtherLinkAndANewOneOpens) {
  LinkOptions quick = kFast;
  quick.probeAfter = 100ms;
  quick.silenceLimit = 500ms;
  for (bool aLetsGo : {true, false}) {
    SCOPED_TRACE(aLetsGo ? "a lets go" : "b lets go");
    auto [pa, pb] = MemPair({}, {}, 1 << 15);
    auto ma = std::make_shared<Muffled>(pa), mb = std::make_shared<Muffled>(pb);
    Links ice;
    ice.iceA = ma;
    ice.iceB = mb;
    Links l = OpenPair({}, 20s, &ice, quick);
    ASSERT_TRUE(l.a && l.b) << (l.a ? l.b.error() : l.a.error()).Message();
    fileLink& going = aLetsGo ? **l.a : **l.b;
    fileLink& staying = aLetsGo ? **l.b : **l.a;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto out = staying.Dial(ctx);
    ASSERT_TRUE(out);
    auto in = going.Accept(ctx);
    ASSERT_TRUE(in);
    // A transport that never ends the link would leave the writer blocked: its deadline makes
    // the test fail instead.
    ASSERT_TRUE((*out)->SetDeadline(SystemClock().Now() + 10s));
    Status wrote = Ok();
    std::thread writer([&] {
      auto chunk = RandomBytes(16384, 12);
      while ((wrote = (*out)->Write(chunk))) {
      }
    });
    std::this_thread::sleep_for(100ms);
    (aLetsGo ? ma : mb)->muted = true;
    ASSERT_TRUE(going.Close());
    writer.join();
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(Is(wrote.error(), ErrLinkEnded)) << wrote.error().Message();
    EXPECT_TRUE(Is(wrote.error(), sctp::ErrPeerSilent)) << wrote.error().Message();
    ASSERT_TRUE(staying.Close());

    (aLetsGo ? ma : mb)->muted = false;
    Links again = OpenPair({}, 20s, &ice, quick);
    ASSERT_TRUE(again.a && again.b) << (again.a ? again.b.error() : again.a.error()).Message();
    auto next = (*again.a)->Dial(ctx);
    ASSERT_TRUE(next);
    auto nextIn = (*again.b)->Accept(ctx);
    ASSERT_TRUE(nextIn);
    const auto data = RandomBytes(30'000, 13);
    ASSERT_TRUE((*next)->Write(data));
    ASSERT_TRUE((*next)->Close());
    std::optional<Error> err;
    EXPECT_EQ(ReadAll(**nextIn, err), data);
  }
}

TEST(FileLink, OpeningFailsWithTheRightError) {
  Side x, y, z;
  {
    auto [a, b] = MemPair();
    auto r = openFileLink(Context::Background(), a, std::nullopt, x.cert, y.keys.publicKey, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrPeerAddressNotSelected));
  }
  {
    // The peer presents z's certificate where y's was expected.
    auto [a, b] = MemPair();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<std::shared_ptr<fileLink>> server = Fail("not run");
    std::thread t([&, ctx = ctx] {
      server = openFileLink(ctx, b, kRemote, z.cert, x.keys.publicKey, false, kFast);
    });
    auto client = openFileLink(ctx, a, kRemote, x.cert, y.keys.publicKey, true, kFast);
    t.join();
    ASSERT_FALSE(client);
    EXPECT_TRUE(Is(client.error(), ErrPeerCertificateRejected)) << client.error().Message();
    EXPECT_EQ(client.error().Message(), "file channel: peer certificate rejected");
    EXPECT_FALSE(server);
  }
}

TEST(FileLink, AHandshakeThatNeverCompletesEndsAtItsBound) {
  Side x, y;
  struct Case {
    const char* name;
    bool client;
    bool peerRunsDtlsOnly;  // the peer completes DTLS but never starts SCTP
  } cases[] = {
      {"DTLS client, nobody answers", true, false},
      {"DTLS server, nobody dials", false, false},
      {"SCTP server, peer stops after DTLS", false, true},
      {"SCTP client, peer stops after DTLS", true, true},
  };
  for (auto& c : cases) {
    auto [a, b] = MemPair();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    std::thread peer;
    std::shared_ptr<dtls::Conn> peerConn;
    if (c.peerRunsDtlsOnly) {
      peer = std::thread([&, ctx = ctx, b = b] {
        dtls::ConnConfig cfg;
        cfg.certificate = y.cert;
        cfg.peerKey = x.keys.publicKey;
        auto r = c.client ? dtls::Server(ctx, b, cfg) : dtls::Client(ctx, b, cfg);
        if (r) peerConn = *r;
      });
    }
    auto r = openFileLink(ctx, a, kRemote, x.cert, y.keys.publicKey, c.client, kFast);
    if (peer.joinable()) peer.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << c.name << ": " << r.error().Message();
    if (c.peerRunsDtlsOnly) {
      EXPECT_TRUE(peerConn) << c.name;
    }
    const std::uint8_t ping[] = {1};
    EXPECT_TRUE(a->WritePacket(ping)) << c.name << ": the ICE connection must stay open";
  }
}

}  // namespace
}  // namespace wd::session
