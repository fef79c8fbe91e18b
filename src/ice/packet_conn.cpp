#include "ice/packet_conn.h"

namespace wd::ice {
namespace {

class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(std::unique_ptr<UdpSocket> s) : s_(std::move(s)) {}
  Result<UdpPacket> ReadFrom(std::span<uint8_t> buf) override { return s_->ReadFrom(buf); }
  Status WriteTo(std::span<const uint8_t> data, AddrPort to) override {
    return s_->WriteTo(data, to);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { s_->SetWriteDeadline(t); }
  Status Close() override { return s_->Close(); }
  AddrPort LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::unique_ptr<UdpSocket> s_;
};

}  // namespace

std::shared_ptr<PacketConn> NewUdpPacketConn(std::unique_ptr<UdpSocket> socket) {
  return std::make_shared<UdpPacketConn>(std::move(socket));
}

}  // namespace wd::ice
