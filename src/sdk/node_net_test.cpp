// The ledger client against the local ledger node on loopback: the voted roster, a real funding
// transaction, every push status, failover past endpoints that are down or misbehave, and
// cancellation over real sockets.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/queue.h"
#include "base/reply.h"
#include "base/task_group.h"
#include "base/tcp.h"
#include "base/text.h"
#include "crypto/random.h"
#include "sdk/keys.h"
#include "sdk/local_node.h"
#include "sdk/ops.h"
#include "sdk/roster.h"
#include "sdk/wire.h"

namespace wd::sdk {
namespace {

using namespace std::chrono_literals;

const char* kSeedHex = "5eed000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
constexpr std::uint64_t kSeedValue = 92233720368547ull;

Seed TestSeed() {
  Seed s{};
  EXPECT_TRUE(HexDecodeInto(kSeedHex, s));
  return s;
}

std::unique_ptr<LocalNode> StartNode(LocalNodeOptions options) {
  auto node = LocalNode::Start(options);
  EXPECT_TRUE(node) << node.error().Message();
  return node ? std::move(*node) : nullptr;
}

// Keeps the list order, so tests choose which endpoint is asked first.
class KeepOrder final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
  std::uint64_t Below(std::uint64_t n) override { return n == 0 ? 0 : n - 1; }
};

std::uint64_t Requests(LocalNode& node, int endpoint, int type) {
  auto stats = node.Control({{"cmd", "stats"}});
  EXPECT_TRUE(stats) << stats.error().Message();
  return (*stats)["endpoints"][endpoint]["requests"][std::to_string(type)].get<std::uint64_t>();
}

// An output of `value` locked to `kp`, minted on the node (frozen, so spendable at once).
TransactionInput MintedInput(LocalNode& node, const KeyPair& kp, std::uint64_t value) {
  const LockingScript lock = LockByPublicKey(kp.Public);
  auto minted = node.Control({{"cmd", "mint"}, {"lock", HexEncode(*lock.Hash())},
                              {"value", value}, {"state", "frozen"}});
  EXPECT_TRUE(minted) << minted.error().Message();
  TransactionInput in{.utxo = {.hash = {}, .version = 0, .value = value,
                               .lockingScriptHash = *lock.Hash(), .data = {},
                               .state = UTXOFrozen},
                      .lockingScript = lock, .keys = {kp}};
  EXPECT_EQ(HexEncode(UTXOHash(0, value, *lock.Hash(), {})), (*minted)["hash"].get<std::string>());
  return in;
}

KeyPair FreshKey() { return KeyPairFromSeed(crypto::RandomArray<32>()); }

// RoundTrip over real sockets to a listener of the test's own: a silent node and a closed port.
TEST(RoundTripNet, CancelEndsWaitOnSilentNodeAndClosedPortIsNotSent) {
  for (const IPAddr ip : {IPAddr::V4Loopback(), IPAddr::V6Loopback()}) {
    SCOPED_TRACE(ip.String());
    auto listener = TcpListener::Listen(AddrPort(ip, 0));
    ASSERT_TRUE(listener) << listener.error().Message();
    const AddrPort at = (*listener)->LocalAddr();
    std::unique_ptr<TcpConn> held;  // accepted and never answered
    std::jthread acceptor([&] {
      auto c = (*listener)->Accept(Context::Background());
      if (c) held = std::move(*c);
    });
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = RoundTrip(ctx, at, kMsgRoster, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r.answer);
    EXPECT_TRUE(r.possiblySent);
    EXPECT_EQ(r.answer.error().Message(), "sdk: context canceled");
    acceptor.join();

    // Nothing listens any more: the dial fails and nothing was sent.
    held.reset();
    ASSERT_TRUE((*listener)->Close());
    auto refused = RoundTrip(Context::Background(), at, kMsgRoster, {});
    ASSERT_FALSE(refused.answer);
    EXPECT_FALSE(refused.possiblySent);
    EXPECT_TRUE(Is(refused.answer.error(), ErrTransport));
    EXPECT_TRUE(refused.answer.error().Message().starts_with("sdk: transport error: dial: "))
        << refused.answer.error().Message();
  }
}

TEST(LedgerNodeNet, PullsVotedRosterFromThreeEndpoints) {
  // Endpoint 2 lists only endpoints 0 and 1; the other two list all three and win the vote.
  auto node = StartNode({.endpoints = 3, .settings = {"2:roster=0,1"}});
  ASSERT_TRUE(node);
  std::vector<AddrPort> all = node->Endpoints();
  auto roster = NewRoster(all);
  ASSERT_TRUE(roster) << roster.error().Message();
  auto list = (*roster)->Pull(Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<AddrPort> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*list, sorted);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Requests(*node, i, 134), 1u);

