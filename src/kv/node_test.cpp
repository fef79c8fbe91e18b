// The publisher and receiver against the local ledger node with three endpoints.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "base/text.h"
#include "crypto/random.h"
#include "kv/publisher.h"
#include "kv/receiver.h"
#include "kv/selection.h"
#include "sdk/keys.h"
#include "sdk/local_node.h"
#include "sdk/utxo.h"

namespace wd::kv {
namespace {

using namespace std::chrono_literals;

constexpr int kPush = 131;
constexpr int kIsSpendable = 132;
constexpr int kGetUTXOs = 133;

sdk::Bytes B(std::string_view s) { return sdk::Bytes(s.begin(), s.end()); }

class KVNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sdk::LocalNodeOptions options;
    options.endpoints = 3;
    auto n = sdk::LocalNode::Start(options);
    ASSERT_TRUE(n) << n.error().Message();
    node_ = n->release();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(node_, nullptr);
    key_ = sdk::KeyPairFromSeed(crypto::RandomArray<32>());
    roster_ = std::make_shared<sdk::FixedRoster>(node_->Endpoints());
    capture_ = std::make_shared<CaptureHandler>();
  }
  void TearDown() override {
    // Leave no fault behind for the next test.
    for (const char* k : {"lag", "pin", "incomplete"}) ASSERT_TRUE(node_->Set(-1, k, "0"));
    for (const char* k : {"close.131", "status.131", "answer.132", "answer.133"})
      ASSERT_TRUE(node_->Set(-1, k, "none"));
  }

  std::string LockHex() const { return HexEncode(blob::LockingScriptHash(key_.Public)); }
  void Fund(std::uint64_t value) { ASSERT_TRUE(Mint(value)); }

  // A new output locked to the key, frozen at once.
  static Result<nlohmann::json> MintTo(const std::string& lockHex, std::uint64_t value,
                                       const std::string& dataHex = "") {
    nlohmann::json cmd = {{"cmd", "mint"}, {"lock", lockHex}, {"value", value}, {"state", "frozen"}};
    if (!dataHex.empty()) cmd["data"] = dataHex;
    return node_->Control(cmd);
  }
  Result<nlohmann::json> Mint(std::uint64_t value, const std::string& dataHex = "") {
    return MintTo(LockHex(), value, dataHex);
  }

  std::unique_ptr<Publisher> NewTestPublisher(Duration timeout = 15s) {
    auto p = NewPublisher(key_.Private, roster_,
                          {WithTimeout(timeout), WithPollInterval(100ms), WithLogger(Logger(capture_))});
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<Receiver> NewTestReceiver() {
    return NewReceiver(key_.Public, roster_, {WithReceiverLogger(Logger(capture_))});
  }
  // Requests of one message type, summed over the endpoints since the last reset.
  static int Requests(int type) {
    auto r = node_->Control({{"cmd", "stats"}});
    EXPECT_TRUE(r);
    if (!r) return -1;
    int total = 0;
    for (const auto& ep : (*r)["endpoints"]) total += ep["requests"].value(std::to_string(type), 0);
    return total;
  }
  static bool ResetStats() { return node_->Control({{"cmd", "reset_stats"}}).has_value(); }
  bool Logged(std::string_view message) const { return LoggedAt(message).has_value(); }
  std::optional<Level> LoggedAt(std::string_view message) const {
    for (const Record& r : capture_->Records())
      if (r.message == message) return r.level;
    return std::nullopt;
  }
  // A carrier signed by the key, placed on the ledger without a transaction.
  void MintCarrier(std::uint64_t index, std::string_view value) {
    auto u = blob::EncodeOutput(key_.Private, index, 1000, B(value));
    ASSERT_TRUE(u);
    ASSERT_TRUE(Mint(u->value, HexEncode(u->data)));
  }

  static sdk::LocalNode* node_;
  sdk::KeyPair key_;
  std::shared_ptr<sdk::Roster> roster_;
  std::shared_ptr<CaptureHandler> capture_;
  Context ctx_ = Context::Background();
};

sdk::LocalNode* KVNodeTest::node_ = nullptr;

TEST_F(KVNodeTest, InitPublishAndReceive) {
  Fund(100000);
  auto receiver = NewTestReceiver();
  auto nothing = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(Is(nothing.error(), ErrNotFound));

  auto pub = NewTestPublisher();
  ASSERT_TRUE(pub->Init(ctx_)) << "init";
  // Only the initialization record: still nothing to read.
  auto stillNothing = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_FALSE(stillNothing);
  EXPECT_TRUE(Is(stillNothing.error(), ErrNotFound));

  // A second Init finds the carrier and pushes nothing.
  ASSERT_TRUE(ResetStats());
  ASSERT_TRUE(pub->Init(ctx_));
  EXPECT_EQ(Requests(kPush), 0);

  for (std::string_view v : {"first value", "second value"}) {
    SCOPED_TRACE(v);
    Status s = pub->PublishIfDiffers(ctx_, B(v));
    ASSERT_TRUE(s) << s.error().Message();
    auto got = receiver->ReceiveIfDiffers(ctx_);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, B(v));
  }
  EXPECT_TRUE(Logged("publication confirmed"));

