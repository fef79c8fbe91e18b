#include "keeper/internal/host_selection.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task_group.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

IPAddr IP(const char* text) { return *IPAddr::Parse(text); }
AddrPort AP(const char* text) { return *AddrPort::Parse(text); }
std::vector<IPAddr> IPs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) out.push_back(IP(t));
  return out;
}

TEST(DecideHostSelection, Table) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    hostSelectionState state;
    std::vector<IPAddr> selected;
    std::optional<Error> err;
    hostSelectionState want;
    bool initial, changed, event;
  } cases[] = {
      {"first attempt fails", {}, {}, boom, {true, {}}, true, false, true},
      {"first attempt succeeds", {}, IPs({"192.168.1.10"}), {}, {true, IPs({"192.168.1.10"})}, true,
       true, false},
      {"later failure keeps the list", {true, IPs({"10.0.0.2"})}, IPs({"10.0.0.3"}), boom,
       {true, IPs({"10.0.0.2"})}, false, false, true},
      {"same list after normalising: nothing", {true, IPs({"10.0.0.2", "10.0.0.3"})},
       IPs({"10.0.0.3", "::ffff:10.0.0.2", "10.0.0.3"}), {}, {true, IPs({"10.0.0.2", "10.0.0.3"})},
       false, false, false},
      {"changed list", {true, IPs({"10.0.0.2"})}, IPs({"10.0.0.9", "10.0.0.2"}), {},
       {true, IPs({"10.0.0.2", "10.0.0.9"})}, false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const hostSelectionDecision d = decideHostSelection(tc.state, tc.selected, tc.err);
    EXPECT_EQ(d.State, tc.want);
    EXPECT_EQ(d.Initial, tc.initial);
    EXPECT_EQ(d.Changed, tc.changed);
    ASSERT_EQ(d.Event.has_value(), tc.event);
    if (d.Event) {
      EXPECT_TRUE(d.Event->Err.SameAs(*tc.err));
    }
  }
}

// A strategy that returns what it is told and remembers what it saw.
struct fixedStrategy final : HostSelectionStrategy {
  Result<std::vector<IPAddr>> answer;
  HostSelectionContext seen;
  explicit fixedStrategy(Result<std::vector<IPAddr>> a) : answer(std::move(a)) {}
  Result<std::vector<IPAddr>> SelectHostAddrs(const HostSelectionContext& ctx) override {
    seen = ctx;
    return answer;
  }
};

NetInterface iface(const char* name, bool up, bool loopback, std::vector<const char*> addrs) {
  NetInterface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  for (const char* a : addrs) i.addrs.push_back({IP(a), 24});
  return i;
}

