#include "base/net_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/net_error.h"

namespace wd {
namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t ToTicks(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<int> NewSocket(int family, int type, std::string_view context) {
  IgnoreSigpipe();
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError(context, "socket", errno));
  return fd;
}

// One eventfd per direction. Only the one call inside a direction drains its eventfd, so a wake
// written between that call's checks and its poll is never lost. Timer and context callbacks hold
// the Waker, so a late callback writes to a still-open eventfd even after Close.
struct NetFd::Waker {
  int efd[2] = {-1, -1};
  ~Waker() {
    for (int e : efd)
      if (e >= 0) ::close(e);
  }
  void Wake(int d) const {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is already a pending wake.
    [[maybe_unused]] ssize_t n = ::write(efd[d], &one, sizeof one);
  }
  void Drain(int d) const {
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(efd[d], &v, sizeof v);
  }
};

Result<std::unique_ptr<NetFd>> NetFd::Adopt(int fd, Clock& clock) {
  auto waker = std::make_shared<Waker>();
  for (int& e : waker->efd) {
    e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("", "eventfd", err));
    }
  }
  return std::unique_ptr<NetFd>(new NetFd(fd, clock, std::move(waker)));
}

NetFd::NetFd(int fd, Clock& clock, std::shared_ptr<Waker> waker)
    : fd_(fd), clock_(clock), waker_(std::move(waker)) {
  deadline_[0].store(kNoDeadline);
  deadline_[1].store(kNoDeadline);
}

NetFd::~NetFd() { Close(); }

NetFd::Op::~Op() {
  if (fd_ != nullptr) fd_->Leave(dir_);
}

Result<NetFd::Op> NetFd::Enter() {
  std::lock_guard lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  ++inside_;
  return Op(this, -1);
}

Result<NetFd::Op> NetFd::Begin(Dir d) {
  auto op = Enter();
  if (!op) return op;
  dirMu_[d].lock();
  op->dir_ = d;
  return op;
}

void NetFd::Leave(int dir) {
  if (dir >= 0) dirMu_[dir].unlock();
  std::lock_guard lk(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

Status NetFd::Check(Dir d) const {
  if (IsClosed()) return Fail(ErrConnClosed);
  const std::int64_t dl = deadline_[d].load();
  if (dl != kNoDeadline && ToTicks(clock_.Now()) >= dl) return Fail(ErrTimeout);
  return Ok();
}

Status NetFd::Wait(Dir d, short events, const Context* ctx) {
  std::optional<Context::CallbackId> cb;
  if (ctx != nullptr) cb = ctx->OnDone([w = waker_, d] { w->Wake(d); });
  // Announced before the first deadline check: SetDeadline stores the deadline and then reads
  // this count (both sequentially consistent), so either it sees us and wakes us, or we see
  // its deadline.
  waiting_[d].fetch_add(1);
  Status result;
  for (;;) {
    if (auto st = Check(d); !st) {
      result = st;
      break;
    }
    if (ctx != nullptr && ctx->IsDone()) {
      result = Fail(ctx->Err().value_or(ErrCanceled));
      break;
    }
    // The clock's timer wakes us at the deadline; the poll limit is only a backstop in case it
    // fires a little early, and costs a spurious re-check on a virtual clock.
    int limit = -1;
    const std::int64_t dl = deadline_[d].load();
    if (dl != kNoDeadline) {
      const std::int64_t left = dl - ToTicks(clock_.Now());
      const std::int64_t ms = left / 1'000'000 + 1;
      limit = static_cast<int>(std::min<std::int64_t>(ms, 3'600'000));
    }
    pollfd p[2] = {{fd_, events, 0}, {waker_->efd[d], POLLIN, 0}};
    const int n = ::poll(p, 2, limit);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(SysError("", "poll", errno));
      break;
    }
    if (p[1].revents != 0) waker_->Drain(d);
    // Ready (or failed): the caller checks again and makes its system call.
    if (p[0].revents != 0) break;
  }
  waiting_[d].fetch_sub(1);
  if (cb) ctx->RemoveOnDone(*cb);
  return result;
}

void NetFd::SetDeadline(Dir d, std::optional<MonoTime> t) {
  {
    std::lock_guard lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    deadline_[d].store(t ? ToTicks(*t) : kNoDeadline);
    if (timer_[d]) clock_.Cancel(*timer_[d]);
    timer_[d].reset();
    if (t) timer_[d] = clock_.Schedule(*t, [w = waker_, d] { w->Wake(d); });
  }
  if (waiting_[d].load() > 0) waker_->Wake(d);
}

void NetFd::Close() {
  std::unique_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    // A second Close returns once the first has closed the descriptor.
    cv_.wait(lk, [&] { return fdClosed_; });
    return;
  }
  closed_.store(true, std::memory_order_release);
  waker_->Wake(kRead);
  waker_->Wake(kWrite);
  for (auto& t : timer_) {
    if (t) clock_.Cancel(*t);
    t.reset();
  }
  cv_.wait(lk, [&] { return inside_ == 0; });
  ::close(fd_);
  fdClosed_ = true;
  cv_.notify_all();
}

}  // namespace wd
