/*
 * Exercises the UDP multiplexer over a fake packet socket: datagrams injected into the fake socket
 * are read by the mux worker and routed to per-ufrag connections, either by the USERNAME of a STUN
 * Binding request or by a route that a connection claims by writing to a peer. Most tests inject a
 * marker datagram for a known connection after the datagram under test. Once the marker has been
 * read, the earlier datagram has already been routed, so a short timeout on another connection
 * shows a drop rather than a delay. Each Make call builds a fresh fake socket and mux, and
 * TearDown closes the latest mux.
 */
#include "ice/udp_mux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log_capture_testing.h"
#include "crypto/hash.h"
#include "ice/fake_packet_conn.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakePacketConn;

// The unspecified address serves both as the fake socket's local address and as the local address
// passed to GetConn.
const AddrPort kLocal = AddrPort::Parse("0.0.0.0:4000").value();
const AddrPort kPeerA = AddrPort::Parse("198.51.100.1:5000").value();
const AddrPort kPeerB = AddrPort::Parse("198.51.100.2:5000").value();

// Adds MESSAGE-INTEGRITY, keyed with the password, only when a password is given, and always adds
// FINGERPRINT last. It returns a copy of the encoded bytes so the message can go out of scope.
std::vector<uint8_t> BindingRequest(std::string_view username,
                                    std::optional<std::string_view> password = {}) {
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  m.AddText(stun::AttrType::kUsername, username);
  if (password) m.AddIntegrity(crypto::AsBytes(*password));
  m.AddFingerprint();
  return std::vector<uint8_t>(m.Bytes().begin(), m.Bytes().end());
}

