// Observation and preparation over a scripted exchange: node order, failures, incomplete answers
// and waiting are set exactly, which the real node's shuffling would not allow.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "kv/blob.h"
#include "kv/observation.h"
#include "kv/publisher.h"
#include "sdk/keys.h"
#include "sdk/utxo.h"
#include "sdk/wire.h"

namespace wd::kv {
namespace {

using namespace std::chrono_literals;

// Keeps the node order as given.
class InOrder final : public RandomSource {
 public:
  // Writes zeros over the whole buffer, so any random bytes the caller asks for are fixed.
  void Fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
  // Always picks the top of the range (n - 1), and 0 for an empty range, so every draw is the same
  // from run to run.
  std::uint64_t Below(std::uint64_t n) override { return n == 0 ? 0 : n - 1; }
};
// Shared by every scripted ledger through Access.
InOrder gInOrder;

// Per node: its answer to get_utxos (the outputs and whether it is complete) or a failure;
// is_spendable answers from the node's outputs (frozen: spendable).
class ScriptedLedger {
 public:
  // One node's scripted state. With fail set, every request to the node fails. With incomplete
  // set, get_utxos answers with its first byte 2 instead of 1.
  struct Node {
    std::vector<sdk::UTXO> utxos;
    bool fail = false;
    bool incomplete = false;
  };

  explicit ScriptedLedger(int n) {
    for (int i = 0; i < n; ++i) {
      addresses.push_back(AddrPort(IPAddr::V4(127, 0, 0, 1), static_cast<std::uint16_t>(9000 + i)));
      nodes[addresses.back()] = Node{};
    }
  }

  // The exchange captures this ledger, so the ledger must outlive any publisher or round that uses
  // the returned access.
  NodeAccess Access() {
    NodeAccess a;
    a.random = &gInOrder;
    a.exchange = [this](const Context&, const AddrPort& node, std::uint8_t type,
                        std::span<const std::uint8_t> payload) { return Answer(node, type, payload); };
    return a;
  }

  // Gives every node the same outputs, so a merged view of several answers still holds each output
  // once.
  void SetAll(const std::vector<sdk::UTXO>& utxos) {
    std::lock_guard l(mu);
    for (auto& [_, n] : nodes) n.utxos = utxos;
  }
  // Nodes are picked by their position in addresses.
  void Configure(int i, std::function<void(Node&)> f) {
    std::lock_guard l(mu);
    f(nodes[addresses[i]]);
  }
  // Counts every request of this type, including those to failing nodes, because Answer counts
  // before it checks fail.
  int Requests(std::uint8_t type) {
    std::lock_guard l(mu);
    return counts[type];
  }

  std::vector<AddrPort> addresses;

 private:
  // Requests can come from several threads at once, so the whole answer is built under the lock.
  sdk::ExchangeResult Answer(const AddrPort& addr, std::uint8_t type,
                             std::span<const std::uint8_t> payload) {
    std::lock_guard l(mu);
    ++counts[type];
    Node& n = nodes[addr];
    if (n.fail) return {Fail(wd::Error::New("scripted: node down")), false};
    if (type == sdk::kMsgGetUTXOs) {
      // The answer starts with one status byte, followed by the committed count and the frozen
      // count as 4-byte big-endian numbers, and then the packed outputs.
      sdk::Bytes out = {static_cast<std::uint8_t>(n.incomplete ? 2 : 1)};
      std::uint32_t committed = 0, frozen = 0;
      sdk::Bytes packed;
      // Pass 0 packs every output that is not frozen, and pass 1 packs the frozen ones, so
      // committed outputs always come first in the packed bytes.
      for (int pass = 0; pass < 2; ++pass)
        for (const sdk::UTXO& u : n.utxos) {
          if ((u.state == sdk::UTXOFrozen) != (pass == 1)) continue;
          auto p = sdk::Pack(u.version, u.value, u.lockingScriptHash, u.data);
          packed.insert(packed.end(), p->begin(), p->end());
          // Adds one to the counter of the current pass: committed on pass 0, frozen on pass 1.
          ++(pass ? frozen : committed);
        }
      // Writes each count high byte first. For example, committed = 1 becomes 00 00 00 01.
      for (std::uint32_t v : {committed, frozen})
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
      out.insert(out.end(), packed.begin(), packed.end());
      return {out, true};
    }
    if (type == sdk::kMsgIsSpendable) {
      // A hash matching none of the node's outputs answers -3. A frozen output answers 10, and an
      // output in any other state answers 11.
      std::int8_t status = -3;
      for (const sdk::UTXO& u : n.utxos)
        if (std::equal(u.hash.begin(), u.hash.end(), payload.begin()))
          status = u.state == sdk::UTXOFrozen ? 10 : 11;
      return {sdk::Bytes{static_cast<std::uint8_t>(status)}, true};
    }
    return {Fail(wd::Error::New("scripted: unexpected request")), true};
  }

