// Waiting on several sources at once, running exactly one ready handler per wait.
//
//   Select sel;
//   sel.OnDone(ctx, [&] { stop = true; });
//   sel.OnRecv(events, [&](std::optional<Event> e) { if (!e) stop = true; else Handle(*e); });
//   sel.OnSendFrom(out, pending, [] {});   // offers `pending` if set; empties it once placed
//   sel.OnToken(changed, [&] { Recompute(); });
//   sel.OnTimer(clock, retryAt, [&] { Retry(); });
//   sel.Wait();
//
// Build a Select for each pass, adding only the cases that apply now: a source that must not be
// waited on this pass is simply not added. When several cases are ready, one is chosen at
// random, so none starves. A case is "taken" only when its handler is chosen: a receive takes a
// value, a token is consumed, an offered value is placed; the others are left as they were.
// Handlers run on the waiting thread after every registration is gone, with no lock held, so
// they may do anything. Waiting on the same Select again is allowed; an offered value already
// placed is not offered twice.
//
// Receivable sources: Queue<T> and Latest<T> (handler gets std::optional<T>, empty when closed and
// drained), Reply<T> (handler gets T), Timer and Ticker (handler gets the fire's MonoTime, or
// nothing), Signal (ready once closed), Token (ready when set; taking it consumes it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/latest.h"
#include "base/random.h"
#include "base/queue.h"
#include "base/reply.h"
#include "base/signal.h"
#include "base/timer.h"
#include "base/waiter.h"

namespace wd {

class Select {
 public:
  Select() = default;
  // Chooses among ready cases with `random`, so that a run on the fake clock with a seeded source
  // makes the same choices again. `random` must outlive the Select.
  explicit Select(RandomSource& random) : random_(&random) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready once ctx has ended.
  template <class F>
  Select& OnDone(const Context& ctx, F fn) {
    return Add(std::make_unique<DoneCase<F>>(ctx, std::move(fn)));
  }
  // Ready once the clock reaches `when`.
  template <class F>
  Select& OnTimer(Clock& clock, MonoTime when, F fn) {
    return Add(std::make_unique<AtCase<F>>(clock, when, std::move(fn)));
  }
  template <class F>
  Select& OnSignal(Signal& s, F fn) {
    return Add(std::make_unique<FlagCase<Signal, F>>(s, std::move(fn)));
  }
  template <class F>
  Select& OnToken(Token& t, F fn) {
    return Add(std::make_unique<FlagCase<Token, F>>(t, std::move(fn)));
  }
  // fn(std::optional<T>): a value, or nullopt once the queue is closed and drained.
  template <class T, class F>
  Select& OnRecv(Queue<T>& q, F fn) {
    static_assert(std::is_invocable_v<F&, std::optional<T>>,
                  "the handler takes std::optional<T>: empty once closed and drained");
    return Add(std::make_unique<RecvCase<Queue<T>, T, F>>(q, std::move(fn)));
  }
  template <class T, class F>
  Select& OnRecv(Latest<T>& l, F fn) {
    static_assert(std::is_invocable_v<F&, std::optional<T>>,
                  "the handler takes std::optional<T>: empty once closed and drained");
    return Add(std::make_unique<RecvCase<Latest<T>, T, F>>(l, std::move(fn)));
  }
  // fn(T).
  template <class T, class F>
  Select& OnReply(Reply<T>& r, F fn) {
    return Add(std::make_unique<RecvCase<Reply<T>, T, F>>(r, std::move(fn)));
  }
  // fn() or fn(MonoTime due).
  template <class F>
  Select& OnTimer(Timer& t, F fn) {
    return Add(std::make_unique<RecvCase<Timer, MonoTime, F>>(t, std::move(fn)));
  }
  template <class F>
  Select& OnTick(Ticker& t, F fn) {
    return Add(std::make_unique<RecvCase<Ticker, MonoTime, F>>(t, std::move(fn)));
  }
  // Offers v to q: ready when q has room. fn() or fn(Status); a closed queue never takes the
  // value: with fn(Status) the case is ready and gets ErrQueueClosed, with fn() it never is.
  template <class T, class F>
  Select& OnSend(Queue<T>& q, T v, F fn) {
    return Add(std::make_unique<SendCase<T, F>>(q, std::move(v), nullptr, std::move(fn)));
  }

  // Offers *pending (when set) to q and empties `pending` once the value is placed; otherwise
  // `pending` is left as it was. The value is never copied, and never lost to another case.
  template <class T, class F>
  Select& OnSendFrom(Queue<T>& q, std::optional<T>& pending, F fn) {
    return Add(std::make_unique<SendCase<T, F>>(q, std::nullopt, &pending, std::move(fn)));
  }

