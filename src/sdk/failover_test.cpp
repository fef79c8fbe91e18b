// The voted roster and the failover reads and push over a scripted node exchange, a fake clock
// and a random source that keeps the list order, so every rule shows without sockets.
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sdk/keys.h"
#include "sdk/ops.h"
#include "sdk/roster.h"
#include "sdk/wire.h"

namespace wd::sdk {
namespace {

using namespace std::chrono_literals;

// Parses an address literal and dereferences the result directly, so only well-formed literals are
// passed.
AddrPort A(std::string_view text) { return *AddrPort::Parse(text); }

// Appends the low `width` bytes of v, most significant first: v = 0x1234 with width 4 gives 00 00
// 12 34.
void PutBE(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A roster document listing `nodes` (identities increasing in list order).
Bytes RosterDoc(const std::vector<AddrPort>& nodes) {
  Bytes body;
  // Each record's 32 identity bytes repeat its number, 1 for the first, 2 for the next, so
  // identities increase in list order.
  std::uint8_t id = 1;
  for (const AddrPort& n : nodes) {
    const bool v4 = n.Addr().Is4();
    // Record lengths count the 4-byte length itself: 4 + 32 + 1 + 1 + 2 + 32 = 72 bytes come
    // before the address text, leaving 16 bytes of text space for IPv4 and 46 for IPv6.
    const std::size_t len = v4 ? 88 : 118;
    Bytes r;
    PutBE(r, len, 4);
    r.resize(r.size() + 32, id++);
    // Two tag bytes follow the identity: 'c', then '4' or '6' by address family.
    r.push_back('c');
    r.push_back(v4 ? '4' : '6');
    PutBE(r, n.Port(), 2);
    // 32 filler bytes of 0x55 before the address text.
    r.resize(r.size() + 32, 0x55);
    const std::string text = n.Addr().String();
    r.insert(r.end(), text.begin(), text.end());
    // Zero-pads the address text up to the fixed record length.
    r.resize(len, 0);
    body.insert(body.end(), r.begin(), r.end());
  }
  Bytes doc;
  // An 8-byte header: the total length including itself, then the record count; two IPv4 nodes
  // give 8 + 2 * 88 = 184.
  PutBE(doc, 8 + body.size(), 4);
  PutBE(doc, nodes.size(), 4);
  doc.insert(doc.end(), body.begin(), body.end());
  return doc;
}

// A GetUTXOs reply: one status byte, 4-byte committed and frozen counts, then the packed records
// back to back.
Bytes GetUTXOsAnswer(std::uint8_t status, std::uint32_t committed, std::uint32_t frozen,
                     const std::vector<Bytes>& packed) {
  Bytes p = {status};
  PutBE(p, committed, 4);
  PutBE(p, frozen, 4);
  for (const Bytes& b : packed) p.insert(p.end(), b.begin(), b.end());
  return p;
}

using Behaviour = std::function<ExchangeResult(const Context&, std::uint8_t type, const Bytes& payload)>;

// Answer and Dropped carry true, Refused false; in the push tests a refused node's attempt is
// PushNotSent and a dropped one's is PushAmbiguous.
ExchangeResult Answer(Bytes payload) { return {std::move(payload), true}; }
ExchangeResult Refused() {
  return {Fail(Error::New("sdk: transport error: dial: connection refused")), false};
}
ExchangeResult Dropped() {
  return {Fail(Error::New("sdk: transport error: read header: EOF")), true};
}

// Nodes by address, each answering by its behaviour; records every call in order.
class FakeNodes {
 public:
  // insert_or_assign lets a test replace a node's behaviour later, as the push tests do for
  // all[0].
  void Set(const AddrPort& node, Behaviour b) { nodes_.insert_or_assign(node, std::move(b)); }
  void SetAnswer(const AddrPort& node, Bytes payload) {
    Set(node, [payload](const Context&, std::uint8_t, const Bytes&) { return Answer(payload); });
  }
  // The returned exchange captures this, so the FakeNodes must outlive every use of it. Each call
  // is recorded before the lookup, so calls to nodes with no behaviour are counted too; those are
  // refused.
  NodeExchange Exchange() {
    return [this](const Context& ctx, const AddrPort& node, std::uint8_t type,
                  std::span<const std::uint8_t> payload) {
      calls.push_back({node, type});
      payloads.emplace_back(payload.begin(), payload.end());
      auto it = nodes_.find(node);
      if (it == nodes_.end()) return Refused();
      return it->second(ctx, type, Bytes(payload.begin(), payload.end()));
    };
  }
  // The addresses of all calls in order, without their message types.
  std::vector<AddrPort> CalledNodes() const {
    std::vector<AddrPort> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  // calls and payloads grow together: index i of each belongs to the same call.
  std::vector<std::pair<AddrPort, std::uint8_t>> calls;
  std::vector<Bytes> payloads;

 private:
  std::map<AddrPort, Behaviour> nodes_;
};

// Keeps the list order (Fisher-Yates drawing the last index leaves every element in place).
class KeepOrder final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
  // n == 0 answers 0 so the top index never underflows.
  std::uint64_t Below(std::uint64_t n) override { return n == 0 ? 0 : n - 1; }
};

// ---------------------------------------------------------------- roster

TEST(Roster, ConstructionRules) {
  const std::vector<AddrPort> ok = {A("10.0.0.1:1"), A("[::ffff:10.0.0.1]:1")};
  FakeClock clock;
  FakeNodes unused;
  EXPECT_TRUE(NewRosterWith(ok, {}, unused.Exchange(), clock).has_value());  // IPv4 and its mapped form are different entries
  // TTLs come as a span: none is allowed, one must be positive, two are refused.
  const Duration two[] = {1s, 2s};
  const Duration zero[] = {0s};
  const Duration negative[] = {-1s};
  const struct {
    const char* name;
    std::vector<AddrPort> list;
    std::span<const Duration> ttl;
    std::string err;
  } cases[] = {
      {"two TTLs", ok, two, "sdk: more than one roster TTL"},
      {"zero TTL", ok, zero, "sdk: roster TTL must be positive"},
      {"negative TTL", ok, negative, "sdk: roster TTL must be positive"},
      {"empty list", {}, {}, "sdk: empty node address list"},
      {"port 0", {A("10.0.0.1:1"), A("10.0.0.2:0")}, {}, "sdk: invalid node address at index 1: 10.0.0.2:0"},
      {"duplicate", {A("10.0.0.1:1"), A("10.0.0.2:1"), A("10.0.0.1:1")}, {},
       "sdk: duplicate node address at index 2: 10.0.0.1:1"},
  };
  // Each bad input fails construction with its exact message; the port-0 and duplicate cases name
  // the offending index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRosterWith(c.list, c.ttl, unused.Exchange(), clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

class RosterTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeNodes nodes;
  const AddrPort n1 = A("10.0.0.1:7001"), n2 = A("10.0.0.2:7002"), n3 = A("10.0.0.3:7003");
  const AddrPort n4 = A("10.0.0.4:7004");

  // One TTL, 30 s unless given, over the fixture's fake nodes and clock.
  std::shared_ptr<Roster> Make(std::vector<AddrPort> bootstrap, Duration ttl = 30s) {
    const Duration ttls[] = {ttl};
    auto r = NewRosterWith(std::move(bootstrap), ttls, nodes.Exchange(), clock);
    EXPECT_TRUE(r);
    return *r;
  }
  // A background context on the fake clock, so deadlines move only with clock.Advance.
  Context Ctx() { return Context::Background(clock); }
};

TEST_F(RosterTest, FreshListAnswersFromMemoryUntilTTL) {
  // Every node votes for {n3, n1}; the result comes back sorted.
  for (const AddrPort& n : {n1, n2, n3}) nodes.SetAnswer(n, RosterDoc({n3, n1}));
  auto roster = Make({n1, n2, n3}, 1h);
  auto first = roster->Pull(Ctx());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (std::vector<AddrPort>{n1, n3}));  // sorted
  EXPECT_EQ(nodes.calls.size(), 3u);                  // every target asked, in target order
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n1, n2, n3}));
  EXPECT_EQ(nodes.calls[0].second, kMsgRoster);
  EXPECT_TRUE(nodes.payloads[0].empty());

  // 59 minutes is under the 1 h TTL: answered from memory with no calls.
  clock.Advance(59min);
  EXPECT_EQ(*roster->Pull(Ctx()), *first);
  EXPECT_EQ(nodes.calls.size(), 3u);

  // Stale: the voted nodes first, then the bootstrap nodes missing from them.
  clock.Advance(1min);
  nodes.calls.clear();
  ASSERT_TRUE(roster->Pull(Ctx()));
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n1, n3, n2}));

  nodes.calls.clear();
  // Invalidate forces a collection before the TTL runs out, with the same target order as a stale
  // list.
  roster->Invalidate();
  ASSERT_TRUE(roster->Pull(Ctx()));
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n1, n3, n2}));
}

