// What the agent's shared-relay gatherer needs from the process's shared TURN relay manager.
// The relay component implements this interface; the agent never names the relay component,
// so the two never include each other.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ice/packet_conn.h"
#include "ice/target_result.h"

namespace wd::ice {

// The remote candidate limits of the relay's profile; 0 means no limit.
struct SharedRelayRemoteLimits {
  int MaxRemoteCandidates = 0;
  int MaxRemotePeerReflexiveCandidates = 0;
};

class SharedRelayManager {
 public:
  virtual ~SharedRelayManager() = default;

  // The target keys in target order (32 lowercase hexadecimal characters each).
  virtual std::vector<std::string> TargetKeys() const = 0;
  // The target's URI text as gather results show it ("turn:host:port?transport=udp", never
  // credentials); empty for a key the manager does not hold.
  virtual std::string TargetURL(std::string_view targetKey) const = 0;

  // Leases a lane on the target, waiting at most until `ctx` ends. The lane is a packet
  // connection whose LocalAddr is the relayed IPv4 address; closing it gives back its routes and
  // the lease. Its WriteTo fails with ErrRouteOwnedByLiveConn for a peer another live lane of
  // the allocation holds, and with ErrClosedPipe (or ErrConnClosed) once closed.
  virtual Result<std::shared_ptr<PacketConn>> LeaseLane(const Context& ctx,
                                                        std::string_view targetKey) = 0;

  // Read once by an agent at construction.
  virtual SharedRelayRemoteLimits RemoteLimits() const = 0;

  // The kind (2 to 8) a failed lease is recorded as. `agentClosed` is true once the agent's
  // task loop has ended.
  virtual TargetResultKind ClassifyLeaseError(const Context& ctx, const Error& err,
                                              bool agentClosed) const = 0;
  // The kind (2 to 8) of a failure to build or add the relayed candidate after a lease.
  // `agentErrClosed` is the agent's own closed error ("the agent is closed").
  virtual TargetResultKind ClassifyPublicationError(const Context& ctx, const Error& err,
                                                    bool agentClosed,
                                                    const Error& agentErrClosed) const = 0;
};

}  // namespace wd::ice
