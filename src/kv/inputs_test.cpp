/*
 * Unit tests of input choice, transaction limits, index arithmetic, confirmation counts and the
 * merging of node answers, all on hand-built outputs. Out makes each output's last hash byte its
 * tag, so a case's outputs stay distinct only while their tags differ. Table cases run under
 * SCOPED_TRACE so a failing expectation names its case. The expected numbers follow from the
 * 120-byte carrier floor plus the fee.
 */
#include "kv/inputs.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "kv/observation.h"
#include "sdk/utxo.h"

namespace wd::kv {
namespace {

// The tag fills every data byte and the last hash byte; value and data still feed UTXOHash first.
sdk::UTXO Out(std::uint64_t value, std::uint8_t tag, sdk::UTXOState state = sdk::UTXOFrozen,
              std::size_t dataLen = 0) {
  sdk::UTXO u;
  u.value = value;
  u.data.assign(dataLen, tag);
  u.lockingScriptHash.fill(0x55);
  u.hash = sdk::UTXOHash(0, value, u.lockingScriptHash, u.data);
  u.hash[31] = tag;  // distinct even for equal contents
  u.state = state;
  return u;
}

using V = std::vector<sdk::UTXO>;

// Unchecked sum, used only on small values.
std::uint64_t Sum(const std::vector<sdk::UTXO>& v) {
  std::uint64_t s = 0;
  for (const auto& u : v) s += u.value;
  return s;
}

TEST(PublicationValueInputs, Cases) {
  struct Case {
    const char* name;
    std::vector<sdk::UTXO> carriers;
    std::vector<sdk::UTXO> funding;
    std::size_t n;
    std::uint64_t fee;
    Code code;
    std::uint64_t outputValue;
    std::size_t inputs;
  } cases[] = {
      {"carriers alone cover", {Out(200, 1), Out(300, 2)}, {Out(1000, 3)}, 200, 0, CodeNone, 500, 2},
      {"largest frozen funding is added", {Out(300, 1)}, {Out(50, 3), Out(1000, 4), Out(400, 5)},
       200, 0, CodeNone, 1300, 2},
      {"committed funding is not spent", {Out(150, 1)}, {Out(400, 3, sdk::UTXOCommitted)}, 200, 0,
       CodeInsufficientValue, 0, 1},
      {"fee comes first", {Out(320, 1)}, {}, 200, 1, CodeInsufficientValue, 0, 1},
      {"fee paid", {Out(321, 1)}, {}, 200, 1, CodeNone, 320, 1},
      {"overflow", {Out(std::numeric_limits<std::uint64_t>::max(), 1), Out(1, 2)}, {}, 0, 0,
       CodeValueOverflow, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Traces: 300 + 1000 = 1300 covers 200 + 120; committed funding is ignored, leaving 150 < 320;
    // a fee of 1 lifts the need to 321.
    const InputChoice got = PublicationValueInputs(c.carriers, c.funding, c.n, c.fee);
    EXPECT_EQ(got.code, c.code);
    if (c.code == CodeNone) {
      EXPECT_EQ(got.outputValue, c.outputValue);
    }
    // An overflow returns no inputs, so the count is checked only otherwise.
    if (c.code != CodeValueOverflow) {
      EXPECT_EQ(got.inputs.size(), c.inputs);
    }
    EXPECT_TRUE(std::is_sorted(got.inputs.begin(), got.inputs.end(),
                               [](const auto& a, const auto& b) { return a.hash < b.hash; }));
  }
  // "value exists but not yet usable" needs all outputs, whatever their state.
  EXPECT_TRUE(FundingCanCover(V{Out(150, 1)}, V{Out(400, 3, sdk::UTXOCommitted)}, 200, 0));
  // 150 alone is below 200 + 120; the committed 400 made the difference above.
  EXPECT_FALSE(FundingCanCover(V{Out(150, 1)}, V{}, 200, 0));
}

TEST(Preflight, Limits) {
  std::vector<sdk::UTXO> many;
  // Tags 0 to 255 give 256 distinct hashes.
  for (int i = 0; i < 256; ++i) many.push_back(Out(1, static_cast<std::uint8_t>(i)));
  std::vector<sdk::UTXO> v255(many.begin(), many.begin() + 255);
  EXPECT_EQ(PreflightTransaction(v255, 0, 0).code, CodeNone);
  EXPECT_EQ(PreflightTransaction(many, 0, 0).code, CodeTooManyInputs);

  // 8 + 120 + 16 × 185 + data: 1048575 bytes fails, 1048574 passes.
  std::vector<sdk::UTXO> big;
  // 128 fixed bytes + 16 × 185 + 15 × 65492 + 63107 = 1048575; one data byte less gives 1048574,
  // the largest size this test accepts.
  for (int i = 0; i < 15; ++i) big.push_back(Out(1000, static_cast<std::uint8_t>(i), sdk::UTXOFrozen, 65492));
  big.push_back(Out(1000, 99, sdk::UTXOFrozen, 63107));
  EXPECT_EQ(PackedBytes(big, 0), 1048575u);
  EXPECT_EQ(PreflightTransaction(big, 0, 0).code, CodeTransactionTooLarge);
  big.back() = Out(1000, 99, sdk::UTXOFrozen, 63106);
  EXPECT_EQ(PreflightTransaction(big, 0, 0).code, CodeNone);
}

TEST(InitInputs, DustAndDataCannotBlockInitialization) {
  std::vector<sdk::UTXO> dust;
  // Tags wrap at 256, so deduplication leaves 256 distinct outputs, still one over the input
  // limit.
  for (int i = 0; i < 300; ++i) dust.push_back(Out(10, static_cast<std::uint8_t>(i)));
  // Spending every frozen output, as a plain rule would, needs too many inputs.
  EXPECT_EQ(PreflightTransaction(InitialPublicationInputs(dust), 0, 0).code, CodeTooManyInputs);
  InputChoice got = InitInputs(dust, 0, {});
  EXPECT_EQ(got.code, CodeNone);
  // 11 × 10 = 110 falls short of 120; the twelfth output reaches it exactly.
  EXPECT_EQ(got.inputs.size(), 12u);
  EXPECT_EQ(got.outputValue, 120u);

  // Outputs that carry data are passed over even when they hold the most value.
  std::vector<sdk::UTXO> laden;
  for (int i = 0; i < 20; ++i)
    laden.push_back(Out(1'000'000, static_cast<std::uint8_t>(i), sdk::UTXOFrozen, 60000));
  // 20 × (185 + 60000) bytes is far past the size limit.
  EXPECT_EQ(PreflightTransaction(InitialPublicationInputs(laden), 0, 0).code,
            CodeTransactionTooLarge);
  laden.push_back(Out(500, 200));
  laden.push_back(Out(130, 201));
  laden.push_back(Out(700, 202, sdk::UTXOCommitted));
  // Laden outputs are skipped for their data and the 700 for being committed; the 500 ranks first
  // and covers 120 alone.
  got = InitInputs(laden, 0, {});
  ASSERT_EQ(got.code, CodeNone);
  ASSERT_EQ(got.inputs.size(), 1u);
  EXPECT_EQ(got.inputs[0].value, 500u);

  // Deterministic whatever the order the nodes listed them in.
  std::mt19937 rng(1);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(dust.begin(), dust.end(), rng);
    const InputChoice again = InitInputs(dust, 0, {});
    EXPECT_EQ(again.inputs, InitInputs(dust, 0, {}).inputs);
    // The sum is 120 after every shuffle, since ranking depends on value and hash, not listing
    // order.
    EXPECT_EQ(Sum(again.inputs), 120u);
  }

  // Too little value: insufficient, and fee counted.
  EXPECT_EQ(InitInputs(V{Out(119, 1)}, 0, {}).code, CodeInsufficientValue);
  EXPECT_EQ(InitInputs(V{Out(120, 1)}, 1, {}).code, CodeInsufficientValue);
  EXPECT_EQ(InitInputs(V{Out(121, 1)}, 1, {}).outputValue, 120u);
}

TEST(InitInputs, EarlierInitInputsComeFirst) {
  const sdk::UTXO small = Out(200, 1);
  const sdk::UTXO large = Out(5000, 2);
  // An earlier Init push spent `small`; a larger output arrived since. Choosing `large` alone
  // would be disjoint from the earlier push and could double-initialize.
  const std::vector<HashSet> pending = {HashSet{small.hash}};
  // small alone covers 120, so it ends the selection before large is reached.
  const InputChoice got = InitInputs(std::vector<sdk::UTXO>{large, small}, 0, pending);
  ASSERT_EQ(got.code, CodeNone);
  ASSERT_EQ(got.inputs.size(), 1u);
  EXPECT_EQ(got.inputs[0].hash, small.hash);
  EXPECT_TRUE(InputsOverlap(got.inputs, pending[0]));
}

TEST(RetainInitInputs, KeepsMinimalSets) {
  const sdk::UTXO a = Out(1, 1), b = Out(1, 2), c = Out(1, 3);
  std::vector<HashSet> pending;
  RetainInitInputs(pending, std::vector<sdk::UTXO>{a, b});
  RetainInitInputs(pending, std::vector<sdk::UTXO>{a, b, c});  // contains a kept set: no change
  ASSERT_EQ(pending.size(), 1u);
  // {a} is a subset of {a, b}, so the superset is dropped.
  RetainInitInputs(pending, std::vector<sdk::UTXO>{a});  // replaces {a, b}
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], HashSet{a.hash});
  // {c} is disjoint from {a}, so both are kept.
  RetainInitInputs(pending, std::vector<sdk::UTXO>{c});
  EXPECT_EQ(pending.size(), 2u);
}