TEST_F(RosterTest, VoteTable) {
  // Each answer list is one vote; per the rows, a majority wins, a tie goes to the longer list,
  // then to the smaller list in sort order.
  const std::vector<AddrPort> listA = {n1, n2}, listB = {n3, n4}, longer = {n1, n2, n3};
  const std::vector<AddrPort> smaller = {n1, n4}, larger = {n2, n3};
  const struct {
    const char* name;
    std::vector<std::vector<AddrPort>> answers;  // one per target; empty = refuses
    std::vector<AddrPort> want;
  } cases[] = {
      {"A, A, B elect A", {listA, listA, listB}, listA},
      {"B, A, A elect A", {listB, listA, listA}, listA},
      {"longer list wins a tie", {listB, longer}, longer},
      {"longer list wins a tie, other order", {longer, listB}, longer},
      {"smaller list wins equal length", {larger, smaller}, smaller},
      {"smaller list wins equal length, other order", {smaller, larger}, smaller},
      {"IPv4 sorts before IPv6", {{A("[::1]:1"), A("10.0.0.9:1")}, {A("[::1]:2"), A("[::1]:3")}},
       {A("10.0.0.9:1"), A("[::1]:1")}},
      {"failed targets cast no vote", {{}, listB, {}}, listB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodes fresh;
    std::vector<AddrPort> targets;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const AddrPort t = A(fmt::format("192.0.2.{}:9000", i + 1));
      targets.push_back(t);
      // An empty answer leaves the target without a behaviour, so FakeNodes refuses it.
      if (!c.answers[i].empty()) fresh.SetAnswer(t, RosterDoc(c.answers[i]));
    }
    // Collects and votes once, with no roster or cache in between.
    auto got = CollectRosterWith(Context::Background(clock), targets, fresh.Exchange());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RosterTest, NoEligibleRosterListsEveryTarget) {
  // n1 answers an empty roster, n2 has no behaviour and is refused, and n3's three bytes are too
  // short for a header; none is eligible.
  nodes.SetAnswer(n1, RosterDoc({}));
  nodes.SetAnswer(n3, Bytes{1, 2, 3});
  auto roster = Make({n1, n2, n3});
  auto r = roster->Pull(Ctx());
  ASSERT_FALSE(r);
  // The error names every target in target order, one per line, with its own reason.
  EXPECT_EQ(r.error().Message(),
            "sdk: Pull: no eligible roster: 10.0.0.1:7001: empty roster excluded\n"
            "10.0.0.2:7002: sdk: transport error: dial: connection refused\n"
            "10.0.0.3:7003: sdk: protocol error: short roster header");
  EXPECT_TRUE(Is(r.error(), ErrProtocol));
}

TEST_F(RosterTest, CancelAfterLastAnswerStoresNothing) {
  // n1 answers first, then n2 cancels the context while answering, so every target has answered
  // before the pull sees the cancellation.
  auto [ctx, cancel] = WithCancel(Ctx());
  nodes.SetAnswer(n1, RosterDoc({n4}));
  nodes.Set(n2, [&, cancel = cancel](const Context&, std::uint8_t, const Bytes&) {
    cancel();
    return Answer(RosterDoc({n4}));
  });
  auto roster = Make({n1, n2});
  auto r = roster->Pull(ctx);
  ASSERT_FALSE(r);
  // Though both nodes answered, the pull reports the cancellation and keeps no result.
  EXPECT_EQ(r.error().Message(), "sdk: Pull: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // Nothing was stored: the next pull collects again, from the bootstrap list.
  nodes.calls.clear();
  auto again = roster->Pull(Ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n1, n2}));
  EXPECT_EQ(*again, std::vector<AddrPort>{n4});

  // A context canceled before the pull gives the same error.
  auto [ended, stop] = WithCancel(Ctx());
  stop();
  EXPECT_EQ(roster->Pull(ended).error().Message(), "sdk: Pull: context canceled");
}

