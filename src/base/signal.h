// Two wake-ups without a payload. Both work with their own blocking calls and with Select.
#pragma once

#include "base/context.h"
#include "base/waiter.h"

namespace wd {

// Closes once and stays closed: "this has happened" (stopped, ready, gone). Every waiter, present
// and future, sees it.
class Signal : public detail::Source {
 public:
  // Idempotent; true for the call that closed it.
  bool Close();
  bool IsClosed() const;
  // Returns once closed; the context's error when the context ends first.
  Status Wait(const Context& ctx);
  void Wait();

  bool TryRecv() { return IsClosed(); }  // for Select

 private:
  bool closed_ = false;
};

// A capacity-one wake: Notify sets it (setting it again before it is taken changes nothing), and
// one waiter takes it. Use it for "something changed, look again".
class Token : public detail::Source {
 public:
  void Notify();
  // Takes the token if set.
  bool TryTake();
  // Waits for the token and takes it; the context's error when the context ends first.
  Status Wait(const Context& ctx);

  bool TryRecv() { return TryTake(); }  // for Select

 private:
  bool set_ = false;
};

}  // namespace wd
