/*
 * Maps a failed shared-relay gathering onto one TargetResultKind per target. It asks, in a fixed
 * order, which known errors the failure matches through its wrapping and causes, and it builds the
 * give-up error that carries a server, a retry time and a cause. The lease rule hands a give-up's
 * cause to the give-up rule, which falls back to the TURN-code rule, so check order decides the
 * kind whenever one error matches several sentinels.
 */
#include "relay/classify.h"

#include <ctime>

#include <fmt/format.h>

#include "base/net_error.h"
#include "stun/message.h"
#include "turn/errors.h"

namespace wd::relay {
namespace {

// Floors to whole seconds and renders in UTC; a time 12.7 s past a minute prints that minute's
// :12.
std::string FormatRFC3339(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ErrText(const std::optional<Error>& e) { return e ? e->Message() : "<nil>"; }


using enum TargetResultKind;

// Walks the whole cause tree depth first and looks only at NetOpError payloads whose op is
// "write"; message text is never read.
bool HasWriteOp(const Error& err) {
  if (const auto* op = std::any_cast<NetOpError>(&err.Payload()); op && op->op == "write")
    return true;
  for (const Error& c : err.Causes())
    if (HasWriteOp(c)) return true;
  return false;
}

// A socket deadline ("i/o timeout") counts as well as a context's.
bool IsDeadline(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrTimeout) ||
         Is(err, turn::ErrAllRetransmissionsFailed);
}

// Matches the context's own ending error, a deadline included, and matches ErrCanceled even while
// the context is live.
bool IsCancellation(const Context& ctx, const Error& err) {
  if (auto ctxErr = ctx.Err(); ctxErr && Is(err, *ctxErr)) return true;
  return Is(err, ErrCanceled);
}

}  // namespace

std::string_view TargetResultKindName(TargetResultKind k) {
  switch (k) {
    case TargetResultSuccess: return "success";
    case TargetResultSkipped: return "skipped";
    case TargetResultCanceled: return "canceled";
    case TargetResultTimeout: return "timeout";
    case TargetResultWriteFailure: return "write";
    case TargetResultClosed: return "closed";
    case TargetResultDependencyFailure: return "dependency";
    case TargetResultResourceLimit: return "resource-limit";
  }
  return "unknown";
}

bool isSharedRelayWriteError(const Error& err) {
  return Is(err, turn::ErrFailedToRetransmitTransaction) || HasWriteOp(err);
}

TargetResultKind classifySharedRelayTURNError(const Error& err) {
  // As finds the response under any wrapping; 300 and the listed 4xx codes are skipped, and every
  // other code or an error without a response is a dependency failure.
  if (const auto* resp = As<stun::ErrorResponse>(err)) {
    switch (resp->code) {
      case 300: case 400: case 401: case 403: case 420: case 440: case 441: case 442:
        return TargetResultSkipped;
      default:
        break;
    }
  }
  return TargetResultDependencyFailure;
}

TargetResultKind classifySharedRelayGiveUpCause(const std::optional<Error>& cause) {
  // A missing cause, a busy bind or a failed durable acknowledgement inside a give-up all count as
  // dependency failures.
  if (!cause || Is(*cause, ErrSharedRelayBindUnavailable) ||
      Is(*cause, ErrSharedRelayDurableAckFailed))
    return TargetResultDependencyFailure;
  if (IsDeadline(*cause)) return TargetResultTimeout;
  if (isSharedRelayWriteError(*cause)) return TargetResultWriteFailure;
  return classifySharedRelayTURNError(*cause);
}

TargetResultKind classifySharedRelayLeaseError(const Context& ctx, const Error& err,
                                               bool agentClosed) {
  // Checked first, so a closing manager is reported as closed even when the error also carries a
  // cancellation.
  if (Is(err, ErrSharedRelayManagerClosed)) return TargetResultClosed;
  // Uses the stored Cause field rather than unwrapping, and runs before the busy-bind check, so a
  // give-up caused by a busy bind stays dependency rather than resource-limit.
  if (const auto* giveUp = As<SharedRelayRecoveryExhaustedError>(err))
    return classifySharedRelayGiveUpCause(giveUp->Cause);
  if (Is(err, ErrSharedRelayBindUnavailable)) return TargetResultResourceLimit;
  // Runs before the deadline check, so a gathering context that timed out gives canceled, or
  // closed once the agent closed, never timeout.
  if (IsCancellation(ctx, err)) return agentClosed ? TargetResultClosed : TargetResultCanceled;
  if (Is(err, ErrSharedRelayDurableAckFailed)) return TargetResultDependencyFailure;
  if (IsDeadline(err)) return TargetResultTimeout;
  if (isSharedRelayWriteError(err)) return TargetResultWriteFailure;
  return classifySharedRelayTURNError(err);
}

TargetResultKind classifySharedRelayPublicationError(const Context& ctx, const Error& err,
                                                     bool agentClosed,
                                                     const Error& agentErrClosed) {
  if (Is(err, agentErrClosed)) return TargetResultClosed;
  if (IsCancellation(ctx, err)) return agentClosed ? TargetResultClosed : TargetResultCanceled;
  // Anything else, a TURN error response included, counts as a resource limit.
  return TargetResultResourceLimit;
}

Error NewSharedRelayRecoveryExhaustedError(std::string serverAddr, WallTime notBefore,
                                           std::optional<Error> cause) {
  std::string msg = fmt::format("shared relay recovery exhausted for server {}, retry not before {}: {}",
                                serverAddr, FormatRFC3339(notBefore), ErrText(cause));
  // With no cause the message shows "<nil>" and the causes list stays empty, so the error unwraps
  // to nothing.
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::WithPayload(std::move(msg),
                            SharedRelayRecoveryExhaustedError{std::move(serverAddr), notBefore, cause},
                            std::move(causes));
}

Error cloneSharedRelayTerminalError(const Error& err) {
  // As finds the give-up anywhere in the chain and only the give-up is rebuilt, so outer wrapping
  // text is dropped from the copy.
  if (const auto* g = As<SharedRelayRecoveryExhaustedError>(err))
    return NewSharedRelayRecoveryExhaustedError(g->ServerAddr, g->NotBefore, g->Cause);
  return err;
}

}  // namespace wd::relay