TEST_F(RosterTest, FailedPullKeepsTheCachedList) {
  // n1 votes for {n4, n3}, cached for 10 s.
  nodes.SetAnswer(n1, RosterDoc({n4, n3}));
  auto roster = Make({n1}, 10s);
  ASSERT_TRUE(roster->Pull(Ctx()));
  nodes.Set(n1, [](const Context&, std::uint8_t, const Bytes&) { return Refused(); });
  // 11 s passes the 10 s TTL, and n1 now refuses, so the stale list cannot be renewed.
  clock.Advance(11s);
  EXPECT_FALSE(roster->Pull(Ctx()));
  // The voted list is still the first part of the targets.
  nodes.calls.clear();
  EXPECT_FALSE(roster->Pull(Ctx()));
  // The cached vote, sorted to n3, n4, leads; n1 follows as the bootstrap node it lacks.
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n3, n4, n1}));
}

TEST(Roster, ConcurrentPullsAndInvalidates) {
  // Pulls and invalidations from several tasks share only the roster's lock.
  const std::vector<AddrPort> nodes = {A("10.0.0.1:1"), A("10.0.0.2:2")};
  const Bytes doc = RosterDoc(nodes);
  std::atomic<int> asked{0};
  NodeExchange exchange = [&](const Context&, const AddrPort&, std::uint8_t,
                              std::span<const std::uint8_t>) {
    asked.fetch_add(1);
    return Answer(doc);
  };
  auto roster = NewRosterWith(nodes, {}, exchange, SystemClock());
  ASSERT_TRUE(roster);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if ((i + t) % 7 == 0) (*roster)->Invalidate();
        auto got = (*roster)->Pull(Context::Background());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, nodes);
      }
    });
  // Clearing the vector joins every jthread before the count is read.
  tasks.clear();
  // The first pull alone asks both nodes, so at least 2 calls.
  EXPECT_GE(asked.load(), 2);
}

