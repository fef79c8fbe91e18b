/*
 * Tests the local stream socket listener and dialer against a socket path inside a fresh temporary
 * directory per test. SetUp creates the directory and TearDown removes it with everything left in
 * it. The tests cover a byte round trip with end of stream after close, immediate dial failures on
 * a missing or stale path, dial retries while the listener's queue is full, and rejection of a
 * path that is too long.
 */
#include "base/local_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/net_error.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wd-local-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside tmpl's buffer, so tmpl then names the created
    // directory; nullptr means no directory was made and the test stops here.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "drop.sock").string();
  }
  // remove_all also deletes socket files that closed listeners leave behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LocalSocketTest, DialerReachesListenerWithinTheGuardTime) {
  auto l = LocalListener::Listen(path_);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // The listener already exists, so the dial is expected to finish well within 200ms; cancel is
  // kept to the end of the scope.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto c = DialLocal(ctx, path_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto s = (*l)->Accept(Context::Background());
  ASSERT_TRUE(s.has_value());
  const std::uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE((*c)->Write(msg));
  std::uint8_t buf[3];
  // ReadFull returns only once all three bytes have arrived, and buf[2] == 3 confirms the last
  // byte.
  EXPECT_FALSE(ReadFull(**s, buf).err.has_value());
  EXPECT_EQ(buf[2], 3);
  ASSERT_TRUE((*c)->Close());
  // After the dialer closes, a read on the accepted side fails with an error that matches ErrEOF;
  // it does not return zero bytes.
  auto eof = (*s)->Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEOF));
}

TEST_F(LocalSocketTest, NobodyListeningFailsAtOnce) {
  // The 5s deadline is far above the 2s bound checked below, so a missing path and a refused
  // connection must each fail at once rather than be retried until the deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  const auto start = std::chrono::steady_clock::now();
  auto missing = DialLocal(ctx, path_);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(As<NetOpError>(missing.error()), nullptr);
  EXPECT_EQ(As<NetOpError>(missing.error())->code, ENOENT);

  // A listener that went away leaves its file behind: connecting is refused, and listening
  // again reports the path as in use until the caller removes the file.
  {
    // The listener is dropped at the end of this block, but its socket file stays on disk.
    auto l = LocalListener::Listen(path_);
    ASSERT_TRUE(l.has_value());
  }
  ASSERT_TRUE(std::filesystem::exists(path_));
  auto stale = DialLocal(ctx, path_);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(As<NetOpError>(stale.error()), nullptr);
  EXPECT_EQ(As<NetOpError>(stale.error())->code, ECONNREFUSED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto again = LocalListener::Listen(path_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAddrInUse(again.error()));
  std::filesystem::remove(path_);
  EXPECT_TRUE(LocalListener::Listen(path_).has_value());
}

TEST_F(LocalSocketTest, FullBacklogIsRetriedUntilTheContextEnds) {
  // With a zero backlog, one unaccepted connection already fills the queue.
  auto l = LocalListener::Listen(path_, SystemClock(), /*backlog=*/0);
  ASSERT_TRUE(l.has_value());
  // One pending connection fills a zero backlog.
  auto first = DialLocal(Context::Background(), path_);
  ASSERT_TRUE(first.has_value());

  auto [shortCtx, cancelShort] = WithTimeout(Context::Background(), 60ms);
  auto refused = DialLocal(shortCtx, path_);
  ASSERT_FALSE(refused.has_value());
  // A dial against a full queue keeps retrying and ends with ErrDeadlineExceeded when its 60ms
  // context expires, not with a refusal error.
  EXPECT_TRUE(Is(refused.error(), ErrDeadlineExceeded)) << refused.error().Message();

  // Once the listener takes the queued connection, a waiting dialer gets in.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  std::optional<Result<std::unique_ptr<StreamConn>>> second;
  // ctx is copied into the thread. second is written only by that thread and is read only after
  // join.
  std::thread dialer([&, ctx = ctx] { second = DialLocal(ctx, path_); });
  // The pause lets the dialer start retrying against the full queue before Accept frees a place.
  std::this_thread::sleep_for(30ms);
  auto taken = (*l)->Accept(Context::Background());
  ASSERT_TRUE(taken.has_value());
  dialer.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value()) << second->error().Message();
}

TEST_F(LocalSocketTest, OverlongPathIsRefused) {
  // dir_ plus a separator plus MaxLocalSocketPath() characters is longer than that limit, so both
  // listen and dial must refuse it.
  const std::string longPath = (dir_ / std::string(MaxLocalSocketPath(), 'x')).string();
  EXPECT_FALSE(LocalListener::Listen(longPath).has_value());
  EXPECT_FALSE(DialLocal(Context::Background(), longPath).has_value());
}

}  // namespace
}  // namespace wd
