// Data channels on an SCTP association: one stream each, opened with the establishment
// protocol (the opener sends OPEN, the accepter answers ACK), carrying whole messages marked
// as text or binary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Takes the next stream the peer opened and answers it (below). A stream whose OPEN never
  // completes holds this call until ctx ends; AcceptEach holds no opening up behind another.
  static Result<std::shared_ptr<DataChannel>> Accept(
      const Context& ctx, sctp::Association& assoc,
      std::shared_ptr<LoggerFactory> loggerFactory = nullptr);
  // Reads the OPEN of a stream the peer opened and answers ACK; bounded by ctx in the same way
  // as Dial. The channel's Config is the peer's OPEN. A stream that does not open properly is
  // closed, and its fault returned.
  static Result<std::shared_ptr<DataChannel>> Answer(
      const Context& ctx, std::shared_ptr<sctp::Stream> stream,
      std::shared_ptr<LoggerFactory> loggerFactory = nullptr);

  struct AcceptOptions {
    Duration openLimit{};            // an opening not complete within this is given up
    std::size_t openingsAtOnce = 0;  // beyond these, a new stream is closed unanswered
    std::shared_ptr<LoggerFactory> loggerFactory;  // DefaultLoggerFactory() when null
  };
  // Accepts every channel the peer opens until ctx or the association ends, and returns that
  // end. Each stream is answered on a task of its own within openLimit, so one whose OPEN never
  // completes holds no other; a stream that fails its opening, comes beyond openingsAtOnce or
  // finds no task to run on is closed, and accepting goes on. `opened` gets each channel on
  // its opening's task, with a context that ends with ctx; every task has ended on return.
  using OpenedFunc = std::function<void(const Context&, std::shared_ptr<DataChannel>)>;
  static Status AcceptEach(const Context& ctx, sctp::Association& assoc, const AcceptOptions& opts,
                           const OpenedFunc& opened);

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