// The rows fit a per-node limit of the caller's time left divided by the nodes left, capped at 12
// s: 5 s / 10 = 500 ms, 30 s / 2 = 15 s capped to 12 s, and 12 s with no deadline. When the share
// is the whole remaining time, as with one node or a passed deadline, the attempt keeps the
// parent's deadline.
TEST(NodeAttemptContext, BudgetTable) {
  FakeClock clock;
  const struct {
    const char* name;
    std::optional<Duration> callerLeft;
    std::size_t nodesLeft;
    Duration wantLimit;
    bool inherits;
  } cases[] = {
      {"5 s and 10 nodes", 5s, 10, 500ms, false},
      {"30 s and 2 nodes", 30s, 2, 12s, false},
      {"5 s and 1 node", 5s, 1, 5s, true},
      {"no deadline", std::nullopt, 3, 12s, false},
      {"deadline passed", -1s, 4, -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent = Context::Background(clock);
    CancelFunc parentCancel;
    // Only rows with a caller deadline wrap the parent; std::tie keeps its cancel for the cleanup
    // below.
    if (c.callerLeft) std::tie(parent, parentCancel) = WithDeadline(parent, clock.Now() + *c.callerLeft);
    auto [actx, cancel] = NodeAttemptContext(parent, c.nodesLeft);
    ASSERT_TRUE(actx.Deadline().has_value());
    EXPECT_EQ(*actx.Deadline() - clock.Now(), c.wantLimit);
    // For a limit of its own, advancing exactly that long ends the attempt with a timeout while
    // the parent goes on.
    if (!c.inherits && !parent.IsDone()) {
      clock.Advance(c.wantLimit);
      EXPECT_TRUE(actx.IsDone());
      EXPECT_FALSE(parent.IsDone());
      EXPECT_TRUE(Is(*actx.Cause(), ErrTimeout));
    }
    // Releases the attempt context and, when one was made, the parent's.
    cancel();
    if (c.callerLeft) parentCancel();
  }
}

// ---------------------------------------------------------------- reads

class ReadsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeNodes nodes;
  KeepOrder order;
  const AddrPort n1 = A("10.0.0.1:7001"), n2 = A("10.0.0.2:7002"), n3 = A("10.0.0.3:7003");
  // A fixed list n1, n2, n3; with KeepOrder the reads try nodes in this order.
  FixedRoster roster{{n1, n2, n3}};
  Context Ctx() { return Context::Background(clock); }
};

TEST_F(ReadsTest, GetUTXOsReadsFirstValidAnswer) {
  Hash lock{};
  lock.fill(0x3C);
  // Two committed records and one frozen; the frozen one's first argument, 1, reappears as its
  // version.
  const Bytes c1 = *Pack(0, 500, lock, Bytes{1, 2});
  const Bytes c2 = *Pack(0, 600, lock, {});
  const Bytes f1 = *Pack(1, 700, lock, Bytes{9});
  nodes.SetAnswer(n1, GetUTXOsAnswer(1, 2, 2, {c1, c2, f1}));  // counts disagree with records
  // n2's counts, 2 + 1, match its three records, so its answer is the one read.
  nodes.SetAnswer(n2, GetUTXOsAnswer(2, 2, 1, {c1, c2, f1}));
  auto set = GetUTXOsWith(Ctx(), &roster, lock, 0, {}, nodes.Exchange(), order);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n1, n2}));
  // maxBytes 0 asks for 1 MiB.
  Bytes wantRequest(lock.begin(), lock.end());
  // After the 32 lock bytes comes 0x00100000 = 1048576 big-endian, the 1 MiB asked for.
  for (std::uint8_t b : {0x00, 0x10, 0x00, 0x00}) wantRequest.push_back(b);
  EXPECT_EQ(nodes.payloads[0], wantRequest);
  EXPECT_EQ(nodes.calls[0].second, kMsgGetUTXOs);
  ASSERT_EQ(set->utxos.size(), 3u);
  EXPECT_FALSE(set->complete);
  EXPECT_EQ(set->committedCount, 2u);
  EXPECT_EQ(set->frozenCount, 1u);
  EXPECT_EQ(set->utxos[0].state, UTXOCommitted);
  EXPECT_EQ(set->utxos[1].state, UTXOCommitted);
  EXPECT_EQ(set->utxos[2].state, UTXOFrozen);
  EXPECT_EQ(set->utxos[0].data, (Bytes{1, 2}));
  EXPECT_EQ(set->utxos[2].version, 1);
  EXPECT_EQ(set->utxos[0].hash, UTXOHash(0, 500, lock, Bytes{1, 2}));
}

TEST_F(ReadsTest, GetUTXOsFailures) {
  Hash lock{};
  // 1048577 is one byte over the 1048576 limit, so it fails before any node is called.
  auto big = GetUTXOsWith(Ctx(), &roster, lock, 1048577, {}, nodes.Exchange(), order);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "sdk: maxBytes 1048577 exceeds 1048576");
  EXPECT_TRUE(nodes.calls.empty());

  // A lone three-byte record that does not unpack.
  Bytes badRecord = GetUTXOsAnswer(1, 1, 0, {Bytes{0, 50, 0}});
  nodes.SetAnswer(n1, badRecord);
  // n2 claims one record but sends none; n3 has no behaviour and is refused.
  nodes.SetAnswer(n2, GetUTXOsAnswer(1, 0, 1, {}));
  // Every node fails, so the error lists all three reasons in node order.
  auto all = GetUTXOsWith(Ctx(), &roster, lock, 100, {}, nodes.Exchange(), order);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            "sdk: GetUTXOs failed on all nodes: "
            "10.0.0.1:7001: sdk: protocol error: sdk: malformed packed utxo\n"
            "10.0.0.2:7002: sdk: protocol error: committed+frozen 1 does not match 0 decoded records\n"
            "10.0.0.3:7003: sdk: transport error: dial: connection refused");
  EXPECT_TRUE(Is(all.error(), ErrMalformed));

  // Excluding every node leaves none to ask.
  const AddrPort everyone[] = {n1, n2, n3};
  auto none = GetUTXOsWith(Ctx(), &roster, lock, 0, everyone, nodes.Exchange(), order);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoEligibleNode));
  EXPECT_EQ(GetUTXOsWith(Ctx(), nullptr, lock, 0, {}, nodes.Exchange(), order).error().Message(), "sdk: nil roster");
  // A roster listing n1 twice is refused, naming index 1.
  FixedRoster dup{{n1, n1}};
  EXPECT_EQ(GetUTXOsWith(Ctx(), &dup, lock, 0, {}, nodes.Exchange(), order).error().Message(),
            "sdk: duplicate node address at index 1: 10.0.0.1:7001");
}

