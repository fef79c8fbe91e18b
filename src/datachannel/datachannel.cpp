/*
 * Opens and answers data channels over SCTP streams, then carries their messages. Dial writes OPEN
 * on a new stream; Answer reads a stream's first message, requires OPEN and writes ACK. Accept is
 * AcceptStream followed by Answer, and AcceptEach runs Answer for each accepted stream on a task
 * of its own, within a limit on time and on concurrent openings. While establishment messages
 * travel, Bound ties the stream's deadlines to the context. Afterwards ReadDataChannel takes ACKs
 * out of the message flow, and WriteDataChannel sends empty messages as one placeholder byte.
 */
#include "datachannel/datachannel.h"

#include <vector>

#include "base/task_group.h"

namespace wd::datachannel {

namespace {

// The stream settings a channel type asks for.
void ApplyReliability(sctp::Stream& s, const Config& cfg) {
  // The high bit of the type byte marks unordered delivery, and the low seven bits pick the
  // reliability: 0x01 retransmit-limited, 0x02 time-limited, anything else reliable. For example
  // 0x81 is unordered with limited retransmits. The parameter passes through unchanged.
  auto t = static_cast<std::uint8_t>(cfg.channelType);
  bool unordered = (t & 0x80) != 0;
  std::uint8_t relType = sctp::kReliabilityTypeReliable;
  if ((t & 0x7f) == 0x01) relType = sctp::kReliabilityTypeRexmit;
  if ((t & 0x7f) == 0x02) relType = sctp::kReliabilityTypeTimed;
  s.SetReliabilityParams(unordered, relType, cfg.reliabilityParameter);
}

// While alive, the end of ctx moves the stream's deadlines to now, so a blocked read or write
// of an establishment message gives up; on the way out the deadlines are cleared again.
class Bound {
 public:
  Bound(const Context& ctx, std::shared_ptr<sctp::Stream> s) : ctx_(ctx), s_(std::move(s)) {
    // Only the write deadline takes ctx's deadline up front; the read deadline moves only when ctx
    // ends, through the callback.
    auto deadline = ctx.Deadline();
    (void)s_->SetWriteDeadline(deadline);
    Clock* clock = &ctx.clock();
    auto stream = s_;
    // The callback holds its own copies of the stream pointer and clock, not this Bound.
    id_ = ctx.OnDone([stream, clock] {
      auto now = clock->Now();
      (void)stream->SetReadDeadline(now);
      (void)stream->SetWriteDeadline(now);
    });
  }
  ~Bound() {
    // Removed first, so the callback cannot move deadlines after this point. If ctx has already
    // ended, the deadlines stay at now; the callers then close the stream anyway.
    ctx_.RemoveOnDone(id_);
    if (!ctx_.IsDone()) {
      (void)s_->SetReadDeadline(std::nullopt);
      (void)s_->SetWriteDeadline(std::nullopt);
    }
  }

