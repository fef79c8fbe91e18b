// The waiting core shared by the socket types: a non-blocking descriptor, per-direction read and
// write deadlines on an injected Clock, and wake-ups through eventfds, so that a deadline change,
// a cancelled context or Close ends a blocked call promptly. The descriptor is closed only once
// no call is inside, because closing a descriptor does not wake a thread blocked on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace wd {

// A new non-blocking, close-on-exec socket; errors carry a NetOpError for "socket".
Result<int> NewSocket(int family, int type, std::string_view context);

class NetFd {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of `fd` (closed on failure too).
  static Result<std::unique_ptr<NetFd>> Adopt(int fd, Clock& clock);
  ~NetFd();
  NetFd(const NetFd&) = delete;
  NetFd& operator=(const NetFd&) = delete;

  // A call in progress. Calls of one direction run one at a time; a read and a write may run
  // together. The descriptor stays open while an Op lives.
  class Op {
   public:
    Op(Op&& o) noexcept : fd_(std::exchange(o.fd_, nullptr)), dir_(o.dir_) {}
    Op& operator=(Op&&) = delete;
    ~Op();

   private:
    friend class NetFd;
    Op(NetFd* fd, int dir) : fd_(fd), dir_(dir) {}
    NetFd* fd_;
    int dir_;  // -1: no direction lock held
  };

  // ErrConnClosed once Close has begun. With a direction, waits for earlier calls of that direction.
  Result<Op> Begin(Dir d);
  // Like Begin without the direction lock, for calls that never wait (shutdown, getsockname).
  Result<Op> Enter();

  // Within an Op: ErrConnClosed after Close, ErrTimeout when the direction's deadline has passed.
  Status Check(Dir d) const;
  // Within an Op of direction d: blocks until the descriptor reports `events` (or an error or
  // hang-up, which the caller's next system call reports). Fails as Check does, and with ctx's
  // error when ctx ends first.
  Status Wait(Dir d, short events, const Context* ctx = nullptr);

  // nullopt clears. Wakes a blocked call of that direction, which then re-checks.
  void SetDeadline(Dir d, std::optional<MonoTime> t);

  // Idempotent and thread-safe: wakes every blocked call, waits until they have left, then closes
  // the descriptor. Later calls fail with ErrConnClosed.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  int fd() const { return fd_; }
  Clock& clock() const { return clock_; }

 private:
  struct Waker;
  NetFd(int fd, Clock& clock, std::shared_ptr<Waker> waker);
  void Leave(int dir);

  const int fd_;
  Clock& clock_;
  const std::shared_ptr<Waker> waker_;  // shared with timer and context callbacks
  std::atomic<std::int64_t> deadline_[2];
  std::atomic<bool> closed_{false};
  std::atomic<int> waiting_[2] = {0, 0};  // calls inside Wait, so idle sockets skip the wake
  std::mutex dirMu_[2];

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool fdClosed_ = false;
  std::optional<Clock::TimerId> timer_[2];
};

}  // namespace wd