TEST(NextIndexTest, Cases) {
  EXPECT_EQ(NextIndex(7, 9), 10u);
  EXPECT_EQ(NextIndex(7, std::nullopt), 8u);
  // The greater carrier index wins over the attempted one.
  EXPECT_EQ(NextIndex(12, 9), 13u);
  EXPECT_EQ(NextIndex(std::numeric_limits<std::uint64_t>::max(), std::nullopt), std::nullopt);
  // The largest u64 as attempted index also leaves no next index.
  EXPECT_EQ(NextIndex(1, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(PublicationRoundTest, NodeListRules) {
  std::vector<int> required;
  // The expected counts equal the ceiling of 2n/3.
  for (std::uint64_t n = 1; n <= 7; ++n) required.push_back(static_cast<int>(ConfirmationCount(2, n, 3)));
  EXPECT_EQ(required, (std::vector<int>{1, 2, 2, 3, 4, 4, 5}));
  // Expects 3 even though max × 3 does not fit in 64 bits.
  EXPECT_EQ(ConfirmationCount(std::numeric_limits<std::uint64_t>::max(), 3,
                              std::numeric_limits<std::uint64_t>::max()),
            3u);

  const AddrPort v4 = *AddrPort::Parse("127.0.0.1:9000");
  const AddrPort mapped = *AddrPort::Parse("[::ffff:127.0.0.1]:9000");
  const AddrPort other = *AddrPort::Parse("127.0.0.2:9000");
  const AddrPort zero = *AddrPort::Parse("127.0.0.3:0");
  struct Case {
    const char* name;
    std::vector<AddrPort> list;
    std::uint64_t p, q;
    int required;
    const wd::Error* err;
  } cases[] = {
      {"mapped duplicate counts once", {v4, mapped}, 2, 3, 1, nullptr},
      {"three nodes", {v4, other, *AddrPort::Parse("[::1]:9")}, 2, 3, 2, nullptr},
      {"port 0", {v4, zero}, 2, 3, 0, &ErrInvalidRosterAddress},
      {"empty", {}, 2, 3, 0, &ErrInvalidConfirmationRoster},
      {"q below p", {v4}, 3, 2, 0, &ErrInvalidConfirmationRoster},
      {"p zero", {v4}, 0, 2, 0, &ErrInvalidConfirmationRoster},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::FixedRoster roster(c.list);
    // The v4 address and its IPv4-mapped form count as one node, needing 1; three nodes need 2;
    // port 0, an empty roster, q below p and p = 0 are refused.
    auto round = NewPublicationRound(Context::Background(), &roster, c.p, c.q, sdk::SharedRandom());
    if (c.err) {
      ASSERT_FALSE(round);
      EXPECT_TRUE(Is(round.error(), *c.err));
      continue;
    }
    ASSERT_TRUE(round) << round.error().Message();
    EXPECT_EQ(round->required, c.required);
  }
  EXPECT_TRUE(Is(NewPublicationRound(Context::Background(), nullptr, 2, 3, sdk::SharedRandom()).error(),
                 ErrNilRoster));
}

TEST(PublicationViewTest, Merge) {
  const sdk::UTXO committed = Out(500, 1, sdk::UTXOCommitted);
  sdk::UTXO frozen = committed;
  frozen.state = sdk::UTXOFrozen;
  auto set = [](std::vector<sdk::UTXO> v) {
    sdk::UTXOSet s;
    s.utxos = std::move(v);
    s.complete = true;
    return s;
  };
  // Whichever order they arrive in, a frozen report of the same output wins over a committed one.
  for (bool frozenFirst : {false, true}) {
    PublicationView view;
    EXPECT_EQ(view.Add(set({frozenFirst ? frozen : committed}), committed.lockingScriptHash), CodeNone);
    EXPECT_EQ(view.Add(set({frozenFirst ? committed : frozen}), committed.lockingScriptHash), CodeNone);
    EXPECT_EQ(view.Outputs().at(committed.hash).state, sdk::UTXOFrozen);
  }
  sdk::UTXO liar = committed;
  // Same hash but different data: the view refuses the contradiction.
  liar.data = {1};
  PublicationView view;
  EXPECT_EQ(view.Add(set({committed}), committed.lockingScriptHash), CodeNone);
  EXPECT_EQ(view.Add(set({liar}), committed.lockingScriptHash), CodeInvalidUTXOSet);
  sdk::UTXO foreign = Out(5, 9);
  // An output under another locking script hash is refused.
  foreign.lockingScriptHash.fill(0x66);
  EXPECT_EQ(PublicationView().Add(set({foreign}), committed.lockingScriptHash), CodeInvalidUTXOSet);
}

}  // namespace
}  // namespace wd::kv
