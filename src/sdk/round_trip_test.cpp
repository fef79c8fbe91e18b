// The exchange's rules over an in-memory connection: what possiblySent says, which error the
// caller sees, and that the end of the context ends a connect, a read or a write at once.
#include "sdk/round_trip.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/condition.h"
#include "base/context.h"
#include "sdk/wire.h"

namespace wd::sdk {
namespace {

using namespace std::chrono_literals;

// Parsed at static initialization. The dereference assumes the literal parses, and DialTo expects
// every dial to target this address.
const AddrPort kNode = *AddrPort::Parse("127.0.0.1:7001");
// A one-byte payload for push requests.
const Bytes kOne = {1};

// Serves fixed answer bytes; a read at or past `blockReadAt`, or any write when `blockWrite`,
// waits until the deadlines are expired, then fails with ErrTimeout as a socket would.
class FakeConn final : public NodeConn {
 public:
  // State shared by the fake, the test body and helper threads through a shared_ptr, so it
  // outlives the connection that the exchange closes. Every field is accessed under mu.
  struct Shared {
    std::mutex mu;
    // Notified when a call starts to block and when deadlines expire. Helper threads wait on it
    // until blockedCalls is positive.
    Condition changed;
    // The fake's own waits end only when the deadlines expire, never through a context.
    Context forever = Context::Background();
    // Every byte passed to Write, in order, so a test can compare it with the encoded request.
    Bytes written;
    // Set by ExpireDeadlines and never cleared. Once it is true, every later Read or Write finds
    // the wait predicate already true and fails with ErrTimeout at once.
    bool expired = false;
    bool closed = false;
    // Counts entries into BlockLocked. The canceller and advancer threads wait for it to pass
    // zero, so they act only once the exchange is actually stuck.
    int blockedCalls = 0;
  };

  // The answer is served from offset 0. blockReadAt is the offset at which reads stop delivering
  // (SIZE_MAX means never), and blockWrite makes every write block.
  FakeConn(std::shared_ptr<Shared> s, Bytes answer, std::size_t blockReadAt, bool blockWrite)
      : s_(std::move(s)), answer_(std::move(answer)), blockReadAt_(blockReadAt),
        blockWrite_(blockWrite) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    // A read that has reached blockReadAt blocks. After expiry every read fails, even one with
    // bytes left, as a socket past its deadline would.
    if (pos_ >= blockReadAt_ || s_->expired) {
      if (auto st = BlockLocked(lock); !st) return Fail(st.error());
    }
    // Reached only below blockReadAt, so an answer that ends early gives ErrEOF and does not
    // block.
    if (pos_ == answer_.size()) return Fail(ErrEOF);
    // A read never crosses blockReadAt. With blockReadAt 3 and a 10-byte buffer, the first read
    // returns 3 bytes and the next one blocks.
    const std::size_t n = std::min({buf.size(), answer_.size() - pos_, blockReadAt_ - pos_});
    std::memcpy(buf.data(), answer_.data() + pos_, n);
    pos_ += n;
    // The lock is released first, so the callback may run code that takes mu, such as
    // ExpireDeadlines, without deadlocking this thread.
    lock.unlock();
    if (onRead) onRead(pos_);
    return n;
  }
  Status Write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(s_->mu);
    if (blockWrite_ || s_->expired) {
      if (auto st = BlockLocked(lock); !st) return st;
    }
    s_->written.insert(s_->written.end(), data.begin(), data.end());
    return Ok();
  }
  // Only marks expiry and wakes every waiter. The closed flag is set separately, by Close.
  void ExpireDeadlines() override {
    std::lock_guard lock(s_->mu);
    s_->expired = true;
    s_->changed.NotifyAll();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }

  std::function<void(std::size_t)> onRead;

 private:
  // Called with mu held. It counts the block and notifies watchers, then waits on the forever
  // context so that only expiry ends the wait. The result is always ErrTimeout.
  Status BlockLocked(std::unique_lock<std::mutex>& lock) {
    ++s_->blockedCalls;
    s_->changed.NotifyAll();
    (void)s_->changed.Wait(lock, s_->forever, [&] { return s_->expired; });
    return Fail(ErrTimeout);
  }