TEST_F(ReadsTest, CheckSpendableStatusTable) {
  const struct {
    std::int8_t status;
    std::optional<Spendability> want;
  } cases[] = {
      {10, Spendable}, {11, NotSpendable}, {12, SpendabilityUnknown}, {-3, NotFound}, {13, std::nullopt},
  };
  Hash h{};
  h.fill(0x42);
  // Status bytes are signed: -3 goes over the wire as 0xFD, and 13 matches no status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeNodes one;
    one.SetAnswer(n1, Bytes{static_cast<std::uint8_t>(c.status)});
    FixedRoster single{{n1}};
    auto r = CheckSpendableWith(Ctx(), &single, h, {}, one.Exchange(), order);
    // The request is just the 32-byte hash.
    EXPECT_EQ(one.payloads[0], Bytes(h.begin(), h.end()));
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "sdk: CheckSpendable failed on all nodes: 10.0.0.1:7001: sdk: protocol error: "
                "unexpected is_spendable status 13");
    }
  }
  // A failing node is passed over; excluded nodes are never asked.
  nodes.SetAnswer(n2, Bytes{13});
  nodes.SetAnswer(n3, Bytes{10});
  // n1 is excluded, n2's status 13 fails, and n3's 10 is Spendable.
  const AddrPort skip[] = {n1};
  auto r = CheckSpendableWith(Ctx(), &roster, h, skip, nodes.Exchange(), order);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Spendable);
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{n2, n3}));
}

TEST_F(ReadsTest, ContextEndsTheRead) {
  Hash h{};
  // Ended before any node.
  auto [ended, stop] = WithCancel(Ctx());
  stop();
  EXPECT_EQ(CheckSpendableWith(ended, &roster, h, {}, nodes.Exchange(), order).error().Message(),
            "sdk: CheckSpendable: context canceled");
  EXPECT_TRUE(nodes.calls.empty());

  // Ended while a node was asked: the failover stops naming that node.
  auto [ctx, cancel] = WithCancel(Ctx());
  // The node's own call cancels the context and fails with a canceled error; the read stops there,
  // naming n1, without asking n2.
  nodes.Set(n1, [&, cancel = cancel](const Context&, std::uint8_t, const Bytes&) -> ExchangeResult {
    cancel();
    return {Fail(Error::Wrap("sdk: context canceled", ErrCanceled)), true};
  });
  auto r = CheckSpendableWith(ctx, &roster, h, {}, nodes.Exchange(), order);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sdk: CheckSpendable 10.0.0.1:7001: context canceled");
  EXPECT_EQ(nodes.calls.size(), 1u);
}

TEST_F(ReadsTest, NodeTimeLimitIsPerNode) {
  // A node that never answers uses up only its share; the next node still gets asked.
  Hash h{};
  // 9 s over three nodes gives 3 s each.
  auto [ctx, cancel] = WithTimeout(Ctx(), 9s);
  std::vector<Duration> limits;
  nodes.Set(n1, [&](const Context& a, std::uint8_t, const Bytes&) -> ExchangeResult {
    limits.push_back(*a.Deadline() - clock.Now());
    // n1 uses up its whole limit, so 6 s remain for two nodes and n2 still gets 3 s.
    clock.Advance(*a.Deadline() - clock.Now());
    EXPECT_TRUE(a.IsDone());
    // The failure wraps the attempt context's cause.
    return {Fail(Error::Wrap("sdk: " + a.Cause()->Message(), *a.Cause())), true};
  });
  nodes.Set(n2, [&](const Context& a, std::uint8_t, const Bytes&) -> ExchangeResult {
    limits.push_back(*a.Deadline() - clock.Now());
    return Answer(Bytes{11});
  });
  auto r = CheckSpendableWith(ctx, &roster, h, {}, nodes.Exchange(), order);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, NotSpendable);
  EXPECT_EQ(limits, (std::vector<Duration>{3s, 3s}));
  cancel();
}

// ---------------------------------------------------------------- push

class PushTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeNodes nodes;
  KeepOrder order;
  std::vector<AddrPort> all;
  Transaction tx;

  // A roster whose every Pull is counted, over a list the test may change.
  class CountingRoster final : public Roster {
   public:
    // Counts invalidations and pulls; `fail` makes Pull fail with "pull failed".
    void Invalidate() override { ++invalidations; }
    Result<std::vector<AddrPort>> Pull(const Context&) override {
      ++pulls;
      if (fail) return Fail(Error::New("pull failed"));
      return list;
    }
    std::vector<AddrPort> list;
    int pulls = 0, invalidations = 0;
    bool fail = false;
  } roster;

  void SetUp() override {
    for (int i = 1; i <= 10; ++i) all.push_back(A(fmt::format("10.0.0.{}:70{:02}", i, i)));
    roster.list = all;
    // A fixed seed gives the same key pair each run; one 10,000 input is spent into outputs of
    // 6000 and 4000.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    const KeyPair kp = KeyPairFromSeed(seed);
    const LockingScript lock = LockByPublicKey(kp.Public);
    tx.inputs.push_back({.utxo = {.hash = {}, .version = 0, .value = 10'000,
                                  .lockingScriptHash = *lock.Hash(), .data = {}, .state = UTXOCommitted},
                         .lockingScript = lock, .keys = {kp}});
    tx.outputs.push_back({.value = 6000, .lockingScript = lock, .data = Bytes{7}});
    tx.outputs.push_back({.value = 4000, .lockingScript = lock, .data = {}});
  }
  Context Ctx() { return Context::Background(clock); }
  // Makes a node answer with one status byte.
  void Status(const AddrPort& n, std::int8_t s) { nodes.SetAnswer(n, Bytes{static_cast<std::uint8_t>(s)}); }
};

TEST_F(PushTest, FirstNodeAccepts) {
  Status(all[0], 0);
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  ASSERT_FALSE(out.err) << out.err->Message();
  EXPECT_TRUE(out.result.accepted);
  EXPECT_EQ(out.result.rejection, NotRejected);
  ASSERT_EQ(out.result.attempts.size(), 1u);
  EXPECT_EQ(out.result.attempts[0].stage, PushAccepted);
  EXPECT_EQ(roster.invalidations, 1);  // a push always starts from a fresh list
  ASSERT_EQ(out.result.outputUTXOs.size(), 2u);
  // Building the same transaction yields the output hashes the push reports; the reported outputs
  // carry UTXOStateUnknown.
  auto built = Build(tx, 0);
  EXPECT_EQ(out.result.outputUTXOs[0].hash, built->outputs[0].hash);
  EXPECT_EQ(out.result.outputUTXOs[1].hash, built->outputs[1].hash);
  EXPECT_EQ(out.result.outputUTXOs[0].data, Bytes{7});
  EXPECT_EQ(out.result.outputUTXOs[0].state, UTXOStateUnknown);
  EXPECT_EQ(nodes.calls[0].second, kMsgPush);
  // The push payload is 0xFF 0xFF followed by the packed transaction.
  Bytes want = {0xFF, 0xFF};
  want.insert(want.end(), built->packed.begin(), built->packed.end());
  EXPECT_EQ(nodes.payloads[0], want);
}

TEST_F(PushTest, StatusTable) {
  // Every status a node may answer, from a single node: what the attempt and result carry.
  const struct {
    std::int8_t status;
    PushStage stage;
    TransactionRejection attemptRejection;
    TransactionRejection resultRejection;
    bool accepted;
    bool error;
  } cases[] = {
      {0, PushAccepted, NotRejected, NotRejected, true, false},
      {-2, PushRejected, RejectedMalformed, RejectedMalformed, false, false},
      {-10, PushRejected, RejectedInvalidArguments, RejectedInvalidArguments, false, false},
      {-4, PushRejected, RejectedWouldNotFit, RejectedWouldNotFit, false, false},
      {-5, PushRejected, RejectedThresholdBreached, RejectedThresholdBreached, false, false},
      {-11, PushRejected, RejectedDuplicate, RejectedDuplicate, false, false},
      {-31, PushRejected, RejectedInsufficientFunds, RejectedInsufficientFunds, false, false},
      {-32, PushRejected, RejectedDifferentLockingScript, RejectedDifferentLockingScript, false, false},
      {-33, PushRejected, RejectedInvalidUnlockingScript, RejectedInvalidUnlockingScript, false, false},
      {-34, PushRejected, RejectedUTXONotSpendable, RejectedUTXONotSpendable, false, false},
      {-20, PushRejected, RejectedUTXOTooSmall, RejectedUTXOTooSmall, false, false},
      {-128, PushRejected, RejectedUnsupported, RejectedUnsupported, false, false},
      {-7, PushAmbiguous, RejectedUnknown, NotRejected, false, true},
      {5, PushAmbiguous, NotRejected, NotRejected, false, true},
  };
  // With -7 the attempt records RejectedUnknown, yet the result stays NotRejected and carries an
  // error, like the unknown status 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeNodes one;
    one.SetAnswer(all[0], Bytes{static_cast<std::uint8_t>(c.status)});
    FixedRoster single{{all[0]}};
    auto out = PushTransactionWith(Ctx(), &single, tx, one.Exchange(), order);
    EXPECT_EQ(out.result.accepted, c.accepted);
    EXPECT_EQ(out.result.rejection, c.resultRejection);
    ASSERT_EQ(out.result.attempts.size(), 1u);
    EXPECT_EQ(out.result.attempts[0].stage, c.stage);
    EXPECT_EQ(out.result.attempts[0].rejection, c.attemptRejection);
    EXPECT_EQ(out.err.has_value(), c.error);
    EXPECT_EQ(out.result.attempts[0].err.has_value(), c.error);
    // Outputs are reported once the transaction may have arrived.
    EXPECT_EQ(out.result.outputUTXOs.size(), c.stage == PushRejected ? 0u : 2u);
    if (c.error) {
      EXPECT_EQ(out.err->Message(), fmt::format("sdk: PushTransaction: 10.0.0.1:7001: sdk: protocol "
                                                "error: unexpected push status {}", c.status));
      EXPECT_TRUE(Is(*out.err, ErrProtocol));
    }
  }
}

