/*
 * Lets one caller at a time proceed: a one-slot queue holds a single token, Acquire takes it,
 * waiting on the context, and Release returns it.
 */
#include "kv/gate.h"

namespace wd::kv {

Gate::Gate() : token_(1) { token_.TryPush('t'); }

Status Gate::Acquire(const Context& ctx) {
  if (token_.TryPop()) return Ok();
  auto got = token_.Pop(ctx);
  if (got) return Ok();
  return Fail(CauseOf(ctx));
}

void Gate::Release() { token_.TryPush('t'); }

wd::Error CauseOf(const Context& ctx) {
  if (auto c = ctx.Cause()) return *c;
  if (auto e = ctx.Err()) return *e;
  return ErrCanceled;
}

}  // namespace wd::kv