  // A fresh list answers from memory.
  ASSERT_TRUE((*roster)->Pull(Context::Background()));
  EXPECT_EQ(Requests(*node, 0, 134), 1u);

  // With endpoint 0 down and endpoint 1 answering an empty roster, endpoint 2's list stands.
  ASSERT_TRUE(node->Set(0, "refuse", "1"));
  ASSERT_TRUE(node->Set(1, "roster", "empty"));
  (*roster)->Invalidate();
  auto second = (*roster)->Pull(Context::Background());
  ASSERT_TRUE(second) << second.error().Message();
  std::vector<AddrPort> two = {all[0], all[1]};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(*second, two);

  // Nobody usable: the error names every target.
  ASSERT_TRUE(node->Set(2, "roster", "empty"));
  (*roster)->Invalidate();
  auto none = (*roster)->Pull(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("sdk: Pull: no eligible roster: "));
  EXPECT_NE(none.error().Message().find("empty roster excluded"), std::string::npos);
  EXPECT_NE(none.error().Message().find("sdk: transport error: dial: "), std::string::npos);
}

TEST(LedgerNodeNet, VotedRosterWithIPv6Endpoints) {
  auto node = StartNode({.endpoints = 2, .listen = {"[::1]:0"}});
  ASSERT_TRUE(node);
  const std::vector<AddrPort> all = node->Endpoints();
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all[0].Addr().Is6());
  auto roster = NewRoster(all);
  ASSERT_TRUE(roster);
  auto list = (*roster)->Pull(Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  // IPv4 before IPv6 in the voted list.
  EXPECT_EQ(*list, (std::vector<AddrPort>{std::min(all[1], all[2]), std::max(all[1], all[2]), all[0]}));
  Hash h{};
  auto s = CheckSpendable(Context::Background(), roster->get(), h, std::vector<AddrPort>{all[1], all[2]});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, NotFound);
  EXPECT_EQ(Requests(*node, 0, 132), 1u);
}

