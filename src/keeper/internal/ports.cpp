/*
 * Picks and binds the keeper's direct UDP port, then derives the relay lane ports.
 * resolveEffectivePorts takes a preferred port from the local address routed towards the first
 * reachable target, or else from a hash of the node lineage. It then walks outward from that port,
 * alternating sides in the order the lineage's direction bit sets. Busy and denied ports are
 * counted in a directPortError and passed over; any other failure stops the walk.
 */
#include "keeper/internal/ports.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/net_error.h"
#include "crypto/hash.h"

namespace wd::keeper::internal {

namespace {

// Windows socket error codes, as a Windows platform layer would hand them up.
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaAccessDenied = 10013;

std::string errText(const std::optional<Error>& e) { return e ? e->Message() : "<nil>"; }

}  // namespace

std::string directPortError::Text() const {
  return fmt::format(
      "keeper: acquire direct port: attempted={} excluded={} address_in_use={} "
      "permission_denied={} first_busy={} first_denied={} last_port={} last_cause={} terminal={}",
      Attempted, Excluded, AddressInUse, PermissionDenied, errText(FirstAddressInUse),
      errText(FirstPermissionDenied), LastCandidate, errText(LastCause), errText(Terminal));
}

Error directPortError::AsError() const {
  std::vector<Error> causes;
  // Causes keep the order first busy, first denied, last cause, terminal; the report itself rides
  // as the payload so As<directPortError> recovers the counters.
  for (const auto* e : {&FirstAddressInUse, &FirstPermissionDenied, &LastCause, &Terminal})
    if (*e) causes.push_back(**e);
  return Error::WithPayload(Text(), *this, std::move(causes));
}

std::pair<std::uint16_t, int> identityPortPreference(std::span<const std::uint8_t> lineage) {
  std::vector<std::uint8_t> input(lineage.begin(), lineage.end());
  input.push_back(0);
  const auto h = crypto::Sha256(input);
  // The first two hash bytes, big-endian, modulo 30000 give the offset from 20000; the low bit of
  // the third byte is the direction.
  const int port = kIdentityRingBase + (h[0] * 256 + h[1]) % kIdentityRingWidth;
  return {static_cast<std::uint16_t>(port), h[2] & 1};
}

std::uint16_t addressPortPreference(const IPAddr& addr) {
  const auto b = addr.Unmap().As4();
  const std::uint32_t x = (std::uint32_t(b[2]) << 8) | b[3];
  std::uint32_t r = 0;
  for (int i = 0; i < 16; ++i)
    if (x & (1u << i)) r |= 1u << (15 - i);
  if (r < 32768) return static_cast<std::uint16_t>(1024 + (63 * r) / 64);
  return static_cast<std::uint16_t>(65535 - (63 * (65535 - r)) / 64);
}

bindFailure classifyBindFailure(const Error& err) {
  const NetOpError* op = As<NetOpError>(err);
  // As looks through wrapping; an error from any step other than bind is never searched past.
  if (!op || op->op != "bind") return bindFailure::kOther;
  if (op->code == EADDRINUSE || op->code == kWsaAddressInUse) return bindFailure::kAddressInUse;
  if (op->code == EACCES || op->code == kWsaAccessDenied) return bindFailure::kPermissionDenied;
  return bindFailure::kOther;
}

Status directSocketControl(int fd) {
  (void)fd;  // see the header: exclusive use is the default without reuse options
  return Ok();
}

Result<std::unique_ptr<UdpSocket>> bindDirectPort(std::uint16_t port) {
  UdpOptions opts;
  opts.control = directSocketControl;
  return UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), port), opts);
}

