/*
 * Tests the universal mux's lookup of the XOR-mapped (server-reflexive) address and its teardown
 * of connections per ufrag, over a fake packet socket. Each test builds the mux through Make,
 * which sets how long an answer stays cached and how long before an unanswered request is sent
 * again. The fake socket records each sent packet and lets a test inject replies, answer
 * automatically or hold writes. Queries run on their own threads so a test can watch the sent
 * count and the pending waiters between steps; TearDown closes the mux after each test.
 */
#include "ice/universal_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ice/fake_packet_conn.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakePacketConn;

const AddrPort kLocal = AddrPort::Parse("0.0.0.0:4000").value();
const AddrPort kServer = AddrPort::Parse("192.0.2.50:3478").value();
const AddrPort kServer2 = AddrPort::Parse("192.0.2.51:3478").value();
const AddrPort kMapped = AddrPort::Parse("203.0.113.9:7777").value();

// Builds the wire bytes of a Binding message with the given transaction id and class, carrying
// kMapped as XOR-MAPPED-ADDRESS unless `mapped` is empty, so tests can send answers that should
// and should not satisfy a query.
std::vector<uint8_t> Answer(const stun::TransactionId& id, stun::Class cls = stun::Class::kSuccess,
                            std::optional<AddrPort> mapped = kMapped) {
  stun::Message m(stun::MessageType{stun::Method::kBinding, cls}, id);
  if (mapped) m.AddXorAddress(stun::AttrType::kXorMappedAddress, *mapped);
  return std::vector<uint8_t>(m.Bytes().begin(), m.Bytes().end());
}

// Recovers the transaction id from a packet the mux sent; value() expects the bytes to decode as a
// STUN message.
stun::TransactionId IdOf(const FakePacketConn::Sent& s) {
  return stun::Message::Decode(s.data).value().Id();
}

// Polls `pred` every 10 ms up to 500 times, about five seconds, then checks once more, so a slow
// thread fails the assertion instead of hanging the test.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class UniversalMuxTest : public ::testing::Test {
 protected:
  // `ttl` is how long a mapped address stays cached; a negative value such as -1ns makes every
  // answer expire at once, so each new query must send. `rto` is the wait before a pending request
  // is sent again.
  void Make(Duration ttl, Duration rto = 10s) {
    sock_ = std::make_shared<FakePacketConn>(kLocal);
    UniversalUdpMuxParams p;
    p.mux.conn = sock_;
    p.mux.logger = SilentLogger();
    p.xorMappedAddrCacheTtl = ttl;
    p.xorMappedAddrRto = rto;
    mux_ = UniversalUdpMux::New(p);
  }
  // Every Binding request to a server is answered at once.
  void AnswerEverything() {
    // Captures the raw socket pointer rather than the shared_ptr, so the responder stored in the
    // socket does not keep that socket alive; only requests are answered, so injected answers are
    // not answered in turn.
    sock_->SetResponder([s = sock_.get()](const FakePacketConn::Sent& sent) {
      auto m = stun::Message::Decode(sent.data);
      if (m && m->Type().cls == stun::Class::kRequest) s->Inject(Answer(m->Id()), sent.to);
    });
  }
  void TearDown() override {
    if (mux_) mux_->Close();
  }

  std::shared_ptr<FakePacketConn> sock_;
  std::shared_ptr<UniversalUdpMux> mux_;
};

TEST_F(UniversalMuxTest, ConcurrentQueriesShareOneRequest) {
  Make(-1ns);
  Result<AddrPort> a = Fail(ErrTimeout), b = Fail(ErrTimeout);
  std::thread ta([&] { a = mux_->GetXORMappedAddr(Context::Background(), kServer, 5s); });
  // The first query must have sent its request before the second starts, so the second finds a
  // request in flight and joins it.
  ASSERT_TRUE(Eventually([&] { return sock_->SentCount() == 1; }));
  std::thread tb([&] { b = mux_->GetXORMappedAddr(Context::Background(), kServer, 5s); });
  // Two waiters on one server entry with a sent count still at one shows that the second query did
  // not send a request of its own.
  ASSERT_TRUE(Eventually([&] { return mux_->PendingWaiters(kServer) == 2; }));
  EXPECT_EQ(sock_->SentCount(), 1u);
  const auto id = IdOf(sock_->SentPackets()[0]);
  // Neither a wrong transaction nor an error response answers the request.
  auto wrong = id;
  wrong[0] ^= 1;
  sock_->Inject(Answer(wrong), kServer);
  sock_->Inject(Answer(id, stun::Class::kError), kServer);
  // A success answer with the right id but no mapped address does not satisfy the waiters either;
  // only the next, complete answer does.
  sock_->Inject(Answer(id, stun::Class::kSuccess, std::nullopt), kServer);
  sock_->Inject(Answer(id), kServer);
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, kMapped);
  EXPECT_EQ(*b, kMapped);
  // Still one packet: the ignored answers prompted no resend.
  EXPECT_EQ(sock_->SentCount(), 1u);

  // With answers expiring at once, the next query asks again.
  AnswerEverything();
  EXPECT_EQ(mux_->GetXORMappedAddr(Context::Background(), kServer, 5s).value(), kMapped);
  // Without a cache hit the query sends a second request, which AnswerEverything answers at once.
  EXPECT_EQ(sock_->SentCount(), 2u);
}