 private:
  // A reference: each Bound lives in a block inside a call that holds ctx.
  const Context& ctx_;
  std::shared_ptr<sctp::Stream> s_;
  Context::CallbackId id_;
};

}  // namespace

DataChannel::DataChannel(std::shared_ptr<sctp::Stream> stream, Config cfg, bool acked)
    : stream_(std::move(stream)), cfg_(std::move(cfg)), acked_(acked) {
  auto factory = cfg_.loggerFactory ? cfg_.loggerFactory : DefaultLoggerFactory();
  log_ = factory->NewLogger("datachannel");
}

Result<std::shared_ptr<DataChannel>> DataChannel::Dial(const Context& ctx,
                                                       sctp::Association& assoc,
                                                       std::uint16_t streamId,
                                                       const Config& cfg) {
  // An already ended context fails before any stream is opened.
  if (auto e = ctx.Err()) return Fail(*e);
  Open open{cfg.channelType, cfg.priority, cfg.reliabilityParameter, cfg.label, cfg.protocol};
  auto msg = Marshal(open);
  if (!msg) return Fail(msg.error());
  auto stream = assoc.OpenStream(streamId, kPpiControl);
  if (!stream) return Fail(stream.error());
  Result<std::size_t> wrote;
  {
    // The block ends before any check, so Bound's destructor has cleared the deadlines before the
    // channel is handed out.
    Bound bound(ctx, *stream);
    // The OPEN goes reliably and in order whatever the channel's own settings.
    (*stream)->SetReliabilityParams(false, sctp::kReliabilityTypeReliable, 0);
    wrote = (*stream)->WriteSCTP(*msg, kPpiControl);
  }
  // Checked before the write result, so an ended context reports its own error instead of the
  // deadline error the write got.
  if (auto e = ctx.Err()) {
    (void)(*stream)->Close();
    return Fail(*e);
  }
  if (!wrote) {
    (void)(*stream)->Close();
    return Fail(wrote.error());
  }
  // The channel's own settings apply only after OPEN went out reliably.
  ApplyReliability(**stream, cfg);
  // Unacknowledged; a later ReadDataChannel takes the ACK.
  return std::make_shared<DataChannel>(*stream, cfg, false);
}

Result<std::shared_ptr<DataChannel>> DataChannel::Accept(
    const Context& ctx, sctp::Association& assoc, std::shared_ptr<LoggerFactory> loggerFactory) {
  auto stream = assoc.AcceptStream(ctx);
  if (!stream) return Fail(stream.error());
  return Answer(ctx, std::move(*stream), std::move(loggerFactory));
}

Result<std::shared_ptr<DataChannel>> DataChannel::Answer(
    const Context& ctx, std::shared_ptr<sctp::Stream> stream,
    std::shared_ptr<LoggerFactory> loggerFactory) {
  // An OPEN holds at most two 65,535-byte strings after its header.
  std::vector<std::uint8_t> buf(12 + 2 * 0xffff);
  // Every branch below sets msg. `acked` starts as a success so that, when msg fails, the check
  // below reports msg's error.
  Result<Message> msg = Fail(ErrInvalidMessage);
  Result<std::size_t> acked = 0;
  {
    Bound bound(ctx, stream);
    // The buffer is 12 + 2 × 65,535 = 131,082 bytes.
    auto r = stream->ReadSCTP(buf);
    if (!r) {
      msg = Fail(r.error());
    } else if (r->ppi != kPpiControl) {
      msg = Fail(Error::Wrap(fmt::format("{}: first message has identifier {}",
                                         ErrUnexpectedPayloadType.Message(), r->ppi),
                             ErrUnexpectedPayloadType));
    } else {
      // Only the bytes read are parsed.
      msg = Parse(std::span(buf).first(r->n));
      if (msg && !std::holds_alternative<Open>(*msg))
        msg = Fail(Error::Wrap(ErrInvalidMessage.Message() + ": first message is not OPEN",
                               ErrInvalidMessage));
    }
    // ACK is written only for a valid OPEN, still under the bound.
    if (msg) acked = stream->WriteSCTP(MarshalAck(), kPpiControl);
  }
  if (auto e = ctx.Err()) {
    (void)stream->Close();
    return Fail(*e);
  }
  if (!msg || !acked) {
    (void)stream->Close();
    // The first message's fault takes precedence over the ACK's.
    return Fail(!msg ? msg.error() : acked.error());
  }
  const Open& o = std::get<Open>(*msg);
  // The peer's OPEN fills the Config; the logger factory is the caller's.
  Config cfg{o.channelType, o.priority, o.reliabilityParameter, o.label, o.protocol,
             std::move(loggerFactory)};
  ApplyReliability(*stream, cfg);
  return std::make_shared<DataChannel>(std::move(stream), std::move(cfg), true);
}

Status DataChannel::AcceptEach(const Context& ctx, sctp::Association& assoc,
                               const AcceptOptions& opts, const OpenedFunc& opened) {
  auto log = (opts.loggerFactory ? opts.loggerFactory : DefaultLoggerFactory())
                 ->NewLogger("datachannel");
  auto refuse = [&](sctp::Stream& s, std::string_view why) {
    if (log->Enabled(Level::kDebug))
      log->Debugf("stream {}: closed unanswered: {}", s.StreamIdentifier(), why);
    (void)s.Close();
  };
  TaskGroup openings(ctx);  // its end, on every way out, ends and joins the openings
  for (;;) {
    auto stream = assoc.AcceptStream(ctx);
    if (!stream) return Fail(stream.error());
    // Only this loop starts openings, so the count can only have fallen by the spawn.
    if (openings.Running() >= opts.openingsAtOnce) {
      refuse(**stream, "too many openings at once");
      continue;
    }
    // opts and opened are captured by reference; they remain valid because the group joins its
    // tasks before AcceptEach returns.
    Status started = openings.TrySpawn([&opts, &opened, log, s = *stream](const Context& c) {
      // The timeout derives from the task's context, so an opening ends at openLimit or when ctx
      // ends. cancel releases it once Answer returns.
      auto [open, cancel] = WithTimeout(c, opts.openLimit);
      auto ch = Answer(open, s, opts.loggerFactory);
      cancel();
      if (!ch) {
        if (log->Enabled(Level::kDebug))
          log->Debugf("stream {}: opening failed: {}", s->StreamIdentifier(),
                      ch.error().Message());
        return;
      }
      // `opened` gets the task context, not the timed one, so the channel outlives openLimit.
      opened(c, std::move(*ch));
    });
    // A task that could not start leaves its stream refused, with the spawn's error as the reason.
    if (!started) refuse(**stream, started.error().Message());
  }
}

Result<ReadResult> DataChannel::ReadDataChannel(std::span<std::uint8_t> buf) {
  // Loops only past control messages; every other identifier returns.
  for (;;) {
    auto r = stream_->ReadSCTP(buf);
    if (!r) return Fail(r.error());
    switch (r->ppi) {
      case kPpiString:
        return ReadResult{r->n, true};
      case kPpiBinary:
        return ReadResult{r->n, false};
      // Empty identifiers report 0 whatever placeholder byte was read.
      case kPpiStringEmpty:
        return ReadResult{0, true};
      case kPpiBinaryEmpty:
        return ReadResult{0, false};
      case kPpiControl: {
        auto m = Parse(buf.first(r->n));
        // An ACK marks the channel acknowledged; any other control message, a parsed repeat OPEN
        // or a parse failure, is logged and dropped.
        if (m && std::holds_alternative<Ack>(*m)) {
          acked_ = true;
        } else if (log_->Enabled(Level::kWarn)) {
          log_->Warnf("stream {}: establishment message ignored: {}", StreamIdentifier(),
                      m ? std::string("repeated OPEN") : m.error().Message());
        }
        continue;
      }
      // Unknown identifiers fail and their payload is not returned.
      default:
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrUnexpectedPayloadType.Message(), r->ppi),
                                ErrUnexpectedPayloadType));
    }
  }
}

