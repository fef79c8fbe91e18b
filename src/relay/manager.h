// The shared TURN relay manager: one TURN allocation per target for the whole process, lent to
// every ICE agent that gathers relay candidates in shared mode, kept across restarts of the
// program through one sealed record per target in the relay store.
//
// Each allocation is a generation. The manager decides under per-target locks and fence epochs:
// TURN operations and store calls run without any lock, and every decision they feed is taken
// again under the target's lock with the attempt's epoch compared to the current one, so a fence
// (loss, release, close) taken meanwhile makes the late result void.
//
//   auto m = NewSharedRelayManager(cfg);
//   (*m)->OnTargetEvent([](const SharedRelayTargetEvent& e) { ... });
//   (*m)->Prepare(ctx);                              // establishes or adopts every target
//   auto lease = (*m)->AcquireLease(ctx, key);       // one lane per ICE agent
//   (*m)->Close();                                   // detaches or deallocates and fences
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ice/packet_conn.h"
#include "ice/shared_relay.h"
#include "relay/allocator.h"
#include "relay/classify.h"
#include "relay/config.h"
#include "relay/events.h"
#include "relay/health.h"

namespace wd::relay {

inline const Error ErrSharedRelayTargetUnknown = Error::New("shared relay target unknown");
inline const Error ErrSharedRelayLeaseUnavailable =
    Error::New("shared relay target has no active generation to lease");
inline const Error ErrSharedRelayProbeUnavailable =
    Error::New("shared relay target has no monitorable generation to probe");
inline const Error ErrSharedRelayGenerationMismatch = Error::New("shared relay generation mismatch");
inline const Error errSharedRelayReEmitSuperseded =
    Error::New("shared relay hint re-emission superseded");


struct SharedRelayTargetSnapshot {
  std::string TargetKey;
  std::uint64_t TransitionSeq = 0;
  SharedRelayGenerationState State = SharedRelayGenerationState::None;
  bool Adoptable = false;
  std::uint64_t Generation = 0;
  std::optional<AddrPort> RelayedAddr;
  std::uint64_t Revision = 0;
  int Leases = 0;
  std::int64_t Permissions = 0;
  std::optional<Error> LastRefreshError;
  bool PermissionRefreshFailing = false;
  std::optional<Error> LastPermissionRefreshError;
  std::uint64_t DemuxDropsUnroutable = 0;
  std::uint64_t DemuxDropsQueueFull = 0;
  std::uint64_t DemuxDropsOversize = 0;
  std::uint64_t RecoveryCycles = 0;
  WallTime RecoveryStartedAt{};
  WallTime RecoveryDeadline{};
  WallTime RetryAfter{};
  std::optional<Error> LastError;
};

// One agent's claim on a target's active generation. Its lane is the agent's datagram connection
// whose local address is the shared relayed address; closing the lane gives the lease back.
struct SharedRelayLease {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<ice::PacketConn> lane;
};

// Makes the allocator of one bind of a target.
using sharedRelayAllocatorFactory = std::function<Result<std::shared_ptr<sharedRelayAllocator>>(
    const sharedRelayTargetState& target, int ordinal)>;

// What a manager is built on besides its configuration; tests replace the clock and the allocator
// factory, everything else uses the defaults.
struct SharedRelayManagerDeps {
  Clock* clock = nullptr;                       // SystemClock() when null
  sharedRelayAllocatorFactory allocatorFactory;  // TURN clients on real sockets when empty
  Duration healthPollInterval = std::chrono::seconds(1);
};

// What ICE agents in shared relay mode see of it is ice::SharedRelayManager.
class SharedRelayManager final : public ice::SharedRelayManager {
 public:
  struct Impl;
  explicit SharedRelayManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Without Close, abandons everything as a crash would: the tasks are stopped and the sockets
  // closed, but no allocation is deallocated and no record is written.
  ~SharedRelayManager() override;
  SharedRelayManager(const SharedRelayManager&) = delete;
  SharedRelayManager& operator=(const SharedRelayManager&) = delete;

  std::vector<std::string> TargetKeys() const override;
  // "turn:HOST:PORT?transport=udp"; empty for a key that names no target.
  std::string TargetURL(std::string_view key) const override;
  const SharedRelayProfile& Profile() const;

  // The agent's side: a lease's lane, the profile's remote-candidate limits (always positive),
  // and the kinds gather results record for failures.
  Result<std::shared_ptr<ice::PacketConn>> LeaseLane(const Context& ctx,
                                                     std::string_view key) override;
  ice::SharedRelayRemoteLimits RemoteLimits() const override;
  ice::TargetResultKind ClassifyLeaseError(const Context& ctx, const Error& err,
                                           bool agentClosed) const override;
  ice::TargetResultKind ClassifyPublicationError(const Context& ctx, const Error& err,
                                                 bool agentClosed,
                                                 const Error& agentErrClosed) const override;

  // Installs the one event consumer, before Prepare, and emits every target's current state.
  Status OnTargetEvent(std::function<void(const SharedRelayTargetEvent&)> consumer);
  // Establishes (or adopts) every target that has no generation, or joins its attempt.
  // Establishment failures are not returned: they show in the target's state and events.
  Status Prepare(const Context& ctx);
  // An immediate Refresh of the target's allocation; joins a probe already running.
  Status ProbeTarget(const Context& ctx, std::string_view key);
  // Fences the target's generation so no later run adopts it.
  Status ReleaseTarget(std::string_view key);
  Result<SharedRelayTargetSnapshot> TargetSnapshot(std::string_view key) const;
  // Detaches adoptable allocations, deallocates and fences the rest; idempotent.
  Status Close();

  // A lease with its lane on the target's active generation; may wait for an attempt in flight or
  // start a recovery, bounded by ctx.
  Result<SharedRelayLease> AcquireLease(const Context& ctx, std::string_view key);

 private:
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<SharedRelayManager>> NewSharedRelayManager(
    const SharedRelayManagerConfig& config, SharedRelayManagerDeps deps = {});

}  // namespace wd::relay