  // Guards nodes and counts, which are read from test threads while a publisher call is running.
  std::mutex mu;
  std::map<AddrPort, Node> nodes;
  std::map<std::uint8_t, int> counts;
};

// Counts invalidations, for the roster refresh after a node failure.
class CountingRoster final : public sdk::Roster {
 public:
  // Pull always returns the same list. Invalidate only counts calls, so a test can check how often
  // a refresh was asked for.
  explicit CountingRoster(std::vector<AddrPort> a) : a_(std::move(a)) {}
  void Invalidate() override { ++invalidated; }
  Result<std::vector<AddrPort>> Pull(const Context&) override { return a_; }
  // Atomic, so the test thread can read it without taking a lock.
  std::atomic<int> invalidated{0};

 private:
  std::vector<AddrPort> a_;
};

// Every signed record and funding output in these tests belongs to this key.
const sdk::KeyPair kKey = sdk::KeyPairFromSeed(std::array<std::uint8_t, 32>{9});

// Builds an unsigned funding output (version 0, no data) locked to kKey. Its hash is computed from
// those same fields, so lookups by hash find it.
sdk::UTXO Funding(std::uint64_t value, sdk::UTXOState state) {
  sdk::UTXO u;
  u.value = value;
  u.lockingScriptHash = blob::LockingScriptHash(kKey.Public);
  u.hash = sdk::UTXOHash(0, value, u.lockingScriptHash, u.data);
  u.state = state;
  return u;
}

// A call scope over the scripted exchange with a plain context.
class TestScope final : public PublicationCallScope {
 public:
  // Active stays true as long as the background context is not done, and that context is never
  // done. nodeCount stays -1 until a round records one.
  TestScope(NodeAccess nodes) : nodes_(std::move(nodes)) {}
  const Context& CallContext() const override { return ctx_; }
  bool Active() override { return !ctx_.IsDone(); }
  // Only warnings that carry an error are counted.
  void Warn(const std::optional<wd::Error>& err) override {
    if (err) ++warnings;
  }
  void RecordNodeCount(int n) override { nodeCount = n; }
  const sdk::PublicKey& PublicKey() const override { return kKey.Public; }
  const sdk::Hash& LockingScriptHash() const override { return lock_; }
  const NodeAccess& Nodes() const override { return nodes_; }
  int warnings = 0;
  int nodeCount = -1;

