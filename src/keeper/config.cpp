/*
 * Checks, completes and redacts the keeper's configuration record. validate runs its checks in a
 * fixed order and returns the first failure's sentinel, with the duration rules walking the
 * parallel member-pointer and default tables below. withDefaults fills zero durations from those
 * tables and supplies a host strategy, withOwnedVerificationGroups deep-copies and unmaps the
 * verification groups, and redactSecrets rewrites an error's text so it no longer prints given
 * secrets.
 */
#include "keeper/config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace wd::keeper {

namespace {

// The sixteen durations, in field order, so every rule about "all durations" walks one list.
std::array<Duration Config::*, 16> kDurations = {
    &Config::ProbeInterval,          &Config::ProbeDeadline,
    &Config::NATFactFreshness,       &Config::FetchInterval,
    &Config::KeepaliveInterval,      &Config::DisconnectedTimeout,
    &Config::AllocationRefreshInterval, &Config::AttemptBudget,
    &Config::NominationWait,         &Config::PublishRetryBase,
    &Config::PublishRetryCap,        &Config::HealthcheckDeadline,
    &Config::RecoveryRelayAcceptanceMinWait, &Config::RelayProbeMinInterval,
    &Config::RecoveryFetchBoostInterval, &Config::HostSelectionInterval,
};

// Entry i is the default of kDurations[i]; the two tables must stay in the same order, since
// withDefaults pairs them by index.
constexpr std::array<Duration, 16> kDurationDefaults = {
    DefaultProbeInterval,          DefaultProbeDeadline,
    DefaultNATFactFreshness,       DefaultFetchInterval,
    DefaultKeepaliveInterval,      DefaultDisconnectedTimeout,
    DefaultAllocationRefreshInterval, DefaultAttemptBudget,
    DefaultNominationWait,         DefaultPublishRetryBase,
    DefaultPublishRetryCap,        DefaultHealthcheckDeadline,
    DefaultRecoveryRelayAcceptanceMinWait, DefaultRelayProbeMinInterval,
    DefaultRecoveryFetchBoostInterval, DefaultHostSelectionInterval,
};

std::string ipText(const std::optional<IPAddr>& ip) { return ip ? ip->String() : "invalid IP"; }

// Negative values are refused as given, before defaults are filled, because a negative duration is
// not zero and would otherwise survive withDefaults unchanged.
Status validateDurations(const Config& cfg) {
  for (auto field : kDurations)
    if (cfg.*field < Duration::zero()) return Fail(ErrConfigDuration);
  const Config d = withDefaults(cfg);
  // The relations are judged on the defaulted copy, so an unset field counts at its default: with
  // defaults 5 s interval and 4 s deadline, NATFactFreshness must be at least 9 s, and a
  // ProbeDeadline of 6 s fails against the default 5 s interval.
  const bool ok = d.ProbeDeadline < d.ProbeInterval &&
                  d.NATFactFreshness >= d.ProbeInterval + d.ProbeDeadline &&
                  d.NominationWait < d.AttemptBudget &&
                  d.RecoveryRelayAcceptanceMinWait < d.AttemptBudget &&
                  d.RecoveryFetchBoostInterval < d.FetchInterval;
  if (!ok) return Fail(ErrConfigDuration);
  return Ok();
}

Status validateRelayLanePorts(const Config& cfg) {
  if (cfg.RelayLanePorts.size() > kMaxRelayLanePorts) return Fail(ErrConfigRelayLanePorts);
  std::set<std::uint16_t> seen;
  for (std::uint16_t p : cfg.RelayLanePorts) {
    // Port 0 is refused, as are the direct socket's own port and any repeat; a DirectPort of 0
    // matches no lane, since lane port 0 is already refused.
    if (p == 0 || p == cfg.DirectPort || !seen.insert(p).second)
      return Fail(ErrConfigRelayLanePorts);
  }
  return Ok();
}

}  // namespace

bool validIPv4AddrPort(const AddrPort& ap) {
  const IPAddr ip = ap.Addr().Unmap();
  return ip.Is4() && !ip.IsUnspecified() && ap.Port() != 0;
}

Config withDefaults(Config cfg) {
  // Only exact zeros take the default, so a value the caller set, such as 7 s, is kept.
  for (std::size_t i = 0; i < kDurations.size(); ++i)
    if (cfg.*kDurations[i] == Duration::zero()) cfg.*kDurations[i] = kDurationDefaults[i];
  if (!cfg.HostStrategy) cfg.HostStrategy = newPrimaryHostStrategy();
  return cfg;
}

Config withOwnedVerificationGroups(Config cfg) {
  std::vector<STUNVerificationGroup> owned;
  owned.reserve(cfg.STUNVerificationGroups.size());
  for (const STUNVerificationGroup& g : cfg.STUNVerificationGroups) {
    STUNVerificationGroup copy;
    // An unset IP stays unset here, so validate can still refuse the group.
    if (g.IP) copy.IP = g.IP->Unmap();
    copy.Ports = std::vector<std::uint16_t>(g.Ports.begin(), g.Ports.end());
    owned.push_back(std::move(copy));
  }
  cfg.STUNVerificationGroups = std::move(owned);
  return cfg;
}

