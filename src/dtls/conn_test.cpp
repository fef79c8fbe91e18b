/*
 * Checks the DTLS connection over an in-memory datagram pipe that can lose, duplicate and reorder
 * packets. Handshake runs the server on a second thread and the client on the caller's thread,
 * both under one context deadline. Recording wraps a pipe end to observe the largest datagram
 * written and whether Close was called. The cases cover retransmission backoff, the record size
 * limit and short buffers, batch order, handshakes under heavy loss, a peer with the wrong key, a
 * context ending mid-handshake, and concurrent readers and writers in both directions.
 */
#include "dtls/conn.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "crypto/ed25519.h"
#include "base/datagram_pipe_testing.h"

namespace wd::dtls {
namespace {

using wd::testing::Impairment;

// A fresh Ed25519 key pair and a self-signed certificate made from its private key. Peers check
// each other against the public half.
struct Identity {
  crypto::Ed25519KeyPair keys = crypto::GenerateKeyPair();
  Certificate cert = *SelfSignedCertificate(keys.privateKey, std::chrono::system_clock::now());
};

// Two ends of an impaired in-memory datagram pipe, shared.
std::pair<std::shared_ptr<wd::testing::PipeEnd>, std::shared_ptr<wd::testing::PipeEnd>> MemPair(
    wd::testing::Impairment aToB = {}, wd::testing::Impairment bToA = {},
    std::size_t queuePackets = 8192) {
  // Keeps the two directions from getting the same loss pattern. With default impairments, both
  // seeds are equal, so bToA gets aToB's seed plus 1000.
  if (bToA.seed == aToB.seed) bToA.seed = aToB.seed + 1000;
  auto p = wd::testing::NewPipe({.aToB = aToB, .bToA = bToA, .queuePackets = queuePackets});
  return {std::shared_ptr<wd::testing::PipeEnd>(std::move(p.a)),
          std::shared_ptr<wd::testing::PipeEnd>(std::move(p.b))};
}

// A 50 ms first retransmission keeps the lossy tests fast. peerKey is the other side's public key,
// which VerifyPeer and CheckEstablished compare against.
ConnConfig ConfigFor(const Identity& self, const Identity& peer) {
  ConnConfig c;
  c.initialRetransmit = std::chrono::milliseconds(50);
  c.certificate = self.cert;
  c.peerKey = peer.keys.publicKey;
  return c;
}

// Both results start as failures, so a side that never ran reads as failed.
struct Pair {
  Result<std::shared_ptr<Conn>> client = Fail("not run");
  Result<std::shared_ptr<Conn>> server = Fail("not run");
};

Pair Handshake(std::shared_ptr<DatagramConn> a, std::shared_ptr<DatagramConn> b,
               const ConnConfig& clientCfg, const ConnConfig& serverCfg,
               Duration bound = std::chrono::seconds(20)) {
  Pair p;
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  // Each side's handshake blocks until the other answers, so the server needs its own thread. It
  // is joined before p is returned.
  std::thread t([&] { p.server = Server(ctx, b, serverCfg); });
  p.client = Client(ctx, a, clientCfg);
  t.join();
  return p;
}

// Each row: the timeouts one after another, from the first, for the settings given.
TEST(Conn, HandshakeRetransmissionsBackOffUpToTheirLongestWait) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A zero initial timeout means 1 s and a zero maximum means 60 s, and each timeout doubles up to
  // the maximum. For example, 40 s then min(80 s, 60 s) = 60 s; with a 500 ms maximum, even the
  // first is min(1 s, 500 ms).
  struct Case {
    Duration initial, max;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {Duration::zero(), Duration::zero(), {seconds(1), seconds(2), seconds(4), seconds(8)}},
      {seconds(1), seconds(2), {seconds(1), seconds(2), seconds(2), seconds(2)}},
      {milliseconds(50), Duration::zero(), {milliseconds(50), milliseconds(100), milliseconds(200)}},
      {Duration::zero(), milliseconds(500), {milliseconds(500), milliseconds(500)}},
      {seconds(40), Duration::zero(), {seconds(40), seconds(60), seconds(60)}},
  };
  for (const Case& c : cases) {
    std::vector<Duration> got;
    std::optional<Duration> previous;
    // Each result is fed back as the next call's previous value, as the library's timer callback
    // does.
    for (std::size_t i = 0; i < c.want.size(); ++i)
      got.push_back(*(previous = RetransmitTimeout(previous, c.initial, c.max)));
    EXPECT_EQ(got, c.want) << c.initial.count() << " " << c.max.count();
  }
}

TEST(Conn, BothRolesExchangeRecordsWithinTheMTU) {
  Identity alice, bob;
  auto [a, b] = MemPair();
  auto p = Handshake(a, b, ConfigFor(alice, bob), ConfigFor(bob, alice));
  ASSERT_TRUE(p.client) << p.client.error().Message();
  ASSERT_TRUE(p.server) << p.server.error().Message();
  auto& c = *p.client;
  auto& s = *p.server;
  EXPECT_EQ(c->CipherId(), kCipherSuite);
  EXPECT_EQ(s->CipherId(), kCipherSuite);
  // 1200 less the record header, explicit nonce and tag.
  EXPECT_EQ(c->DataMTU(), 1200u - Core::kDatagramOverhead);
  EXPECT_EQ(s->DataMTU(), c->DataMTU());

  // A message of exactly DataMTU bytes must be accepted; the 2048-byte buffer below is larger than
  // any record.
  std::vector<std::uint8_t> big(c->DataMTU(), 0xab);
  ASSERT_TRUE(c->WritePacket(big));
  std::vector<std::uint8_t> buf(2048);
  auto n = s->ReadPacket(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), big);

