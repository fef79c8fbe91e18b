// Funding and signaling against the local ledger node (three loopback endpoints).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv/errors.h"
#include "sdk/local_node.h"
#include "sdk/ops.h"
#include "session/funding.h"
#include "session/network.h"
#include "session/signaling.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

const std::string kSeedHex = testing::LocalSettings().canonicalSeed;

// A roster the test can point at a restarted node.
class SwitchRoster : public sdk::Roster {
 public:
  void Set(std::vector<AddrPort> nodes) {
    std::lock_guard lock(mu_);
    nodes_ = std::move(nodes);
  }
  void Invalidate() override {}
  Result<std::vector<AddrPort>> Pull(const Context&) override {
    std::lock_guard lock(mu_);
    return nodes_;
  }

 private:
  std::mutex mu_;
  std::vector<AddrPort> nodes_;
};

fundingEnv Env() {
  return fundingEnv{.canonicalSeed = [] { return Result<std::string>(kSeedHex); }};
}

// An installation: its state file, its store and its funding.
struct Installation {
  testing::TempDir dir;
  std::unique_ptr<sessionStore> store;
  std::vector<std::string> progress;

  Installation() {
    auto doc = newPersistentState(testing::LocalSettings());
    EXPECT_TRUE(doc);
    store = std::make_unique<sessionStore>(dir.File("state.json"), *doc);
    EXPECT_TRUE(store->WriteCurrent());
  }
  Status Fund(const std::vector<AddrPort>& nodes) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
    auto say = [this](const std::string& s) { progress.push_back(s); };
    Status s = ensureDaemonFunding(ctx, *store, nodes, say, say, Env());
    cancel();
    return s;
  }
  sdk::PrivateKey Key() const {
    sdk::PrivateKey k{};
    auto b = decodeLowerHex(store->Snapshot().identity.publisherPrivateKey, 64);
    std::copy(b->begin(), b->end(), k.begin());
    return k;
  }
  std::size_t Outputs(const std::vector<AddrPort>& nodes) {
    fixedRoster all(nodes);
    sdk::Hash h{};
    auto b = decodeLowerHex(store->Snapshot().identity.hash, 32);
    std::copy(b->begin(), b->end(), h.begin());
    auto set = sdk::GetUTXOs(Context::Background(), &all, h, 0);
    EXPECT_TRUE(set) << set.error().Message();
    return set ? set->utxos.size() : 0;
  }
};

signalRecord Record(std::uint8_t tag) {
  signalRecord r;
  r.ufragPart.fill(tag);
  r.password = "password-" + std::to_string(tag);
  r.candidates = {"candidate:1 1 udp 2130706431 192.168.1." + std::to_string(tag) + " 50000 typ host"};
  return r;
}

class LedgerNet : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    sdk::LocalNodeOptions o;
    o.seedHex = kSeedHex;
    o.cacheDir = cache_.path();
    auto n = sdk::LocalNode::Start(o);
    ASSERT_TRUE(n) << n.error().Message();
    node_ = std::move(*n);
    nodes_ = node_->Endpoints();
  }
  testing::TempDir cache_;
  std::unique_ptr<sdk::LocalNode> node_;
  std::vector<AddrPort> nodes_;
};