TEST(HostAddrSource, EnumerationAndChecks) {
  const std::vector<NetInterface> machine = {
      iface("lo", true, true, {"127.0.0.1"}),
      iface("eth0", true, false, {"192.168.1.10", "fe80::1", "169.254.9.9"}),
      iface("eth1", true, false, {"::ffff:10.0.0.5", "192.168.1.10"}),  // same address again
      iface("down0", false, false, {"172.16.0.1"}),
  };
  auto lister = [&] { return Result<std::vector<NetInterface>>(machine); };
  ASSERT_EQ(systemHostAddrs(lister), IPs({"10.0.0.5", "192.168.1.10"}));
  EXPECT_EQ(systemHostAddrs([] { return Result<std::vector<NetInterface>>(Fail("no netlink")); })
                .error()
                .Message(),
            "keeper: enumerate host interfaces: no netlink");

  auto enumerate = [&] { return systemHostAddrs(lister); };
  const std::vector<AddrPort> targets = {AP("192.0.2.1:3478")};
  struct Case {
    const char* name;
    std::function<Result<std::vector<IPAddr>>()> enumerate;
    Result<std::vector<IPAddr>> answer;
    Result<std::vector<IPAddr>> want;
  } cases[] = {
      {"picked and normalised", enumerate, IPs({"192.168.1.10", "::ffff:10.0.0.5"}),
       IPs({"10.0.0.5", "192.168.1.10"})},
      {"no interface", [] { return Result<std::vector<IPAddr>>(std::vector<IPAddr>{}); },
       IPs({"10.0.0.5"}), Fail("keeper: no active IPv4 host interface")},
      {"strategy error unchanged", enumerate, Fail("strategy says no"), Fail("strategy says no")},
      {"empty pick", enumerate, std::vector<IPAddr>{},
       Fail("keeper: host selection returned no address")},
      {"non-concrete pick", enumerate, IPs({"169.254.9.9"}),
       Fail("keeper: selected host address 169.254.9.9 is not concrete IPv4")},
      {"pick outside the snapshot (a VPN's address)", enumerate, IPs({"10.8.0.2"}),
       Fail("keeper: selected host address 10.8.0.2 is absent from the interface snapshot")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto strategy = std::make_shared<fixedStrategy>(tc.answer);
    const Result<std::vector<IPAddr>> got = hostAddrSourceOf(tc.enumerate, strategy, targets)();
    if (tc.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *tc.want);
      EXPECT_EQ(strategy->seen.RouteTargets, targets);
      EXPECT_EQ(strategy->seen.Interfaces(), IPs({"10.0.0.5", "192.168.1.10"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want.error().Message());
    }
  }
}

TEST(PrimaryHostStrategy, FirstConcreteRouteWins) {
  auto lookup = [](const AddrPort& t) -> Result<IPAddr> {
    if (t == AP("192.0.2.1:3478")) return IP("169.254.3.4");
    if (t == AP("192.0.2.2:3478")) return Fail("network unreachable");
    return IP("192.168.1.10");
  };
  primaryHostStrategy s(lookup);
  HostSelectionContext ctx;
  ctx.RouteTargets = {AP("192.0.2.1:3478"), AP("192.0.2.2:3478"), AP("198.51.100.1:3478")};
  EXPECT_EQ(s.SelectHostAddrs(ctx), IPs({"192.168.1.10"}));
  // Only the first noted problem is reported.
  ctx.RouteTargets.pop_back();
  EXPECT_EQ(s.SelectHostAddrs(ctx).error().Message(),
            "keeper: preferred outbound address 169.254.3.4 is not a concrete IPv4 address");
  ctx.RouteTargets = {AP("192.0.2.2:3478")};
  EXPECT_EQ(s.SelectHostAddrs(ctx).error().Message(), "network unreachable");
  ctx.RouteTargets.clear();
  EXPECT_EQ(s.SelectHostAddrs(ctx).error().Message(), "keeper: no route target configured");
}

TEST(HostRouteLookup, LoopbackTargetGivesLoopback) {
  // Connecting a UDP socket sends nothing; the local address toward loopback is loopback.
  Result<IPAddr> local = dialRouteLookup(AP("127.0.0.1:9"));
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE(local->IsLoopback());
  EXPECT_FALSE(concreteHostAddr(*local));
}

TEST(ConcreteHostAddr, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.10", true}, {"10.0.0.1", true},      {"203.0.113.7", true},
      {"::ffff:10.0.0.1", true}, {"0.0.0.0", false},   {"255.255.255.255", false},
      {"224.0.0.251", false},  {"127.0.0.1", false},   {"169.254.1.1", false},
      {"2001:db8::1", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(concreteHostAddr(IP(text)), want) << text;
}

// The owner on a fake clock, with a source the test answers attempt by attempt.
class HostSelectionOwner : public ::testing::Test {
 protected:
  struct attempt {
    Signal release;
    Result<std::vector<IPAddr>> answer = std::vector<IPAddr>{};
  };

  void SetUp() override {
    auto [c, cancel] = WithCancel(Context::Background(clock));
    ctx = c;
    cancelOwner = cancel;
    ticks = std::make_unique<Ticker>(clock, 5s);
    out = {&initial, &hostFacts, &events};
  }
  void TearDown() override {
    cancelOwner();
    for (auto& a : attempts) a->release.Close();
    tasks.reset();
  }

  // Each call of the source takes the next scripted attempt and waits for its release. Every
  // attempt is scripted before the owner starts: the worker reads the script.
  hostAddrSource source() {
    return [this]() -> Result<std::vector<IPAddr>> {
      const std::size_t n = started.fetch_add(1);
      attempt& a = *attempts.at(n);
      a.release.Wait();
      return a.answer;
    };
  }
  attempt& script(Result<std::vector<IPAddr>> answer) {
    attempts.push_back(std::make_unique<attempt>());
    attempts.back()->answer = std::move(answer);
    return *attempts.back();
  }
  void startOwner() {
    tasks = std::make_unique<TaskGroup>();
    tasks->Spawn([this] {
      runHostSelection(ctx, source(), *ticks, 5s, out);
      returned.Close();
    });
  }
  // Waits (in real time) until the owner has started `n` attempts.
  void waitStarted(std::size_t n) {
    for (int i = 0; i < 5000 && started.load() < n; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), n);
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  CancelFunc cancelOwner;
  std::unique_ptr<Ticker> ticks;
  Queue<std::vector<IPAddr>> initial{1};
  Latest<std::vector<IPAddr>> hostFacts;
  EventQueue events{kEventQueueCapacity};
  hostSelectionOutputs out;
  std::vector<std::unique_ptr<attempt>> attempts;
  std::atomic<std::size_t> started{0};
  Signal returned;
  std::unique_ptr<TaskGroup> tasks;
};

TEST_F(HostSelectionOwner, FirstAttemptTimesOutThenLateResultIsDropped) {
  attempt& slow = script(IPs({"192.168.1.10"}));
  attempt& next = script(IPs({"192.168.1.11"}));
  startOwner();
  waitStarted(1);
  // The owner arms its attempt timer and the ticker is armed: advance to the time-out. The
  // ticker fires at the same instant; the attempt is still in flight, so the tick is remembered.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(5s);
  Result<Event> ev = events.Pop(ctx);
  ASSERT_TRUE(ev);
  const auto* failed = std::get_if<HostSelectionFailedEvent>(&*ev);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(Is(failed->Err, ErrDeadlineExceeded));
  Result<std::vector<IPAddr>> first = initial.Pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());  // the publication owner is released with an empty list

  // The slow attempt's late result is dropped; the remembered tick starts the next attempt.
  slow.release.Close();
  waitStarted(2);
  EXPECT_FALSE(hostFacts.TryTake());
  next.release.Close();
  Result<std::vector<IPAddr>> fact = hostFacts.Take(ctx);
  ASSERT_TRUE(fact);
  EXPECT_EQ(*fact, IPs({"192.168.1.11"}));
  EXPECT_FALSE(events.TryPop());
}

// A tick that comes while an attempt is in flight (and outlives its time-out) starts exactly one
// more attempt once the slow one returns. Only one tick is given: whether a second tick reaches
// the owner before or after the slow attempt's result is a matter of thread timing, and a tick
// taken during the next attempt rightly starts yet another.
TEST_F(HostSelectionOwner, ATickDuringASlowAttemptStartsExactlyOneMore) {
  attempt& slow = script(IPs({"192.168.1.10"}));
  attempt& second = script(IPs({"192.168.1.10"}));
  attempt& third = script(IPs({"192.168.1.10"}));
  startOwner();
  waitStarted(1);
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(4s);   // no time-out yet
  clock.Advance(500ms);
  slow.release.Close();
  Result<std::vector<IPAddr>> first = initial.Pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, IPs({"192.168.1.10"}));
  waitStarted(1);  // nothing pending: no second attempt yet

  clock.Advance(500ms);  // tick at 5 s starts attempt 2
  waitStarted(2);
  clock.Advance(5s);     // tick at 10 s and the attempt's time-out: one failure event
  ASSERT_TRUE(events.Pop(ctx));
  third.release.Close();
  second.release.Close();
  waitStarted(3);
  // The same list again: nothing goes out, and no fourth attempt starts.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(hostFacts.TryTake());
  EXPECT_EQ(started.load(), 3u);
}

TEST_F(HostSelectionOwner, OwnerJoinsItsWorkerBeforeReturning) {
  attempt& stuck = script(IPs({"192.168.1.10"}));
  startOwner();
  waitStarted(1);
  cancelOwner();
  // The owner has seen its context end but its worker still runs the source.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.IsClosed());
  stuck.release.Close();
  returned.Wait();
}

}  // namespace
}  // namespace wd::keeper::internal