TEST_F(PushTest, ThreeSameGuaranteedInvalidRejectionsStop) {
  // All ten answer -10; the same rejection three times stops the push after three attempts.
  for (const AddrPort& n : all) Status(n, -10);
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(out.result.accepted);
  EXPECT_EQ(out.result.rejection, RejectedInvalidArguments);
  EXPECT_EQ(out.result.attempts.size(), 3u);
}

TEST_F(PushTest, RejectionsThatMayChangeGoOn) {
  // -4 from every node: the push asks all ten.
  for (const AddrPort& n : all) Status(n, -4);
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.rejection, RejectedWouldNotFit);
  EXPECT_EQ(out.result.attempts.size(), 10u);
  EXPECT_EQ(roster.invalidations, 1);  // rejections never refresh the roster

  // Three guaranteed-invalid rejections that differ do not stop it either.
  FakeNodes mixed;
  // -10, -2, -10 are three rejections but not the same one, so the fourth node is asked and
  // accepts.
  const std::int8_t statuses[] = {-10, -2, -10, 0};
  for (int i = 0; i < 4; ++i) mixed.SetAnswer(all[i], Bytes{static_cast<std::uint8_t>(statuses[i])});
  auto accepted = PushTransactionWith(Ctx(), &roster, tx, mixed.Exchange(), order);
  EXPECT_FALSE(accepted.err);
  EXPECT_TRUE(accepted.result.accepted);
  EXPECT_EQ(accepted.result.attempts.size(), 4u);
}

TEST_F(PushTest, RejectionThenAcceptance) {
  Status(all[0], -2);
  // The later acceptance clears the earlier rejection from the result.
  Status(all[1], 0);
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.result.accepted);
  EXPECT_EQ(out.result.rejection, NotRejected);
  ASSERT_EQ(out.result.attempts.size(), 2u);
  EXPECT_EQ(out.result.attempts[0].stage, PushRejected);
  EXPECT_EQ(out.result.attempts[0].rejection, RejectedMalformed);
  EXPECT_EQ(out.result.attempts[1].stage, PushAccepted);
}

TEST_F(PushTest, UnreachableNodeRefreshesOnce) {
  // n0 refuses; the refreshed list still holds n0 but it is not tried again; n5 refuses too,
  // which causes no second refresh; n6 accepts.
  nodes.Set(all[0], [](const Context&, std::uint8_t, const Bytes&) { return Refused(); });
  nodes.Set(all[5], [](const Context&, std::uint8_t, const Bytes&) { return Refused(); });
  Status(all[6], 0);
  // The first pull sees n0, n1, n2.
  roster.list = {all[0], all[1], all[2]};
  // Asking n1 would fail the test: after n0 refuses, the push must move to the refreshed list.
  nodes.Set(all[1], [&](const Context&, std::uint8_t, const Bytes&) {
    ADD_FAILURE() << "the old candidate list should have been dropped";
    return Refused();
  });
  int pullsBefore = 0;
  // Replaces the earlier refusal for n0: it records the pull count and changes the list that the
  // refresh will return.
  nodes.Set(all[0], [&](const Context&, std::uint8_t, const Bytes&) {
    pullsBefore = roster.pulls;
    roster.list = {all[0], all[5], all[6]};
    return Refused();
  });
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  ASSERT_FALSE(out.err) << out.err->Message();
  EXPECT_TRUE(out.result.accepted);
  EXPECT_EQ(pullsBefore, 1);
  // Two pulls and two invalidations: the start and the single refresh.
  EXPECT_EQ(roster.pulls, 2);
  EXPECT_EQ(roster.invalidations, 2);
  EXPECT_EQ(nodes.CalledNodes(), (std::vector<AddrPort>{all[0], all[5], all[6]}));
  ASSERT_EQ(out.result.attempts.size(), 3u);
  EXPECT_EQ(out.result.attempts[0].stage, PushNotSent);
  EXPECT_TRUE(out.result.attempts[0].err.has_value());
}

TEST_F(PushTest, AmbiguousAttemptFillsOutputs) {
  // n0 fails with the read error that gives an ambiguous attempt; n1 rejects with -31.
  nodes.Set(all[0], [](const Context&, std::uint8_t, const Bytes&) { return Dropped(); });
  Status(all[1], -31);
  roster.list = {all[0], all[1]};
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  EXPECT_FALSE(out.err);  // a listed rejection was met
  EXPECT_FALSE(out.result.accepted);
  EXPECT_EQ(out.result.rejection, RejectedInsufficientFunds);
  ASSERT_EQ(out.result.attempts.size(), 2u);
  EXPECT_EQ(out.result.attempts[0].stage, PushAmbiguous);
  EXPECT_EQ(out.result.outputUTXOs.size(), 2u);
  EXPECT_EQ(roster.pulls, 2);  // the ambiguous attempt refreshed the list
}