  // Unchanged: one spendability question, no full read.
  ASSERT_TRUE(ResetStats());
  auto same = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(Requests(kIsSpendable), 1);
  EXPECT_EQ(Requests(kGetUTXOs), 0);

  // The value this publisher confirmed last: no ledger traffic at all.
  ASSERT_TRUE(pub->PublishIfDiffers(ctx_, B("second value")));
  EXPECT_EQ(Requests(kPush) + Requests(kIsSpendable) + Requests(kGetUTXOs), 1);

  // A new publisher (a restart) republishes the same value at the next index; the receiver
  // reports unchanged and warns that the index moved.
  auto restarted = NewTestPublisher();
  ASSERT_TRUE(restarted->PublishIfDiffers(ctx_, B("second value")));
  auto after = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(Logged("the publication index advanced without a value change"));

  // An empty value is a present value, not "unchanged".
  ASSERT_TRUE(restarted->PublishIfDiffers(ctx_, {}));
  auto empty = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(KVNodeTest, PublishNeedsInitAndValue) {
  auto pub = NewTestPublisher();
  // No output at all: not initialized.
  Status s = pub->PublishIfDiffers(ctx_, B("x"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotInitialized));
  // No funding: Init cannot pay for the carrier.
  s = pub->Init(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInsufficientValue));
  // Exactly the carrier's floor: initializes; a 1-byte value then lacks value.
  Fund(120);
  ASSERT_TRUE(pub->Init(ctx_));
  s = pub->PublishIfDiffers(ctx_, B("x"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInsufficientValue));
  Fund(1);
  EXPECT_TRUE(pub->PublishIfDiffers(ctx_, B("x")));
  // Value too large for a record.
  s = pub->PublishIfDiffers(ctx_, sdk::Bytes(MaxValueBytes + 1, 1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrValueTooLarge));
}

TEST_F(KVNodeTest, InterruptedPushIsResumedByTheNextCall) {
  Fund(100000);
  auto pub = NewTestPublisher();
  ASSERT_TRUE(pub->Init(ctx_));
  ASSERT_TRUE(pub->PublishIfDiffers(ctx_, B("before")));
  // Reads stay pinned to this moment and every push is applied but never answered: the call can
  // neither learn the outcome nor see the new carrier before its caller gives up.
  ASSERT_TRUE(node_->Set(-1, "pin", "1"));
  ASSERT_TRUE(node_->Set(-1, "close.131", "apply"));
  auto [shortCtx, cancel] = WithTimeout(ctx_, 2500ms);
  Status s = pub->PublishIfDiffers(shortCtx, B("after"));
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Message();
  const PublicationError* pe = As<PublicationError>(s.error());
  ASSERT_NE(pe, nullptr) << s.error().Message();
  EXPECT_EQ(pe->stage, PublicationConfirmation);

  // The next call with the same value finds the pushed carrier and only confirms it.
  ASSERT_TRUE(node_->Set(-1, "pin", "0"));
  ASSERT_TRUE(node_->Set(-1, "close.131", "none"));
  ASSERT_TRUE(ResetStats());
  s = pub->PublishIfDiffers(ctx_, B("after"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Requests(kPush), 0);
  auto got = NewTestReceiver()->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, B("after"));
}

TEST_F(KVNodeTest, RejectedPushCarriesTheRejection) {
  Fund(100000);
  auto pub = NewTestPublisher();
  ASSERT_TRUE(pub->Init(ctx_));
  ASSERT_TRUE(node_->Set(-1, "status.131", "-31"));
  capture_->Clear();
  Status s = pub->PublishIfDiffers(ctx_, B("refused"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrTransactionRejected)) << s.error().Message();
  const PublicationError* pe = As<PublicationError>(s.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->stage, PublicationPush);
  EXPECT_EQ(pe->result.attempts.size(), 3u);
  ASSERT_NE(As<Error>(s.error()), nullptr);
  EXPECT_EQ(As<Error>(s.error())->rejection, sdk::RejectedInsufficientFunds);
  const auto records = capture_->Records();
  ASSERT_FALSE(records.empty());
  const Record& failed = records.back();
  EXPECT_EQ(failed.message, "operation failed");
  EXPECT_EQ(CaptureHandler::Keys(failed),
            (std::vector<std::string>{"operation", "locking_script_hash", "node_count", "fee",
                                      "packed_bytes", "index", "error", "code", "rejection"}));
  EXPECT_EQ(failed.Find("index")->Uint64(), 1u);
  EXPECT_EQ(failed.Find("packed_bytes")->Int64(), 8 + 43 + 77 + 7 + 185 + 77);
  EXPECT_EQ(failed.Find("rejection")->Int64(), sdk::RejectedInsufficientFunds);

  // Once the nodes take it, the same value is published again (above the attempted index).
  ASSERT_TRUE(node_->Set(-1, "status.131", "none"));
  s = pub->PublishIfDiffers(ctx_, B("refused"));
  ASSERT_TRUE(s) << s.error().Message();
  auto got = NewTestReceiver()->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, B("refused"));
}