  // One byte over DataMTU is refused by Seal before anything is sealed.
  std::vector<std::uint8_t> tooBig(c->DataMTU() + 1);
  auto w = c->WritePacket(tooBig);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrRecordTooLarge));

  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(s->WritePacket(hello));
  n = c->ReadPacket(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // A reader's buffer smaller than the record is refused, as the contract says.
  ASSERT_TRUE(s->WritePacket(hello));
  // ReadApp fills the one byte, finds the rest still pending, drains it and returns
  // ErrShortBuffer.
  std::uint8_t one[1];
  n = c->ReadPacket(one);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrShortBuffer));
  // Its tail is gone: the next read is the next record, whole.
  const std::uint8_t three[] = {7, 8, 9};
  ASSERT_TRUE(s->WritePacket(three));
  n = c->ReadPacket(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), std::vector<std::uint8_t>(three, three + 3));

  // The client's close_notify reaches the server as ErrEOF. The client's own later reads hit
  // closed_ and get ErrConnClosed.
  ASSERT_TRUE(c->Close());
  n = s->ReadPacket(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
  EXPECT_TRUE(Is(c->ReadPacket(buf).error(), ErrConnClosed));
}

// A batch goes out as records in order, an empty message making none; a message too large for
// a record stops the batch there, after the ones before it went. The reader opens whatever the
// transport has waiting as batches of its own.
TEST(Conn, BatchesOfRecordsKeepOrderAndStopAtTheFirstRefusal) {
  Identity alice, bob;
  auto [a, b] = MemPair();
  auto p = Handshake(a, b, ConfigFor(alice, bob), ConfigFor(bob, alice));
  ASSERT_TRUE(p.client && p.server);
  auto& c = *p.client;
  auto& s = *p.server;
  std::vector<std::vector<std::uint8_t>> sent;
  // Sizes cycle through 1 + (i × 37) mod DataMTU, so i = 3 gives 112 bytes filled with 3. Message
  // 50 is empty.
  for (int i = 0; i < 100; ++i)
    sent.push_back(std::vector<std::uint8_t>(i == 50 ? 0 : 1 + (i * 37) % c->DataMTU(),
                                             std::uint8_t(i)));
  std::vector<std::span<const std::uint8_t>> views(sent.begin(), sent.end());
  std::size_t written = 0;
  ASSERT_TRUE(c->WritePackets(views, written));
  // written counts the empty message too, so it reaches all 100 even though only 99 records go
  // out.
  EXPECT_EQ(written, sent.size());
  std::vector<std::uint8_t> tooBig(c->DataMTU() + 1);
  const std::span<const std::uint8_t> mixed[] = {sent[1], tooBig, sent[2]};
  auto refused = c->WritePackets(mixed, written);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRecordTooLarge));
  EXPECT_EQ(written, 1u);

  std::vector<std::vector<std::uint8_t>> want;
  for (const auto& m : sent)
    if (!m.empty()) want.push_back(m);
  // Only sent[1] from the mixed batch was written, so the reader sees it after the 99 records.
  want.push_back(sent[1]);
  // 64 buffers of 2048 bytes match one receive batch, and any record fits.
  std::vector<std::vector<std::uint8_t>> storage(64, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> lengths(64);
  std::vector<std::vector<std::uint8_t>> got;
  // A single ReadPackets may return only part of what was sent, so reads repeat until every record
  // is in.
  while (got.size() < want.size()) {
    auto n = s->ReadPackets(bufs, lengths);
    ASSERT_TRUE(n) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i)
      got.emplace_back(storage[i].begin(), storage[i].begin() + std::ptrdiff_t(lengths[i]));
  }
  EXPECT_EQ(got, want);
}

