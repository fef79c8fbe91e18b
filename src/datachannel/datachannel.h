// Data channels on an SCTP association: one stream each, opened with the establishment
// protocol (the opener sends OPEN, the accepter answers ACK), carrying whole messages marked
// as text or binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "datachannel/message.h"
#include "sctp/association.h"

namespace wd::datachannel {

inline const Error ErrUnexpectedPayloadType =
    Error::New("datachannel: unexpected payload protocol identifier");
inline const Error ErrClosedByPeer = Error::New("datachannel: closed by the peer");

struct Config {
  ChannelType channelType = ChannelType::kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;
  std::shared_ptr<LoggerFactory> loggerFactory;  // DefaultLoggerFactory() when null
};

struct ReadResult {
  std::size_t n = 0;
  bool isString = false;
};

class DataChannel {
 public:
  // Opens `streamId` and sends OPEN; data may follow at once (the ACK is taken by a later read).
  // Bounded by ctx: when it ends the stream's deadlines move to now on ctx's clock (which must
  // be the association's), the stream is reset and the context's error returned.
  static Result<std::shared_ptr<DataChannel>> Dial(const Context& ctx, sctp::Association& assoc,
                                                   std::uint16_t streamId, const Config& cfg);
  // Takes the next stream the peer opened, reads its OPEN and answers ACK; bounded by ctx in
  // the same way. The channel's Config is the peer's OPEN.
  static Result<std::shared_ptr<DataChannel>> Accept(
      const Context& ctx, sctp::Association& assoc,
      std::shared_ptr<LoggerFactory> loggerFactory = nullptr);

  // The next message of the peer; establishment messages are handled on the way. An empty
  // message reads as n == 0. ErrShortBuffer (the message stays queued) when it does not fit.
  Result<ReadResult> ReadDataChannel(std::span<std::uint8_t> buf);
  // Sends one message; an empty one goes as a single byte under the "empty" identifier. Once the
  // peer has closed the channel (reset its side of the stream) this side closes too and the
  // write fails with ErrClosedByPeer.
  Result<std::size_t> WriteDataChannel(std::span<const std::uint8_t> data, bool isString);

  Status SetReadDeadline(std::optional<MonoTime> t);
  Status SetWriteDeadline(std::optional<MonoTime> t);
  // Resets the outgoing stream; nothing more is read.
  Status Close();

  std::uint16_t StreamIdentifier() const;
  const Config& config() const { return cfg_; }
  bool Acknowledged() const { return acked_; }
  sctp::Stream& stream() { return *stream_; }

  DataChannel(std::shared_ptr<sctp::Stream> stream, Config cfg, bool acked);

 private:
  std::shared_ptr<sctp::Stream> stream_;
  Config cfg_;
  std::shared_ptr<LeveledLogger> log_;
  std::atomic<bool> acked_;
};

}  // namespace wd::datachannel