template <class F>
bool Eventually(F pred) {
  // Polls up to 500 times at 10 ms, about 5 s in all, then checks once more so a predicate that
  // becomes true at the very end still counts.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Reads one datagram, giving up after a while so a lost datagram fails the test instead of
// hanging it.
Result<std::vector<uint8_t>> ReadOne(PacketConn& c, Duration within = 5s,
                                     Clock& clock = SystemClock()) {
  // The deadline is taken from the given clock, so a test running the mux on a fake clock can pass
  // that clock here.
  c.SetReadDeadline(clock.Now() + within);
  std::vector<uint8_t> buf(8192);
  auto r = c.ReadFrom(buf);
  if (!r) return Fail(r.error());
  buf.resize(r->n);
  return buf;
}

class UdpMuxTest : public ::testing::Test {
 protected:
  // Replaces the socket and the mux on each call; a test that calls Make twice must close the
  // first mux itself, since TearDown closes only the one held in mux_.
  void Make(UdpMuxParams p = {}) {
    sock_ = std::make_shared<FakePacketConn>(kLocal);
    p.conn = sock_;
    p.logger = SilentLogger();
    mux_ = UdpMux::New(std::move(p));
    mux_->Start();
  }
  void TearDown() override {
    if (mux_) mux_->Close();
  }
  // Uses EXPECT rather than ASSERT because the helper returns a value; on failure it hands back
  // null and the test fails at its first use.
  std::shared_ptr<PacketConn> Conn(const std::string& ufrag) {
    auto c = mux_->GetConn(ufrag, kLocal);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  // Used only by the unknown-ufrag test, which passes it to the mux through params.clock.
  FakeClock fakeClock_{MonoTime(std::chrono::hours(1)), WallTime{}};
  std::shared_ptr<FakePacketConn> sock_;
  std::shared_ptr<UdpMux> mux_;
};

TEST_F(UdpMuxTest, FirstContactRoutesBindingRequestsByUfrag) {
  Make();
  auto a = Conn("ufragA");
  auto b = Conn("ufragB");
  const std::vector<uint8_t> data = {1, 2, 3};
  auto binding = BindingRequest("ufragA:remote");

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    PacketConn* expect;  // null: dropped
  } cases[] = {
      {"ufrag before the colon", binding, a.get()},
      {"username without a colon", BindingRequest("ufragB"), b.get()},
      {"unknown ufrag", BindingRequest("nobody:x"), nullptr},
      {"data from an unclaimed sender", data, nullptr},
      {"length field not a multiple of 4",
       [&] {
         auto d = binding;
         // Byte 3 is the low byte of the STUN length field, so flipping bit 1 changes the length
         // by 2. For example, 8 becomes 10, which is no multiple of 4.
         d[3] ^= 2;
         return d;
       }(),
       nullptr},
      {"one byte more than the length field",
       [&] {
         auto d = binding;
         // With one extra byte, the datagram is no longer exactly a header plus the length the
         // header states.
         d.push_back(0);
         return d;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case comes from kPeerA, which no connection has claimed by writing in this test, so
    // only the STUN username can route it.
    sock_->Inject(c.datagram, kPeerA);
    // A marker that surely reaches `a` tells when the case's datagram has been routed.
    sock_->Inject(BindingRequest("ufragA:marker"), kPeerB);
    if (c.expect) {
      auto got = ReadOne(*c.expect);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.datagram);
    }
    auto marker = ReadOne(*a);
    ASSERT_TRUE(marker) << marker.error().Message();
    EXPECT_EQ(stun::Message::Decode(*marker)->GetText(stun::AttrType::kUsername).value(),
              "ufragA:marker");
    // Checks that b got nothing beyond what the case expected; in the "without a colon" case, b's
    // datagram was already read above.
    auto none = ReadOne(*b, 20ms);
    EXPECT_TRUE(!none && Is(none.error(), ErrTimeout));
  }
}

TEST_F(UdpMuxTest, WritingClaimsTheRouteForEveryDatagram) {
  Make();
  auto a = Conn("ufragA");
  const std::vector<uint8_t> data = {9, 9, 9};
  // Before a write, data from the peer is dropped; after it, data reaches the writer.
  sock_->Inject(data, kPeerA);
  // The marker comes from another peer and is injected after the data. If the first thing a reads
  // is the marker, the data was dropped rather than delayed.
  sock_->Inject(BindingRequest("ufragA:marker"), kPeerB);
  auto marker = ReadOne(*a);
  ASSERT_TRUE(marker);
  EXPECT_NE(*marker, data);
  // The write claims kPeerA for a, and the fake socket records one send.
  ASSERT_TRUE(a->WriteTo(data, kPeerA));
  EXPECT_EQ(sock_->SentCount(), 1u);
  // A mapped form of the same address is the same route.
  sock_->Inject(data, AddrPort::Parse("[::ffff:198.51.100.1]:5000").value());
  auto got = ReadOne(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST_F(UdpMuxTest, RouteClaims) {
  Make();
  auto a = Conn("ufragA");
  auto b = Conn("ufragB");
  const std::vector<uint8_t> data = {1};
  ASSERT_TRUE(a->WriteTo(data, kPeerA));
  // The route is owned by a's live connection, so b's write fails and nothing is sent; the count
  // stays at 1.
  auto taken = b->WriteTo(data, kPeerA);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrRouteOwnedByLiveConn));
  EXPECT_EQ(sock_->SentCount(), 1u);
  // Closing a releases the route, so b's write then claims it and is sent.
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(b->WriteTo(data, kPeerA));
  EXPECT_EQ(sock_->SentCount(), 2u);

  // The plain connection and a server connection of one group share the address; the route
  // stays with the first.
  auto plain = Conn("ufragC");
  // The key is ufrag plus URL, the same form GetConnForURL builds. Being in group ufragC is what
  // lets plain's later write succeed without taking the route, unlike b's write above.
  auto server = mux_->GetConnForGroup("ufragCstun:x", "ufragC", kLocal).value();
  ASSERT_TRUE(server->WriteTo(data, kPeerB));
  ASSERT_TRUE(plain->WriteTo(data, kPeerB));
  sock_->Inject(data, kPeerB);
  EXPECT_TRUE(ReadOne(*server));
  auto none = ReadOne(*plain, 20ms);
  EXPECT_TRUE(!none && Is(none.error(), ErrTimeout));
}

TEST_F(UdpMuxTest, HandlesShareOneConnectionUntilTheLastCloses) {
  Make();
  auto h1 = Conn("u");
  // Two GetConn calls with one ufrag give two handles to a single connection.
  auto h2 = Conn("u");
  const std::vector<uint8_t> data = {7};
  ASSERT_TRUE(h1->WriteTo(data, kPeerA));
  sock_->Inject(data, kPeerA);
  EXPECT_TRUE(ReadOne(*h2));  // one queue behind both handles

  ASSERT_TRUE(h1->Close());
  // If the second close counted again, the connection would end while h2 is still open, and the
  // read below would fail.
  EXPECT_TRUE(h1->Close());  // a second close is harmless and does not count again
  EXPECT_TRUE(Is(h1->WriteTo(data, kPeerA).error(), ErrClosedPipe));
  sock_->Inject(data, kPeerA);
  EXPECT_TRUE(ReadOne(*h2));

  ASSERT_TRUE(h2->Close());
  // h3 is a new connection for the same ufrag that has claimed no route, so the datagram reaches
  // nobody.
  sock_->Inject(data, kPeerA);  // the route went with the connection: dropped
  auto h3 = Conn("u");
  auto none = ReadOne(*h3, 20ms);
  EXPECT_TRUE(!none && Is(none.error(), ErrTimeout));
}

// Collects what a connection hands over.
struct CollectingSink : PacketSink {
  // Called on the mux worker's thread while the test thread polls Got, hence the mutex.
  void OnPackets(std::span<const InboundPacket> batch) override {
    std::lock_guard lock(mu);
    for (const auto& p : batch) got.emplace_back(p.data.begin(), p.data.end());
  }
  // Returns a copy taken under the lock so the caller can compare it without racing the worker.
  std::vector<std::vector<uint8_t>> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
};

// A handle's sink takes what waited in the queue, then every datagram as the worker reads it,
// all in arrival order; without a sink the handle reads again.
TEST_F(UdpMuxTest, ASinkTakesWhatWaitedThenEveryDatagramInOrder) {
  Make();
  auto h = Conn("u");
  // Without this claim, the plain data below would be dropped as coming from an unclaimed sender.
  ASSERT_TRUE(h->WriteTo(std::vector<uint8_t>{0}, kPeerA));  // claims the route
  sock_->Inject(std::vector<uint8_t>{1}, kPeerA);
  sock_->Inject(std::vector<uint8_t>{2}, kPeerA);
  auto sink = std::make_shared<CollectingSink>();
  ASSERT_TRUE(h->SetSink(sink));
  sock_->Inject(std::vector<uint8_t>{3}, kPeerA);
  // Delivery to the sink happens on the worker, so the test polls instead of reading at once.
  ASSERT_TRUE(Eventually([&] { return sink->Got().size() == 3; }));
  EXPECT_EQ(sink->Got(), (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}}));

  // Clearing the sink sends later datagrams back to the handle's queue, where ReadFrom finds them.
  ASSERT_TRUE(h->SetSink(nullptr));
  sock_->Inject(std::vector<uint8_t>{4}, kPeerA);
  auto r = ReadOne(*h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<uint8_t>{4});

  // A closed handle takes no sink.
  ASSERT_TRUE(h->Close());
  auto late = std::make_shared<CollectingSink>();
  // SetSink on the closed handle still reports success, yet the sink is never fed.
  ASSERT_TRUE(h->SetSink(late));
  // h was the only handle, so its close ended the connection; this is a new one that must claim
  // the route again.
  auto other = Conn("u");
  ASSERT_TRUE(other->WriteTo(std::vector<uint8_t>{0}, kPeerA));
  sock_->Inject(std::vector<uint8_t>{5}, kPeerA);
  EXPECT_TRUE(ReadOne(*other));
  EXPECT_TRUE(late->Got().empty());
}