// Passes datagrams through and remembers the largest one written.
class Recording final : public DatagramConn {
 public:
  explicit Recording(std::shared_ptr<DatagramConn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    return inner_->ReadPacket(buf);
  }
  Status WritePacket(std::span<const std::uint8_t> p) override {
    // Raises the maximum only when this datagram is larger. A failed compare_exchange_weak reloads
    // seen, so the loop ends once another writer has stored something at least as large.
    std::size_t seen = largest.load();
    while (p.size() > seen && !largest.compare_exchange_weak(seen, p.size())) {
    }
    ++written;
    return inner_->WritePacket(p);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Status Close() override {
    closed = true;
    return inner_->Close();
  }
  std::atomic<std::size_t> largest{0}, written{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<DatagramConn> inner_;
};

TEST(Conn, HandshakeDatagramsStayWithinTheMTUAndSurviveLoss) {
  // Heavy loss and reordering both ways: the retransmission timers must carry the handshake.
  Identity alice, bob;
  // 30% loss, 10% duplication and 20% reordering in both directions, fixed by seed 7 so runs
  // repeat.
  Impairment bad{.loss = 0.3, .duplicate = 0.1, .reorder = 0.2, .seed = 7};
  auto [a, b] = MemPair(bad, bad);
  auto ra = std::make_shared<Recording>(a);
  auto rb = std::make_shared<Recording>(b);
  // The server finishes first; when its last flight is lost, only its reading answers the
  // client's retransmission, so it reads until the client's first record arrives.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  // Written by the server thread and read only after join.
  Result<std::size_t> got = Fail("not run");
  std::atomic<bool> received{false};
  std::thread t([&, ctx = ctx] {
    auto s = Server(ctx, rb, ConfigFor(bob, alice));
    if (!s) return;
    std::vector<std::uint8_t> buf(2048);
    (*s)->SetReadDeadline(SystemClock().Now() + std::chrono::seconds(60));
    // The 60 s deadline is measured on the system clock, which the default configuration also
    // uses.
    got = (*s)->ReadPacket(buf);
    received = true;
  });
  auto c = Client(ctx, ra, ConfigFor(alice, bob));
  ASSERT_TRUE(c) << c.error().Message();
  const std::uint8_t ping[] = {1, 2, 3};
  // The record may be lost too: send until the server has it.
  while (!received && !ctx.IsDone()) {
    // Each attempt may be lost, so the client keeps sending every 20 ms until the server thread
    // signals receipt or the context ends.
    ASSERT_TRUE((*c)->WritePacket(ping));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3u);
  // No datagram written during the handshake or after it may exceed the default MTU.
  EXPECT_LE(ra->largest.load(), kDefaultMTU);
  EXPECT_LE(rb->largest.load(), kDefaultMTU);
  EXPECT_GT(ra->largest.load(), 0u);
}

// Only the side that expects another key must report ErrPeerCertificateRejected. The other side
// must fail too, but its error is not checked.
TEST(Conn, APeerWithAnotherKeyNeverGetsALink) {
  Identity alice, bob, mallory;
  struct Case {
    const char* name;
    ConnConfig client, server;
    bool clientRejects, serverRejects;
  } cases[] = {
      // The client expects Bob, but Mallory answers with her own certificate.
      {"server is an impostor", ConfigFor(alice, bob), ConfigFor(mallory, alice), true, false},
      // The server expects Alice, but Mallory dials.
      {"client is an impostor", ConfigFor(mallory, bob), ConfigFor(bob, alice), false, true},
  };
  for (auto& c : cases) {
    auto [a, b] = MemPair();
    auto ra = std::make_shared<Recording>(a);
    auto rb = std::make_shared<Recording>(b);
    // A 5 s bound keeps the side that never detects the mismatch from waiting long.
    auto p = Handshake(ra, rb, c.client, c.server, std::chrono::seconds(5));
    EXPECT_FALSE(p.client) << c.name;
    EXPECT_FALSE(p.server) << c.name;
    if (c.clientRejects) {
      EXPECT_TRUE(Is(p.client.error(), ErrPeerCertificateRejected)) << p.client.error().Message();
    }
    if (c.serverRejects) {
      EXPECT_TRUE(Is(p.server.error(), ErrPeerCertificateRejected)) << p.server.error().Message();
    }
    // A failed handshake closes its transport.
    EXPECT_TRUE(ra->closed) << c.name;
    EXPECT_TRUE(rb->closed) << c.name;
  }
}

TEST(Conn, AHandshakeEndsWithItsContext) {
  Identity alice, bob;
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
  } cases[] = {{"deadline", false}, {"cancel", true}};
  for (auto& c : cases) {
    // Nobody answers: every datagram is lost.
    auto [a, b] = MemPair(Impairment{.loss = 1.0});
    auto ra = std::make_shared<Recording>(a);
    // The cancel fires at 200 ms, well before the 300 ms deadline in the other case, so each case
    // ends by its own mechanism.
    auto [ctx, cancel] = c.cancel ? WithCancel(Context::Background())
                                  : WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    auto r = Client(ctx, ra, ConfigFor(alice, bob));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.cancel ? ErrCanceled : ErrDeadlineExceeded))
        << c.name << ": " << r.error().Message();
    EXPECT_TRUE(ra->closed) << c.name;
  }
}