TEST(LedgerNodeNet, FundingTransactionFromSeedOutput) {
  auto node = StartNode({.endpoints = 3, .seedHex = kSeedHex});
  ASSERT_TRUE(node);
  auto roster = NewRoster(node->Endpoints());
  ASSERT_TRUE(roster);
  Roster* r = roster->get();
  const Context ctx = Context::Background();

  auto seedOut = ReconstructSeedUTXO(TestSeed(), 4242, {.version = 0, .value = kSeedValue, .data = {}});
  ASSERT_TRUE(seedOut);
  auto before = CheckSpendable(ctx, r, seedOut->utxo.hash);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(*before, Spendable);

  const KeyPair owner = FreshKey();
  const LockingScript ownerLock = LockByPublicKey(owner.Public);
  Transaction tx;
  tx.inputs.push_back({.utxo = seedOut->utxo, .lockingScript = seedOut->lockingScript,
                       .keys = {seedOut->keyPair}});
  tx.outputs.push_back({.value = kSeedValue, .lockingScript = ownerLock, .data = {}});
  auto pushed = PushTransaction(ctx, r, tx);
  ASSERT_FALSE(pushed.err) << pushed.err->Message();
  ASSERT_TRUE(pushed.result.accepted);
  ASSERT_EQ(pushed.result.outputUTXOs.size(), 1u);
  const UTXO& created = pushed.result.outputUTXOs[0];

  auto set = GetUTXOs(ctx, r, *ownerLock.Hash(), 0);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(set->complete);
  ASSERT_EQ(set->utxos.size(), 1u);
  EXPECT_EQ(set->utxos[0].hash, created.hash);
  EXPECT_EQ(set->utxos[0].value, kSeedValue);
  EXPECT_EQ(set->utxos[0].lockingScriptHash, *ownerLock.Hash());
  EXPECT_NE(set->utxos[0].state, UTXOStateUnknown);

  // The new output becomes spendable (it freezes at once here); the seed output is spent.
  Spendability now = SpendabilityUnknown;
  for (int i = 0; i < 50 && now != Spendable; ++i) {
    auto s = CheckSpendable(ctx, r, created.hash);
    ASSERT_TRUE(s) << s.error().Message();
    now = *s;
    if (now != Spendable) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now, Spendable);
  EXPECT_EQ(*CheckSpendable(ctx, r, seedOut->utxo.hash), NotSpendable);

  // The same transaction again is a duplicate at every node, reported without an error.
  auto again = PushTransaction(ctx, r, tx);
  EXPECT_FALSE(again.err);
  EXPECT_FALSE(again.result.accepted);
  EXPECT_EQ(again.result.rejection, RejectedDuplicate);
  EXPECT_EQ(again.result.attempts.size(), 3u);

  // Spending the new output onwards works with the owner's key.
  Transaction onwards;
  onwards.inputs.push_back({.utxo = created, .lockingScript = ownerLock, .keys = {owner}});
  onwards.outputs.push_back({.value = 1000, .lockingScript = LockByPublicKey(FreshKey().Public), .data = {1, 2, 3}});
  auto spent = PushTransaction(ctx, r, onwards);
  ASSERT_FALSE(spent.err) << spent.err->Message();
  EXPECT_TRUE(spent.result.accepted);
  auto emptied = GetUTXOs(ctx, r, *ownerLock.Hash(), 0);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->utxos.empty());
}