TEST_F(UniversalMuxTest, CachedAnswersAreServedWithoutSending) {
  Make(25s);
  AnswerEverything();
  EXPECT_EQ(mux_->GetXORMappedAddr(Context::Background(), kServer, 5s).value(), kMapped);
  // Served from the 25 s cache, so the second call adds no packet.
  EXPECT_EQ(mux_->GetXORMappedAddr(Context::Background(), kServer, 5s).value(), kMapped);
  EXPECT_EQ(sock_->SentCount(), 1u);
}

TEST_F(UniversalMuxTest, SilentServerTimesOutWhileRetransmissionsServeOtherWaiters) {
  // A 200 ms retransmit timeout against a silent server gives the quick 50 ms query time to give
  // up before any resend.
  Make(-1ns, 200ms);
  Result<AddrPort> patient = Fail(ErrTimeout);
  std::thread t([&] { patient = mux_->GetXORMappedAddr(Context::Background(), kServer, 10s); });
  ASSERT_TRUE(Eventually([&] { return sock_->SentCount() == 1; }));
  // Runs on the test thread and joins the in-flight request; its own 50 ms limit expires long
  // before the patient thread's 10 s.
  auto quick = mux_->GetXORMappedAddr(Context::Background(), kServer, 50ms);
  EXPECT_EQ(mux_->PendingWaiters(kServer), 1);  // the quick one left
  ASSERT_FALSE(quick);
  EXPECT_TRUE(Is(quick.error(), ErrXORMappedAddrTimeout));
  // The request is sent again (the same bytes) for the caller still waiting.
  ASSERT_TRUE(Eventually([&] { return sock_->SentCount() >= 2; }));
  const auto sent = sock_->SentPackets();
  EXPECT_EQ(sent[1].data, sent[0].data);
  // Answering the id of the first transmission works because the retransmission reused those exact
  // bytes, and hence the same transaction id.
  sock_->Inject(Answer(IdOf(sent[0])), kServer);
  t.join();
  EXPECT_EQ(patient.value(), kMapped);
}

// A query returns the answer to the request it sent or joined, even when another query has
// already replaced that entry in the table (answers expire at once here).
TEST_F(UniversalMuxTest, EachQueryGetsTheAnswerItWaitedFor) {
  Make(-1ns);
  AnswerEverything();
  // Two hundred rounds of two racing queries give many chances for one query's entry to be
  // replaced by the other's before its answer arrives.
  for (int round = 0; round < 200; ++round) {
    Result<AddrPort> a = Fail(ErrTimeout), b = Fail(ErrTimeout);
    std::thread ta([&] { a = mux_->GetXORMappedAddr(Context::Background(), kServer, 5s); });
    std::thread tb([&] { b = mux_->GetXORMappedAddr(Context::Background(), kServer, 5s); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << "round " << round << ": " << a.error().Message();
    ASSERT_TRUE(b) << "round " << round << ": " << b.error().Message();
  }
}

TEST_F(UniversalMuxTest, ACancelledQueryAbortsOnlyItselfAndOthersRetry) {
  Make(-1ns);
  AnswerEverything();
  // Writes block inside the fake socket, so both queries are parked mid-write when the cancel
  // arrives.
  sock_->HoldWrites();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<AddrPort> mine = Fail(ErrTimeout), other = Fail(ErrTimeout);
  // The thread takes its own copy of `ctx`, so it holds the cancellable context no matter what
  // happens to the binding outside.
  std::thread t1([&, ctx = ctx] { mine = mux_->GetXORMappedAddr(ctx, kServer, 5s); });
  std::thread t2([&] { other = mux_->GetXORMappedAddr(Context::Background(), kServer2, 5s); });
  // Both queries, to two different servers, must be blocked in a write before cancelling, so the
  // cancel races a write that is really in progress.
  ASSERT_TRUE(Eventually([&] { return sock_->BlockedWrites() == 2; }));
  cancel();
  t1.join();
  ASSERT_FALSE(mine);
  EXPECT_TRUE(Is(mine.error(), ErrCanceled));
  // The other query's write was caught by the abort; it writes again and is answered.
  ASSERT_TRUE(Eventually([&] { return sock_->BlockedWrites() == 1; }));
  sock_->ReleaseWrites();
  t2.join();
  EXPECT_EQ(other.value(), kMapped);
}

TEST_F(UniversalMuxTest, RemovingAUfragFencesItsServerConnections) {
  Make(-1ns);
  // One plain connection and two per-URL connections for ufrag "u", plus one for "v" on a URL that
  // "u" also uses, so the test can show removal follows the ufrag and not the URL.
  auto plain = mux_->GetConn("u", kLocal).value();
  auto s1 = mux_->GetConnForURL("u", "stun:a", kLocal).value();
  auto s2 = mux_->GetConnForURL("u", "stun:b", kLocal).value();
  auto keep = mux_->GetConnForURL("v", "stun:a", kLocal).value();
  mux_->RemoveConnByUfrag("u");
  for (auto* c : {plain.get(), s1.get(), s2.get()}) {
    std::vector<uint8_t> buf(10);
    auto r = c->ReadFrom(buf);
    // After removal every connection of "u" reads as end of file and refuses writes with a
    // closed-pipe error.
    EXPECT_TRUE(!r && Is(r.error(), ErrEOF));
    EXPECT_TRUE(Is(c->WriteTo(buf, kServer).error(), ErrClosedPipe));
  }
  // The connection of ufrag "v" to the same URL still writes.
  EXPECT_TRUE(keep->WriteTo(std::vector<uint8_t>{1}, kServer));
}

}  // namespace
}  // namespace wd::ice