TEST_F(UdpMuxTest, ShortBufferLosesOnlyThatDatagram) {
  Make();
  auto a = Conn("u");
  ASSERT_TRUE(a->WriteTo(std::vector<uint8_t>{0}, kPeerA));
  sock_->Inject(std::vector<uint8_t>(100, 1), kPeerA);
  sock_->Inject(std::vector<uint8_t>(5, 2), kPeerA);
  ASSERT_TRUE(Eventually([&] { return sock_->SentCount() == 1; }));
  // The 10-byte buffer is too small for the 100-byte datagram. The read fails with ErrShortBuffer,
  // and that datagram is consumed, so the next read returns the 5-byte one.
  std::vector<uint8_t> small(10);
  a->SetReadDeadline(SystemClock().Now() + 5s);
  auto r = a->ReadFrom(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer));
  auto next = ReadOne(*a);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::vector<uint8_t>(5, 2));
}

TEST_F(UdpMuxTest, RemovalAndCloseEndWaitingReads) {
  Make();
  auto a = Conn("a");
  auto b = Conn("b");
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    // No read deadline is set, so only the removal can end this read.
    auto r = a->ReadFrom(buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
  });
  // Gives the reader time to block before the removal.
  std::this_thread::sleep_for(20ms);
  mux_->RemoveConnByUfrag("a");
  reader.join();
  EXPECT_TRUE(Is(a->WriteTo(std::vector<uint8_t>{1}, kPeerA).error(), ErrClosedPipe));

  std::thread reader2([&] {
    std::vector<uint8_t> buf(100);
    auto r = b->ReadFrom(buf);
    EXPECT_TRUE(!r && Is(r.error(), ErrEOF));
  });
  std::this_thread::sleep_for(20ms);
  mux_->Close();
  reader2.join();
  // After Close, the mux hands out no new connections.
  EXPECT_TRUE(Is(mux_->GetConn("c", kLocal).error(), ErrClosedPipe));
}

