#include "sdk/round_trip.h"

#include "sdk/wire.h"

namespace wd::sdk {

Error ContextEnded(const Context& ctx) {
  const Error cause = ctx.Cause().value_or(ErrCanceled);
  return Error::Wrap("sdk: " + cause.Message(), cause);
}

ExchangeResult RoundTripWithDial(const Context& ctx, const AddrPort& node, std::uint8_t type,
                                 std::span<const std::uint8_t> payload, const DialFunc& dial) {
  auto conn = dial(ctx, node);
  if (!conn) {
    if (ctx.IsDone()) return {Fail(ContextEnded(ctx)), false};
    return {Fail(Error::Wrap(
                fmt::format("{}: dial: {}", ErrTransport.Message(), conn.error().Message()),
                ErrTransport, conn.error())),
            false};
  }
  NodeConn& c = **conn;
  // The watcher: the end of the context pushes the deadlines into the past, so a blocked read
  // or write fails at once. Removing it waits for a call in progress, so it never touches a
  // closed connection.
  const Context::CallbackId watcher = ctx.OnDone([&c] { c.ExpireDeadlines(); });
  Result<Bytes> answer = [&]() -> Result<Bytes> {
    if (auto st = WriteRequest(c, type, payload); !st) return Fail(st.error());
    return ReadResponse(c, type);
  }();
  ctx.RemoveOnDone(watcher);
  c.Close();
  if (answer) return {std::move(answer), true};
  if (ctx.IsDone()) return {Fail(ContextEnded(ctx)), true};
  return {std::move(answer), true};
}

}  // namespace wd::sdk
