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
#include <optional>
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
  // Reads what the transport has waiting as one batch and opens every record of it, under one
  // lock: record i's payload goes into bufs[i] (lengths[i]). An error after some records is
  // kept for the next call.
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> lengths) override;
  // Seals a batch under one lock and hands the records to the transport as one batch.
  Status WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                      std::size_t& written) override;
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

  // A batch of received datagrams, read by ReadPackets; the first slot is rx_ itself, large
  // enough for any datagram, the others hold up to kBatchSlot bytes.
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kBatchSlot = 2048;

  std::mutex readMu_;  // one reader at a time; guards the members below
  std::vector<std::uint8_t> rx_;       // one received datagram
  std::vector<std::uint8_t> scratch_;  // records that arrive with the handshake's end
  std::deque<std::vector<std::uint8_t>> early_;  // records that came with the handshake's end
  std::vector<std::vector<std::uint8_t>> replies_;
  std::vector<std::uint8_t> rxSlots_;             // slots 1.. of the batch
  std::vector<std::span<std::uint8_t>> rxViews_;  // the batch's slots
  std::vector<std::size_t> rxLengths_;
  std::size_t rxNext_ = 0, rxCount_ = 0;  // datagrams of the batch not yet opened
  std::optional<Error> readErr_;          // for the next read, after records were returned

  std::mutex writeMu_;  // one writer at a time; guards txSlots_
  std::vector<std::uint8_t> txSlots_;  // a batch of sealed records

  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace wd::dtls