// A read error caused by one datagram (an ICMP answer to an earlier check, a full kernel
// buffer, an interrupted call) must not close the socket for every session.
TEST_F(UdpMuxTest, ReadErrorsDoNotStopTheWorker) {
  Make();
  auto a = Conn("u");
  sock_->InjectError(Error::New("read udp: connection refused"));
  sock_->InjectError(Error::New("read udp: no buffer space available"));
  // A timeout is injected too; the worker must keep reading past it as well.
  sock_->InjectError(ErrTimeout);
  // Reaching a after three failed reads shows the worker kept going.
  sock_->Inject(BindingRequest("u:r"), kPeerA);
  auto got = ReadOne(*a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(mux_->IsClosed());
}

TEST_F(UdpMuxTest, ReceiveQueuesAreBoundedDroppingTheNewest) {
  UdpMuxParams p;
  p.maxQueuedPackets = 4;
  p.maxQueuedBytes = 1 << 20;
  Make(p);
  auto a = Conn("u");
  auto marker = Conn("m");
  ASSERT_TRUE(a->WriteTo(std::vector<uint8_t>{0}, kPeerA));
  // With a 4-packet bound, datagrams 0 to 3 are queued and 4 to 9 are dropped, so the oldest are
  // kept.
  for (uint8_t i = 0; i < 10; ++i) sock_->Inject(std::vector<uint8_t>{i}, kPeerA);
  // Routed after the ten: once it is read, all ten have been queued or dropped.
  sock_->Inject(BindingRequest("m:x"), kPeerB);
  ASSERT_TRUE(ReadOne(*marker));
  for (uint8_t i = 0; i < 4; ++i) {
    auto got = ReadOne(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<uint8_t>{i});
  }
  auto none = ReadOne(*a, 20ms);
  EXPECT_TRUE(!none && Is(none.error(), ErrTimeout));

  // The byte bound holds too.
  UdpMuxParams q;
  q.maxQueuedPackets = 100;
  // Each datagram below is 100 bytes: two make 200, and a third would make 300, which exceeds 250.
  // So exactly two are queued.
  q.maxQueuedBytes = 250;
  // Closed here because Make overwrites mux_, and TearDown closes only the newest mux.
  mux_->Close();
  Make(q);
  auto b = Conn("u");
  auto marker2 = Conn("m");
  ASSERT_TRUE(b->WriteTo(std::vector<uint8_t>{0}, kPeerA));
  for (int i = 0; i < 5; ++i)
    sock_->Inject(std::vector<uint8_t>(100, static_cast<uint8_t>(i)), kPeerA);
  sock_->Inject(BindingRequest("m:x"), kPeerB);
  ASSERT_TRUE(ReadOne(*marker2));
  EXPECT_TRUE(ReadOne(*b));
  EXPECT_TRUE(ReadOne(*b));
  auto third = ReadOne(*b, 50ms);
  EXPECT_TRUE(!third && Is(third.error(), ErrTimeout));
}

TEST_F(UdpMuxTest, UnknownUfragRequestsAreVerifiedAndRateLimited) {
  FakeClock& clock = fakeClock_;
  std::mutex mu;
  std::vector<std::string> signalled;
  UdpMuxParams p;
  p.clock = &clock;
  p.unknownUfragPrefix = "keep";
  // Gives a password only to ufrags starting with "keepme". "keepout" matches the prefix but has
  // no password, so it is never signalled.
  p.unknownUfragPasswordResolver = [](const std::string& ufrag) -> std::optional<std::string> {
    if (ufrag.starts_with("keepme")) return "secret";
    return std::nullopt;
  };
  p.unknownUfragHandler = [&](const std::string& ufrag, const stun::Message& m, AddrPort from) {
    std::lock_guard lock(mu);
    // Records the ufrag, the sender and whether the message handed over still has its USERNAME.
    signalled.push_back(fmt::format("{} {} {}", ufrag, from, m.Has(stun::AttrType::kUsername)));
  };
  sock_ = nullptr;
  Make(p);
  auto known = Conn("known");
  auto step = [&](std::vector<uint8_t> d) {
    sock_->Inject(d, kPeerA);
    // Wait until the worker is past it: a request for a known ufrag after it gets through.
    sock_->Inject(BindingRequest("known:x"), kPeerB);
    // Passes the fake clock so the deadline is taken from the clock the mux was given.
    ASSERT_TRUE(ReadOne(*known, 5s, clock));
  };
  step(BindingRequest("other:x", "secret"));     // outside the prefix
  step(BindingRequest("keepout:x", "secret"));   // no password for it
  step(BindingRequest("keepme:x", "wrong"));     // wrong integrity, uses no slot
  step(BindingRequest("keepme:x"));              // no integrity
  step(BindingRequest("keepme1:x", "secret"));   // signalled
  clock.Advance(500ms);
  step(BindingRequest("keepme2:x", "secret"));   // within the interval
  clock.Advance(500ms);
  step(BindingRequest("keepme3:x", "secret"));   // exactly the interval later
  std::lock_guard lock(mu);
  // Signals at 0 ms and 1000 ms pass, while the one at 500 ms is suppressed. So the limit admits
  // one signal per 1 s, and a request exactly 1 s after the last signal is admitted.
  EXPECT_EQ(signalled, (std::vector<std::string>{"keepme1 198.51.100.1:5000 true",
                                                 "keepme3 198.51.100.1:5000 true"}));
}

TEST(UdpMuxListen, ListenAddressesOfAnUnspecifiedSocket) {
  auto sock = std::make_shared<FakePacketConn>(kLocal);
  UdpMuxParams p;
  p.conn = sock;
  p.logger = SilentLogger();
  p.interfaces = [] {
    std::vector<NetInterface> out(3);
    out[0] = {.name = "lo", .up = true, .loopback = true,
              .addrs = {{IPAddr::V4Loopback(), 8}, {IPAddr::V6Loopback(), 128}}};
    out[1] = {.name = "eth0", .up = true, .addrs = {{IPAddr::V4(192, 0, 2, 7), 24}}};
    out[2] = {.name = "down0", .up = false, .addrs = {{IPAddr::V4(192, 0, 2, 8), 24}}};
    return Result<std::vector<NetInterface>>(out);
  };
  // The mux is never started; listen addresses come from the interface list alone.
  auto mux = UdpMux::New(p);
  // The socket is bound to the unspecified IPv4 address with port 4000. The expected list keeps
  // the IPv4 addresses of interfaces that are up, loopback included, in interface order, and
  // leaves out the IPv6 loopback and the down interface.
  EXPECT_EQ(mux->GetListenAddresses(),
            (std::vector<AddrPort>{AddrPort(IPAddr::V4Loopback(), 4000),
                                   AddrPort(IPAddr::V4(192, 0, 2, 7), 4000)}));
  mux->Close();
}

// ---- Shared-socket writes and their abort.

TEST_F(UdpMuxTest, AbortWithNothingInFlightDoesNothing) {
  Make();
  // With no write in flight, the abort succeeds, leaves no write deadline on the socket, and the
  // next write is not affected.
  EXPECT_TRUE(mux_->AbortWrite());
  EXPECT_FALSE(sock_->WriteDeadline());
  EXPECT_TRUE(mux_->WriteToAddrPort(std::vector<uint8_t>{1}, kPeerA));
}

TEST_F(UdpMuxTest, AbortEndsEveryBlockedWriteAndThenReopens) {
  Make();
  // From here on, writes on the fake socket block until they are released or their deadline
  // passes.
  sock_->HoldWrites();
  const std::vector<uint8_t> data = {1};
  Status plain;
  UdpMux::WriteResult guarded;
  std::thread t1([&] { plain = mux_->WriteToAddrPort(data, kPeerA); });
  std::thread t2([&] { guarded = mux_->WriteToContext(Context::Background(), data, kPeerB); });
  // Both writers must be blocked in the socket before the abort, or the test would not show that
  // one abort ends both.
  ASSERT_TRUE(Eventually([&] { return sock_->BlockedWrites() == 2; }));
  ASSERT_TRUE(mux_->AbortWrite());
  t1.join();
  t2.join();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrTimeout));
  ASSERT_FALSE(guarded.status);
  EXPECT_TRUE(Is(guarded.status.error(), ErrTimeout));
  // The abort came from outside this write's context, and sharedAbort tells it so.
  EXPECT_TRUE(guarded.sharedAbort);
  // The last write to finish cleared the deadline: writes go through again.
  EXPECT_FALSE(sock_->WriteDeadline());
  // Releases held writes so the final write is not blocked.
  sock_->ReleaseWrites();
  EXPECT_TRUE(mux_->WriteToAddrPort(data, kPeerA));
}

