/*
 * Turns the persisted network state into a daemonConfig, checks it, and builds the ledger roster
 * the daemon pulls nodes from. readDaemonConfig parses each address list and the hex identity
 * fields but does not check the STUN or TURN rules; validateDaemonConfig does that separately.
 * resolveDaemonVorLaneNodes wraps a factory-made source in a vorLaneRoster, which filters out
 * blacklisted nodes and keeps its last successful result under a shared mutex for snapshot. It
 * then makes a first pull so that a roster with no eligible node fails at once.
 */
#include "session/network.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "session/json_decode.h"

namespace wd::session {

// Passes straight to the source; the blacklist and the last result stay as they are.
void vorLaneRoster::Invalidate() { source_->Invalidate(); }

// When the source fails, or when every node is blacklisted, last_ keeps the previous successful
// list.
Result<std::vector<AddrPort>> vorLaneRoster::Pull(const Context& ctx) {
  auto nodes = source_->Pull(ctx);
  if (!nodes) return Fail(nodes.error());
  std::vector<AddrPort> out;
  for (const AddrPort& n : *nodes)
    if (std::find(blacklist_.begin(), blacklist_.end(), n) == blacklist_.end()) out.push_back(n);
  if (out.empty()) return Fail(sdk::ErrNoEligibleNode);
  {
    // An exclusive lock for the write, while snapshot takes a shared lock so that readers can run
    // together.
    std::unique_lock lock(mu_);
    last_ = out;
  }
  return out;
}

// Returns a copy of the last successful pull, which is empty before the first one.
std::vector<AddrPort> vorLaneRoster::snapshot() const {
  std::shared_lock lock(mu_);
  return last_;
}

Result<std::vector<AddrPort>> fixedRoster::Pull(const Context& ctx) {
  // A finished context fails with its cause if one is set, and otherwise with its error; if not,
  // the fixed list comes back unchanged.
  if (ctx.IsDone()) return Fail(ctx.Cause().value_or(*ctx.Err()));
  return nodes_;
}

// All or nothing: the first bad entry fails the whole list, and its number starts at 1, so a bad
// second entry reports "entry 2". The error wraps ErrInvalidAddress.
Result<std::vector<AddrPort>> parseAddressPortList(const std::vector<std::string>& texts) {
  std::vector<AddrPort> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto a = AddrPort::Parse(texts[i]);
    if (!a) return Fail(Error::Wrap(fmt::format("entry {}: not a literal address and port", i + 1), ErrInvalidAddress));
    out.push_back(*a);
  }
  return out;
}

Result<daemonConfig> readDaemonConfig(const persistentState& doc) {
  const networkState& n = doc.network;
  daemonConfig cfg;
  cfg.stunVerificationGroups = n.stunVerificationGroups.value_or(std::vector<STUNVerificationGroup>{});
  cfg.turnUsername = n.turnUsername;
  cfg.turnPassword = n.turnPassword;
  struct List {
    const char* name;
    const std::optional<std::vector<std::string>>& texts;
    std::vector<AddrPort>& out;
  } lists[] = {{"rosterBootstrap", n.rosterBootstrap, cfg.rosterBootstrap},
               {"vorLaneNodeBlacklist", n.vorLaneNodeBlacklist, cfg.vorLaneNodeBlacklist},
               {"stunServers", n.stunServers, cfg.stunServers},
               {"turnServers", n.turnServers, cfg.turnServers}};
  for (auto& l : lists) {
    // An absent list reads as empty, and errors name the field, for example "state: network
    // stunServers: entry 1: …".
    auto parsed = parseAddressPortList(l.texts.value_or(std::vector<std::string>{}));
    if (!parsed) return Fail(Wrapf(fmt::format("state: network {}: ", l.name), parsed.error()));
    l.out = std::move(*parsed);
  }
  auto lineage = decodeLowerHex(doc.identity.hash, 32);
  if (!lineage) return Fail(Wrapf("state: decode node hash: ", lineage.error()));
  cfg.nodeLineage = std::move(*lineage);
  auto key = decodeLowerHex(doc.identity.keeperRecoveryKey, 32);
  if (!key) return Fail(Wrapf("state: invalid recovery key: ", key.error()));
  cfg.activeKey.ID = 1;
  std::copy(key->begin(), key->end(), cfg.activeKey.Key.begin());
  return cfg;
}

namespace {
bool LiteralIPv4(const AddrPort& a) {
  AddrPort u = a.Unmap();
  return u.Addr().Is4() && u.Addr() != IPAddr::V4Unspecified() && u.Port() != 0;
}
}  // namespace

Status validateDaemonConfig(const daemonConfig& cfg) {
  if (cfg.stunServers.size() < 2) return Fail("state network stunServers requires at least two endpoints");
  std::set<IPAddr> distinct;
  for (const AddrPort& a : cfg.stunServers) {
    if (!LiteralIPv4(a)) return Fail("state network stunServers requires literal IPv4 ip:port endpoints");
    distinct.insert(a.Unmap().Addr());
  }
  if (distinct.size() < 2) return Fail("state network stunServers requires two distinct IP addresses");
  if (cfg.turnServers.empty()) return Fail("state network turnServers requires at least one endpoint");
  for (const AddrPort& a : cfg.turnServers)
    if (!LiteralIPv4(a)) return Fail("state network turnServers requires literal IPv4 ip:port endpoints");
  if (cfg.turnUsername.empty() || cfg.turnPassword.empty())
    return Fail("state network turnUsername and turnPassword are required");
  return Ok();
}

Result<std::shared_ptr<sdk::Roster>> newSDKRoster(std::vector<AddrPort> bootstrap) {
  return sdk::NewRoster(std::move(bootstrap));
}

Result<std::shared_ptr<vorLaneRoster>> resolveDaemonVorLaneNodes(const Context& ctx,
                                                                 const daemonConfig& cfg,
                                                                 const RosterFactory& create) {
  auto source = create(cfg.rosterBootstrap);
  if (!source) return Fail(Wrapf("VorlaneNetwork roster: ", source.error()));
  auto roster = std::make_shared<vorLaneRoster>(std::move(*source), cfg.vorLaneNodeBlacklist);
  // The pulled list is only a check here, but a success also fills last_ for snapshot.
  auto [pullCtx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  auto nodes = roster->Pull(pullCtx);
  cancel();
  if (!nodes) return Fail(Wrapf("VorlaneNetwork roster: ", nodes.error()));
  return roster;
}

}  // namespace wd::session
