/*
 * Tests for Select, which gathers cases registered by chained On* calls (context done, signal,
 * token, queue receive or offered send, timer, ticker, reply) and, on Wait or Poll, runs the
 * handler of one ready case and returns that case's index. The tests check that choices among
 * ready cases are spread and repeat under a seeded source, that only the chosen case consumes its
 * source, that Poll never blocks, that other threads wake a waiting Select, and that a
 * registration that throws is undone. The last tests run owners and consumers on several threads,
 * with fake-clock timers and contended queues.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace wd {
namespace {

using namespace std::chrono_literals;

// All six cases are ready on every pass, so 600 passes at an even spread give each about 100
// choices; the check below asks only for more than 40.
TEST(Select, EveryReadySourceIsEventuallyChosen) {
  FakeClock clock;
  // Cancelled at once, so the OnDone case is ready on every pass.
  auto [done, cancel] = WithCancel(Context::Background(clock));
  cancel();
  Signal closed;
  closed.Close();
  // 1000 values against 600 passes, so the queue never runs dry even if it were picked every time.
  Queue<int> q(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.TryPush(i));
  Token tok;
  Latest<int> latest;

  std::array<int, 6> chosen{};
  for (int pass = 0; pass < 600; ++pass) {
    // The token and the latest value are set again each pass because the pass that chooses them
    // consumes them.
    tok.Notify();
    latest.Put(pass);
    Select sel;
    sel.OnDone(done, [&] { chosen[0]++; })
        .OnSignal(closed, [&] { chosen[1]++; })
        .OnRecv(q, [&](std::optional<int> v) { EXPECT_TRUE(v); chosen[2]++; })
        .OnToken(tok, [&] { chosen[3]++; })
        .OnTimer(clock, clock.Now(), [&] { chosen[4]++; })
        .OnRecv(latest, [&](std::optional<int> v) { EXPECT_EQ(v, pass); chosen[5]++; });
    std::size_t i = sel.Wait();
    // One Wait ran exactly one handler: after pass p the counts sum to p + 1.
    EXPECT_EQ(std::accumulate(chosen.begin(), chosen.end(), 0), pass + 1);
    EXPECT_GT(chosen[i], 0);
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_GT(chosen[i], 40) << "case " << i;
  // Only the chosen receive took its value.
  EXPECT_EQ(q.Size(), 1000u - std::size_t(chosen[2]));
}

// With a seeded source the choices among ready cases repeat, so a run on the fake clock does.
TEST(Select, ASeededSourceRepeatsTheChoices) {
  // Each call builds fresh sources and one seeded source shared by all 64 passes, so the sequence
  // of choices depends only on the seed.
  auto choices = [](std::uint64_t seed) {
    SeededRandom random(seed);
    Signal closed;
    closed.Close();
    Token tok;
    Queue<int> q(100);
    std::vector<std::size_t> got;
    for (int pass = 0; pass < 64; ++pass) {
      tok.Notify();
      // Capacity 100 covers one push per pass for all 64 passes.
      EXPECT_TRUE(q.TryPush(pass));
      Select sel(random);
      sel.OnSignal(closed, [] {}).OnToken(tok, [] {}).OnRecv(q, [](std::optional<int>) {});
      got.push_back(sel.Wait());
    }
    return got;
  };
  const auto first = choices(7);
  EXPECT_EQ(choices(7), first);
  // A different seed gives a different sequence.
  EXPECT_NE(choices(8), first);
  // Each of the three cases is chosen at least once.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NE(std::count(first.begin(), first.end(), c), 0);
}

TEST(Select, TakesOnlyTheChosenCase) {
  Queue<int> a(1), b(1);
  Token t;
  for (int pass = 0; pass < 50; ++pass) {
    // TryPush fails only when the capacity-one queue still holds last pass's value, so both queues
    // are full at every Wait.
    ASSERT_TRUE(a.TryPush(1) || a.Size() == 1);
    ASSERT_TRUE(b.TryPush(2) || b.Size() == 1);
    t.Notify();
    Select sel;
    int got = 0;
    sel.OnRecv(a, [&](std::optional<int> v) { got = *v; })
        .OnRecv(b, [&](std::optional<int> v) { got = *v; })
        .OnToken(t, [&] { got = 3; });
    sel.Wait();
    // Three units were ready (two values and the token), and after one Wait exactly two remain:
    // the chosen case took one and no other case took anything.
    EXPECT_EQ(a.Size() + b.Size() + (t.TryTake() ? 1 : 0), 2u) << "got " << got;
  }
}

TEST(Select, RepliesAndTicks) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Ticker tick(clock, 10s);
  Reply<Result<int>> answer;
  // The reply holds one value; the case that receives it takes it.
  ASSERT_TRUE(answer.Set(42));
  auto pass = [&] {
    std::string what;
    Select{}
        .OnReply(answer, [&](Result<int> r) { what = "reply " + std::to_string(r.value()); })
        .OnTick(tick, [&](MonoTime at) { what = "tick " + std::to_string((at - t0) / 1s); })
        .Wait();
    return what;
  };
  // At t0 the 10 s ticker is not due yet, so only the reply is ready.
  EXPECT_EQ(pass(), "reply 42");
  clock.Advance(25s);
  // The reply was taken, so only the ticker is ready; after 25 s it reports the latest due tick,
  // 20 s, not 10 s.
  EXPECT_EQ(pass(), "tick 20");
  // With the reply gone and the next tick at 30 s, nothing is ready and Poll returns without an
  // index.
  EXPECT_FALSE(Select{}.OnReply(answer, [](Result<int>) {}).OnTick(tick, [] {}).Poll());
}

TEST(Select, PollRunsNothingWhenNothingIsReady) {
  Queue<int> q(1);
  Signal s;
  bool ran = false;
  Select sel;
  sel.OnRecv(q, [&](std::optional<int>) { ran = true; }).OnSignal(s, [&] { ran = true; });
  // Poll returns at once without running a handler when no case is ready.
  EXPECT_FALSE(sel.Poll());
  EXPECT_FALSE(ran);
  s.Close();
  // The same Select can be polled again; once the signal closes it runs case 1.
  EXPECT_EQ(sel.Poll(), 1u);
  EXPECT_TRUE(ran);
}

TEST(Select, WakesForAValueFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<std::string> q(1);
  // The push happens on another thread, so Wait has to block and be woken by the arriving value.
  std::jthread producer([&] { ASSERT_TRUE(q.Push(Context::Background(), "candidate")); });
  std::string got;
  Select sel;
  sel.OnDone(ctx, [] { ADD_FAILURE() << "not cancelled"; })
      .OnRecv(q, [&](std::optional<std::string> v) { got = *v; });
  // The context is cancelled only after Wait returns, so the value case 1 must win.
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(got, "candidate");
  cancel();
}

// A clock whose Schedule fails as an allocation would.
class FailingClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoTime(); }
  WallTime WallNow() const override { return WallTime(); }
  // Throws on the third registration, after the done and signal cases are already registered.
  TimerId Schedule(MonoTime, std::function<void()>) override { throw std::bad_alloc(); }
  bool Cancel(TimerId) override { return false; }
  bool CancelAndWait(TimerId) override { return false; }
};

// When registering a later case throws, the cases already registered must be undone: they hold
// the waiter that the unwinding frees.
TEST(Select, AFailedRegistrationUndoesTheEarlierOnes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal s;
  FailingClock failing;
  {
    Select sel;
    sel.OnDone(ctx, [] {}).OnSignal(s, [] {}).OnTimer(failing, MonoTime() + 1s, [] {});
    // The cases register within Wait, so the throw comes from there.
    EXPECT_THROW(sel.Wait(), std::bad_alloc);
  }
  // No callback remains on the context, so the OnDone registration was removed during unwinding.
  EXPECT_EQ(ctx.PendingCallbacks(), 0u);
  s.Close();  // wakes no dead waiter
  cancel();   // runs no dead callback
}

TEST(Select, CancellationWhileWaiting) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<int> q(1);
  Token t;
  // The cancel runs on another thread while Wait may already be blocked; the queue and token never
  // become ready, so only case 2 can end the wait.
  std::jthread canceller([c = cancel] { c(); });
  Select sel;
  bool stopped = false;
  sel.OnRecv(q, [](std::optional<int>) { ADD_FAILURE(); })
      .OnToken(t, [] { ADD_FAILURE(); })
      .OnDone(ctx, [&] { stopped = true; });
  EXPECT_EQ(sel.Wait(), 2u);
  EXPECT_TRUE(stopped);
}

TEST(Select, ClosedQueueIsSeenByAReceiveAndRefusesAnOfferedSend) {
  Queue<int> q(1);
  std::jthread closer([&] { q.Close(); });
  // Starts as a value so that nullopt can only come from the closed queue.
  std::optional<int> seen = 0;
  Select{}.OnRecv(q, [&](std::optional<int> v) { seen = v; }).Wait();
  EXPECT_EQ(seen, std::nullopt);

  Status sent;
  // A send to a closed queue is chosen and its Status handler gets ErrQueueClosed.
  Select{}.OnSend(q, 5, [&](Status s) { sent = s; }).Wait();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrQueueClosed));

  // Without a Status handler the closed queue simply never takes the value.
  Signal other;
  other.Close();
  // The handler takes no Status, so the closed queue is never chosen and the closed signal, case
  // 1, wins.
  EXPECT_EQ(Select{}.OnSend(q, 5, [] { ADD_FAILURE(); }).OnSignal(other, [] {}).Wait(), 1u);
}

// The owner pattern: a pending fact is offered while the owner keeps serving its inputs; the
// offer lands when the reader makes room, and a newer fact replaces the pending one.
TEST(Select, OfferedSendsLandWhenTheReaderMakesRoom) {
  Context bg = Context::Background();
  Queue<int> out(1);
  // With the one slot taken and the reader not popping until signalled, no offer can land before
  // all three inputs are taken.
  ASSERT_TRUE(out.TryPush(0));  // full: the reader is slow
  Queue<int> inputs(4);
  std::promise<void> inputsTaken;
  std::future<void> inputsTakenF = inputsTaken.get_future();

  std::jthread reader([&] {
    // Fills the inputs first, then waits for the owner to hold 3 as its pending value.
    for (int v : {1, 2, 3}) ASSERT_TRUE(inputs.Push(bg, v));
    inputsTakenF.wait();
    EXPECT_EQ(out.Pop(bg), 0);
    EXPECT_EQ(out.Pop(bg), 3);  // 1 and 2 were replaced while pending
  });

  std::optional<int> pending;
  int taken = 0;
  while (taken < 3 || pending) {
    Select sel;
    // Each received input overwrites pending, so 1 and 2 are replaced while the full queue refuses
    // them.
    if (taken < 3) sel.OnRecv(inputs, [&](std::optional<int> v) { pending = v; taken++; });
    // The offer sends a copy of the pending value; the handler clears pending only once the value
    // is placed.
    if (pending) sel.OnSend(out, *pending, [&] { pending.reset(); });
    sel.Wait();
    // Fires once: the next pass registers only the send, which blocks until placed and then clears
    // pending.
    if (taken == 3 && pending && *pending == 3) inputsTaken.set_value();
  }
  reader.join();
  // Only 0 and 3 ever reached the queue, and the reader popped both.
  EXPECT_EQ(out.Size(), 0u);
}

TEST(Select, OnSendFromKeepsAPendingValueUntilItIsPlaced) {
  Queue<std::unique_ptr<int>> out(1);
  // A null placeholder fills the one slot, so the send cannot land yet.
  ASSERT_TRUE(out.TryPush(nullptr));
  std::optional<std::unique_ptr<int>> pending = std::make_unique<int>(7);
  Signal other;
  other.Close();
  // The queue is full, so the closed signal, case 1, wins and the pending value stays in place.
  EXPECT_EQ(Select{}.OnSendFrom(out, pending, [] {}).OnSignal(other, [] {}).Wait(), 1u);
  ASSERT_TRUE(pending && *pending);

  ASSERT_TRUE(out.TryPop());
  // With room made, the send is the only case, index 0, and it moves the value out of pending.
  EXPECT_EQ(Select{}.OnSendFrom(out, pending, [] {}).Wait(), 0u);
  EXPECT_FALSE(pending);
  EXPECT_EQ(**out.TryPop(), 7);
}

TEST(Select, TimersOnAFakeClockFireInVirtualTime) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 600s);
  Timer retry(clock, 120s);
  using Event = std::pair<std::string, Duration>;
  Queue<Event> events(4);
  std::jthread owner([&, c = ctx] {
    bool stop = false, passed30 = false;
    auto report = [&](std::string what, MonoTime at) {
      ASSERT_TRUE(events.TryPush(Event(std::move(what), at - t0)));
    };
    while (!stop) {
      Select sel;
      sel.OnDone(c, [&] { report("deadline", clock.Now()); stop = true; });
      // The handler gets the timer's due time, so the retry reports 120 s without reading the
      // clock.
      sel.OnTimer(retry, [&](MonoTime due) { report("retry", due); });
      // Registered only until it has fired, so later passes do not arm the 30 s timer again.
      if (!passed30) sel.OnTimer(clock, t0 + 30s, [&] { report("30s", clock.Now()); passed30 = true; });
      sel.Wait();
    }
  });
  Context bg = Context::Background();
  // Advancing before the owner has scheduled its timers would pass them by.
  ASSERT_TRUE(clock.WaitForTimers(3));  // the deadline, the retry timer and the owner's 30 s
  // Each advance lands exactly on the next timer: 30, then 30 + 90 = 120, then 120 + 480 = 600.
  clock.Advance(30s);
  EXPECT_EQ(events.Pop(bg), Event("30s", 30s));
  clock.Advance(90s);
  EXPECT_EQ(events.Pop(bg), Event("retry", 120s));
  clock.Advance(480s);
  EXPECT_EQ(events.Pop(bg), Event("deadline", 600s));
  owner.join();
  EXPECT_EQ(events.Size(), 0u);
}

// Two owners handing values over capacity-one queues, both through Select.
TEST(Select, PingPongBetweenTwoThreads) {
  constexpr int kRounds = 2000;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<int> ping(1), pong(1);
  std::jthread echo([&, c = ctx] {
    for (bool stop = false; !stop;) {
      Select sel;
      sel.OnDone(c, [&] { stop = true; }).OnRecv(ping, [&](std::optional<int> v) {
        // The reply send also watches the context, so a cancel during the send still ends the
        // echo.
        Select{}.OnSend(pong, *v + 1, [] {}).OnDone(c, [&] { stop = true; }).Wait();
      });
      sel.Wait();
    }
  });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(ping.Push(ctx, v));
    Select{}.OnRecv(pong, [&](std::optional<int> r) { v = *r; }).Wait();
  }
  // Each round adds one through the echo, so 2000 rounds leave v at 2000.
  EXPECT_EQ(v, kRounds);
  cancel();
}

// Several selecting consumers and offering producers on shared queues: every value arrives
// exactly once, and each pass of a consumer takes one value only.
TEST(Select, ContendedQueuesDeliverEveryValueOnce) {
  // Each producer sends p * 2000 + i, so the 6000 values are distinct and index seen directly.
  constexpr int kThreads = 3, kEach = 2000;
  Queue<int> a(2), b(2);
  std::array<std::atomic<int>, kThreads * kEach> seen{};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kThreads; ++c)
      consumers.emplace_back([&] {
        bool aOpen = true, bOpen = true;
        int got = 0;
        // Builds a handler bound to one queue's flag; nullopt marks that queue closed, and the
        // loop then stops registering it.
        auto receive = [&](bool& open) {
          return [&](std::optional<int> v) {
            if (!v) {
              open = false;
              return;
            }
            seen[std::size_t(*v)]++;
            got++;
          };
        };
        while (aOpen || bOpen) {
          Select sel;
          if (aOpen) sel.OnRecv(a, receive(aOpen));
          if (bOpen) sel.OnRecv(b, receive(bOpen));
          // Reset before each Wait so the check below counts the values taken by this pass only.
          got = 0;
          sel.Wait();
          EXPECT_LE(got, 1);
        }
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kThreads; ++p)
        producers.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) {
            int v = p * kEach + i;
            // The same value is offered to both queues and only one send is chosen, so it is
            // delivered once.
            Select{}.OnSend(a, v, [] {}).OnSend(b, v, [] {}).Wait();
          }
        });
    }
    // The producers' threads joined when their scope ended, so every value is queued before the
    // close; consumers still drain them before seeing nullopt.
    a.Close();
    b.Close();
  }
  // Every value arrived exactly once across all consumers and both queues.
  for (std::size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// Tokens and a signal wake their waiters once the source's lock is released: a waiter that is
// woken and leaves at once must not be touched by its waker afterwards, and a close reaches
// more waiters than are woken after the unlock (the rest are woken under it).
TEST(Select, TokensAndSignalsWakeSelectsThatComeAndGo) {
  constexpr int kRounds = 2000, kSignalWaiters = 7;
  Token ping, pong;
  std::jthread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each pass makes, waits on and destroys a fresh Select, so a waker may run just as its
      // waiter leaves.
      Select{}.OnToken(ping, [] {}).Wait();
      pong.Notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Notify();
    Select{}.OnToken(pong, [] {}).Wait();
  }
  echo.join();

  Signal go;
  std::atomic<int> through{0};
  {
    std::vector<std::jthread> waiters;
    for (int w = 0; w < kSignalWaiters; ++w)
      waiters.emplace_back([&] {
        Select{}.OnSignal(go, [&] { ++through; }).Wait();
      });
    // The close may come before some waiters register; those find the signal already closed.
    go.Close();
  }
  // The waiters' threads joined at the scope end, so all seven handlers have run.
  EXPECT_EQ(through.load(), kSignalWaiters);
}

}  // namespace
}  // namespace wd
