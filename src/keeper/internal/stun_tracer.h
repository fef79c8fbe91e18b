// The STUN traffic tracer: with diagnostics on, wraps the direct socket and logs every datagram
// exchanged with a configured STUN or TURN server (or a verification port), numbering the
// retransmissions of each transaction. Batched reads and writes stay batched: each datagram of
// a batch is logged as a single one would be. With diagnostics off the socket is returned as it
// came.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/addr.h"
#include "base/error.h"
#include "ice/packet_conn.h"
#include "keeper/config.h"
#include "keeper/internal/diagnostics.h"

namespace wd::keeper::internal {

inline constexpr std::size_t kTracedTransactions = 256;

struct diagnosticSTUNMetadata {
  std::string messageType = "-";  // "Binding request", ...
  std::array<std::uint8_t, 12> transaction{};
  bool hasTransaction = false;
  std::optional<Error> decodeErr;
};

diagnosticSTUNMetadata stunMetadata(std::span<const std::uint8_t> packet);
// Every STUN and TURN server and every verification port, unmapped.
std::set<AddrPort> tracedServers(const Config& cfg);

// `servers` is the set whose traffic is logged, as tracedServers gives it.
std::shared_ptr<ice::PacketConn> wrapDiagnosticPacketConn(std::shared_ptr<ice::PacketConn> conn,
                                                          std::set<AddrPort> servers,
                                                          const diagnosticLogger& log);

}  // namespace wd::keeper::internal