TEST_F(UdpMuxTest, ACancelledWriteEndsWithItsContextAndOthersSeeASharedAbort) {
  Make();
  sock_->HoldWrites();
  const std::vector<uint8_t> data = {1};
  auto [ctx, cancel] = WithCancel(Context::Background());
  UdpMux::WriteResult mine, other;
  std::thread t1([&, ctx = ctx] { mine = mux_->WriteToContext(ctx, data, kPeerA); });
  std::thread t2([&] { other = mux_->WriteToContext(Context::Background(), data, kPeerB); });
  ASSERT_TRUE(Eventually([&] { return sock_->BlockedWrites() == 2; }));
  // Cancelling one context ends both blocked writes; its own ends with ErrCanceled, and the other
  // sees a shared abort.
  cancel();
  t1.join();
  t2.join();
  ASSERT_FALSE(mine.status);
  EXPECT_TRUE(Is(mine.status.error(), ErrCanceled));
  EXPECT_FALSE(mine.sharedAbort);
  EXPECT_TRUE(other.sharedAbort);
  EXPECT_FALSE(sock_->WriteDeadline());

  // A write arriving while an abort is armed waits for it to clear, then succeeds.
  std::thread t3([&] { (void)mux_->WriteToAddrPort(data, kPeerA); });
  ASSERT_TRUE(Eventually([&] { return sock_->BlockedWrites() == 1; }));
  ASSERT_TRUE(mux_->AbortWrite());
  // Starts as a failure so that a success can only come from t4's write.
  Status late = Fail(ErrTimeout);
  std::thread t4([&] { late = mux_->WriteToAddrPort(data, kPeerB); });
  t3.join();
  sock_->ReleaseWrites();
  t4.join();
  EXPECT_TRUE(late) << late.error().Message();
}

}  // namespace
}  // namespace wd::ice