TEST_F(KVNodeTest, LaggingEndpointStillConfirmsThroughTheOthers) {
  Fund(100000);
  ASSERT_TRUE(node_->Set(0, "lag", "30"));
  auto pub = NewTestPublisher();
  ASSERT_TRUE(pub->Init(ctx_));
  Status s = pub->PublishIfDiffers(ctx_, B("value"));
  ASSERT_TRUE(s) << s.error().Message();
}

TEST_F(KVNodeTest, ContradictingEndpointsFailAtOnce) {
  Fund(100000);
  // Two of the three endpoints list an output of another key under this key.
  const sdk::KeyPair other = sdk::KeyPairFromSeed(crypto::RandomArray<32>());
  auto packed = sdk::Pack(0, 500, blob::LockingScriptHash(other.Public), {});
  ASSERT_TRUE(packed);
  sdk::Bytes answer = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  answer.insert(answer.end(), packed->begin(), packed->end());
  ASSERT_TRUE(node_->Set(0, "answer.133", HexEncode(answer)));
  ASSERT_TRUE(node_->Set(1, "answer.133", HexEncode(answer)));
  auto pub = NewTestPublisher();
  ASSERT_TRUE(ResetStats());
  Status s = pub->Init(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInvalidUTXOSet)) << s.error().Message();
  EXPECT_EQ(Requests(kPush), 0);
  // The failure was logged with its code.
  bool found = false;
  for (const Record& r : capture_->Records())
    if (r.message == "operation failed" && r.Find("code") && r.Find("code")->Int64() == 1004)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(KVNodeTest, DustedKeyStillInitializes) {
  // Anyone can send outputs to a publisher hash: 300 small outputs are more inputs than a
  // transaction may have, yet the largest of them covers the carrier. Ten more carry data.
  for (int i = 0; i < 310; ++i) {
    auto minted = i < 300 ? Mint(43 + i) : Mint(1000 + i, HexEncode(sdk::Bytes(60000, i)));
    ASSERT_TRUE(minted) << minted.error().Message();
  }
  auto pub = NewTestPublisher();
  Status s = pub->Init(ctx_);
  ASSERT_TRUE(s) << s.error().Message();
  // The initialization record exists; a publication now lacks only value.
  Fund(50000);
  s = pub->PublishIfDiffers(ctx_, B("after dust"));
  ASSERT_TRUE(s) << s.error().Message();
  auto got = NewTestReceiver()->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, B("after dust"));
}

TEST_F(KVNodeTest, ReceiverKeepsItsValueThroughFailuresAndCorruption) {
  Fund(100000);
  auto pub = NewTestPublisher();
  ASSERT_TRUE(pub->Init(ctx_));
  ASSERT_TRUE(pub->PublishIfDiffers(ctx_, B("kept")));
  auto receiver = NewTestReceiver();
  auto got = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got && got->has_value());

  // Every node fails the spendability question: warn, read everything, still unchanged.
  ASSERT_TRUE(node_->Set(-1, "answer.132", "empty"));
  got = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(Logged("spendability check failed; retrieving the complete UTXO set"));

  // An incomplete answer fails even with a value cached.
  ASSERT_TRUE(node_->Set(-1, "incomplete", "1"));
  got = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrIncompleteUTXOSet));
  ASSERT_TRUE(node_->Set(-1, "incomplete", "0"));
  ASSERT_TRUE(node_->Set(-1, "answer.132", "none"));

  // Two different values at a higher index, and the cached carrier gone: the cached value
  // stays, logged above error.
  auto set = sdk::GetUTXOs(ctx_, roster_.get(), blob::LockingScriptHash(key_.Public), 0);
  ASSERT_TRUE(set);
  const selection::Outcome current = selection::Select(*set, key_.Public);
  ASSERT_EQ(current.kind, selection::KindSelected);
  ASSERT_TRUE(node_->Control({{"cmd", "spend"}, {"hash", HexEncode(current.utxo.hash)}}));
  MintCarrier(5, "one");
  MintCarrier(5, "two");
  capture_->Clear();
  got = receiver->ReceiveIfDiffers(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(LoggedAt("corrupted key-value pair did not replace the cached value"), kLevelFatal);
  // A fresh receiver has nothing to fall back on.
  got = NewTestReceiver()->ReceiveIfDiffers(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrKVPairCorrupted));
  EXPECT_EQ(LoggedAt("operation failed"), kLevelFatal);

  // A missing context is a bad argument.
  const Context missing = Context::Missing();
  got = receiver->ReceiveIfDiffers(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidArgument));
}

}  // namespace
}  // namespace wd::kv
