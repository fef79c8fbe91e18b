/*
 * Table tests for the funding rules: decideReconcile and decidePush are checked against named sets
 * of facts, StageOf against the three shapes of an intent, SeedScanStart against its wrap point,
 * and newFundingIntent, restoreUTXO and fundingTransaction against one seed output at index 1234
 * built from the local test settings. Each table case prints its name when it fails.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "sdk/keys.h"
#include "sdk/script.h"
#include "session/funding.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

TEST(FundingRules, ReconcileDecisions) {
  using A = ReconcileAction;
  using S = sdk::Spendability;
  // Fields left out of a case take ReconcileFacts' defaults: node in the roster, outputs not
  // spendable, no input status and no identity outputs. Read together, the cases say that
  // spendable outputs complete whatever else holds, a spendable input is pushed again only while
  // its node is in the roster, a spent input stays pending only if the identity already owns
  // outputs, and a missing status is pending.
  struct Case {
    const char* name;
    ReconcileFacts facts;
    A want;
  } cases[] = {
      {"outputs visible", {.outputsSpendable = true, .inputStatus = S::NotSpendable}, A::Complete},
      {"outputs visible, node gone", {.nodeInRoster = false, .outputsSpendable = true}, A::Complete},
      {"input unspent: push again", {.inputStatus = S::Spendable}, A::Execute},
      {"input unspent, node gone: choose afresh", {.nodeInRoster = false, .inputStatus = S::Spendable}, A::Replace},
      {"input status unknown", {}, A::Pending},
      {"input spent, our outputs appear", {.inputStatus = S::NotSpendable, .identityHasOutputs = true}, A::Pending},
      {"input spent by someone else", {.inputStatus = S::NotSpendable}, A::Replace},
      {"input forgotten by the ledger", {.inputStatus = S::NotFound}, A::Replace},
      {"input spent, node gone, nothing of ours", {.nodeInRoster = false, .inputStatus = S::NotSpendable}, A::Replace},
      {"node status unknown", {.inputStatus = S::SpendabilityUnknown, .identityHasOutputs = true}, A::Pending},
  };
  for (const auto& c : cases) EXPECT_EQ(decideReconcile(c.facts), c.want) << c.name;
}

TEST(FundingRules, PushVerdicts) {
  auto attempt = [](sdk::PushStage stage, sdk::TransactionRejection r = sdk::NotRejected) {
    sdk::NodeAttempt a{*AddrPort::Parse("127.0.0.1:1")};
    a.stage = stage;
    a.rejection = r;
    return a;
  };
  // The cases show that pushError turns any result into Pending, even an accepted one, while a
  // rejection without an error is Rejected even when it is the already-applied refusal or follows
  // an ambiguous attempt.
  struct Case {
    const char* name;
    sdk::TransactionResult result;
    bool err;
    PushVerdict want;
  } cases[] = {
      {"accepted", {.accepted = true, .attempts = {attempt(sdk::PushAccepted)}}, false, PushVerdict::Confirm},
      {"rejected everywhere",
       {.rejection = sdk::RejectedUTXONotSpendable,
        .attempts = {attempt(sdk::PushRejected, sdk::RejectedUTXONotSpendable)}},
       false, PushVerdict::Rejected},
      {"refused as already applied",
       {.rejection = sdk::RejectedDuplicate, .attempts = {attempt(sdk::PushRejected, sdk::RejectedDuplicate)}},
       false, PushVerdict::Rejected},
      {"rejected after an ambiguous attempt",
       {.rejection = sdk::RejectedUTXONotSpendable,
        .attempts = {attempt(sdk::PushAmbiguous), attempt(sdk::PushRejected, sdk::RejectedUTXONotSpendable)}},
       false, PushVerdict::Rejected},
      {"not sent", {.attempts = {attempt(sdk::PushNotSent)}}, true, PushVerdict::Pending},
      {"ambiguous", {.attempts = {attempt(sdk::PushAmbiguous)}}, true, PushVerdict::Pending},
      {"accepted with an error", {.accepted = true, .attempts = {attempt(sdk::PushAccepted)}}, true,
       PushVerdict::Pending},
  };
  for (const auto& c : cases) EXPECT_EQ(decidePush(c.result, c.err), c.want) << c.name;

  EXPECT_EQ(StageOf({}), IntentStage::None);
  // A stored intent counts as Chosen until pushStarted is set, then as Pushing.
  EXPECT_EQ(StageOf({.transaction = fundingIntent{}}), IntentStage::Chosen);
  EXPECT_EQ(StageOf({.transaction = fundingIntent{.pushStarted = true}}), IntentStage::Pushing);
}

TEST(FundingRules, TheSeedScanStartsAtTheIdentityHashAndWraps) {
  sdk::Hash h{};
  EXPECT_EQ(SeedScanStart(h), 0u);  // index 1000
  h[5] = 0x01;
  h[6] = 0x82;
  h[7] = 0xB7;  // 98999: index 99999, then 1000
  EXPECT_EQ(SeedScanStart(h), 98999u);
  // The wrap traced through the formula: 1000 + (98999 + 1) % 99000 = 1000 + 0, so the index after
  // the last one scanned returns to the first.
  EXPECT_EQ(kSeedFirstIndex + (SeedScanStart(h) + 1) % kSeedCount, 1000u);
}

TEST(FundingRules, IntentsAndStoredOutputs) {
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  auto seed = DecodeCanonicalSeed(testing::LocalSettings().canonicalSeed);
  ASSERT_TRUE(seed);
  // The seed output is rebuilt at index 1234 carrying the full kSeedValue, so an initial intent
  // with the single output value kSeedValue spends it whole.
  auto out = sdk::ReconstructSeedUTXO(*seed, 1234, {0, kSeedValue, {}});
  ASSERT_TRUE(out);
  AddrPort node = *AddrPort::Parse("127.0.0.2:20000");
  auto intent = newFundingIntent(doc->identity.publisherPublicKey, node, 1234, out->utxo, kKindInitial,
                                 kSeedValue, {kSeedValue});
  ASSERT_TRUE(intent) << intent.error().Message();
  EXPECT_EQ(intent->node, "127.0.0.2:20000");
  EXPECT_FALSE(intent->pushStarted);
  ASSERT_EQ(intent->expectedOutputHashes->size(), 1u);

  // The stored input restores to the same output; an altered one is refused.
  auto back = restoreUTXO(intent->input);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash, out->utxo.hash);
  persistedUTXO altered = intent->input;
  // Changing one stored field without its hash must be caught by restoreUTXO's comparison of the
  // hash with the contents.
  altered.value += 1;
  auto bad = restoreUTXO(altered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "persisted UTXO hash does not match its contents");

  // The transaction spends the seed output whole into the identity's one output.
  fundingEnv env{.canonicalSeed = [] { return Result<std::string>(testing::LocalSettings().canonicalSeed); }};
  auto tx = fundingTransaction(*doc, *intent, env);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_EQ(tx->outputs.size(), 1u);
  EXPECT_EQ(tx->outputs[0].value, kSeedValue);
  auto built = sdk::Build(*tx, 0);
  ASSERT_TRUE(built) << built.error().Message();
  // The expected hash stored in the intent is compared, in its encoded text form, with the hash of
  // output 0 of the built transaction.
  EXPECT_EQ(encodeHash(built->outputs[0].hash), (*intent->expectedOutputHashes)[0]);

  // An intent whose index does not match its input is refused before any push.
  fundingIntent moved = *intent;
  moved.index = 1235;
  auto wrong = fundingTransaction(*doc, moved, env);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "funding: canonical seed input does not match its index");

  // A charge whose listed output values are two of 5000 is refused by newFundingIntent, and an
  // unknown kind such as "gift" is refused by fundingOutputValues.
  EXPECT_FALSE(newFundingIntent(doc->identity.publisherPublicKey, node, 1234, out->utxo, kKindCharge, kSeedValue,
                                {5000, 5000}));
  EXPECT_FALSE(fundingOutputValues(kSeedValue, "gift", kSeedValue));
}

}  // namespace
}  // namespace wd::session
