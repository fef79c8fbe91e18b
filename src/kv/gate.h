// One call at a time on a publisher or receiver: a queue of capacity one holding a single token.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace wd::kv {

class Gate {
 public:
  Gate();
  // Takes the token, waiting for it until the context ends; then the context's cause.
  Status Acquire(const Context& ctx);
  // Gives the token back; exactly once per successful Acquire.
  void Release();

 private:
  Queue<char> token_;
};

// Releases on every way out of a scope that acquired.
class GateHold {
 public:
  explicit GateHold(Gate& gate) : gate_(gate) {}
  ~GateHold() { gate_.Release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  Gate& gate_;
};

// The cause of an ended context (its error when no cause was given); ErrCanceled otherwise.
wd::Error CauseOf(const Context& ctx);

}  // namespace wd::kv
