#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace wd {
namespace {

using namespace std::chrono_literals;

bool ErrIs(const Context& ctx, const Error& want) { return ctx.Err() && Is(*ctx.Err(), want); }

TEST(Context, BackgroundNeverEnds) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(&bg.clock(), &clock);
  EXPECT_FALSE(bg.WaitUntil(clock.Now()));
}

TEST(Context, CancelReachesGrandchildrenButNotParents) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  auto [root, cancelRoot] = WithCancel(bg);
  auto [child, cancelChild] = WithCancel(root);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(root);

  std::vector<std::string> ended;
  grandchild.OnDone([&] { ended.push_back("grandchild"); });
  sibling.OnDone([&] { ended.push_back("sibling"); });

  cancelGrandchild();
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(child.IsDone());

  cancelRoot(Error::New("shutting down"));
  for (const Context& c : {root, child, grandchild, sibling}) {
    EXPECT_TRUE(c.IsDone());
    EXPECT_TRUE(ErrIs(c, ErrCanceled));
  }
  EXPECT_EQ(child.Cause()->Message(), "shutting down");
  EXPECT_EQ(grandchild.Cause()->Message(), "context canceled");  // ended first, on its own
  EXPECT_EQ(ended, (std::vector<std::string>{"grandchild", "sibling"}));

  // A child of an ended context starts ended, and late callbacks run at once.
  auto [late, cancelLate] = WithCancel(child);
  EXPECT_TRUE(ErrIs(late, ErrCanceled));
  bool ran = false;
  late.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  cancelSibling();
  cancelChild();
  cancelLate();
}

TEST(Context, FakeClockFiresDeadlinesInVirtualTime) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Context bg = Context::Background(clock);
  const Error errQuiet = Error::New("peer quiet");
  auto [c30, cancel30] = WithTimeout(bg, 30s);
  auto [c120, cancel120] = WithTimeoutCause(bg, 120s, errQuiet);
  auto [c600, cancel600] = WithDeadline(bg, t0 + 600s);

  std::vector<std::pair<int, Duration>> ended;
  c600.OnDone([&] { ended.emplace_back(600, clock.Now() - t0); });
  c120.OnDone([&] { ended.emplace_back(120, clock.Now() - t0); });
  c30.OnDone([&] { ended.emplace_back(30, clock.Now() - t0); });

  clock.Advance(29s);
  EXPECT_TRUE(ended.empty());
  clock.Advance(10min);
  EXPECT_EQ(ended, (std::vector<std::pair<int, Duration>>{{30, 30s}, {120, 120s}, {600, 600s}}));
  for (const Context& c : {c30, c120, c600}) EXPECT_TRUE(ErrIs(c, ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*c120.Cause(), errQuiet));
  EXPECT_TRUE(Is(*c30.Cause(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParents) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Context bg = Context::Background(clock);
  auto [outer, c1] = WithTimeout(bg, 60s);
  auto [later, c2] = WithTimeout(outer, 120s);
  auto [sooner, c3] = WithTimeout(outer, 10s);
  auto [plain, c4] = WithCancel(outer);
  EXPECT_EQ(later.Deadline(), t0 + 60s);
  EXPECT_EQ(sooner.Deadline(), t0 + 10s);
  EXPECT_EQ(plain.Deadline(), t0 + 60s);
  // A child whose own deadline is later needs no timer of its own.
  EXPECT_EQ(clock.PendingTimers(), 2u);

  clock.Advance(60s);
  EXPECT_TRUE(ErrIs(later, ErrDeadlineExceeded));
  EXPECT_TRUE(ErrIs(plain, ErrDeadlineExceeded));

  // A deadline already past ends the context before it is handed out.
  auto [past, c5] = WithDeadline(bg, t0);
  EXPECT_TRUE(ErrIs(past, ErrDeadlineExceeded));
  for (auto& c : {c1, c2, c3, c4, c5}) c();
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1min);
  EXPECT_TRUE(ErrIs(ctx, ErrCanceled));
}

TEST(Context, SleepAndWaitUntilOnAFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  const MonoTime t0 = clock.Now();

  std::promise<Status> slept;
  std::future<Status> sleptF = slept.get_future();
  std::jthread sleeper([&, c = ctx] { slept.set_value(c.Sleep(45s)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(45s);
  EXPECT_TRUE(sleptF.get().has_value());

  std::promise<bool> waited;
  std::future<bool> waitedF = waited.get_future();
  std::jthread waiter([&, c = ctx] { waited.set_value(c.WaitUntil(t0 + 1h)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_TRUE(waitedF.get());
  Status s = ctx.Sleep(1s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

TEST(Context, WaitReturnsWhenAnotherThreadCancels) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ErrIs(ctx, ErrCanceled));
}

TEST(Context, SystemClockDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2ms);
  ctx.Wait();
  EXPECT_TRUE(ErrIs(ctx, ErrDeadlineExceeded));
  EXPECT_GE(SystemClock().Now(), *ctx.Deadline());
}

// After RemoveOnDone returns, the callback either never started or has finished, and it never
// starts later.
TEST(Context, RemoveOnDoneRacingCancel) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> started{false}, finished{false}, removed{false};
    Context::CallbackId id = ctx.OnDone([&] {
      EXPECT_FALSE(removed.load());
      started = true;
      std::this_thread::yield();
      finished = true;
    });
    std::jthread canceller([c = cancel] { c(); });
    ctx.RemoveOnDone(id);
    removed = true;
    bool s = started.load();
    EXPECT_TRUE(!s || finished.load());
    canceller.join();
    EXPECT_EQ(started.load(), s);
  }
}

TEST(Context, RemoveOnDoneInsideTheCallbackDoesNotHang) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::CallbackId id = 0;
  bool ran = false;
  id = ctx.OnDone([&, c = ctx] {
    c.RemoveOnDone(id);
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

// A long-lived parent must not collect a registration per short-lived child.
TEST(Context, EndedOrDroppedChildrenLeaveNothingInTheirParent) {
  FakeClock clock;
  auto [parent, cancelParent] = WithCancel(Context::Background(clock));
  for (int i = 0; i < 100; ++i) {
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithTimeout(child, 5s);
    EXPECT_EQ(parent.PendingCallbacks(), 1u);
    if (i % 2 == 0) cancelGrandchild();
    cancelChild();
  }
  EXPECT_EQ(parent.PendingCallbacks(), 0u);

  // A dropped child frees its state, and with it the callbacks it still held.
  auto token = std::make_shared<int>(0);
  {
    auto [child, cancelChild] = WithDeadlineCause(parent, clock.Now() + 5s, Error::New("slow"));
    child.OnDone([token] {});
    EXPECT_EQ(parent.PendingCallbacks(), 1u);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancelParent();
}

TEST(Context, ConcurrentCancelsOfATree) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> children;
  for (int i = 0; i < 64; ++i) children.push_back(WithCancel(root));
  std::atomic<int> ended{0};
  for (auto& [c, _] : children) c.OnDone([&] { ended++; });
  std::jthread a([&] { for (int i = 0; i < 64; i += 2) children[i].second(); });
  std::jthread b([c = cancelRoot] { c(); });
  a.join();
  b.join();
  EXPECT_EQ(ended.load(), 64);
}

// Runs fn on a thread of its own; false when it has not returned within `limit` (the thread is
// then left behind, hung, holding its own copies of what it uses).
bool ReturnsWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> doneF = done->get_future();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    fn = nullptr;  // what fn captured is released before the caller goes on
    done->set_value();
  }).detach();
  return doneF.wait_for(limit) == std::future_status::ready;
}

// A removed callback is destroyed, and what it owns may use the context as it goes (the last
// handle of a child unlinks itself from its parent); that must not happen under the lock.
TEST(Context, RemovingACallbackThatOwnsAChildOfTheSameContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context::CallbackId id;
  {
    auto [child, cancelChild] = WithCancel(parent);
    id = parent.OnDone([child = child] {});
  }
  ASSERT_EQ(parent.PendingCallbacks(), 2u);  // the child's link and ours
  ASSERT_TRUE(ReturnsWithin([parent = parent, id] { parent.RemoveOnDone(id); }, 5000ms));
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
  cancel();
}

}  // namespace
}  // namespace wd
