// NAT type detection: the evidence record (anchor, baselines, samples, contradictions, the two
// verdicts) and one probe attempt against the STUN pair, the verification group on the
// primary's address and the witnesses. Only the NAT reconciler calls these; it passes "now".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/context.h"
#include "keeper/internal/net_types.h"
#include "keeper/internal/probe.h"

namespace wd::keeper::internal {

struct natVerificationGroup {
  IPAddr IP = IPAddr::V4Unspecified();
  std::vector<std::uint16_t> Ports;
};

struct natSettings {
  std::vector<AddrPort> STUNServers;
  std::vector<natVerificationGroup> Groups;
  Duration ProbeDeadline = std::chrono::seconds(4);
  Duration ProbeInterval = std::chrono::seconds(5);
  Duration NATFactFreshness = std::chrono::seconds(15);
};

using natSampleMap = std::map<AddrPort, healthcheckResult>;

struct natAttemptPlan {
  stunBatch batch;
  MonoTime deadline{};
  std::array<std::optional<AddrPort>, 2> pair;
  std::vector<AddrPort> group;
  std::vector<AddrPort> witnesses;
};

struct natAttemptCompletion {
  stunBatch batch;  // the plan's batch with every stage's results appended in probe order
  bool complete = false;
};

class natState {
 public:
  explicit natState(const natSettings& settings);  // newNATState

  bool fresh(const healthcheckResult& r, MonoTime now) const;
  bool recordBaselines(const std::vector<healthcheckResult>& results, MonoTime now);
  bool live(MonoTime now) const;
  bool expire(MonoTime now);
  struct admission {
    bool accepted = false;
    bool changed = false;
  };
  admission admitPrimary(const healthcheckResult& r, MonoTime now);
  natSampleMap samples(const stunBatch& batch, std::optional<MonoTime> deadline, MonoTime now);
  bool repeatedInequality(const natSampleMap& current, MonoTime now) const;
  bool classify(const stunBatch& batch, const natSampleMap& current, bool complete, MonoTime now);
  void invalidateEpoch();
  // Takes a newer selection of the STUN pair; a different pair or revision starts a new epoch.
  bool selectPair(const std::array<std::optional<AddrPort>, 2>& pair, std::uint64_t revision);

  // The verification-group endpoints on an address, in configured order.
  std::vector<AddrPort> groupFor(const std::optional<AddrPort>& server) const;
  std::vector<AddrPort> witnessList() const;

  // Read by the reconciler.
  std::array<std::optional<AddrPort>, 2> selected;
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
  std::uint64_t selectorOperation = 0;
  bool anchorValid = false;
  std::optional<AddrPort> anchorMapped;
  MonoTime anchorAt{};
  MonoTime lastPrimaryAt{};
  MonoTime lastDecisiveAt{};
  std::optional<MonoTime> contradictionAt;
  bool immediateUsed = false;
  bool confirmationDue = false;
  NATFact fact;
  Duration freshness;

  // Evidence; visible for tests.
  std::set<AddrPort> primaries;
  std::set<AddrPort> universe;
  std::map<IPAddr, std::vector<AddrPort>> groups;
  std::map<AddrPort, healthcheckResult> baselines;
  std::map<AddrPort, healthcheckResult> latest;
  // Endpoints that took part in a disagreement since the last not-symmetric verdict, with the
  // time they last gave a sample: a witness that goes silent or ages past freshness is dropped,
  // so it cannot hold the verdict back for good.
  std::map<AddrPort, MonoTime> witnesses;
  std::optional<natSampleMap> suspect;

 private:
  void commit(bool symmetric, const stunBatch& batch);
  void pruneWitnesses(const stunBatch& batch, MonoTime now);
};

// True when every result is OK, without a cause, with a valid mapping equal to `mapped`. An
// empty list agrees.
bool agreeingNATResults(const std::vector<healthcheckResult>& results, const AddrPort& mapped);

// One attempt. `primary` gets the primary's result and answers whether the attempt goes on.
// With `log` on, each stage's probes are traced as "nat-probe" under the stage's name, and an
// attempt that probed anything ends with a "nat-attempt" summary line.
natAttemptCompletion runNATAttempt(const Context& ctx, const natSettings& settings,
                                   probePort& probe, const natAttemptPlan& plan,
                                   const std::function<bool(const healthcheckResult&)>& primary,
                                   const diagnosticLogger& log = {});

}  // namespace wd::keeper::internal