 private:
  Context ctx_ = Context::Background();
  NodeAccess nodes_;
  sdk::Hash lock_ = blob::LockingScriptHash(kKey.Public);
};

// With a quorum of 2 of 3 nodes, the round stops once two complete answers arrive. So in the third
// case the failing third node is never asked, and complete counts only the nodes that were asked.
TEST(ObservePublicationRound, FailuresAndIncompleteAnswers) {
  struct Case {
    const char* name;
    std::vector<int> behaviour;  // per node in order: 0 complete, 1 incomplete, 2 fails
    int complete;
    Code code;
    bool hasError;
    bool failed;
  } cases[] = {
      {"fail, incomplete, complete", {2, 1, 0}, 1, CodeIncompleteUTXOSet, false, true},
      {"complete, fail, fail: the last node's error", {0, 2, 2}, 1, CodeNone, true, true},
      {"complete, complete: quorum before the third", {0, 0, 2}, 2, CodeNone, false, false},
      {"all incomplete", {1, 1, 1}, 0, CodeIncompleteUTXOSet, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLedger ledger(3);
    ledger.SetAll({Funding(500, sdk::UTXOFrozen)});
    for (int i = 0; i < 3; ++i)
      ledger.Configure(i, [&](ScriptedLedger::Node& n) {
        n.incomplete = c.behaviour[i] == 1;
        n.fail = c.behaviour[i] == 2;
      });
    TestScope scope(ledger.Access());
    sdk::FixedRoster roster(ledger.addresses);
    // Building the round pulls the roster and reports its size to the scope, which the next check
    // reads.
    auto round = NewCallRound(scope, &roster, 2, 3);
    ASSERT_TRUE(round);
    EXPECT_EQ(scope.nodeCount, 3);
    // InOrder keeps the roster's order, so node i of the ledger is asked i-th.
    ASSERT_EQ(round->addresses, ledger.addresses);
    const ObservationResult r = ObservePublicationRound(scope, *round, false);
    EXPECT_EQ(r.observation.complete, c.complete);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.has_value(), c.hasError);
    EXPECT_EQ(r.observation.failed, c.failed);
    // Each node holds the same single output, so the view has one output no matter how many nodes
    // answered.
    EXPECT_EQ(r.observation.view.Outputs().size(), 1u);
  }
}

// In initialization mode the round ends at the first answer that shows a carrier, even an
// incomplete one. So only node 0 is asked, no complete answer is counted, and no incomplete-set
// code is raised.
TEST(ObservePublicationRound, InitStopsAtTheFirstCarrier) {
  ScriptedLedger ledger(3);
  // Encodes an index-0 record with no value and a monetary value of 200. That is the shape of an
  // initialization record.
  auto carrier = blob::EncodeOutput(kKey.Private, 0, 200, {});
  ASSERT_TRUE(carrier);
  carrier->state = sdk::UTXOFrozen;
  ledger.SetAll({*carrier});
  ledger.Configure(0, [](ScriptedLedger::Node& n) { n.incomplete = true; });
  TestScope scope(ledger.Access());
  sdk::FixedRoster roster(ledger.addresses);
  auto round = NewCallRound(scope, &roster, 2, 3);
  ASSERT_TRUE(round);
  const ObservationResult r = ObservePublicationRound(scope, *round, true);
  EXPECT_EQ(r.code, CodeNone);
  EXPECT_EQ(r.observation.complete, 0);
  EXPECT_EQ(ledger.Requests(sdk::kMsgGetUTXOs), 1);
}

// Each publisher polls every 50 ms, talks only to the scripted ledger and logs into capture_.
class PreparationTest : public ::testing::Test {
 protected:
  std::unique_ptr<Publisher> Make(Duration timeout) {
    auto p = NewPublisher(kKey.Private, roster_,
                          {WithTimeout(timeout), WithPollInterval(50ms),
                           WithNodeAccess(ledger_.Access()), WithLogger(Logger(capture_))});
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  // Declared before roster_, because roster_'s initializer reads ledger_.addresses, and members
  // are initialized in declaration order.
  ScriptedLedger ledger_{3};
  std::shared_ptr<CountingRoster> roster_ = std::make_shared<CountingRoster>(ledger_.addresses);
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// Committed funding never turns frozen, so Init keeps polling until its 400 ms timeout. Each pass
// asks at least the two nodes of the default 2-of-3 quorum, so more than two get_utxos requests
// means there was more than one pass.
TEST_F(PreparationTest, CommittedFundingWaitsAsNotReady) {
  ledger_.SetAll({Funding(5000, sdk::UTXOCommitted)});
  auto pub = Make(400ms);
  Status s = pub->Init(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCarrierNotReady)) << s.error().Message();
  EXPECT_GT(ledger_.Requests(sdk::kMsgGetUTXOs), 2);  // more than one pass
  // The "operation failed" entry names the node count, then the error and its code.
  const auto records = capture_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(CaptureHandler::Keys(records.back()),
            (std::vector<std::string>{"operation", "locking_script_hash", "node_count", "error",
                                      "code"}));
  EXPECT_EQ(records.back().Find("code")->Int64(), 2008);
}

// Frozen funding without any carrier is already final, so one pass decides. Two requests are the
// default fraction 2/3 of three nodes, and nothing is pushed.
TEST_F(PreparationTest, NotInitializedReadsOnce) {
  ledger_.SetAll({Funding(5000, sdk::UTXOFrozen)});
  auto pub = Make(5s);
  Status s = pub->PublishIfDiffers(Context::Background(), sdk::Bytes{1});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotInitialized));
  EXPECT_EQ(ledger_.Requests(sdk::kMsgGetUTXOs), 2);  // one pass: the quorum of three
  EXPECT_EQ(ledger_.Requests(sdk::kMsgPush), 0);
}

// Every node fails on every pass for 300 ms, but the roster is invalidated only once. The node's
// own error text reaches the returned error.
TEST_F(PreparationTest, NodeFailureRefreshesTheRosterOnce) {
  ledger_.SetAll({Funding(5000, sdk::UTXOCommitted)});
  for (int i = 0; i < 3; ++i) ledger_.Configure(i, [](ScriptedLedger::Node& n) { n.fail = true; });
  auto pub = Make(300ms);
  Status s = pub->Init(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(roster_->invalidated.load(), 1);
  EXPECT_NE(s.error().Message().find("scripted: node down"), std::string::npos) << s.error().Message();
  // One warning per call, however many nodes failed.
  int warnings = 0;
  for (const Record& r : capture_->Records())
    if (r.message == "publication observation failed") ++warnings;
  EXPECT_EQ(warnings, 1);
}

// The stopper waits until at least a second pass has begun, then cancels with its own error. Init
// must return that exact error, not a generic cancellation.
TEST_F(PreparationTest, CallerCancelWhileWaitingReturnsTheCallersCause) {
  ledger_.SetAll({Funding(5000, sdk::UTXOCommitted)});
  auto pub = Make(30s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const wd::Error cause = wd::Error::New("caller stopped");
  std::thread stopper([&] {
    while (ledger_.Requests(sdk::kMsgGetUTXOs) < 4) std::this_thread::sleep_for(5ms);
    cancel(cause);
  });
  Status s = pub->Init(ctx);
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(cause)) << s.error().Message();
}

// The first Init holds the gate while it polls for up to 2 s. The second call cannot get the gate
// within its 100 ms deadline and fails with the deadline error. join then waits for the first
// call's own timeout.
TEST_F(PreparationTest, SecondCallWaitsForTheGateAndGivesUp) {
  ledger_.SetAll({Funding(5000, sdk::UTXOCommitted)});
  auto pub = Make(2s);
  std::thread first([&] { (void)pub->Init(Context::Background()); });
  while (ledger_.Requests(sdk::kMsgGetUTXOs) < 1) std::this_thread::sleep_for(2ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Status s = pub->Init(ctx);
  cancel();
  first.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Message();
}

// An empty roster is enough, because every case here fails before any node is needed.
TEST(NewPublisherTest, BadSettings) {
  auto roster = std::make_shared<sdk::FixedRoster>(std::vector<AddrPort>{});
  struct Case {
    const char* name;
    std::vector<PublisherOption> options;
  } cases[] = {
      {"p zero", {WithQuorum(0, 3)}},
      {"q below p", {WithQuorum(3, 2)}},
      {"no time-out", {WithTimeout(Duration::zero())}},
      {"no poll interval", {WithPollInterval(-1ms)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPublisher(kKey.Private, roster, c.options);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), ErrInvalidArgument));
    EXPECT_EQ(p.error().Message(), "NewPublisher: kv: invalid argument");
  }
  sdk::PrivateKey bad = kKey.Private;
  // Flipping one bit at byte 40 makes NewPublisher reject the key as invalid.
  bad[40] ^= 1;
  auto p = NewPublisher(bad, roster);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrInvalidPrivateKey));
}

}  // namespace
}  // namespace wd::kv