Status validateSTUNVerificationGroups(const Config& cfg, const std::set<IPAddr>& stunIPs) {
  std::set<AddrPort> primary;
  // Primary endpoints are unmapped, so a group port clashes with a primary endpoint whether that
  // endpoint was written in mapped or plain form.
  for (const AddrPort& s : cfg.STUNServers) primary.insert(s.Unmap());
  std::set<IPAddr> groupIPs;
  const Error& sentinel = ErrConfigSTUNVerificationGroups;
  for (const STUNVerificationGroup& g : cfg.STUNVerificationGroups) {
    std::optional<IPAddr> ip;
    if (g.IP) ip = g.IP->Unmap();
    // Groups are keyed by unmapped IP, so a mapped and a plain form of one address count as a
    // duplicate; the IP must also belong to a configured STUN server.
    if (!ip || !ip->Is4() || ip->IsUnspecified() || !stunIPs.contains(*ip) ||
        !groupIPs.insert(*ip).second) {
      // The message names the IP as the caller gave it, mapped or unset, while the wrap keeps the
      // sentinel so callers can still match it.
      return Fail(Error::Wrap(
          fmt::format("{}: invalid, unknown or duplicate IP {}", sentinel.Message(), ipText(g.IP)),
          sentinel));
    }
    for (std::size_t i = 0; i < g.Ports.size(); ++i) {
      const std::uint16_t port = g.Ports[i];
      // Each port after the first must be exactly one above the previous one, so 3479, 3480, 3482
      // fails at 3482; a group with no ports passes.
      if (port == 0 || (i > 0 && port != g.Ports[i - 1] + 1)) {
        return Fail(Error::Wrap(fmt::format("{}: {} ports must be nonzero, ascending and consecutive",
                                            sentinel.Message(), *ip),
                                sentinel));
      }
      if (primary.contains(AddrPort(*ip, port))) {
        return Fail(Error::Wrap(
            fmt::format("{}: {}:{} is a primary endpoint", sentinel.Message(), *ip, port),
            sentinel));
      }
    }
  }
  return Ok();
}

Status validate(const Config& cfg) {
  if (cfg.ICEReceiveBufferSize < 0) return Fail(ErrConfigICEReceiveBufferSize);
  if (!cfg.Publisher) return Fail(ErrConfigPublisherMissing);
  if (!cfg.Store) return Fail(ErrConfigStoreMissing);
  if (Status s = validateDurations(cfg); !s) return s;

  // Static mode returns here, skipping every server, credential, lane and key check; lineage is
  // needed only when no direct port is set.
  if (staticMode(cfg)) {
    if (!validIPv4AddrPort(*cfg.StaticExternal)) return Fail(ErrConfigStaticExternal);
    if (cfg.DirectPort == 0 && cfg.NodeLineage.empty()) return Fail(ErrConfigNodeLineageMissing);
    return Ok();
  }

  std::set<IPAddr> stunIPs;
  for (const AddrPort& s : cfg.STUNServers) {
    if (!validIPv4AddrPort(s)) return Fail(ErrConfigServerAddress);
    stunIPs.insert(s.Addr().Unmap());
  }
  // Counting distinct unmapped IPs means two servers on one address, or its mapped and plain
  // forms, still fail.
  if (cfg.STUNServers.size() < 2 || stunIPs.size() < 2) return Fail(ErrConfigSTUNServers);
  if (Status s = validateSTUNVerificationGroups(cfg, stunIPs); !s) return s;
  for (const AddrPort& t : cfg.TURNServers)
    if (!validIPv4AddrPort(t)) return Fail(ErrConfigServerAddress);
  if (cfg.TURNServers.empty()) return Fail(ErrConfigTURNServers);
  if (cfg.TURNUsername.empty() || cfg.TURNPassword.empty()) return Fail(ErrConfigTURNCredentials);
  if (Status s = validateRelayLanePorts(cfg); !s) return s;
  // Only the key bytes are checked; an ID of zero is accepted.
  if (std::all_of(cfg.ActiveKey.Key.begin(), cfg.ActiveKey.Key.end(),
                  [](std::uint8_t b) { return b == 0; }))
    return Fail(ErrConfigActiveKeyZero);
  if (cfg.NodeLineage.empty()) return Fail(ErrConfigNodeLineageMissing);
  if (cfg.NodeLineage.size() > kMaxNodeLineage) return Fail(ErrConfigNodeLineageTooLong);
  return Ok();
}

Error redactSecrets(const Error& err, const std::vector<std::string>& secrets) {
  std::string text = err.Message();
  bool changed = false;
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, so it is skipped.
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
      changed = true;
    }
  }
  // With nothing replaced the same error comes back, its original chain intact.
  if (!changed) return err;
  // The new error wraps only errRedacted, so the original chain, which could still print a secret,
  // is dropped.
  return Error::Wrap(fmt::format("{}: {}", errRedacted.Message(), text), errRedacted);
}

Status redactSecrets(const Status& status, const std::vector<std::string>& secrets) {
  // Success passes through untouched.
  if (status) return status;
  return Fail(redactSecrets(status.error(), secrets));
}

}  // namespace wd::keeper
