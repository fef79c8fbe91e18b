// An in-memory byte pipe for tests and benchmarks: one end reads what the other wrote, with a
// bounded buffer so a fast writer waits for its reader as it would on a data channel.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/condition.h"
#include "base/context.h"
#include "base/io.h"

namespace wd::dropfile {

class MemoryPipe {
 public:
  explicit MemoryPipe(std::size_t capacity = 256 * 1024) : capacity_(capacity) {}

  // Blocks while the buffer is full; fails with ErrConnClosed once the reading end is closed.
  Status Write(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      (void)changed_.Wait(lock, forever_,
                          [&] { return readClosed_ || writeClosed_ || buf_.size() < capacity_; });
      if (readClosed_ || writeClosed_) return Fail(ErrConnClosed);
      std::size_t n = std::min(data.size(), capacity_ - buf_.size());
      buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      changed_.NotifyAll();
    }
    return Ok();
  }

  // At least one byte, or ErrEOF once the writing end is closed and everything was read.
  Result<std::size_t> Read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    std::unique_lock lock(mu_);
    (void)changed_.Wait(lock, forever_,
                        [&] { return readClosed_ || writeClosed_ || !buf_.empty(); });
    if (readClosed_) return Fail(ErrConnClosed);
    if (buf_.empty()) return Fail(ErrEOF);
    std::size_t n = std::min(out.size(), buf_.size());
    std::copy_n(buf_.begin(), n, out.begin());
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    changed_.NotifyAll();
    return n;
  }

  void CloseWrite() {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    changed_.NotifyAll();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    changed_.NotifyAll();
  }

 private:
  std::mutex mu_;
  // The pipe's waits end only through Close, so they run under a context that never ends and
  // whose Wait cannot fail.
  Context forever_ = Context::Background();
  Condition changed_;
  std::deque<std::uint8_t> buf_;
  std::size_t capacity_;
  bool readClosed_ = false;
  bool writeClosed_ = false;
};

// One end of a duplex stream made of two pipes: reads from `in`, writes to `out`.
class MemoryStream final : public Reader, public Writer {
 public:
  MemoryStream(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return in_->Read(buf); }
  Status Write(std::span<const std::uint8_t> data) override { return out_->Write(data); }
  // Closes both directions as a data channel's close does.
  void Close() {
    out_->CloseWrite();
    in_->CloseRead();
  }

 private:
  std::shared_ptr<MemoryPipe> in_;
  std::shared_ptr<MemoryPipe> out_;
};

inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> MemoryStreamPair(
    std::size_t capacity = 256 * 1024) {
  auto ab = std::make_shared<MemoryPipe>(capacity);
  auto ba = std::make_shared<MemoryPipe>(capacity);
  return {std::make_unique<MemoryStream>(ba, ab), std::make_unique<MemoryStream>(ab, ba)};
}

}  // namespace wd::dropfile
