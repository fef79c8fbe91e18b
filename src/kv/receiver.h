// Reads the current value of one key from the ledger and reports it only when it differs from
// the value returned before. While the carrier of the last value is still unspent, nothing was
// published since, so one spendability question replaces the full read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "kv/entries.h"
#include "kv/gate.h"
#include "kv/nodes.h"
#include "sdk/ops.h"
#include "sdk/roster.h"

namespace wd::kv {

struct ReceiverConfig {
  OptionalLogger logger;
  NodeAccess nodes;  // tests hand in another exchange
};
using ReceiverOption = std::function<void(ReceiverConfig&)>;
ReceiverOption WithReceiverLogger(Logger logger);
ReceiverOption WithReceiverNodeAccess(NodeAccess nodes);

class Receiver {
 public:
  // A value (possibly empty) when it changed; nothing when unchanged. The call holds the
  // receiver's gate for its whole length.
  Result<std::optional<sdk::Bytes>> ReceiveIfDiffers(const Context& ctx);

  const sdk::Hash& LockingScriptHash() const { return lockingScriptHash_; }

 private:
  friend std::unique_ptr<Receiver> NewReceiver(const sdk::PublicKey&,
                                               std::shared_ptr<sdk::Roster>,
                                               std::vector<ReceiverOption>);
  Receiver() = default;
  Result<std::optional<sdk::Bytes>> Receive(const Context& ctx, std::vector<Attr>& attrs);

  sdk::PublicKey publicKey_{};
  sdk::Hash lockingScriptHash_{};
  std::shared_ptr<sdk::Roster> roster_;
  ReceiverConfig config_;
  Gate gate_;
  sdk::UTXO cachedUTXO_;
  bool hasCached_ = false;
};

std::unique_ptr<Receiver> NewReceiver(const sdk::PublicKey& publicKey,
                                      std::shared_ptr<sdk::Roster> roster,
                                      std::vector<ReceiverOption> options = {});

}  // namespace wd::kv