Config resolveRelayPorts(std::uint16_t base, Config cfg) {
  std::vector<std::uint16_t> lanes(cfg.RelayLanePorts.begin(), cfg.RelayLanePorts.end());
  if (!staticMode(cfg) && lanes.empty()) {
    for (int offset = 1; lanes.size() < kDerivedLanePorts; ++offset) {
      // Base 49998 with DirectPort 20000 gives 49999, skips 20000 after the wrap, then 20001,
      // 20002, 20003.
      const int q = (offset + base - kIdentityRingBase) % kIdentityRingWidth + kIdentityRingBase;
      if (q == cfg.DirectPort) continue;
      lanes.push_back(static_cast<std::uint16_t>(q));
    }
  }
  cfg.RelayLanePorts = std::move(lanes);
  return cfg;
}

Result<effectivePorts> resolveEffectivePorts(const Config& cfg, const portResolver& with) {
  const auto [identity, direction] = identityPortPreference(cfg.NodeLineage);

  std::vector<AddrPort> targets;
  if (staticMode(cfg))
    targets.push_back(*cfg.StaticExternal);
  else
    targets = cfg.STUNServers;
  int preferred = identity;
  for (const AddrPort& t : targets) {
    Result<IPAddr> local = with.routeLookup(t);
    if (local && concreteHostAddr(*local)) {
      preferred = addressPortPreference(*local);
      break;
    }
  }

  std::set<std::uint16_t> excluded;
  // Only configured lanes are excluded; derived lanes are filled in later and skip the bound port
  // instead.
  if (!staticMode(cfg)) excluded.insert(cfg.RelayLanePorts.begin(), cfg.RelayLanePorts.end());

  directPortError report;
  std::unique_ptr<UdpSocket> socket;
  std::uint16_t boundPort = 0;
  bool ended = false;
  auto attempt = [&](std::uint16_t port) {
    ++report.Attempted;
    Result<std::unique_ptr<UdpSocket>> bound = with.bind(port);
    // A bind that succeeds without a socket fails with this error, which classifies as other and
    // ends the search.
    Error failure = Error::New("keeper: direct acquisition returned no socket");
    if (bound && *bound) {
      socket = std::move(*bound);
      boundPort = port;
      ended = true;
      return;
    }
    if (!bound) failure = bound.error();
    report.LastCandidate = port;
    report.LastCause = failure;
    switch (classifyBindFailure(failure)) {
      case bindFailure::kAddressInUse:
        ++report.AddressInUse;
        if (!report.FirstAddressInUse) report.FirstAddressInUse = failure;
        break;
      case bindFailure::kPermissionDenied:
        ++report.PermissionDenied;
        if (!report.FirstPermissionDenied) report.FirstPermissionDenied = failure;
        break;
      case bindFailure::kOther:
        report.Terminal = failure;
        ended = true;
        break;
    }
  };
  auto visit = [&](int port) {
    // Out-of-range neighbours are skipped uncounted, so near 1024 or 65535 the walk continues on
    // the one side left.
    if (port < kPortSearchLow || port > 65535) return;
    if (excluded.contains(static_cast<std::uint16_t>(port))) {
      ++report.Excluded;
      return;
    }
    attempt(static_cast<std::uint16_t>(port));
  };

  if (cfg.DirectPort != 0) {
    // A configured port is the only attempt and is not checked against the lanes.
    attempt(cfg.DirectPort);
  } else {
    visit(preferred);
    // Reach is the distance to the farther end, so every port of 1024..65535 is visited once;
    // preferred 40000 with direction 0 gives 40000, 39999, 40001, 39998, 40002.
    const int reach = std::max(preferred - int(kPortSearchLow), 65535 - preferred);
    for (int c = 1; !ended && c <= reach; ++c) {
      const int first = direction == 0 ? preferred - c : preferred + c;
      const int second = direction == 0 ? preferred + c : preferred - c;
      visit(first);
      if (!ended) visit(second);
    }
  }

  if (!socket) return Fail(report.AsError());
  Config completed = cfg;
  completed.DirectPort = boundPort;
  // Lanes follow the identity port even when the address preference chose the direct port.
  completed = resolveRelayPorts(identity, std::move(completed));
  return effectivePorts{std::move(socket), std::move(completed)};
}

}  // namespace wd::keeper::internal
