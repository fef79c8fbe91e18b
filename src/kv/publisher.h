// Writes one key's value to the ledger as a chain of carriers: each publication spends the key's
// previous carriers (and as much funding as needed) into one new carrier with the next index,
// after reading the key's outputs from a quorum of nodes, and returns only once a quorum shows
// the new carrier as the key's one and only carrier.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "kv/entries.h"
#include "kv/errors.h"
#include "kv/gate.h"
#include "kv/inputs.h"
#include "kv/nodes.h"
#include "sdk/ops.h"
#include "sdk/roster.h"

namespace wd::kv {

struct PublisherConfig {
  OptionalLogger logger;
  std::uint64_t fee = 0;
  std::uint64_t fractionP = 2;
  std::uint64_t fractionQ = 3;
  Duration timeout = std::chrono::seconds(120);
  Duration pollInterval = std::chrono::seconds(1);
  NodeAccess nodes;  // tests hand in another exchange
};
using PublisherOption = std::function<void(PublisherConfig&)>;
PublisherOption WithLogger(Logger logger);
PublisherOption WithFee(std::uint64_t fee);
PublisherOption WithQuorum(std::uint64_t p, std::uint64_t q);
PublisherOption WithTimeout(Duration timeout);
PublisherOption WithPollInterval(Duration interval);
PublisherOption WithNodeAccess(NodeAccess nodes);

// A pushed publication not yet confirmed.
struct PublicationAttempt {
  bool initialize = false;
  sdk::Bytes value;
  std::vector<sdk::UTXO> inputs;  // distinct, sorted by hash
  sdk::Hash expected{};           // the new carrier
  sdk::TransactionResult result;
};
// Accepted, or some node's attempt ended accepted or ambiguous.
bool PossiblyDelivered(const sdk::TransactionResult& result);

class Publisher {
 public:
  // Creates the key's initialization record from its frozen funding; nothing when the key
  // already has a carrier.
  Status Init(const Context& ctx);
  // Publishes the value as the key's next record unless this publisher last confirmed the same
  // value.
  Status PublishIfDiffers(const Context& ctx, std::span<const std::uint8_t> value);

  const sdk::Hash& LockingScriptHash() const { return lockingScriptHash_; }
  const sdk::PublicKey& PublicKey() const { return publicKey_; }

 private:
  friend class PublicationCall;
  friend Result<std::unique_ptr<Publisher>> NewPublisher(const sdk::PrivateKey&,
                                                         std::shared_ptr<sdk::Roster>,
                                                         std::vector<PublisherOption>);
  Publisher() = default;
  Status Execute(const Context& caller, const char* op,
                 std::optional<std::span<const std::uint8_t>> value);

  sdk::PrivateKey privateKey_{};
  sdk::PublicKey publicKey_{};
  sdk::Hash lockingScriptHash_{};
  std::shared_ptr<sdk::Roster> roster_;
  PublisherConfig config_;
  Gate gate_;
  std::optional<sdk::Bytes> lastValue_;
  std::optional<std::uint64_t> attemptedIndex_;
  std::optional<PublicationAttempt> pending_;
  std::vector<HashSet> pendingInitInputs_;
};

Result<std::unique_ptr<Publisher>> NewPublisher(const sdk::PrivateKey& privateKey,
                                                std::shared_ptr<sdk::Roster> roster,
                                                std::vector<PublisherOption> options = {});

}  // namespace wd::kv
