/*
 * Exercises UdpSocket, UdpConn, DialUdp and RouteLookup over loopback sockets: plain and
 * dual-stack exchange, dropping datagrams longer than the buffer, bind collisions, the control
 * hook, deadlines on a real and a fake clock, Close during a blocked read, and batched reads and
 * writes. Each test binds its own sockets on port 0 through the Listen helper, so tests share no
 * ports. Several tests start a reader thread and let it block. The test thread then ends the read
 * by a deadline, a clock advance or Close, and joins the reader before checking the error it kept.
 */
#include "base/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/net_error.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

// Port 0 asks the kernel for a free port on each bind, so every socket made from this gets its own
// port.
const AddrPort kAnyLoopback4(IPAddr::V4Loopback(), 0);

// Returns null instead of aborting when the bind fails, after recording a non-fatal failure with
// the error's message; callers assert on the pointer before using it.
std::unique_ptr<UdpSocket> Listen(AddrPort at = kAnyLoopback4, const UdpOptions& opts = {}) {
  auto s = UdpSocket::Listen(at, opts);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Views the string's bytes without copying; the span is valid only while the viewed characters
// live, which for the literals passed here is the whole run.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs once per family; both sockets bind the same loopback address, so the reply's sender can be
// compared with a's bound address exactly.
TEST(UdpTest, ExchangesDatagramsOnIPv4AndIPv6) {
  for (const AddrPort at : {kAnyLoopback4, AddrPort(IPAddr::V6Loopback(), 0)}) {
    auto a = Listen(at);
    auto b = Listen(at);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->LocalAddr().Port(), 0);
    EXPECT_EQ(a->LocalAddr().Addr(), at.Addr());
    ASSERT_TRUE(a->WriteTo(Bytes("hello"), b->LocalAddr()));
    std::uint8_t buf[64];
    auto got = b->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), got->n), "hello");
    EXPECT_EQ(got->from, a->LocalAddr());
  }
}

// The IPv6 wildcard socket is dual-stack, so it can send to an IPv4 peer; the peer's reply comes
// back with a mapped sender, which Unmap turns into the address the peer bound.
TEST(UdpTest, DualStackSocketReachesIPv4PeerInMappedForm) {
  auto v6 = Listen(AddrPort(IPAddr::V6Unspecified(), 0));
  auto v4 = Listen();
  ASSERT_TRUE(v6 && v4);
  ASSERT_TRUE(v6->WriteTo(Bytes("x"), v4->LocalAddr()));
  std::uint8_t buf[8];
  auto got = v4->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  // Replies to the address v4 saw as the sender, which is v6's port in IPv4 form.
  ASSERT_TRUE(v4->WriteTo(Bytes("y"), got->from));
  auto back = v6->ReadFrom(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->from.Addr().Is4In6());
  EXPECT_EQ(back->from.Unmap(), v4->LocalAddr());
  // An IPv4 socket cannot reach a plain IPv6 address.
  EXPECT_FALSE(v4->WriteTo(Bytes("z"), AddrPort(IPAddr::V6Loopback(), 9)));
}

// The 100-byte datagram does not fit the 16-byte buffer, so ReadFrom skips it and returns the
// next; the test relies on the two arriving in the order sent.
TEST(UdpTest, TruncatedDatagramIsDroppedAndTheReadGoesOn) {
  auto a = Listen();
  auto b = Listen();
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> big(100, 0xab);
  ASSERT_TRUE(a->WriteTo(big, b->LocalAddr()));
  ASSERT_TRUE(a->WriteTo(Bytes("small"), b->LocalAddr()));
  std::uint8_t buf[16];
  auto got = b->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), got->n), "small");
}

// Binding a port still held must fail as a bind NetOpError whose message carries the system's
// text, classed as address in use and not as access denied.
TEST(UdpTest, BusyPortIsReportedAsAddressInUse) {
  auto a = Listen();
  ASSERT_TRUE(a);
  auto again = UdpSocket::Listen(a->LocalAddr());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAddrInUse(again.error())) << again.error().Message();
  EXPECT_FALSE(IsAccessDenied(again.error()));
  const NetOpError* op = As<NetOpError>(again.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "bind");
  EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos)
      << again.error().Message();
  // The wildcard address on the same port collides too, since no reuse option is set.
  auto wildcard = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), a->LocalAddr().Port()));
  ASSERT_FALSE(wildcard.has_value());
  EXPECT_TRUE(IsAddrInUse(wildcard.error()));
  // Once closed, the port is free at once.
  ASSERT_TRUE(a->Close());
  auto after = UdpSocket::Listen(a->LocalAddr());
  EXPECT_TRUE(after.has_value());
}

