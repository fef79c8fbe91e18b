/*
 * Sends each ledger operation through the sdk's matching With call, passing this access's exchange
 * and random source, so a test can substitute both while real use falls back to the TCP round trip
 * and the shared random source.
 */
#include "kv/nodes.h"

namespace wd::kv {

const sdk::NodeExchange& NodeAccess::Exchange() const {
  // A function-local static is built once on first use, so the fallback reference returned here
  // stays valid after the call.
  static const sdk::NodeExchange kTcp = sdk::RoundTrip;
  return exchange ? exchange : kTcp;
}

Result<sdk::UTXOSet> NodeAccess::GetUTXOs(const Context& ctx, sdk::Roster* roster,
                                          const sdk::Hash& lockingScriptHash) const {
  // maxBytes 0: the default limit of 1 MiB.
  return sdk::GetUTXOsWith(ctx, roster, lockingScriptHash, 0, {}, Exchange(), Random());
}

Result<sdk::Spendability> NodeAccess::CheckSpendable(const Context& ctx, sdk::Roster* roster,
                                                     const sdk::Hash& utxoHash) const {
  return sdk::CheckSpendableWith(ctx, roster, utxoHash, {}, Exchange(), Random());
}

sdk::PushOutcome NodeAccess::Push(const Context& ctx, sdk::Roster* roster,
                                  const sdk::Transaction& tx) const {
  return sdk::PushTransactionWith(ctx, roster, tx, Exchange(), Random());
}

}  // namespace wd::kv