TEST_F(LedgerNet, ANewIdentityFundsItselfAndItsRecordReachesAPeer) {
  Installation a, b;
  ASSERT_TRUE(a.Fund(nodes_));
  EXPECT_EQ(a.progress, (std::vector<std::string>{"Creating initial VorlaneNetwork ID UTXO...",
                                                  "Initial VorlaneNetwork ID UTXO ready"}));
  persistentState doc = a.store->Snapshot();
  EXPECT_TRUE(doc.funding.initialFundingComplete);
  EXPECT_FALSE(doc.funding.transaction);
  EXPECT_EQ(a.Outputs(nodes_), 1u);
  // The file holds what the store holds.
  auto loaded = loadStateCandidate(a.store->path(), [] { return Result<DeploymentSettings>(Fail("unused")); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state, doc);

  // A later start only checks.
  a.progress.clear();
  ASSERT_TRUE(a.Fund(nodes_));
  EXPECT_EQ(a.progress, (std::vector<std::string>{"Checking VorlaneNetwork ID UTXOs...", "VorlaneNetwork ID UTXOs ready"}));

  ASSERT_TRUE(b.Fund(nodes_));

  auto roster = std::make_shared<fixedRoster>(nodes_);
  auto coord = newTransactionCoordinator();
  auto pub = newSignalPublisher(Context::Background(), a.Key(), roster, coord, testing::ParseLine);
  ASSERT_TRUE(pub) << pub.error().Message();
  ASSERT_TRUE((*pub)->PublishIfUpdated(Record(7)));

  persistentState ad = a.store->Snapshot();
  auto recv = newSignalReceiver(Context::Background(), ad.identity.hash, ad.identity.publisherPublicKey, roster,
                                testing::ParseLine);
  ASSERT_TRUE(recv) << recv.error().Message();
  auto got = (*recv)->ReceiveIfUpdated();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Record(7));
  auto again = (*recv)->ReceiveIfUpdated();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsZero());

  // A receiver for a key that does not match the hash is refused.
  auto mismatch = newSignalReceiver(Context::Background(), b.store->Snapshot().identity.hash,
                                    ad.identity.publisherPublicKey, roster, testing::ParseLine);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "signaling peer public key does not match the peer hash");
}

TEST_F(LedgerNet, ARejectedPushKeepsTheIntentAndTheNextStartReconcilesIt) {
  Installation a;
  ASSERT_TRUE(node_->Set(-1, "status.131", "-34"));
  Status s = a.Fund(nodes_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "funding: initial transaction rejected with code 9");
  ASSERT_TRUE(a.store->Snapshot().funding.transaction);
  EXPECT_TRUE(a.store->Snapshot().funding.transaction->pushStarted);
  EXPECT_FALSE(a.store->Snapshot().funding.initialFundingComplete);

  // The seed input is still spendable, so the next start pushes the same transaction again.
  ASSERT_TRUE(node_->Set(-1, "status.131", "none"));
  a.progress.clear();
  ASSERT_TRUE(a.Fund(nodes_)) << "the next start funds";
  EXPECT_EQ(a.progress.front(), "Resuming pending funding transaction...");
  EXPECT_TRUE(a.store->Snapshot().funding.initialFundingComplete);
  EXPECT_EQ(a.Outputs(nodes_), 1u);
}

// The node applies a push whose answer never arrives (the client dies first), and the next starts
// run while every endpoint's reads lag behind it: the seed input still looks spendable and the
// outputs absent, so the push is made again and refused with -11 (already applied). The intent
// must survive that refusal: dropped, every later seed output's push is refused the same way (the
// identity's output already exists) and the identity never completes its funding.
TEST_F(LedgerNet, AnAppliedPushRefusedAgainWhileReadsLagKeepsItsIntentUntilTheOutputsShow) {
  Installation a;
  ASSERT_TRUE(node_->Set(-1, "close.131", "apply"));
  Status lost = a.Fund(nodes_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("funding: initial transaction pending: "))
      << lost.error().Message();
  ASSERT_TRUE(a.store->Snapshot().funding.transaction);
  ASSERT_TRUE(node_->Set(-1, "close.131", "none"));

  ASSERT_TRUE(node_->Set(-1, "lag", "3600"));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Status s = a.Fund(nodes_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), fmt::format("funding: initial transaction rejected with code {}",
                                               static_cast<int>(sdk::RejectedDuplicate)));
    auto intent = a.store->Snapshot().funding.transaction;
    ASSERT_TRUE(intent) << "a refused push of an intent that may have been applied keeps the intent";
    EXPECT_TRUE(intent->pushStarted);
    EXPECT_FALSE(a.store->Snapshot().funding.initialFundingComplete);
  }

  ASSERT_TRUE(node_->Set(-1, "lag", "0"));
  a.progress.clear();
  Status s = a.Fund(nodes_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(a.progress, (std::vector<std::string>{"Resuming pending funding transaction...",
                                                  "Pending funding transaction complete"}));
  EXPECT_TRUE(a.store->Snapshot().funding.initialFundingComplete);
  EXPECT_FALSE(a.store->Snapshot().funding.transaction);
  EXPECT_EQ(a.Outputs(nodes_), 1u);
}