// The hook sees the descriptor the socket keeps, so an option it sets can be read back through
// NativeHandle; a hook error must come back as that same error, matched with Is.
TEST(UdpTest, ControlHookRunsBeforeBindAndItsErrorIsReturned) {
  int seen = -1;
  UdpOptions opts;
  opts.control = [&](int fd) -> Status {
    seen = fd;
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      return Fail("setsockopt failed");
    return Ok();
  };
  auto s = Listen(kAnyLoopback4, opts);
  ASSERT_TRUE(s);
  EXPECT_EQ(seen, s->NativeHandle());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s->NativeHandle(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);

  // A named error, so Is can match it after it passes through Listen.
  const Error refused = Error::New("refused by hook");
  opts.control = [&](int) -> Status { return Fail(refused); };
  auto r = UdpSocket::Listen(kAnyLoopback4, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), refused));
}

// A deadline equal to now has already passed, so the read fails at once with no clock advance; the
// write still succeeds, and nullopt removes the read deadline.
TEST(UdpTest, PassedDeadlineFailsAtOnceAndClearingItRestoresReads) {
  FakeClock clock;
  UdpOptions opts;
  opts.clock = &clock;
  auto s = Listen(kAnyLoopback4, opts);
  auto peer = Listen();
  ASSERT_TRUE(s && peer);
  s->SetReadDeadline(clock.Now());
  std::uint8_t buf[8];
  auto r = s->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  // Writes have their own deadline.
  EXPECT_TRUE(s->WriteTo(Bytes("w"), peer->LocalAddr()));
  s->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(peer->WriteTo(Bytes("r"), s->LocalAddr()));
  EXPECT_TRUE(s->ReadFrom(buf).has_value());
}

// Deadlines run on the injected clock: advancing a fake clock past the deadline ends the read.
TEST(UdpTest, FakeClockDeadlineEndsBlockedRead) {
  FakeClock clock;
  UdpOptions opts;
  opts.clock = &clock;
  auto s = Listen(kAnyLoopback4, opts);
  ASSERT_TRUE(s);
  s->SetReadDeadline(clock.Now() + 30s);
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::thread reader([&] {
    std::uint8_t buf[8];
    auto r = s->ReadFrom(buf);
    if (!r) err = r.error();
    done = true;
  });
  // Waits until the reader has armed its one deadline timer on the fake clock, so the advances
  // below act on a blocked read instead of racing its start.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  // A real sleep gives the reader time to finish had the 29-second advance wrongly ended it; done
  // still false then shows the read still waits.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  // Moving the deadline later while the read waits: the old time no longer counts.
  s->SetReadDeadline(clock.Now() + 10s);
  // Moving the deadline must replace the timer, not add a second one.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  // Now 29 + 1 + 9 = 39 seconds past the start, exactly the moved deadline of 29 + 10, so the read
  // ends with ErrTimeout and the thread can be joined.
  clock.Advance(9s);
  reader.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrTimeout));
}

// Setting the deadline from another thread must wake a read already blocked, not only later calls;
// the 50 ms sleep makes that the likely case.
TEST(UdpTest, DeadlineSetToNowFromAnotherThreadWakesBlockedRead) {
  auto s = Listen();
  ASSERT_TRUE(s);
  std::optional<Error> err;
  std::thread reader([&] {
    std::uint8_t buf[8];
    auto r = s->ReadFrom(buf);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(50ms);  // let the reader block
  s->SetReadDeadline(SystemClock().Now());
  reader.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrTimeout));
}

TEST(UdpTest, CloseWakesBlockedReadAndLaterCallsFailClosed) {
  auto s = Listen();
  ASSERT_TRUE(s);
  std::optional<Error> err;
  std::thread reader([&] {
    std::uint8_t buf[8];
    auto r = s->ReadFrom(buf);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(50ms);
  // Several closers at once: each returns, none closes twice.
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { EXPECT_TRUE(s->Close()); });
  for (auto& t : closers) t.join();
  reader.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrConnClosed));
  std::uint8_t buf[8];
  auto r = s->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConnClosed));
  // The write fails as closed before the destination matters, even though port 0 names no real
  // peer.
  auto w = s->WriteTo(Bytes("x"), kAnyLoopback4);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrConnClosed));
  s->SetReadDeadline(SystemClock().Now());  // harmless after close
  EXPECT_TRUE(s->Close());
}

