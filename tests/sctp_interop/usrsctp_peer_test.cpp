// usrsctp against usrsctp over the in-memory pipe: proves the harness before it is used against
// our association.
#include "usrsctp_peer.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <map>
#include <thread>

#include "interop_util.h"
#include "sctp_trace.h"

namespace wd::interop {
namespace {

using Kind = UsrsctpEvent::Kind;
using namespace std::chrono_literals;

// A context that ends after d (dropping its cancel function leaves it to the deadline).
Context Deadline(Duration d) { return WithTimeout(Context::Background(), d).first; }

// Wraps a pipe end and flips one byte of selected inbound packets.
class CorruptingConn final : public DatagramConn {
 public:
  CorruptingConn(std::unique_ptr<DatagramConn> inner, int everyNth)
      : inner_(std::move(inner)), every_(everyNth) {}
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    auto n = inner_->ReadPacket(buf);
    // Only packets longer than 20 bytes that were read without error advance the count, and each
    // every_-th of them gets bit 0x40 of its last byte flipped; with every_ = 3, the 3rd, 6th and
    // 9th such packets are hit. every_ must be nonzero, so Pair wraps only when corruptEveryNth is
    // set.
    if (n && *n > 20 && ++count_ % every_ == 0) buf[*n - 1] ^= 0x40;
    return n;
  }
  Status WritePacket(std::span<const std::uint8_t> p) override { return inner_->WritePacket(p); }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<DatagramConn> inner_;
  int every_;
  int count_ = 0;
};

struct Pair {
  Recorder rec;
  std::unique_ptr<UsrsctpPeer> client;  // on end A
  std::unique_ptr<UsrsctpPeer> server;  // on end B

  Impairment imp;
  // Raw views of the two pipe ends, taken before the ends move into the peers, so Up can still set
  // impairments on them.
  PipeEnd* a = nullptr;
  PipeEnd* b = nullptr;

