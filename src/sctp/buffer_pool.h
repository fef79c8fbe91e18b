// Reused packet buffers, so the per-packet path does not allocate. Buffers handed out as shared
// owners (a received packet that decoded records refer into) return to the pool when the last
// owner lets go; the pool lives as long as any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wd::sctp {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(std::size_t capacity, std::size_t maxKept = 256)
      : capacity_(capacity), maxKept_(maxKept) {}

  // An empty buffer with at least the pool's capacity reserved.
  std::vector<std::uint8_t> Get() {
    {
      std::lock_guard g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        b.clear();
        return b;
      }
    }
    std::vector<std::uint8_t> b;
    b.reserve(capacity_);
    return b;
  }

  // A buffer holding exactly the pool's capacity in bytes, for reading into. Its contents are
  // whatever it held last: a kept buffer is never filled again, only a new one once.
  std::vector<std::uint8_t> GetFull() {
    {
      std::lock_guard g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        if (b.size() != capacity_) b.resize(capacity_);
        return b;
      }
    }
    return std::vector<std::uint8_t>(capacity_);
  }

  void Put(std::vector<std::uint8_t>&& b) {
    if (b.capacity() < capacity_) return;
    std::lock_guard g(mu_);
    if (free_.size() < maxKept_) free_.push_back(std::move(b));
  }

  // Shared ownership of `b`; it comes back to the pool when the last owner is gone.
  std::shared_ptr<const std::vector<std::uint8_t>> Share(std::vector<std::uint8_t>&& b) {
    auto* p = new std::vector<std::uint8_t>(std::move(b));
    std::weak_ptr<BufferPool> weak = weak_from_this();
    return std::shared_ptr<const std::vector<std::uint8_t>>(p, [weak](const std::vector<std::uint8_t>* q) {
      auto* m = const_cast<std::vector<std::uint8_t>*>(q);
      if (auto pool = weak.lock()) pool->Put(std::move(*m));
      delete m;
    });
  }

  std::size_t Capacity() const { return capacity_; }

  std::size_t Kept() const {
    std::lock_guard g(mu_);
    return free_.size();
  }

 private:
  std::size_t capacity_;
  std::size_t maxKept_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace wd::sctp