TEST(Conn, ReadersAndWritersRunAtOnceInBothDirections) {
  Identity alice, bob;
  // Room for 65536 packets in the pipe's queue, more than the 2000 records sent each way.
  auto [a, b] = MemPair({}, {}, 1 << 16);
  auto p = Handshake(a, b, ConfigFor(alice, bob), ConfigFor(bob, alice));
  ASSERT_TRUE(p.client && p.server);
  constexpr int kRecords = 2000;
  auto pump = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, std::uint8_t tag,
                 int& received) {
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(2048);
      for (int i = 0; i < kRecords; ++i) {
        auto n = to->ReadPacket(buf);
        // Records must arrive whole, in order and untouched. Any length, tag or index mismatch
        // stops the reader, leaving the count short. The index byte wraps at 256, so record 300
        // carries 44.
        if (!n || *n != 100 || buf[0] != tag || buf[1] != static_cast<std::uint8_t>(i)) return;
        ++received;
      }
    });
    std::vector<std::uint8_t> rec(100, tag);
    for (int i = 0; i < kRecords; ++i) {
      rec[1] = static_cast<std::uint8_t>(i);
      if (!from->WritePacket(rec)) break;
    }
    reader.join();
  };
  int ab = 0, ba = 0;
  // Two writers and two readers run at once, one of each per direction.
  std::thread t([&] { pump(*p.client, *p.server, 1, ab); });
  pump(*p.server, *p.client, 2, ba);
  t.join();
  EXPECT_EQ(ab, kRecords);
  EXPECT_EQ(ba, kRecords);
}

}  // namespace
}  // namespace wd::dtls