  std::shared_ptr<Shared> s_;
  Bytes answer_;
  std::size_t pos_ = 0;
  std::size_t blockReadAt_;
  bool blockWrite_;
};

// A 4-byte length whose top three bytes are zero, so only payloads up to 255 bytes fit. Then come
// the type, the payload and kSealBytes bytes filled with 0xAB. For payload {10} the frame starts
// 00 00 00 01, type, 0A.
Bytes AnswerFrame(std::uint8_t type, const Bytes& payload) {
  Bytes f(5 + payload.size() + kSealBytes, 0xAB);
  f[0] = f[1] = f[2] = 0;
  f[3] = static_cast<std::uint8_t>(payload.size());
  f[4] = type;
  std::copy(payload.begin(), payload.end(), f.begin() + 5);
  return f;
}

// Each dial ignores its context and returns a fresh FakeConn over the same Shared. The lambda
// holds its own copies of answer and the flags.
DialFunc DialTo(std::shared_ptr<FakeConn::Shared> s, Bytes answer,
                std::size_t blockReadAt = SIZE_MAX, bool blockWrite = false) {
  return [=](const Context&, const AddrPort& node) -> Result<std::unique_ptr<NodeConn>> {
    EXPECT_EQ(node, kNode);
    return std::unique_ptr<NodeConn>(new FakeConn(s, answer, blockReadAt, blockWrite));
  };
}

// A full frame yields its payload. The test expects the written bytes to equal EncodeRequest's
// output and the connection to be closed afterwards.
TEST(RoundTrip, AnswerAfterOneFrame) {
  auto s = std::make_shared<FakeConn::Shared>();
  const Bytes hash(32, 0x11);
  auto r = RoundTripWithDial(Context::Background(), kNode, kMsgIsSpendable, hash,
                             DialTo(s, AnswerFrame(kMsgIsSpendable, {10})));
  ASSERT_TRUE(r.answer) << r.answer.error().Message();
  EXPECT_EQ(*r.answer, Bytes{10});
  EXPECT_TRUE(r.possiblySent);
  EXPECT_EQ(s->written, EncodeRequest(kMsgIsSpendable, hash));
  EXPECT_TRUE(s->closed);
}

TEST(RoundTrip, ErrorsAndPossiblySent) {
  // Dial failure without the context ending.
  {
    auto r = RoundTripWithDial(Context::Background(), kNode, kMsgRoster, {},
                               [](const Context&, const AddrPort&) -> Result<std::unique_ptr<NodeConn>> {
                                 return Fail(Error::New("connection refused"));
                               });
    ASSERT_FALSE(r.answer);
    EXPECT_FALSE(r.possiblySent);
    EXPECT_TRUE(Is(r.answer.error(), ErrTransport));
    EXPECT_EQ(r.answer.error().Message(), "sdk: transport error: dial: connection refused");
  }
  // An I/O error after the connection stood is the reader's own error, and may have been sent.
  {
    auto s = std::make_shared<FakeConn::Shared>();
    Bytes cut = AnswerFrame(kMsgPush, {0});
    // Cut to 20 bytes, which keeps the header and payload and ends inside the seal, as the
    // expected "read seal" message shows.
    cut.resize(20);
    auto r = RoundTripWithDial(Context::Background(), kNode, kMsgPush, kOne, DialTo(s, cut));
    ASSERT_FALSE(r.answer);
    EXPECT_TRUE(r.possiblySent);
    EXPECT_EQ(r.answer.error().Message(), "sdk: transport error: read seal: unexpected EOF");
    EXPECT_TRUE(s->closed);
  }
  // A protocol error: the connection stood.
  {
    auto s = std::make_shared<FakeConn::Shared>();
    auto r = RoundTripWithDial(Context::Background(), kNode, kMsgPush, kOne,
                               DialTo(s, AnswerFrame(kMsgRoster, {})));
    ASSERT_FALSE(r.answer);
    EXPECT_TRUE(r.possiblySent);
    EXPECT_TRUE(Is(r.answer.error(), ErrProtocol));
  }
}