TEST(LedgerNodeNet, EveryPushStatusIsMapped) {
  auto node = StartNode({.endpoints = 1});
  ASSERT_TRUE(node);
  FixedRoster one{{node->Endpoints()[0]}};
  const KeyPair kp = FreshKey();
  Transaction tx;
  tx.inputs.push_back(MintedInput(*node, kp, 5000));
  tx.outputs.push_back({.value = 5000, .lockingScript = LockByPublicKey(kp.Public), .data = {}});

  const struct {
    int status;
    PushStage stage;
    TransactionRejection attempt;
    TransactionRejection result;
    bool error;
  } cases[] = {
      {-2, PushRejected, RejectedMalformed, RejectedMalformed, false},
      {-10, PushRejected, RejectedInvalidArguments, RejectedInvalidArguments, false},
      {-4, PushRejected, RejectedWouldNotFit, RejectedWouldNotFit, false},
      {-5, PushRejected, RejectedThresholdBreached, RejectedThresholdBreached, false},
      {-11, PushRejected, RejectedDuplicate, RejectedDuplicate, false},
      {-31, PushRejected, RejectedInsufficientFunds, RejectedInsufficientFunds, false},
      {-32, PushRejected, RejectedDifferentLockingScript, RejectedDifferentLockingScript, false},
      {-33, PushRejected, RejectedInvalidUnlockingScript, RejectedInvalidUnlockingScript, false},
      {-34, PushRejected, RejectedUTXONotSpendable, RejectedUTXONotSpendable, false},
      {-20, PushRejected, RejectedUTXOTooSmall, RejectedUTXOTooSmall, false},
      {-128, PushRejected, RejectedUnsupported, RejectedUnsupported, false},
      {-7, PushAmbiguous, RejectedUnknown, NotRejected, true},
      {3, PushAmbiguous, NotRejected, NotRejected, true},
      {0, PushAccepted, NotRejected, NotRejected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(node->Set(0, "status.131", std::to_string(c.status)));
    auto out = PushTransaction(Context::Background(), &one, tx);
    ASSERT_EQ(out.result.attempts.size(), 1u);
    EXPECT_EQ(out.result.attempts[0].stage, c.stage);
    EXPECT_EQ(out.result.attempts[0].rejection, c.attempt);
    EXPECT_EQ(out.result.rejection, c.result);
    EXPECT_EQ(out.result.accepted, c.status == 0);
    EXPECT_EQ(out.err.has_value(), c.error);
    if (c.error) {
      EXPECT_TRUE(Is(*out.err, ErrProtocol));
    }
  }

  // Real rejections from the node's own checks.
  ASSERT_TRUE(node->Set(0, "status.131", "none"));
  Transaction unknownInput = tx;
  unknownInput.inputs[0].utxo.value = 5001;  // no such output on the ledger
  auto notSpendable = PushTransaction(Context::Background(), &one, unknownInput);
  EXPECT_FALSE(notSpendable.err);
  EXPECT_EQ(notSpendable.result.rejection, RejectedUTXONotSpendable);
  auto accepted = PushTransaction(Context::Background(), &one, tx);
  EXPECT_TRUE(accepted.result.accepted);
  auto duplicate = PushTransaction(Context::Background(), &one, tx);
  EXPECT_EQ(duplicate.result.rejection, RejectedDuplicate);
}

TEST(LedgerNodeNet, FailoverPastDownAndMisbehavingEndpoints) {
  auto node = StartNode({.endpoints = 3, .settings = {"0:refuse=1", "1:close.132=1", "1:status.131=-4"}});
  ASSERT_TRUE(node);
  const std::vector<AddrPort> all = node->Endpoints();
  FixedRoster roster{all};
  KeepOrder order;
  Hash unknown{};
  unknown.fill(0x99);

  // In list order: endpoint 0 refuses the connection, endpoint 1 hangs up, endpoint 2 answers.
  auto s = CheckSpendableWith(Context::Background(), &roster, unknown, {}, RoundTrip, order);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, NotFound);
  EXPECT_EQ(Requests(*node, 1, 132), 1u);
  EXPECT_EQ(Requests(*node, 2, 132), 1u);
  // In random order, every call still gets its answer.
  for (int i = 0; i < 10; ++i) {
    auto again = CheckSpendable(Context::Background(), &roster, unknown);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, NotFound);
  }

  // A push: unreachable (stage 0, one refresh), rejected (-4 may change), then accepted.
  const KeyPair kp = FreshKey();
  Transaction tx;
  tx.inputs.push_back(MintedInput(*node, kp, 9000));
  tx.outputs.push_back({.value = 9000, .lockingScript = LockByPublicKey(FreshKey().Public), .data = {}});
  auto out = PushTransactionWith(Context::Background(), &roster, tx, RoundTrip, order);
  ASSERT_FALSE(out.err) << out.err->Message();
  EXPECT_TRUE(out.result.accepted);
  ASSERT_EQ(out.result.attempts.size(), 3u);
  EXPECT_EQ(out.result.attempts[0].address, all[0]);
  EXPECT_EQ(out.result.attempts[0].stage, PushNotSent);
  EXPECT_TRUE(Is(*out.result.attempts[0].err, ErrTransport));
  EXPECT_EQ(out.result.attempts[1].stage, PushRejected);
  EXPECT_EQ(out.result.attempts[1].rejection, RejectedWouldNotFit);
  EXPECT_EQ(out.result.attempts[2].stage, PushAccepted);
  EXPECT_EQ(out.result.rejection, NotRejected);

  // Every endpoint failing: one line per endpoint, in the order tried.
  ASSERT_TRUE(node->Set(1, "close.133", "1"));
  ASSERT_TRUE(node->Set(2, "refuse", "1"));
  auto failed = GetUTXOsWith(Context::Background(), &roster, unknown, 0, {}, RoundTrip, order);
  ASSERT_FALSE(failed);
  const std::string msg = failed.error().Message();
  EXPECT_TRUE(msg.starts_with("sdk: GetUTXOs failed on all nodes: " + all[0].String() +
                              ": sdk: transport error: dial: "))
      << msg;
  EXPECT_NE(msg.find("\n" + all[1].String() + ": sdk: transport error: read header: "), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("\n" + all[2].String() + ": sdk: transport error: dial: "), std::string::npos)
      << msg;
}

