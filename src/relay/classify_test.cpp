/*
 * Checks the shared-relay classifiers case by case: which TURN codes count as skipped, which
 * errors count as writes, the first-match order of the lease rule, cancellation in the publication
 * rule, and the kind names. Small helpers add a wrapping layer or attach a STUN error response or
 * a give-up payload, so matches through causes are exercised as well as direct ones.
 */
#include "relay/classify.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/net_error.h"
#include "stun/message.h"
#include "turn/errors.h"

namespace wd::relay {
namespace {

using enum TargetResultKind;

// Passed as agentErrClosed to the publication classifier.
const Error kAgentClosed = Error::New("the agent is closed");

// Carries a stun::ErrorResponse payload with the given code, which classifySharedRelayTURNError
// finds through As.
Error TurnResponse(int code) {
  return Error::WithPayload(fmt::format("turn: error {}", code),
                            stun::ErrorResponse{stun::MessageType::FromValue(0x0113), code, "x"});
}

// Adds one layer of wrapping, so each check also proves that matching reaches through causes.
Error Wrapped(const Error& e) { return Error::Wrap("outer: " + e.Message(), e); }

// Builds the give-up payload directly with no causes list, so classification must read its Cause
// field rather than unwrap to it.
Error GiveUp(std::optional<Error> cause) {
  return Error::WithPayload("shared relay gave up",
                            SharedRelayRecoveryExhaustedError{"198.51.100.1:3478", WallTime(),
                                                              std::move(cause)});
}

// A system error whose op is "write"; the tests rely on it counting as a socket write.
Error WriteOp() { return SysError("send", "write", EPIPE); }

TEST(ClassifySharedRelay, TurnErrorCodes) {
  // Each code is wrapped to show that the response is found below an outer layer.
  for (int code : {300, 400, 401, 403, 420, 440, 441, 442})
    EXPECT_EQ(classifySharedRelayTURNError(Wrapped(TurnResponse(code))), TargetResultSkipped)
        << code;
  // Codes outside the skip list, such as 437 or 500, fall to dependency.
  for (int code : {437, 438, 486, 500, 508})
    EXPECT_EQ(classifySharedRelayTURNError(TurnResponse(code)), TargetResultDependencyFailure)
        << code;
  // An error with no response at all is a dependency failure too.
  EXPECT_EQ(classifySharedRelayTURNError(Error::New("other")), TargetResultDependencyFailure);
}

TEST(ClassifySharedRelay, WriteErrors) {
  EXPECT_TRUE(isSharedRelayWriteError(Wrapped(turn::ErrFailedToRetransmitTransaction)));
  EXPECT_TRUE(isSharedRelayWriteError(Wrapped(WriteOp())));
  // The write step may sit below another socket error in the tree.
  EXPECT_TRUE(isSharedRelayWriteError(Error::Wrap("both", SysError("", "read", EBADF), WriteOp())));
  // A socket error from any op other than write is not a write failure.
  EXPECT_FALSE(isSharedRelayWriteError(SysError("", "bind", EADDRINUSE)));
  EXPECT_FALSE(isSharedRelayWriteError(Error::New("write")));  // text is never read
}

// The lease rule, first match wins; the give-up rule applies to the cause inside a give-up.
TEST(ClassifySharedRelay, LeaseErrors) {
  // One context already cancelled and one still live; ctxEnded picks between them for each case.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const Context live = Context::Background();
  struct Case {
    const char* name;
    Error err;
    bool ctxEnded;
    bool agentClosed;
    TargetResultKind want;
  };
  // Pairs such as a busy bind met directly (resource-limit) against one inside a give-up
  // (dependency) pin the order of the rule's checks.
  const std::vector<Case> cases = {
      {"manager closed beats cancellation", Wrapped(Error::Wrap("x", ErrSharedRelayManagerClosed,
                                                                ErrCanceled)),
       true, false, TargetResultClosed},
      {"give-up with 401", Wrapped(GiveUp(TurnResponse(401))), false, false, TargetResultSkipped},
      {"give-up with no cause", GiveUp(std::nullopt), false, false, TargetResultDependencyFailure},
      {"give-up with busy bind", GiveUp(ErrSharedRelayBindUnavailable), false, false,
       TargetResultDependencyFailure},
      {"give-up with durable ack", GiveUp(ErrSharedRelayDurableAckFailed), false, false,
       TargetResultDependencyFailure},
      {"give-up with deadline", GiveUp(ErrDeadlineExceeded), false, false, TargetResultTimeout},
      {"give-up with retransmissions", GiveUp(Wrapped(turn::ErrAllRetransmissionsFailed)), false,
       false, TargetResultTimeout},
      {"give-up with write", GiveUp(WriteOp()), false, false, TargetResultWriteFailure},
      {"give-up with 500", GiveUp(TurnResponse(500)), false, false,
       TargetResultDependencyFailure},
      {"busy bind directly", Wrapped(ErrSharedRelayBindUnavailable), false, false,
       TargetResultResourceLimit},
      {"own context's deadline", Wrapped(ErrCanceled), true, false, TargetResultCanceled},
      {"cancellation after the agent closed", ErrCanceled, true, true, TargetResultClosed},
      {"cancellation error with a live context", ErrCanceled, false, false, TargetResultCanceled},
      {"durable ack", Wrapped(ErrSharedRelayDurableAckFailed), false, false,
       TargetResultDependencyFailure},
      {"manager's own deadline", Wrapped(ErrDeadlineExceeded), false, false, TargetResultTimeout},
      {"retransmissions", turn::ErrAllRetransmissionsFailed, false, false, TargetResultTimeout},
      {"write", Wrapped(turn::ErrFailedToRetransmitTransaction), false, false,
       TargetResultWriteFailure},
      {"403", TurnResponse(403), false, false, TargetResultSkipped},
      {"not active, no last error", Error::New("shared relay target not active"), false, false,
       TargetResultDependencyFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing names rather than enum values makes a failure print readable kinds.
    EXPECT_EQ(TargetResultKindName(
                  classifySharedRelayLeaseError(c.ctxEnded ? ended : live, c.err, c.agentClosed)),
              TargetResultKindName(c.want));
  }
}

TEST(ClassifySharedRelay, DeadlineOfTheGatheringContextIsACancellation) {
  FakeClock clock;
  // Advancing the fake clock two seconds past a one-second timeout ends the context with its own
  // error. The cancellation check matches that error before the deadline check does, so the result
  // is canceled, or closed once the agent closed, never timeout.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(ctx.IsDone());
  const Error err = Wrapped(*ctx.Err());
  EXPECT_EQ(classifySharedRelayLeaseError(ctx, err, false), TargetResultCanceled);
  EXPECT_EQ(classifySharedRelayLeaseError(ctx, err, true), TargetResultClosed);
  cancel();
}

TEST(ClassifySharedRelay, PublicationErrors) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const Context live = Context::Background();
  EXPECT_EQ(classifySharedRelayPublicationError(live, Wrapped(kAgentClosed), false, kAgentClosed),
            TargetResultClosed);
  EXPECT_EQ(classifySharedRelayPublicationError(ended, ErrCanceled, false, kAgentClosed),
            TargetResultCanceled);
  EXPECT_EQ(classifySharedRelayPublicationError(ended, ErrCanceled, true, kAgentClosed),
            TargetResultClosed);
  // An unrelated TURN error still falls through to resource-limit.
  EXPECT_EQ(classifySharedRelayPublicationError(live, TurnResponse(401), false, kAgentClosed),
            TargetResultResourceLimit);
}

TEST(ClassifySharedRelay, KindNames) {
  EXPECT_EQ(TargetResultKindName(TargetResultResourceLimit), "resource-limit");
  EXPECT_EQ(TargetResultKindName(TargetResultWriteFailure), "write");
  // A value outside the enumeration falls back to "unknown".
  EXPECT_EQ(TargetResultKindName(static_cast<TargetResultKind>(9)), "unknown");
}

}  // namespace
}  // namespace wd::relay