// Four readers block on one socket and four datagrams arrive; each reader calls ReadFrom once, so
// the count reaches four only if every reader gets a datagram.
TEST(UdpTest, ConcurrentReadersEachGetOnePacket) {
  auto s = Listen();
  auto peer = Listen();
  ASSERT_TRUE(s && peer);
  constexpr int kReaders = 4;
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::uint8_t buf[8];
      if (s->ReadFrom(buf)) ++got;
    });
  }
  for (int i = 0; i < kReaders; ++i) ASSERT_TRUE(peer->WriteTo(Bytes("p"), s->LocalAddr()));
  for (auto& t : readers) t.join();
  EXPECT_EQ(got.load(), kReaders);
}

TEST(UdpConnTest, ConnectedPairExchangesAndShortBufferIsReported) {
  auto server = Listen();
  ASSERT_TRUE(server);
  auto conn = DialUdp(server->LocalAddr());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  DatagramConn& dc = **conn;
  EXPECT_EQ((*conn)->RemoteAddr(), server->LocalAddr());
  EXPECT_EQ((*conn)->LocalAddr().Addr(), IPAddr::V4Loopback());
  ASSERT_TRUE(dc.WritePacket(Bytes("ping")));
  std::uint8_t buf[64];
  auto in = server->ReadFrom(buf);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->from, (*conn)->LocalAddr());

  // Packets from anyone else are filtered out by the kernel.
  auto stranger = Listen();
  ASSERT_TRUE(stranger);
  // The stranger's datagram is sent before the server's reply, so reading "pong" first shows the
  // noise never reached the connected socket.
  ASSERT_TRUE(stranger->WriteTo(Bytes("noise"), (*conn)->LocalAddr()));
  ASSERT_TRUE(server->WriteTo(Bytes("pong"), in->from));
  auto r = dc.ReadPacket(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *r), "pong");

  // Unlike UdpSocket::ReadFrom, the connected read reports this 15-byte datagram in a 4-byte
  // buffer as ErrShortBuffer instead of skipping it.
  ASSERT_TRUE(server->WriteTo(Bytes("too long for it"), in->from));
  std::uint8_t small[4];
  auto cut = dc.ReadPacket(small);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrShortBuffer));

  dc.SetReadDeadline(SystemClock().Now() + 20ms);
  auto late = dc.ReadPacket(buf);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrTimeout));
  ASSERT_TRUE(dc.Close());
  EXPECT_TRUE(Is(dc.WritePacket(Bytes("x")).error(), ErrConnClosed));
}

TEST(UdpConnTest, BatchedReadsAndWritesKeepOrderAndReportALongDatagramOnce) {
  auto server = Listen();
  ASSERT_TRUE(server);
  auto conn = DialUdp(server->LocalAddr());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  DatagramConn& dc = **conn;
  const std::span<const std::uint8_t> out[] = {Bytes("a"), Bytes("bb"), Bytes("ccc")};
  std::size_t written = 0;
  ASSERT_TRUE(dc.WritePackets(out, written));
  EXPECT_EQ(written, 3u);
  std::uint8_t buf[64];
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto in = server->ReadFrom(buf);
    ASSERT_TRUE(in.has_value());
    got += std::string(reinterpret_cast<char*>(buf), in->n) + ",";
  }
  const AddrPort from = (*conn)->LocalAddr();
  EXPECT_EQ(got, "a,bb,ccc,");

  // Two that fit, one too long for its buffer, one after it.
  for (const char* m : {"1", "22", "too long for it", "4"})
    ASSERT_TRUE(server->WriteTo(Bytes(m), from));
  std::uint8_t storage[4][4];
  const std::span<std::uint8_t> bufs[] = {storage[0], storage[1], storage[2], storage[3]};
  std::size_t lengths[4] = {};
  // Bounds the loop's wait, so a lost datagram fails the test instead of hanging it.
  dc.SetReadDeadline(SystemClock().Now() + 5s);
  // Whatever the batches, the long one is reported once, in its place ("!").
  std::vector<std::string> seen;
  // Batch boundaries depend on timing: a batch may stop before the long datagram or read past it
  // and hold the rest, so the loop accepts any split and checks only the order of what comes out.
  while (seen.size() < 4) {
    auto r = dc.ReadPackets(bufs, lengths);
    if (!r) {
      ASSERT_TRUE(Is(r.error(), ErrShortBuffer)) << r.error().Message();
      seen.push_back("!");
      continue;
    }
    for (std::size_t i = 0; i < *r; ++i)
      seen.emplace_back(reinterpret_cast<char*>(storage[i]), lengths[i]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "22", "!", "4"}));
}