  // Blocks until a case is ready, runs its handler, and returns the case's index (in the order
  // added). With no cases it blocks forever.
  std::size_t Wait();
  // Runs a ready case's handler if there is one, without blocking; nullopt when none is ready.
  std::optional<std::size_t> Poll();

 private:
  struct Case {
    virtual ~Case() = default;
    virtual void Watch(detail::Waiter& w) = 0;
    virtual void Unwatch(detail::Waiter& w) = 0;
    // Takes what makes the case ready (a value, a token, room for the offered value), if it is.
    virtual bool Take() = 0;
    virtual void Run() = 0;
  };

  template <class F, class... Args>
  static void Call(F& fn, Args&&... args) {
    if constexpr (std::is_invocable_v<F&, Args...>) {
      fn(std::forward<Args>(args)...);
    } else {
      fn();
    }
  }

  template <class F>
  struct DoneCase final : Case {
    DoneCase(const Context& c, F f) : ctx(c), fn(std::move(f)) {}
    void Watch(detail::Waiter& w) override { id = ctx.OnDone([&w] { w.Wake(); }); }
    void Unwatch(detail::Waiter&) override { ctx.RemoveOnDone(id); }
    bool Take() override { return ctx.IsDone(); }
    void Run() override { fn(); }
    Context ctx;
    F fn;
    Context::CallbackId id = 0;
  };

  template <class F>
  struct AtCase final : Case {
    AtCase(Clock& c, MonoTime t, F f) : clock(c), when(t), fn(std::move(f)) {}
    void Watch(detail::Waiter& w) override {
      if (clock.Now() < when) id = clock.Schedule(when, [&w] { w.Wake(); });
    }
    void Unwatch(detail::Waiter&) override {
      if (id) clock.CancelAndWait(*id);
      id.reset();
    }
    bool Take() override { return clock.Now() >= when; }
    void Run() override { fn(); }
    Clock& clock;
    MonoTime when;
    F fn;
    std::optional<Clock::TimerId> id;
  };

  template <class Src, class F>
  struct FlagCase final : Case {
    FlagCase(Src& s, F f) : src(s), fn(std::move(f)) {}
    void Watch(detail::Waiter& w) override { src.Watch(w); }
    void Unwatch(detail::Waiter& w) override { src.Unwatch(w); }
    bool Take() override { return src.TryRecv(); }
    void Run() override { fn(); }
    Src& src;
    F fn;
  };

  template <class Src, class T, class F>
  struct RecvCase final : Case {
    RecvCase(Src& s, F f) : src(s), fn(std::move(f)) {}
    void Watch(detail::Waiter& w) override { src.Watch(w); }
    void Unwatch(detail::Waiter& w) override { src.Unwatch(w); }
    bool Take() override { return src.TryRecv(got); }
// g++ 12 at -O2 warns, wrongly, that moving an engaged std::optional<std::string> reads an
// uninitialised string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    void Run() override {
      std::optional<T> v = std::exchange(got, std::nullopt);
      if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
        fn(std::move(v));
      } else {
        Call(fn, std::move(*v));  // these sources are ready only with a value
      }
    }
#pragma GCC diagnostic pop
    Src& src;
    F fn;
    std::optional<T> got;
  };

  // Offers *pending: the caller's slot (OnSendFrom) or the case's own copy (OnSend).
  template <class T, class F>
  struct SendCase final : Case {
    SendCase(Queue<T>& q, std::optional<T> v, std::optional<T>* slot, F f)
        : queue(q), own(std::move(v)), pending(slot ? *slot : own), fn(std::move(f)) {}
    void Watch(detail::Waiter& w) override { queue.Watch(w); }
    void Unwatch(detail::Waiter& w) override { queue.Unwatch(w); }
    bool Take() override {
      if (!pending) return false;  // nothing to offer, or placed by an earlier Wait
      switch (queue.TryOffer(*pending)) {
        case Queue<T>::Offer::kPlaced:
          pending.reset();
          result = Ok();
          return true;
        case Queue<T>::Offer::kClosed:
          result = Fail(ErrQueueClosed);
          return std::is_invocable_v<F&, Status>;
        case Queue<T>::Offer::kFull:
          return false;
      }
      return false;
    }
    void Run() override { Call(fn, std::move(result)); }
    Queue<T>& queue;
    std::optional<T> own;
    std::optional<T>& pending;
    F fn;
    Status result;
  };

  Select& Add(std::unique_ptr<Case> c) {
    cases_.push_back(std::move(c));
    return *this;
  }
  std::optional<std::size_t> TakeOne();

  std::vector<std::unique_ptr<Case>> cases_;
  std::vector<std::size_t> order_;
  RandomSource* random_ = nullptr;  // none: a cheap per-thread source
};

}  // namespace wd
