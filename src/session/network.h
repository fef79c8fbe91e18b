// The network section of the state document in parsed form, its rules, and the two node rosters
// the session hands to the ledger client.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "relay/store.h"
#include "sdk/roster.h"
#include "session/state.h"

namespace wd::session {

// The ledger's voted roster less the excluded nodes; remembers the last list it returned.
class vorLaneRoster final : public sdk::Roster {
 public:
  vorLaneRoster(std::shared_ptr<sdk::Roster> source, std::vector<AddrPort> blacklist)
      : source_(std::move(source)), blacklist_(std::move(blacklist)) {}
  void Invalidate() override;
  // The source's nodes in order without the excluded ones; sdk::ErrNoEligibleNode when none is
  // left. The source is asked outside the lock.
  Result<std::vector<AddrPort>> Pull(const Context& ctx) override;
  // A copy of the list the last successful Pull returned.
  std::vector<AddrPort> snapshot() const;

 private:
  std::shared_ptr<sdk::Roster> source_;
  std::vector<AddrPort> blacklist_;
  mutable std::shared_mutex mu_;
  std::vector<AddrPort> last_;
};

// A fixed node list: no voting, no expiry.
class fixedRoster final : public sdk::Roster {
 public:
  explicit fixedRoster(std::vector<AddrPort> nodes) : nodes_(std::move(nodes)) {}
  void Invalidate() override {}
  // The context's cause when it has ended, else a copy of the list.
  Result<std::vector<AddrPort>> Pull(const Context& ctx) override;

 private:
  std::vector<AddrPort> nodes_;
};

struct daemonConfig {
  std::vector<AddrPort> rosterBootstrap;
  std::vector<AddrPort> vorLaneNodeBlacklist;
  std::vector<AddrPort> stunServers;
  std::vector<STUNVerificationGroup> stunVerificationGroups;
  std::vector<AddrPort> turnServers;
  std::string turnUsername;
  std::string turnPassword;
  relay::SharedRelayKey activeKey;
  std::vector<std::uint8_t> nodeLineage;
  std::shared_ptr<vorLaneRoster> roster;  // set once resolved
};

// Every text must be a literal address and port; the first bad one stops the parse with
// ErrInvalidAddress, naming the entry's place but not its text.
Result<std::vector<AddrPort>> parseAddressPortList(const std::vector<std::string>& texts);
Result<daemonConfig> readDaemonConfig(const persistentState& doc);
Status validateDaemonConfig(const daemonConfig& cfg);

using RosterFactory = std::function<Result<std::shared_ptr<sdk::Roster>>(std::vector<AddrPort>)>;
// The ledger client's voted roster with its default time-to-live.
Result<std::shared_ptr<sdk::Roster>> newSDKRoster(std::vector<AddrPort> bootstrap);
// Builds the roster over the bootstrap nodes less the excluded ones and pulls it once within
// 30 s; errors are "VorlaneNetwork roster: <cause>".
Result<std::shared_ptr<vorLaneRoster>> resolveDaemonVorLaneNodes(const Context& ctx,
                                                                 const daemonConfig& cfg,
                                                                 const RosterFactory& create);

}  // namespace wd::session