// Runs of one size go out as segmented sends where the kernel has them; whatever the grouping,
// every datagram arrives whole, in order, with its own size: equal runs, a shorter one ending a
// run, a longer one starting a new run, an empty one.
TEST(UdpSocketTest, BatchedWritesAndReadsKeepEveryDatagramWholeAndInOrder) {
  UdpOptions roomy;  // the whole burst waits in the receive buffer
  roomy.control = [](int fd) -> Status {
    // 2 << 20 is 2 MiB, room for the whole burst of 154 datagrams, about 181 KB, if the kernel
    // grants that size.
    int size = 2 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return Ok();
  };
  auto a = Listen(), b = Listen(kAnyLoopback4, roomy);
  ASSERT_TRUE(a && b);
  std::vector<std::vector<std::uint8_t>> sent;
  // 150 datagrams of 1187 bytes form one run of equal size; each is filled with its own index, so
  // a reordering changes the received contents.
  for (int i = 0; i < 150; ++i) sent.push_back(std::vector<std::uint8_t>(1187, std::uint8_t(i)));
  // Then a shorter one that ends the run, a longer one that starts a new run, an empty one, and
  // one as long as the one before the empty.
  sent.push_back(std::vector<std::uint8_t>(300, 0xaa));
  sent.push_back(std::vector<std::uint8_t>(1400, 0xbb));
  sent.push_back({});
  sent.push_back(std::vector<std::uint8_t>(1400, 0xcc));
  std::vector<std::span<const std::uint8_t>> views(sent.begin(), sent.end());
  std::size_t written = 0;
  ASSERT_TRUE(a->WriteBatchTo(views, b->LocalAddr(), written));
  EXPECT_EQ(written, sent.size());

  // kMaxBatch buffers of 2048 bytes each hold the largest datagram sent here, so none is dropped
  // as too long.
  std::vector<std::vector<std::uint8_t>> storage(UdpSocket::kMaxBatch,
                                                 std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<UdpDatagram> got;
  std::vector<std::vector<std::uint8_t>> received;
  b->SetReadDeadline(SystemClock().Now() + 5s);
  // Each batch returns at least one datagram, so the loop ends once all 154 have arrived.
  while (received.size() < sent.size()) {
    auto n = b->ReadBatchFrom(bufs, got);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(got.size(), *n);
    for (const UdpDatagram& d : got) {
      EXPECT_EQ(d.from, a->LocalAddr());
      received.emplace_back(d.data.begin(), d.data.end());
    }
  }
  EXPECT_EQ(received, sent);
}

// A datagram longer than its buffer is dropped; the others come in order.
TEST(UdpSocketTest, BatchedReadDropsACutDatagramAndKeepsTheRestInPlace) {
  auto a = Listen(), b = Listen();
  ASSERT_TRUE(a && b);
  for (const char* m : {"1", "too long for it", "3"}) ASSERT_TRUE(a->WriteTo(Bytes(m), b->LocalAddr()));
  std::uint8_t storage[3][4];
  const std::span<std::uint8_t> bufs[] = {storage[0], storage[1], storage[2]};
  std::vector<UdpDatagram> got;
  std::vector<std::string> seen;
  b->SetReadDeadline(SystemClock().Now() + 5s);
  // Only two datagrams can come out because the middle one is dropped, so the loop stops at two
  // instead of waiting for three.
  while (seen.size() < 2) {
    auto n = b->ReadBatchFrom(bufs, got);
    ASSERT_TRUE(n) << n.error().Message();
    for (const UdpDatagram& d : got) seen.emplace_back(d.data.begin(), d.data.end());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));
}

TEST(RouteLookupTest, LoopbackTargetGivesLoopbackSource) {
  auto v4 = RouteLookup(AddrPort(IPAddr::V4Loopback(), 9));
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(*v4, IPAddr::V4Loopback());
  // The mapped form of the IPv4 loopback must give the same plain IPv4 source, since RouteLookup
  // unmaps its result.
  auto mapped = RouteLookup(AddrPort(IPAddr::V6(IPAddr::V4Loopback().As16()), 9));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(*mapped, IPAddr::V4Loopback());  // unmapped
}

}  // namespace
}  // namespace wd
