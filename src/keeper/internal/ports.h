// The direct port (the one local UDP port of all the keeper's ICE and STUN traffic) and the
// relay lane ports (the local ports of the shared relay's binds). Both follow from the node's
// identity and its outbound address, so a restarted program gets the same ports back and its
// published host candidates and recorded relay binds stay valid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/addr.h"
#include "base/error.h"
#include "base/udp.h"
#include "keeper/config.h"
#include "keeper/host_strategy.h"

namespace wd::keeper::internal {

inline constexpr std::uint16_t kPortSearchLow = 1024;
inline constexpr std::uint16_t kIdentityRingBase = 20000;
inline constexpr int kIdentityRingWidth = 30000;
inline constexpr std::size_t kDerivedLanePorts = 4;

// Why a direct-port search failed. Carried as the payload of the error resolveEffectivePorts
// returns (find it with As<directPortError>); that error's causes are the non-empty ones of
// FirstAddressInUse, FirstPermissionDenied, LastCause and Terminal, in that order.
struct directPortError {
  std::int64_t Attempted = 0;
  std::int64_t Excluded = 0;
  std::int64_t AddressInUse = 0;
  std::int64_t PermissionDenied = 0;
  std::uint16_t LastCandidate = 0;
  std::optional<Error> FirstAddressInUse;
  std::optional<Error> FirstPermissionDenied;
  std::optional<Error> LastCause;
  std::optional<Error> Terminal;  // the failure that ended the search, if one did

  std::string Text() const;
  Error AsError() const;
};

// (identity port 20000..49999, direction bit) from the node lineage.
std::pair<std::uint16_t, int> identityPortPreference(std::span<const std::uint8_t> lineage);
// A port in 1024..65535 growing with the bit-reversed low 16 bits of the address.
std::uint16_t addressPortPreference(const IPAddr& addr);

// How a bind failure counts in the search.
enum class bindFailure { kOther, kAddressInUse, kPermissionDenied };
// Only failures of the bind step itself are searched past; the Windows codes (10048 address in
// use, 10013 access denied) mean what EADDRINUSE and EACCES mean here.
bindFailure classifyBindFailure(const Error& err);

// Binds UDP over IPv4 on all local addresses at `port`, with directSocketControl run first.
Result<std::unique_ptr<UdpSocket>> bindDirectPort(std::uint16_t port);
// Asks for exclusive use of the address before bind. Linux sockets already have that meaning as
// long as no address-reuse option is set (and the keeper sets none), so there is nothing to do.
Status directSocketControl(int fd);

struct portResolver {
  RouteLookupFunc routeLookup = dialRouteLookup;
  std::function<Result<std::unique_ptr<UdpSocket>>(std::uint16_t)> bind = bindDirectPort;
};

struct effectivePorts {
  std::unique_ptr<UdpSocket> socket;
  Config config;  // DirectPort set to the bound port, an empty lane list filled (dynamic mode)
};

// Binds the direct socket and completes the ports of `cfg`. On failure the error carries a
// directPortError and no socket is left open.
Result<effectivePorts> resolveEffectivePorts(const Config& cfg, const portResolver& with = {});
// Fills an empty lane list (dynamic mode only) with the four ring ports after `base`, leaving
// out DirectPort.
Config resolveRelayPorts(std::uint16_t base, Config cfg);

}  // namespace wd::keeper::internal
