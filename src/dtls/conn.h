// A DTLS 1.2 connection over another datagram connection (the transport), itself a datagram
// connection: each WritePacket is one record, each ReadPacket one record's payload. The
// handshake runs on the caller's thread, bounded by its context; its retransmission timer is
// the transport's read deadline, measured on the configured clock, so no thread waits on it.
// Afterwards any number of readers and writers may run at once; the protocol state is guarded
// by one lock held only for one record's crypto.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "dtls/core.h"

namespace wd::dtls {

struct ConnConfig : Config {
  // The clock the transport's deadlines are measured on; SystemClock() when null.
  Clock* clock = nullptr;
};

class Conn;

// Runs the handshake as client or server over `transport`. On failure the transport is closed
// (wrap it first if it must outlive the attempt) and the error is returned: the context's error
// when it ended first, ErrPeerCertificateRejected when the peer's certificate is missing or
// not the expected key's, ErrNoExtendedMasterSecret, or the library's reason wrapped around
// ErrHandshakeFailed.
Result<std::shared_ptr<Conn>> Client(const Context& ctx, std::shared_ptr<DatagramConn> transport,
                                     const ConnConfig& cfg);
Result<std::shared_ptr<Conn>> Server(const Context& ctx, std::shared_ptr<DatagramConn> transport,
                                     const ConnConfig& cfg);

class Conn final : public DatagramConn {
 public:
  ~Conn() override;

  // The next application record. ErrEOF once the peer sent close_notify; ErrConnClosed after Close;
  // transport errors (a passed deadline: ErrTimeout) unchanged.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  // Sends `packet` as one record: at most DataMTU() bytes (ErrRecordTooLarge otherwise).
  Status WritePacket(std::span<const std::uint8_t> packet) override;
  void SetReadDeadline(std::optional<MonoTime> t) override;
  void SetWriteDeadline(std::optional<MonoTime> t) override;
  // Sends close_notify and closes the transport. Idempotent.
  Status Close() override;

  std::size_t DataMTU() const { return dataMtu_; }
  std::uint16_t CipherId() const;

  struct Private;
  Conn(std::shared_ptr<DatagramConn> transport, std::unique_ptr<Core> core, Clock& clock);
  Status Handshake(const Context& ctx);

 private:
  void Send(std::vector<std::vector<std::uint8_t>>& datagrams);

  std::shared_ptr<DatagramConn> transport_;
  Clock& clock_;
  std::size_t dataMtu_ = 0;

  mutable std::mutex mu_;  // guards core_
  std::unique_ptr<Core> core_;

  std::mutex readMu_;  // one reader at a time; guards the members below
  std::vector<std::uint8_t> rx_;       // one received datagram
  std::vector<std::uint8_t> scratch_;  // records that arrive with the handshake's end
  std::deque<std::vector<std::uint8_t>> early_;  // records that came with the handshake's end
  std::vector<std::vector<std::uint8_t>> replies_;

  std::mutex writeMu_;  // one writer at a time; guards tx_
  std::vector<std::uint8_t> tx_;

  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace wd::dtls