TEST_F(PushTest, UnlistedStatusLeavesResultRejection) {
  // -11 is a listed rejection and is kept as the result; -7 after it marks only its own attempt.
  Status(all[0], -11);
  Status(all[1], -7);
  roster.list = {all[0], all[1]};
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.rejection, RejectedDuplicate);
  EXPECT_EQ(out.result.attempts[1].rejection, RejectedUnknown);
  EXPECT_EQ(out.result.attempts[1].stage, PushAmbiguous);
}

TEST_F(PushTest, AllFailWithoutRejection) {
  roster.list = {all[0], all[1]};
  // n0 has no behaviour and is refused; n1 drops. With no rejection met, the error joins both
  // reasons, one per line.
  nodes.Set(all[1], [](const Context&, std::uint8_t, const Bytes&) { return Dropped(); });
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(),
            "sdk: PushTransaction: 10.0.0.1:7001: sdk: transport error: dial: connection refused\n"
            "10.0.0.2:7002: sdk: transport error: read header: EOF");
  EXPECT_EQ(out.result.attempts.size(), 2u);
}

TEST_F(PushTest, FailuresBeforeAnyNode) {
  Transaction broken = tx;
  // Outputs of 100,000 against a 10,000 input fail the build before any pull.
  broken.outputs[0].value = 100'000;
  auto build = PushTransactionWith(Ctx(), &roster, broken, nodes.Exchange(), order);
  ASSERT_TRUE(build.err);
  EXPECT_TRUE(build.err->SameAs(ErrInsufficientFunds));  // the build's sentinel, unchanged
  EXPECT_EQ(roster.pulls, 0);

  // A null roster is refused with its own message.
  EXPECT_EQ(PushTransactionWith(Ctx(), nullptr, tx, nodes.Exchange(), order).err->Message(), "sdk: nil roster");

  // Canceled before the first node: no attempt is recorded.
  auto [ended, stop] = WithCancel(Ctx());
  stop();
  auto canceled = PushTransactionWith(ended, &roster, tx, nodes.Exchange(), order);
  EXPECT_EQ(canceled.err->Message(), "sdk: PushTransaction: context canceled");
  EXPECT_TRUE(canceled.result.attempts.empty());

  // A failing pull's error is returned as it stands.
  roster.fail = true;
  EXPECT_EQ(PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order).err->Message(), "pull failed");
  roster.fail = false;
  // An empty pulled list fails too; across all these cases no node was called.
  roster.list = {};
  EXPECT_EQ(PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order).err->Message(), "sdk: empty node address list");
  EXPECT_TRUE(nodes.calls.empty());
}

TEST_F(PushTest, RefreshFailureAndCancellationCarryAttempts) {
  roster.list = {all[0], all[1]};
  // n0's refusal also makes the refresh pull fail; the error joins the attempt's reason and the
  // pull's.
  nodes.Set(all[0], [&](const Context&, std::uint8_t, const Bytes&) {
    roster.fail = true;
    return Refused();
  });
  auto out = PushTransactionWith(Ctx(), &roster, tx, nodes.Exchange(), order);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(),
            "sdk: PushTransaction: 10.0.0.1:7001: sdk: transport error: dial: connection refused\n"
            "pull failed");
  EXPECT_EQ(out.result.attempts.size(), 1u);

  roster.fail = false;
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancels while n0 is asked and returns with the true flag, so outputs are reported; the error
  // joins n0's reason and the push's own cancellation.
  nodes.Set(all[0], [&, cancel = cancel](const Context&, std::uint8_t, const Bytes&) -> ExchangeResult {
    cancel();
    return {Fail(Error::Wrap("sdk: context canceled", ErrCanceled)), true};
  });
  auto canceled = PushTransactionWith(ctx, &roster, tx, nodes.Exchange(), order);
  ASSERT_TRUE(canceled.err);
  EXPECT_EQ(canceled.err->Message(),
            "sdk: PushTransaction: 10.0.0.1:7001: sdk: context canceled\ncontext canceled");
  EXPECT_TRUE(Is(*canceled.err, ErrCanceled));
  EXPECT_EQ(canceled.result.attempts.size(), 1u);
  EXPECT_EQ(canceled.result.outputUTXOs.size(), 2u);
}

TEST(Shuffle, UsesEveryPosition) {
  // The shared source permutes; over many shuffles every node reaches the front.
  std::vector<AddrPort> base;
  for (int i = 1; i <= 4; ++i) base.push_back(A(fmt::format("10.0.0.{}:1", i)));
  std::set<AddrPort> fronts;
  // 200 shuffles of four nodes from the shared source; each must sort back to the base list, and
  // every node must reach the front at least once.
  for (int i = 0; i < 200; ++i) {
    auto v = base;
    ShuffleNodes(v, SharedRandom());
    std::vector<AddrPort> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, base);
    fronts.insert(v.front());
  }
  EXPECT_EQ(fronts.size(), base.size());
}

}  // namespace
}  // namespace wd::sdk
