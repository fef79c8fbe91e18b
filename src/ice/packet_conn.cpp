/*
 * Adapts a UDP socket that one connection owns alone to PacketConn by forwarding each call to the
 * socket. It also supplies the batch defaults that a PacketConn without a native batch form
 * inherits: ReadBatch reads a single datagram into the first buffer, and WriteBatchTo calls
 * WriteTo once per datagram. NewUdpPacketConn is the only way to get the socket-backed form.
 */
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
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                           std::vector<UdpDatagram>& out) override {
    // The socket's own batched read takes the place of the one-datagram default below.
    return s_->ReadBatchFrom(bufs, out);
  }
  Status WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                      size_t& written) override {
    return s_->WriteBatchTo(packets, to, written);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { s_->SetWriteDeadline(t); }
  Status Close() override { return s_->Close(); }
  AddrPort LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::unique_ptr<UdpSocket> s_;
};

}  // namespace

Result<size_t> PacketConn::ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                     std::vector<UdpDatagram>& out) {
  // out is cleared before the empty check, so an empty bufs gives 0 and an empty out; otherwise
  // exactly one entry, viewing the first p->n bytes of bufs[0].
  out.clear();
  if (bufs.empty()) return size_t{0};
  Result<UdpPacket> p = ReadFrom(bufs[0]);
  if (!p) return Fail(p.error());
  out.push_back(UdpDatagram{bufs[0].first(p->n), p->from});
  return size_t{1};
}

Status PacketConn::WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                                size_t& written) {
  // written counts the datagrams that went out before the failing one: with three datagrams and
  // the second failing, written is 1 and the second's error is returned.
  for (written = 0; written < packets.size(); ++written)
    if (Status s = WriteTo(packets[written], to); !s) return s;
  return Ok();
}

std::shared_ptr<PacketConn> NewUdpPacketConn(std::unique_ptr<UdpSocket> socket) {
  return std::make_shared<UdpPacketConn>(std::move(socket));
}

}  // namespace wd::ice