TEST(LedgerNodeNet, CancelledCallReturnsPromptly) {
  auto node = StartNode({.endpoints = 3, .settings = {"all:delay=20"}});
  ASSERT_TRUE(node);
  FixedRoster roster{node->Endpoints()};
  Hash h{};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = CheckSpendable(ctx, &roster, h);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(r.error().Message().starts_with("sdk: CheckSpendable 127.0.0.1:")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": context canceled")) << r.error().Message();
  EXPECT_LT(took, 5s);
}

TEST(LedgerNodeNet, SlowEndpointsTimeOutWithinTheirShare) {
  // Two endpoints that hold every answer back and one that is down, under a caller's 3 s. Each
  // slow one is asked, holds the request, and is given up with "i/o timeout" when its own share
  // runs out: a third of the 3 s, then half of the 2 s left; the one that is down fails at its
  // dial, and the call has ended before the caller's bound. The time is the test's own, moved
  // only once an endpoint holds its request, so a busy machine cannot stretch an attempt past
  // its share.
  auto node = StartNode({.endpoints = 3, .settings = {"0:delay=20", "1:delay=20", "2:refuse=1"}});
  ASSERT_TRUE(node);
  const std::vector<AddrPort> all = node->Endpoints();
  FixedRoster roster{all};
  KeepOrder order;
  FakeClock clock;
  const MonoTime start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 3s);
  // Each attempt's deadline, as the exchange is given it.
  Queue<MonoTime> asked(all.size());
  const NodeExchange exchange = [&asked](const Context& actx, const AddrPort& at,
                                         std::uint8_t type, std::span<const std::uint8_t> payload) {
    EXPECT_TRUE(asked.TryPush(actx.Deadline().value_or(MonoTime{})));
    return RoundTrip(actx, at, type, payload);
  };
  Reply<Result<UTXOSet>> outcome;
  TaskGroup call;
  call.Spawn([&] { outcome.Set(GetUTXOsWith(ctx, &roster, Hash{}, 0, {}, exchange, order)); });

  // Each of the test's own waits is bounded in real time, so that a fault fails the test
  // instead of hanging it.
  auto bounded = [] { return WithTimeout(Context::Background(), 10s); };
  std::vector<std::int64_t> deadlines;  // in ms from the call's start
  for (int i = 0; i < 3; ++i) {
    auto [wait, stopWaiting] = bounded();
    Result<MonoTime> deadline = asked.Pop(wait);
    if (!deadline) break;
    deadlines.push_back((*deadline - start) / 1ms);
    if (i == 2) break;  // the endpoint that is down
    // Only the node's counters tell that it has read the request and holds its answer.
    while (Requests(*node, i, kMsgGetUTXOs) == 0 && !wait.IsDone())
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Requests(*node, i, kMsgGetUTXOs), 1u) << "endpoint " << i;
    clock.Advance(*deadline - clock.Now());
  }
  auto [waitEnd, stopWaitingEnd] = bounded();
  Result<Result<UTXOSet>> r = outcome.Wait(waitEnd);
  cancel();  // ends the call too, should it still wait
  EXPECT_TRUE(call.Wait());
  EXPECT_EQ(deadlines, (std::vector<std::int64_t>{1000, 2000, 3000}));
  ASSERT_TRUE(r) << "the call did not end once the shares had run out";
  ASSERT_FALSE(*r);
  const std::string msg = r->error().Message();
  EXPECT_EQ(msg.substr(0, msg.find('\n')),
            "sdk: GetUTXOs failed on all nodes: " + all[0].String() + ": sdk: i/o timeout");
  EXPECT_NE(msg.find("\n" + all[1].String() + ": sdk: i/o timeout\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\n" + all[2].String() + ": sdk: transport error: dial: "), std::string::npos)
      << msg;
  EXPECT_TRUE(Is(r->error(), ErrTimeout));
  EXPECT_FALSE(Is(r->error(), ErrDeadlineExceeded)) << msg;
}

}  // namespace
}  // namespace wd::sdk
