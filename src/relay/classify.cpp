#include "relay/classify.h"

#include "base/net_error.h"
#include "stun/message.h"
#include "turn/errors.h"

namespace wd::relay {
namespace {

using enum TargetResultKind;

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
  if (!cause || Is(*cause, ErrSharedRelayBindUnavailable) ||
      Is(*cause, ErrSharedRelayDurableAckFailed))
    return TargetResultDependencyFailure;
  if (IsDeadline(*cause)) return TargetResultTimeout;
  if (isSharedRelayWriteError(*cause)) return TargetResultWriteFailure;
  return classifySharedRelayTURNError(*cause);
}

TargetResultKind classifySharedRelayLeaseError(const Context& ctx, const Error& err,
                                               bool agentClosed) {
  if (Is(err, ErrSharedRelayManagerClosed)) return TargetResultClosed;
  if (const auto* giveUp = As<SharedRelayRecoveryExhaustedError>(err))
    return classifySharedRelayGiveUpCause(giveUp->Cause);
  if (Is(err, ErrSharedRelayBindUnavailable)) return TargetResultResourceLimit;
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
  return TargetResultResourceLimit;
}

}  // namespace wd::relay