TEST(RoundTrip, CancelEndsConnect) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels after 20ms. The jthread joins when the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = RoundTripWithDial(ctx, kNode, kMsgRoster, {},
                             [](const Context& c, const AddrPort&) -> Result<std::unique_ptr<NodeConn>> {
                               c.Wait();  // a connect that only the context ends
                               // The dial's own error wraps the context error. The test expects
                               // the caller to see only the canceled sentinel, without the dial
                               // text.
                               return Fail(Error::Wrap("dial tcp: operation was canceled", *c.Err()));
                             });
  // The 2s bound shows that cancel ended the wait and nothing slower did.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.answer);
  EXPECT_FALSE(r.possiblySent);
  EXPECT_TRUE(Is(r.answer.error(), ErrCanceled));
  EXPECT_EQ(r.answer.error().Message(), "sdk: context canceled");
}

TEST(RoundTrip, CancelEndsBlockedReadOrWrite) {
  // Each pass blocks a different step. With blockWrite the request write blocks. Otherwise the
  // write succeeds and the read stops at byte 3, inside the header.
  for (bool blockWrite : {false, true}) {
    SCOPED_TRACE(blockWrite ? "write" : "read");
    auto s = std::make_shared<FakeConn::Shared>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Waits until the fake reports a blocked call, so cancel lands while a read or write is stuck
    // and not before the exchange starts.
    std::jthread canceller([s, cancel = cancel] {
      std::unique_lock lock(s->mu);
      (void)s->changed.Wait(lock, s->forever, [&] { return s->blockedCalls > 0; });
      lock.unlock();
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = RoundTripWithDial(ctx, kNode, kMsgPush, kOne,
                               DialTo(s, AnswerFrame(kMsgPush, {0}), /*blockReadAt=*/3, blockWrite));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r.answer);
    EXPECT_TRUE(r.possiblySent);
    EXPECT_TRUE(Is(r.answer.error(), ErrCanceled));
    EXPECT_EQ(r.answer.error().Message(), "sdk: context canceled");
    EXPECT_TRUE(s->closed);
  }
}

TEST(RoundTrip, TimeLimitReportsItsCause) {
  // This clock moves only through Advance, so the 5s limit passes exactly when the advancer runs.
  FakeClock clock;
  auto s = std::make_shared<FakeConn::Shared>();
  // ErrTimeout is given as the cause, and the test expects the caller to see it in place of a
  // plain deadline error.
  auto [ctx, cancel] = WithTimeoutCause(Context::Background(clock), 5s, ErrTimeout);
  std::jthread advancer([&, s] {
    std::unique_lock lock(s->mu);
    (void)s->changed.Wait(lock, s->forever, [&] { return s->blockedCalls > 0; });
    lock.unlock();
    clock.Advance(5s);
  });
  // blockReadAt 0 makes the first read block, after the request has been written.
  auto r = RoundTripWithDial(ctx, kNode, kMsgRoster, {}, DialTo(s, AnswerFrame(kMsgRoster, {}), 0));
  ASSERT_FALSE(r.answer);
  EXPECT_TRUE(Is(r.answer.error(), ErrTimeout));
  EXPECT_EQ(r.answer.error().Message(), "sdk: i/o timeout");
  cancel();
}

TEST(RoundTrip, ValidAnswerStandsWhenContextEndsAfterIt) {
  auto s = std::make_shared<FakeConn::Shared>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  const Bytes answer = AnswerFrame(kMsgPush, {0});
  auto r = RoundTripWithDial(ctx, kNode, kMsgPush, kOne,
                             [&](const Context&, const AddrPort&) -> Result<std::unique_ptr<NodeConn>> {
                               auto c = std::make_unique<FakeConn>(s, answer, SIZE_MAX, false);
                               // The callback fires after each read with the new offset. It
                               // cancels only when the offset reaches the full frame length, after
                               // the last byte has been copied.
                               c->onRead = [&, n = answer.size()](std::size_t pos) {
                                 if (pos == n) cancel();  // ends as the last seal byte arrives
                               };
                               return std::unique_ptr<NodeConn>(std::move(c));
                             });
  ASSERT_TRUE(r.answer) << r.answer.error().Message();
  EXPECT_EQ(*r.answer, Bytes{0});
  // The context did end, yet the fully read answer still stands.
  EXPECT_TRUE(ctx.IsDone());
}

}  // namespace
}  // namespace wd::sdk
