/*
 * Checks the error vocabulary, the log entries built from errors and diagnostics, and Gate's
 * mutual exclusion and cancellation. Errors are matched by text, by Is() against each sentinel,
 * and through As<>, including when wrapped in a publication error and in a join. The logging tests
 * attach a CaptureHandler and compare message, level and the exact key order. The Gate tests use
 * real threads.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "kv/entries.h"
#include "kv/errors.h"
#include "kv/gate.h"

namespace wd::kv {
namespace {

// Codes 4000 and 1003 lie outside the table (1003 sits in the gap between 1002 and 1004). They
// therefore print "unknown error" and match no sentinel, yet As<Error> still returns their code.
TEST(KVError, TextAndSentinel) {
  struct Case {
    Code code;
    const char* op;
    const char* text;
    const wd::Error* sentinel;
  } cases[] = {
      {CodeInsufficientValue, "PublishIfDiffers", "PublishIfDiffers: kv: insufficient value",
       &ErrInsufficientValue},
      {CodeNotFound, "ReceiveIfDiffers", "ReceiveIfDiffers: kv: value not found", &ErrNotFound},
      {CodeInvalidPrivateKey, "NewPublisher", "NewPublisher: kv: invalid private key",
       &ErrInvalidPrivateKey},
      {CodeCarrierNotReady, "Init", "Init: kv: carrier not ready", &ErrCarrierNotReady},
      {static_cast<Code>(4000), "Init", "Init: kv: unknown error", nullptr},
      {static_cast<Code>(1003), "Init", "Init: kv: unknown error", nullptr},
  };
  const wd::Error* all[] = {&ErrKVPairCorrupted, &ErrNotFound, &ErrInsufficientValue,
                            &ErrCarrierNotReady, &ErrInvalidPrivateKey, &ErrTransactionRejected};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const wd::Error e = NewError(c.code, c.op);
    EXPECT_EQ(e.Message(), c.text);
    // Is must hold for the expected sentinel only and fail for every other one in the list.
    for (const wd::Error* s : all) EXPECT_EQ(Is(e, *s), s == c.sentinel);
    ASSERT_NE(As<Error>(e), nullptr);
    EXPECT_EQ(As<Error>(e)->code, c.code);
    // Found through a publication error and through a join.
    const wd::Error pub = NewPublicationError("PublishIfDiffers", PublicationPush, {}, e);
    const wd::Error joined = wd::Error::Join({wd::Error::New("other"), pub});
    if (c.sentinel) {
      EXPECT_TRUE(Is(pub, *c.sentinel));
      EXPECT_TRUE(Is(joined, *c.sentinel));
    }
    // CodeOf reaches the code through both the join and the publication error, even for codes
    // outside the table.
    EXPECT_EQ(CodeOf(joined), c.code);
  }
}

TEST(PublicationErrorText, StageAndCut) {
  const wd::Error cause600 = wd::Error::New(std::string(600, 'x'));
  const wd::Error push = NewPublicationError("Init", PublicationPush, {}, cause600);
  // 600 ASCII characters are cut to the first 512.
  EXPECT_EQ(push.Message(), "Init: publication push failed: " + std::string(512, 'x'));
  const wd::Error conf =
      NewPublicationError("PublishIfDiffers", PublicationConfirmation, {}, NewError(CodeNotConfirmed, "PublishIfDiffers"));
  // The cause's own text keeps its "PublishIfDiffers:" prefix, so the operation name appears
  // twice.
  EXPECT_EQ(conf.Message(),
            "PublishIfDiffers: publication confirmation failed: PublishIfDiffers: kv: publication "
            "not confirmed");
  EXPECT_TRUE(Is(conf, ErrNotConfirmed));
  ASSERT_NE(As<PublicationError>(conf), nullptr);
  EXPECT_EQ(As<PublicationError>(conf)->stage, PublicationConfirmation);
  // The cut counts code points: 600 two-byte characters keep 512 of them, never half of one.
  std::string wide;
  // Each "\xc3\xa9" is two bytes, so 512 code points come to 1024 bytes. Stage 7 prints as "push".
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
  const wd::Error w = NewPublicationError("Init", static_cast<PublicationStage>(7), {},
                                          wd::Error::New(wide));
  EXPECT_EQ(w.Message(), "Init: publication push failed: " + wide.substr(0, 1024));
  // An invalid byte counts as one.
  EXPECT_EQ(CutCodePoints("\xff\xc3\xa9z", 2), "\xff\xc3\xa9");
}

TEST(JoinErrors, AbsentMembers) {
  const wd::Error a = wd::Error::New("a");
  const wd::Error b = wd::Error::New("b");
  EXPECT_FALSE(JoinErrors(std::nullopt, std::nullopt));
  EXPECT_TRUE(JoinErrors(a, std::nullopt)->SameAs(a));
  EXPECT_TRUE(JoinErrors(std::nullopt, b)->SameAs(b));
  const wd::Error j = *JoinErrors(a, b);
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(TerminalEntry, AttributesAndLevels) {
  auto capture = std::make_shared<CaptureHandler>();
  const OptionalLogger logger = Logger(capture);
  sdk::Hash lock{};
  lock.fill(0x11);
  // Each key list shows the fixed pair, then the caller's "node_count", then "error". "code"
  // follows only for coded errors, and "rejection" only for the rejected push. The lower-layer
  // error has no code.
  struct Case {
    const char* name;
    wd::Error err;
    Level level;
    std::vector<std::string> keys;
  } cases[] = {
      {"rejected push",
       NewPublicationError("PublishIfDiffers", PublicationPush, {},
                           NewError(CodeTransactionRejected, "PublishIfDiffers",
                                    sdk::RejectedDuplicate)),
       Level::kError,
       {"operation", "locking_script_hash", "node_count", "error", "code", "rejection"}},
      {"not found", NewError(CodeNotFound, "ReceiveIfDiffers"), Level::kInfo,
       {"operation", "locking_script_hash", "node_count", "error", "code"}},
      {"corrupted", NewError(CodeKVPairCorrupted, "ReceiveIfDiffers"), kLevelFatal,
       {"operation", "locking_script_hash", "node_count", "error", "code"}},
      {"lower layer", wd::Error::New("sdk: no eligible node"), Level::kError,
       {"operation", "locking_script_hash", "node_count", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    LogTerminalError(BackgroundContext(), logger, "Op", lock, c.err,
                     {Attr{"node_count", Value(3)}});
    auto records = capture->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "operation failed");
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(CaptureHandler::Keys(records[0]), c.keys);
    EXPECT_EQ(records[0].Find("operation")->String(), "Op");
    EXPECT_EQ(records[0].Find("error")->Text(), c.err.Message());
    // Only the rejected push has "rejection"; its code is 2000, CodeTransactionRejected.
    if (const Value* r = records[0].Find("rejection")) {
      EXPECT_EQ(records[0].Find("code")->Int64(), 2000);
      EXPECT_EQ(r->Int64(), sdk::RejectedDuplicate);
    }
  }
}

TEST(DiagnosticEntries, Order) {
  auto capture = std::make_shared<CaptureHandler>();
  sdk::Hash h{};
  h[0] = 0xAA;
  // mal has no index, so its entry ends at "value_length". grp carries index 9 and so gets an
  // "index" key.
  selection::Diagnostic mal{selection::DiagnosticMalformed, 2, {h}, {5}, {}, 0, false};
  selection::Diagnostic grp{selection::DiagnosticDifferingGreatestIndex, 2, {h, h}, {1, 2}, {3, 4}, 9, true};
  LogDiagnostics(BackgroundContext(), Logger(capture), "ReceiveIfDiffers", h, {mal, grp});
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "UTXO record is malformed");
  EXPECT_EQ(records[0].level, Level::kDebug);
  EXPECT_EQ(CaptureHandler::Keys(records[0]),
            (std::vector<std::string>{"operation", "locking_script_hash", "condition", "count",
                                      "utxo_hashes", "utxo_values", "value_length"}));
  EXPECT_EQ(records[1].message, "UTXOs carry different values at the greatest index");
  EXPECT_EQ(records[1].level, Level::kWarn);
  // "condition" holds the kind as an integer, which is 8 for the differing-greatest-index kind.
  EXPECT_EQ(records[1].Find("condition")->Int64(), 8);
  EXPECT_EQ(records[1].Find("index")->Uint64(), 9u);
  EXPECT_EQ(records[1].Find("utxo_values")->Text(), "[1 2]");
}

TEST(GateTest, WaiterGivesUpWithItsCause) {
  // The main thread holds the token, so the waiter blocks until its context is cancelled. Acquire
  // must then return exactly the cause passed to cancel.
  Gate gate;
  ASSERT_TRUE(gate.Acquire(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  const wd::Error cause = wd::Error::New("caller gave up");
  std::thread waiter([&] {
    Status s = gate.Acquire(ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(cause));
  });
  // Gives the waiter time to start waiting before the cancellation arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel(cause);
  waiter.join();
  // The holder is unaffected; after its release the token is there at once.
  gate.Release();
  auto [ended, endCancel] = WithCancel(Context::Background());
  endCancel();
  // The context is already cancelled, yet Acquire succeeds because the token is free.
  EXPECT_TRUE(gate.Acquire(ended));
  gate.Release();
}

TEST(GateTest, OneHolderAtATime) {
  Gate gate;
  int inside = 0;
  int most = 0;
  std::vector<std::thread> threads;
  std::mutex mu;
  // Four threads take the gate 50 times each. inside counts current holders under mu, and most
  // records the peak, which must stay at 1.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        ASSERT_TRUE(gate.Acquire(Context::Background()));
        {
          std::lock_guard l(mu);
          most = std::max(most, ++inside);
        }
        // Yielding while inside gives other threads a chance to enter, so a gap in the exclusion
        // would show up in most.
        std::this_thread::yield();
        {
          std::lock_guard l(mu);
          --inside;
        }
        gate.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace wd::kv