  // The impairment starts once the association is up (see Up).
  explicit Pair(Impairment impairment = {}, int corruptEveryNth = 0) : imp(impairment) {
    PipeOptions o;
    o.tap = rec.Tap();
    Pipe p = NewPipe(o);
    a = p.a.get();
    b = p.b.get();
    // This local b shadows the member, which keeps the bare pipe end while the owning pointer may
    // be wrapped in the corrupter. The server is made first so it is listening when the client
    // connects at once.
    std::unique_ptr<DatagramConn> b = std::move(p.b);
    if (corruptEveryNth) b = std::make_unique<CorruptingConn>(std::move(b), corruptEveryNth);
    auto s = UsrsctpPeer::Server(std::move(b));
    auto c = UsrsctpPeer::Client(std::move(p.a));
    EXPECT_TRUE(s && c);
    if (s) server = std::move(*s);
    if (c) client = std::move(*c);
  }
  void Up() {
    ASSERT_TRUE(client->WaitUp(Deadline(5s))) << rec.Trace();
    ASSERT_TRUE(server->WaitUp(Deadline(5s))) << rec.Trace();
    // Impairment starts only after both sides report CommUp, so the handshake itself is never
    // lost. The B end gets seed + 1 so the two directions draw different patterns.
    a->SetImpairment(imp);
    Impairment back = imp;
    back.seed = imp.seed + 1;
    b->SetImpairment(back);
  }
};

// Sends `count` messages of `size` on each stream from `from` and checks that `to` gets them all,
// whole and in order per stream.
void Transfer(UsrsctpPeer& from, UsrsctpPeer& to, std::vector<std::uint16_t> streams,
              std::size_t size, std::uint32_t count, const Recorder& rec) {
  // The jthread joins when Transfer returns, so sending overlaps receiving. A failed ASSERT inside
  // the lambda ends only the sending loop, and the receiver then fails on its 10 s timeout.
  std::jthread sender([&] {
    for (std::uint32_t i = 0; i < count; ++i) {
      for (auto sid : streams) {
        auto m = PatternMessage(sid, i, size);
        // The PPID encodes the stream, 51 + sid (stream 7 sends 58), so the receiver can check
        // that PPID and stream arrive together.
        ASSERT_TRUE(from.Send(Deadline(10s), sid, 51 + sid, m));
      }
    }
  });
  // Streams interleave on arrival, so order is checked per stream: next[sid] is the index that
  // stream's next message must carry.
  std::map<std::uint16_t, std::uint32_t> next;
  // One Recv per message sent: with 8 messages on streams {0, 1, 7}, that is 24.
  for (std::size_t n = 0; n < count * streams.size(); ++n) {
    auto m = to.Recv(Deadline(10s));
    ASSERT_TRUE(m) << m.error().Message() << "\n" << rec.Trace();
    ASSERT_EQ(m->ppid, 51u + m->stream);
    std::uint32_t& idx = next[m->stream];
    ASSERT_EQ(m->data, PatternMessage(m->stream, idx, size)) << "stream " << m->stream
                                                             << " message " << idx;
    ++idx;
  }
}

TEST(UsrsctpPeer, TransfersBothWaysOverCleanAndImpairedPipes) {
  struct Case {
    const char* name;
    Impairment imp;
  };
  for (const Case& c : {Case{"clean", {}},
                        Case{"impaired", {.loss = 0.01, .duplicate = 0.01, .reorder = 0.02}}}) {
    SCOPED_TRACE(c.name);
    Pair p(c.imp);
    p.Up();
    // Both sizes are far above the 1150-byte MTU, so each message travels as many fragments and is
    // reassembled.
    for (std::size_t size : {16384u, 65536u}) {
      Transfer(*p.client, *p.server, {0, 1, 7}, size, 8, p.rec);
      Transfer(*p.server, *p.client, {2, 3}, size, 8, p.rec);
    }
    // The path MTU holds with PMTU discovery off, and every checksum is computed.
    EXPECT_LE(p.rec.MaxPacketSize(), 1150u) << p.rec.Trace(4000);
    EXPECT_GT(p.rec.MaxPacketSize(), 1100u);
    for (const auto& e : p.rec.Entries()) ASSERT_TRUE(ChecksumValid(e.bytes)) << DescribePacket(e.bytes);
  }
}

TEST(UsrsctpPeer, ChecksumsAreVerifiedOnInput) {
  // The counters are process-wide and other tests run in the same process, so only the increase
  // since this point is checked.
  const auto before = ReadUsrsctpCounters();
  Pair p({}, /*corruptEveryNth=*/3);
  p.Up();
  // The transfer must still complete: corrupted packets are dropped and retransmitted.
  Transfer(*p.client, *p.server, {1}, 16384, 4, p.rec);
  EXPECT_GT(ReadUsrsctpCounters().checksumErrors, before.checksumErrors);
}

TEST(UsrsctpPeer, OutgoingStreamReset) {
  Pair p;
  p.Up();
  // Sending first moves stream 4 past sequence number 0, so the second transfer shows the reset
  // took effect.
  Transfer(*p.client, *p.server, {4}, 1000, 2, p.rec);
  const std::uint16_t sids[] = {4};
  ASSERT_TRUE(p.client->ResetOutgoing(sids));
  auto e = p.server->WaitEvent(Deadline(3s), Kind::StreamReset);
  ASSERT_TRUE(e) << p.rec.Trace();
  EXPECT_TRUE(e->flags & SCTP_STREAM_RESET_INCOMING_SSN);
  EXPECT_EQ(e->streams, std::vector<std::uint16_t>{4});
  EXPECT_GE(p.rec.CountChunks(Direction::AToB, kChunkReconfig), 1u);
  // The stream starts again from sequence number 0.
  Transfer(*p.client, *p.server, {4}, 1000, 2, p.rec);
}

TEST(UsrsctpPeer, AbortCarriesTheReason) {
  Pair p;
  p.Up();
  ASSERT_TRUE(p.server->Abort("close"));
  auto e = p.client->WaitEvent(Deadline(3s), Kind::CommLost);
  ASSERT_TRUE(e) << p.rec.Trace();
  EXPECT_NE(e->reason.find("close"), std::string::npos);
  // The server sits on end B, so its ABORT travels BToA.
  EXPECT_EQ(p.rec.CountChunks(Direction::BToA, kChunkAbort), 1u);
}

TEST(UsrsctpPeer, GracefulShutdown) {
  Pair p;
  p.Up();
  Transfer(*p.client, *p.server, {1}, 16384, 2, p.rec);
  ASSERT_TRUE(p.client->Shutdown());
  ASSERT_TRUE(p.server->WaitEvent(Deadline(3s), Kind::PeerShutdown)) << p.rec.Trace();
  ASSERT_TRUE(p.client->WaitEvent(Deadline(3s), Kind::ShutdownComplete)) << p.rec.Trace();
  EXPECT_EQ(p.rec.CountChunks(Direction::BToA, kChunkShutdownAck), 1u);
  EXPECT_EQ(p.rec.CountChunks(Direction::AToB, kChunkShutdownComplete), 1u);
}

TEST(UsrsctpPeer, PartialReliabilitySkipsAbandonedMessages) {
  Pair p({.loss = 0.05, .seed = 3});
  p.Up();
  const std::uint32_t count = 100;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto m = PatternMessage(2, i, 3000);
    // RTX with a value of 0 allows no retransmissions, so any lost fragment abandons its message
    // and should lead to a FORWARD TSN.
    UsrsctpSendOptions so{.unordered = false, .prPolicy = SCTP_PR_SCTP_RTX, .prValue = 0};
    ASSERT_TRUE(p.client->Send(Deadline(5s), 2, 53, m, so));
  }
  // The last message is sent reliably and has a distinct size, so it serves as an end marker. The
  // loop counts every message that arrives before it.
  auto last = PatternMessage(2, count, 100);
  ASSERT_TRUE(p.client->Send(Deadline(5s), 2, 53, last));
  std::uint32_t got = 0;
  for (;;) {
    auto m = p.server->Recv(Deadline(5s));
    ASSERT_TRUE(m) << p.rec.Trace();
    if (m->data == last) break;
    ++got;
  }
  // Fewer than 100 deliveries shows that some messages were abandoned rather than retransmitted.
  EXPECT_LT(got, count);
  EXPECT_GE(p.rec.CountChunks(Direction::AToB, kChunkForwardTsn), 1u);
}

}  // namespace
}  // namespace wd::interop
