// Test double: a PacketConn fed by the test. Reads return what the test queued (datagrams or
// errors); writes are recorded, may be held until released or until a past write deadline ends
// them, and may be answered by a responder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"
#include "ice/packet_conn.h"

namespace wd::ice::testing {

class FakePacketConn : public PacketConn {
 public:
  struct Sent {
    std::vector<uint8_t> data;
    AddrPort to;
  };

  explicit FakePacketConn(AddrPort local, Clock& clock = SystemClock())
      : local_(local), clock_(clock) {}

  // ---- Test side.
  void Inject(std::span<const uint8_t> d, AddrPort from) {
    (void)in_.Push(Context::Background(), Item{std::vector<uint8_t>(d.begin(), d.end()), from});
  }
  void InjectError(Error e) { (void)in_.Push(Context::Background(), Item{e}); }
  std::vector<Sent> SentPackets() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Called for every completed write; may Inject answers.
  void SetResponder(std::function<void(const Sent&)> r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // While held, writes wait until released or until a write deadline in the past ends them.
  void HoldWrites() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseWrites() {
    std::lock_guard lock(mu_);
    hold_ = false;
    Changed();
  }
  size_t BlockedWrites() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::optional<MonoTime> WriteDeadline() {
    std::lock_guard lock(mu_);
    return writeDeadline_;
  }

  // ---- PacketConn.
  Result<UdpPacket> ReadFrom(std::span<uint8_t> buf) override {
    auto item = in_.Pop(Context::Background());
    if (!item) return Fail(ErrConnClosed);
    if (auto* e = std::get_if<Error>(&item->v)) return Fail(*e);
    const auto& d = std::get<Packet>(item->v);
    if (d.data.size() > buf.size()) return Fail(ErrShortBuffer);
    std::copy(d.data.begin(), d.data.end(), buf.begin());
    return UdpPacket{d.data.size(), d.from};
  }

  Status WriteTo(std::span<const uint8_t> data, AddrPort to) override {
    std::function<void(const Sent&)> responder;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return Fail(ErrConnClosed);
        if (writeDeadline_ && *writeDeadline_ <= clock_.Now()) return Fail(ErrTimeout);
        if (!hold_) break;
        auto changed = changed_;
        ++blocked_;
        lock.unlock();
        changed->Wait();
        lock.lock();
        --blocked_;
      }
      sent_.push_back(Sent{std::vector<uint8_t>(data.begin(), data.end()), to});
      responder = responder_;
    }
    if (responder) responder(Sent{std::vector<uint8_t>(data.begin(), data.end()), to});
    return Ok();
  }

  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime> t) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = t;
    Changed();
  }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      Changed();
    }
    in_.Close();
    return Ok();
  }
  AddrPort LocalAddr() const override { return local_; }

 private:
  struct Packet {
    std::vector<uint8_t> data;
    AddrPort from;
  };
  struct Item {
    std::variant<Packet, Error> v;
    Item(std::vector<uint8_t> d, AddrPort f) : v(Packet{std::move(d), f}) {}
    explicit Item(Error e) : v(std::move(e)) {}
  };
  // Wakes every held writer to look again.
  void Changed() {
    changed_->Close();
    changed_ = std::make_shared<Signal>();
  }

  const AddrPort local_;
  Clock& clock_;
  Queue<Item> in_{4096};
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::function<void(const Sent&)> responder_;
  bool hold_ = false;
  bool closed_ = false;
  size_t blocked_ = 0;
  std::optional<MonoTime> writeDeadline_;
  std::shared_ptr<Signal> changed_ = std::make_shared<Signal>();
};

}  // namespace wd::ice::testing