Result<std::size_t> DataChannel::WriteDataChannel(std::span<const std::uint8_t> data,
                                                  bool isString) {
  // A channel closes both ways: the peer that resets its side will read nothing more, and this
  // side resets its own (RFC 8831 section 6.7) rather than send what would be dropped.
  if (stream_->ResetByPeer()) {
    (void)stream_->Close();
    return Fail(ErrClosedByPeer);
  }
  // An empty message goes as one zero byte under the empty identifier, and 0 is reported written.
  if (data.empty()) {
    static constexpr std::uint8_t kPlaceholder[1] = {0};
    auto r = stream_->WriteSCTP(kPlaceholder, isString ? kPpiStringEmpty : kPpiBinaryEmpty);
    if (!r) return Fail(r.error());
    return 0;
  }
  return stream_->WriteSCTP(data, isString ? kPpiString : kPpiBinary);
}

// These pass straight to the stream, so they also bound the control-message loop in
// ReadDataChannel.
Status DataChannel::SetReadDeadline(std::optional<MonoTime> t) {
  return stream_->SetReadDeadline(t);
}
Status DataChannel::SetWriteDeadline(std::optional<MonoTime> t) {
  return stream_->SetWriteDeadline(t);
}
Status DataChannel::Close() { return stream_->Close(); }
std::uint16_t DataChannel::StreamIdentifier() const { return stream_->StreamIdentifier(); }

}  // namespace wd::datachannel
