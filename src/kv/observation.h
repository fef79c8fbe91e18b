// What a publication pass shares between preparation and confirmation: the node set of one pass,
// the merged view of the key's outputs on those nodes, its split into carriers and funding, and
// the observation that asks the nodes in turn until a quorum of complete answers is reached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "kv/errors.h"
#include "kv/nodes.h"
#include "sdk/ops.h"
#include "sdk/roster.h"

namespace wd::kv {

inline const wd::Error ErrNilRoster = wd::Error::New("kv: nil roster");
inline const wd::Error ErrInvalidRosterAddress = wd::Error::New("kv: invalid roster address");
inline const wd::Error ErrInvalidConfirmationRoster =
    wd::Error::New("kv: invalid confirmation roster");

// What a pass needs of the publisher call that runs it: the call context, whether the call is
// still active, the call's once-per-call observation warning, and where the roster's node count
// goes for the log.
class PublicationCallScope {
 public:
  virtual ~PublicationCallScope() = default;
  virtual const Context& CallContext() const = 0;
  virtual bool Active() = 0;
  virtual void Warn(const std::optional<wd::Error>& err) = 0;
  virtual void RecordNodeCount(int nodeCount) = 0;
  virtual const sdk::PublicKey& PublicKey() const = 0;
  virtual const sdk::Hash& LockingScriptHash() const = 0;
  virtual const NodeAccess& Nodes() const = 0;
};

struct PublicationRound {
  std::vector<AddrPort> addresses;
  int required = 0;
};

// ceil(p × n / q), exactly.
std::uint64_t ConfirmationCount(std::uint64_t p, std::uint64_t n, std::uint64_t q);

Result<PublicationRound> NewPublicationRound(const Context& ctx, sdk::Roster* roster,
                                             std::uint64_t p, std::uint64_t q,
                                             RandomSource& random);

// A pass of the call: the publisher's roster through an observer that records the node count.
Result<PublicationRound> NewCallRound(PublicationCallScope& call, sdk::Roster* roster,
                                      std::uint64_t p, std::uint64_t q);

// Every output locked to the key, as the nodes of one pass reported them.
class PublicationView {
 public:
  // CodeNone when merged; CodeInvalidUTXOSet for a foreign lock or two differing reports of one
  // output (the view may then hold part of the set and is to be abandoned).
  Code Add(const sdk::UTXOSet& set, const sdk::Hash& lockingScriptHash);

  struct Classified {
    std::vector<sdk::UTXO> carriers;  // authenticated records of the key, by hash
    std::vector<sdk::UTXO> funding;   // everything else, by hash
    std::uint64_t greatestIndex = 0;
  };
  Classified Classify(const sdk::PublicKey& publicKey) const;

  const std::map<sdk::Hash, sdk::UTXO>& Outputs() const { return outputs_; }

 private:
  std::map<sdk::Hash, sdk::UTXO> outputs_;
};

struct PublicationObservation {
  PublicationView view;
  int complete = 0;
  bool failed = false;
};

struct ObservationResult {
  PublicationObservation observation;
  Code code = CodeNone;
  std::optional<wd::Error> err;
};

// One node's outputs of the key, in that node's share of the call's remaining time.
Result<sdk::UTXOSet> ReadPreparationAt(PublicationCallScope& call, const AddrPort& node,
                                       std::size_t nodesLeft);

ObservationResult ObservePublicationRound(PublicationCallScope& call,
                                          const PublicationRound& round, bool initialize);

}  // namespace wd::kv