TEST_F(LedgerNet, AStoredIntentIsReconciledAfterACrash) {
  Installation a;
  // An intent chosen and stored, but never pushed (a crash before the push).
  {
    auto intent = selectFundingIntent(Context::Background(), a.store->Snapshot(), nodes_, kKindInitial,
                                      kSeedValue, Env());
    ASSERT_TRUE(intent) << intent.error().Message();
    intent->pushStarted = true;
    ASSERT_TRUE(a.store->Update([&](persistentState& d) {
      d.funding.transaction = *intent;
      return Ok();
    }));
  }
  ASSERT_TRUE(a.Fund(nodes_));
  EXPECT_EQ(a.progress.front(), "Resuming pending funding transaction...");
  EXPECT_TRUE(a.store->Snapshot().funding.initialFundingComplete);
  EXPECT_EQ(a.Outputs(nodes_), 1u);

  // Two identities steered to one seed output: b's stored intent names the output a just spent.
  // It can never complete, so it is dropped and b funds itself from another output.
  Installation b;
  sdk::Hash aHash{};
  {
    auto h = decodeLowerHex(a.store->Snapshot().identity.hash, 32);
    std::copy(h->begin(), h->end(), aHash.begin());
  }
  const std::uint32_t taken = kSeedFirstIndex + SeedScanStart(aHash);
  auto seed = DecodeCanonicalSeed(kSeedHex);
  auto out = sdk::ReconstructSeedUTXO(*seed, taken, {0, kSeedValue, {}});
  ASSERT_TRUE(out);
  auto collided = newFundingIntent(b.store->Snapshot().identity.publisherPublicKey, nodes_[0], taken, out->utxo,
                                   kKindInitial, kSeedValue, {kSeedValue});
  ASSERT_TRUE(collided);
  collided->pushStarted = true;
  ASSERT_TRUE(b.store->Update([&](persistentState& d) {
    d.funding.transaction = *collided;
    return Ok();
  }));
  ASSERT_TRUE(b.Fund(nodes_)) << "a stale intent no longer fails every start";
  EXPECT_TRUE(b.store->Snapshot().funding.initialFundingComplete);
  EXPECT_EQ(b.Outputs(nodes_), 1u);

  // An intent whose node has left the roster is reconciled through the roster's nodes: never
  // pushed, so it is chosen afresh at a node that is there.
  Installation c;
  auto gone = selectFundingIntent(Context::Background(), c.store->Snapshot(), nodes_, kKindInitial, kSeedValue,
                                  Env());
  ASSERT_TRUE(gone);
  gone->node = "127.0.0.1:9";
  gone->pushStarted = true;
  ASSERT_TRUE(c.store->Update([&](persistentState& d) {
    d.funding.transaction = *gone;
    return Ok();
  }));
  ASSERT_TRUE(c.Fund(nodes_));
  EXPECT_EQ(c.Outputs(nodes_), 1u);
}

TEST_F(LedgerNet, ALedgerResetIsRepairedByTheNextPublication) {
  Installation a;
  ASSERT_TRUE(a.Fund(nodes_));
  auto roster = std::make_shared<SwitchRoster>();
  roster->Set(nodes_);
  auto pub = newSignalPublisher(Context::Background(), a.Key(), roster, newTransactionCoordinator(),
                                testing::ParseLine);
  ASSERT_TRUE(pub);
  int recoveries = 0;
  (*pub)->SetRecoverFunding([&](const Context& ctx) {
    ++recoveries;
    return recoverFundingInSession(ctx, *a.store, *roster, Env());
  });
  ASSERT_TRUE((*pub)->PublishIfUpdated(Record(1)));
  EXPECT_EQ(recoveries, 0);

  // The node comes back empty: the identity's output and its carrier are gone.
  node_.reset();
  Start();
  roster->Set(nodes_);
  EXPECT_EQ(a.Outputs(nodes_), 0u);
  ASSERT_TRUE((*pub)->PublishIfUpdated(Record(2))) << "the publication refunds the identity and succeeds";
  EXPECT_EQ(recoveries, 1);
  EXPECT_FALSE(a.store->Snapshot().funding.transaction);

  auto ad = a.store->Snapshot();
  auto recv = newSignalReceiver(Context::Background(), ad.identity.hash, ad.identity.publisherPublicKey, roster,
                                testing::ParseLine);
  ASSERT_TRUE(recv);
  auto got = (*recv)->ReceiveIfUpdated();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Record(2));
}

}  // namespace
}  // namespace wd::session
