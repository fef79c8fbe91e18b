// How a failed shared-relay gathering is reported: one kind per target, told apart from the
// error values the manager, the TURN client and the context leave in the failure.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace wd::relay {

// The outcome of one target of one gathering.
enum class TargetResultKind {
  TargetResultSuccess = 1,
  TargetResultSkipped = 2,
  TargetResultCanceled = 3,
  TargetResultTimeout = 4,
  TargetResultWriteFailure = 5,
  TargetResultClosed = 6,
  TargetResultDependencyFailure = 7,
  TargetResultResourceLimit = 8,
};
// "success", "skipped", ...; "unknown" for any other value.
std::string_view TargetResultKindName(TargetResultKind k);

inline const Error ErrSharedRelayManagerClosed = Error::New("shared relay manager is closed");
inline const Error ErrSharedRelayBindUnavailable = Error::New("shared relay local bind unavailable");
inline const Error ErrSharedRelayDurableAckFailed =
    Error::New("shared relay durable acknowledgement failed");

// The payload of the error with which a target gives up recovery; found with
// As<SharedRelayRecoveryExhaustedError>.
struct SharedRelayRecoveryExhaustedError {
  std::string ServerAddr;
  WallTime NotBefore;  // the give-up time plus the retry pause
  std::optional<Error> Cause;
};
// The give-up error: "shared relay recovery exhausted for server %s, retry not before %s: %v",
// carrying SharedRelayRecoveryExhaustedError and unwrapping to its cause.
Error NewSharedRelayRecoveryExhaustedError(std::string serverAddr, WallTime notBefore,
                                           std::optional<Error> cause);
// For an error holding a give-up error, a fresh one with the same fields; others unchanged.
Error cloneSharedRelayTerminalError(const Error& err);

// A failed write: a retransmission the TURN client could not send, or a socket "write".
bool isSharedRelayWriteError(const Error& err);
// A TURN error response with a code that retrying cannot mend is "skipped"; anything else,
// with or without a response, is "dependency".
TargetResultKind classifySharedRelayTURNError(const Error& err);
TargetResultKind classifySharedRelayGiveUpCause(const std::optional<Error>& cause);
TargetResultKind classifySharedRelayLeaseError(const Context& ctx, const Error& err,
                                               bool agentClosed);
// `agentErrClosed` is the ICE agent's own closed error, which this component cannot name.
TargetResultKind classifySharedRelayPublicationError(const Context& ctx, const Error& err,
                                                     bool agentClosed,
                                                     const Error& agentErrClosed);

}  // namespace wd::relay
