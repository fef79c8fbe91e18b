/*
 * Exercises TcpConn and TcpListener over loopback: exchange and half close on IPv4 and IPv6, read
 * and write deadlines, writes to a closed peer, wakeups from Close and cancellation, and refused
 * or stalled dials. Most tests start from Connect, which yields a listener, a dialed client and
 * the accepted server end. StuckConnectTest fills a listener's accept queue so that a later dial
 * stays in progress and its cancellation can be timed.
 */
#include "base/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/net_error.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Any member is left null when its step failed, so tests check client and server before using
// them.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

// Dialing before Accept works because the kernel completes the handshake and queues the connection
// for Accept. Failures are reported with EXPECT_TRUE, and a partly filled Pair is returned.
Pair Connect(AddrPort at = AddrPort(IPAddr::V4Loopback(), 0)) {
  Pair p;
  auto l = TcpListener::Listen(at);
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto c = DialTcp(Context::Background(), p.listener->LocalAddr());
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (c) p.client = std::move(*c);
  auto s = p.listener->Accept(Context::Background());
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (s) p.server = std::move(*s);
  return p;
}

TEST(TcpTest, ExchangeThenHalfCloseGivesEOF) {
  for (const IPAddr ip : {IPAddr::V4Loopback(), IPAddr::V6Loopback()}) {
    Pair p = Connect(AddrPort(ip, 0));
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->RemoteAddr(), p.listener->LocalAddr());
    EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
    EXPECT_EQ(p.server->LocalAddr(), p.client->RemoteAddr());

    ASSERT_TRUE(p.client->Write(Bytes("request")));
    // CloseWrite ends the stream after the seven bytes, so the read after ReadFull sees ErrEOF
    // instead of blocking.
    ASSERT_TRUE(p.client->CloseWrite());
    std::uint8_t buf[7];
    auto full = ReadFull(*p.server, buf);
    ASSERT_FALSE(full.err.has_value());
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 7), "request");
    auto eof = p.server->Read(buf);
    ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(Is(eof.error(), ErrEOF));
    // The other direction still works after the half close.
    ASSERT_TRUE(p.server->Write(Bytes("reply")));
    auto n = p.client->Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "reply");
  }
}

TEST(TcpTest, ReadDeadlineTimesOutAndClearingItLetsDataThrough) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t buf[8];
  const auto start = std::chrono::steady_clock::now();
  // Nothing was written to the client, so only the deadline can end this read; the elapsed-time
  // check shows it waited the full 50 ms.
  p.client->SetReadDeadline(SystemClock().Now() + 50ms);
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.server->Write(Bytes("late")));
  auto again = p.client->Read(buf);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 4u);
}

TEST(TcpTest, WriteDeadlineEndsWriteToPeerThatDoesNotRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // The server never reads, so once the kernel buffers fill, a Write blocks until the 100 ms
  // deadline; at most 256 writes of 1 MiB each are tried, stopping at the first failure.
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  p.client->SetWriteDeadline(SystemClock().Now() + 100ms);
  Status st;
  for (int i = 0; i < 256 && st; ++i) st = p.client->Write(chunk);
  ASSERT_FALSE(st.has_value()) << "kernel buffers absorbed 256 MiB";
  EXPECT_TRUE(Is(st.error(), ErrTimeout));
}

TEST(TcpTest, WriteToClosedPeerFailsWithoutKillingTheProcess) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // Early writes may still land in the kernel buffer; a later one fails after the peer resets,
  // with EPIPE or ECONNRESET depending on timing. Reaching the assertions shows the failed write
  // did not end the process.
  ASSERT_TRUE(p.server->Close());
  std::vector<std::uint8_t> chunk(64 * 1024, 1);
  Status st;
  for (int i = 0; i < 100 && st; ++i) st = p.client->Write(chunk);
  ASSERT_FALSE(st.has_value());
  const NetOpError* op = As<NetOpError>(st.error());
  ASSERT_NE(op, nullptr) << st.error().Message();
  EXPECT_TRUE(op->code == EPIPE || op->code == ECONNRESET) << st.error().Message();
}

TEST(TcpTest, CloseWakesBlockedReadAndAcceptEndsWithContext) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::optional<Error> readErr;
  std::thread reader([&] {
    std::uint8_t buf[8];
    auto r = p.client->Read(buf);
    if (!r) readErr = r.error();
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> acceptErr;
  std::thread acceptor([&, ctx = ctx] {
    auto c = p.listener->Accept(ctx);
    if (!c) acceptErr = c.error();
  });
  // The pause lets both threads block in Read and Accept before Close and cancel() wake them.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(p.client->Close());
  cancel();
  reader.join();
  acceptor.join();
  ASSERT_TRUE(readErr.has_value());
  EXPECT_TRUE(Is(*readErr, ErrConnClosed));
  ASSERT_TRUE(acceptErr.has_value());
  EXPECT_TRUE(Is(*acceptErr, ErrCanceled));
  ASSERT_TRUE(p.listener->Close());
  auto after = p.listener->Accept(Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrConnClosed));
}

TEST(TcpTest, DialToClosedPortIsRefused) {
  // Port 0 picks a free port; the listener is destroyed at the end of the inner block, so nothing
  // listens there when DialTcp runs.
  AddrPort freed(IPAddr::V4Loopback(), 0);
  {
    auto l = TcpListener::Listen(freed);
    ASSERT_TRUE(l.has_value());
    freed = (*l)->LocalAddr();
  }
  auto c = DialTcp(Context::Background(), freed);
  ASSERT_FALSE(c.has_value());
  const NetOpError* op = As<NetOpError>(c.error());
  ASSERT_NE(op, nullptr) << c.error().Message();
  EXPECT_EQ(op->code, ECONNREFUSED);
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays in progress
// on loopback: that stands in for an unreachable peer.
class StuckConnectTest : public ::testing::Test {
 protected:
  // With backlog 0, dialed connections are kept in held_ without being accepted until a dial times
  // out after 300 ms, which marks the queue as full; if all 16 dials complete, the fixture fails.
  void SetUp() override {
    TcpListenOptions opts;
    opts.backlog = 0;
    auto l = TcpListener::Listen(AddrPort(IPAddr::V4Loopback(), 0), opts);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    for (int i = 0; i < 16; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
      auto c = DialTcp(ctx, listener_->LocalAddr());
      cancel();
      if (!c) {
        ASSERT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().Message();
        return;  // the queue is full now
      }
      held_.push_back(std::move(*c));
    }
    FAIL() << "listener never stopped completing connections";
  }
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<TcpConn>> held_;
};

TEST_F(StuckConnectTest, CancelEndsConnectPromptly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels 50 ms after the dial starts, while its connect is still in progress.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = DialTcp(ctx, listener_->LocalAddr());
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Message();
  EXPECT_EQ(c.error().Message(),
            fmt::format("dial tcp {}: context canceled", listener_->LocalAddr()));
  // The kernel would keep retrying the SYN for minutes; only the cancellation ends it this soon.
  EXPECT_LT(took, 5s);
}

TEST_F(StuckConnectTest, AlreadyCancelledContextDialsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // With the context already ended, DialTcp fails with ErrCanceled instead of waiting on the stuck
  // connect.
  cancel();
  auto c = DialTcp(ctx, listener_->LocalAddr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

}  // namespace
}  // namespace wd
