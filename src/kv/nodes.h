// The ledger operations the records use, over one node exchange: the real TCP exchange unless a
// test hands in another.
#pragma once

#include "sdk/ops.h"
#include "sdk/round_trip.h"

namespace wd::kv {

struct NodeAccess {
  sdk::NodeExchange exchange;          // sdk::RoundTrip when empty
  RandomSource* random = nullptr;      // sdk::SharedRandom() when null

  RandomSource& Random() const { return random ? *random : sdk::SharedRandom(); }
  Result<sdk::UTXOSet> GetUTXOs(const Context& ctx, sdk::Roster* roster,
                                const sdk::Hash& lockingScriptHash) const;
  Result<sdk::Spendability> CheckSpendable(const Context& ctx, sdk::Roster* roster,
                                           const sdk::Hash& utxoHash) const;
  sdk::PushOutcome Push(const Context& ctx, sdk::Roster* roster, const sdk::Transaction& tx) const;

 private:
  const sdk::NodeExchange& Exchange() const;
};

}  // namespace wd::kv
