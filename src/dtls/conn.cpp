/*
 * Wraps a datagram transport in a DTLS connection. Open builds a Core for one role, and Handshake
 * drives it on the caller's thread: each datagram read from the transport goes to the Core, and
 * every flight the Core produces is written back out. During the handshake the transport's read
 * deadline serves as both the retransmission timer and the wake-up when the context ends.
 * Afterwards, ReadPackets reads datagram batches into rx_ and rxSlots_ and opens them, while
 * WritePackets seals messages into txSlots_ and sends them as one batch. readMu_ serializes
 * readers and writeMu_ serializes writers; mu_ is held only around Core calls, never across
 * transport I/O.
 */
#include "dtls/conn.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace wd::dtls {

namespace {

// Large enough for any datagram a peer may send over UDP.
constexpr std::size_t kMaxDatagram = 65536;
// The largest record payload the protocol allows: records that end the handshake wait here.
constexpr std::size_t kMaxRecordPayload = 16384;

// Each failure path closes the transport before returning. Before the Conn exists this is done
// directly; after that, the Conn's Close does it.
Result<std::shared_ptr<Conn>> Open(const Context& ctx, std::shared_ptr<DatagramConn> transport,
                                   const ConnConfig& cfg, Role role) {
  if (!transport) return Fail("dtls: no transport");
  // A context that has already ended fails here, before any Core or handshake work is spent.
  if (auto e = ctx.Err()) {
    (void)transport->Close();
    return Fail(*e);
  }
  auto core = Core::New(role, cfg);
  if (!core) {
    (void)transport->Close();
    return Fail(core.error());
  }
  // Conn keeps only a reference, so a configured clock must outlive the connection.
  Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
  auto conn = std::make_shared<Conn>(transport, std::move(*core), clock);
  // Close sends whatever shutdown output the Core queued and closes the transport. The
  // destructor's later Close is then a no-op because of call_once.
  if (auto s = conn->Handshake(ctx); !s) {
    (void)conn->Close();
    return Fail(s.error());
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<Conn>> Client(const Context& ctx, std::shared_ptr<DatagramConn> transport,
                                     const ConnConfig& cfg) {
  return Open(ctx, std::move(transport), cfg, Role::kClient);
}

Result<std::shared_ptr<Conn>> Server(const Context& ctx, std::shared_ptr<DatagramConn> transport,
                                     const ConnConfig& cfg) {
  return Open(ctx, std::move(transport), cfg, Role::kServer);
}

// rx_ can hold any UDP datagram, so neither the handshake read nor batch slot 0 truncates.
// scratch_ holds one record's largest payload.
Conn::Conn(std::shared_ptr<DatagramConn> transport, std::unique_ptr<Core> core, Clock& clock)
    : transport_(std::move(transport)),
      clock_(clock),
      core_(std::move(core)),
      rx_(kMaxDatagram),
      scratch_(kMaxRecordPayload) {}

// An explicit Close beforehand is harmless, because Close runs its body once and returns the
// stored result.
Conn::~Conn() { (void)Close(); }

void Conn::Send(std::vector<std::vector<std::uint8_t>>& datagrams) {
  // Handshake flights, retransmissions and alerts: a lost one is recovered by the protocol's
  // own retransmission, so a failed write is not an error here.
  for (auto& d : datagrams) (void)transport_->WritePacket(d);
  // Leaving the vector empty matters: ReadPackets decides whether anything needs sending by
  // testing replies_ for emptiness.
  datagrams.clear();
}

Status Conn::Handshake(const Context& ctx) {
  // Held for the whole handshake so that no ReadPackets call can take datagrams the handshake
  // needs.
  std::unique_lock readLock(readMu_);
  {
    std::lock_guard g(mu_);
    // A client's Start queues its first flight. A server's queues nothing and waits for the peer's
    // first datagram.
    if (auto s = core_->Start(); !s) return s;
    core_->TakeOutput(replies_);
  }
  Send(replies_);

  // The end of the context wakes the blocked read by moving its deadline to now.
  auto transport = transport_;
  // The callback holds its own transport pointer and the clock's address. Cleanup removes it
  // before Handshake returns, so it never outlives this frame's use of them.
  Clock* clock = &clock_;
  Context::CallbackId wake =
      ctx.OnDone([transport, clock] { transport->SetReadDeadline(clock->Now()); });
  // Destroyed on every return path, including errors and the break. It drops the callback and
  // clears the deadline, so the application's later reads are not bounded by a leftover handshake
  // timer.
  struct Cleanup {
    const Context& ctx;
    Context::CallbackId id;
    DatagramConn& t;
    ~Cleanup() {
      ctx.RemoveOnDone(id);
      t.SetReadDeadline(std::nullopt);
    }
  } cleanup{ctx, wake, *transport_};

  for (;;) {
    std::optional<MonoTime> deadline;
    {
      std::lock_guard g(mu_);
      if (core_->Established()) break;
      // With no timer running, TimeoutIn gives nullopt and the read blocks without a deadline;
      // only the context callback can then wake it.
      if (auto in = core_->TimeoutIn()) deadline = clock_.Now() + *in;
    }
    transport_->SetReadDeadline(deadline);
    // Checked after setting the deadline: a wake-up that ran before it was overwritten.
    if (auto e = ctx.Err()) return Fail(*e);
    auto n = transport_->ReadPacket(rx_);
    // A read cut short by the context's wake-up also surfaces as ErrTimeout. Checking the context
    // first reports the context's error instead of treating it as a retransmission timeout.
    if (auto e = ctx.Err()) return Fail(*e);
    if (!n) {
      // An expired timer makes the Core retransmit its last flight, which is collected here and
      // sent below.
      if (Is(n.error(), ErrTimeout)) {
        std::lock_guard g(mu_);
        if (auto s = core_->HandleTimeout(); !s) return s;
        core_->TakeOutput(replies_);
      } else if (Is(n.error(), ErrShortBuffer)) {
        continue;
      } else {
        return Fail(n.error());
      }
      Send(replies_);
      continue;
    }
    Result<std::size_t> got;
    {
      std::lock_guard g(mu_);
      // The datagram that completes the handshake may also carry application records. For example,
      // with two of them, Receive returns the first one's length, ReadPending returns the
      // second's, and the 0 that follows ends the loop.
      got = core_->Receive(std::span(rx_).first(*n), scratch_);
      // Application records that arrived with the end of the handshake wait for the reader.
      while (got && *got > 0) {
        early_.emplace_back(scratch_.begin(), scratch_.begin() + static_cast<long>(*got));
        got = core_->HasPending() ? core_->ReadPending(scratch_) : Result<std::size_t>(0);
      }
      core_->TakeOutput(replies_);
    }
    // Sent before any error is returned, so an alert the failure produced still reaches the peer.
    Send(replies_);
    if (!got) return Fail(got.error());
  }
  std::lock_guard g(mu_);
  // Set once, before Open hands out the Conn, so WritePackets can read it without mu_.
  dataMtu_ = core_->DataMTU();
  return Ok();
}

Result<std::size_t> Conn::ReadPacket(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  // A one-element batch. Its count is 0 or 1, and n receives that record's length.
  auto r = ReadPackets(std::span(&buf, 1), std::span(&n, 1));
  if (!r) return Fail(r.error());
  return n;
}

Result<std::size_t> Conn::ReadPackets(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> lengths) {
  // Empty spans return 0 at once, without checking closed_ or reading.
  const std::size_t want = std::min(bufs.size(), lengths.size());
  if (want == 0) return std::size_t{0};
  std::lock_guard readLock(readMu_);
  if (closed_) return Fail(ErrConnClosed);
  // An error deferred by an earlier call that had already returned records is reported once, then
  // cleared.
  if (readErr_) {
    Error e = std::move(*readErr_);
    readErr_.reset();
    return Fail(e);
  }
  std::size_t n = 0;
  // Records that came with the handshake's end go first.
  while (n < want && !early_.empty()) {
    auto& rec = early_.front();
    // A record too big for its buffer stays queued when earlier records were already copied.
    // Otherwise it is dropped with ErrShortBuffer, as ReadApp does for live records.
    if (rec.size() > bufs[n].size()) {
      if (n > 0) break;
      early_.pop_front();
      return Fail(ErrShortBuffer);
    }
    std::copy(rec.begin(), rec.end(), bufs[n].begin());
    lengths[n++] = rec.size();
    early_.pop_front();
  }
  // Early records are returned on their own, so the caller never blocks on the network while
  // holding data.
  if (n > 0) return n;
  // Built on first use: slot 0 is rx_ and slots 1 to 63 are 2048-byte views of rxSlots_, which is
  // 63 × 2048 = 129024 bytes.
  if (rxViews_.empty()) {
    rxSlots_.resize((kBatch - 1) * kBatchSlot);
    rxViews_.push_back(rx_);
    for (std::size_t i = 0; i + 1 < kBatch; ++i)
      rxViews_.push_back(std::span(rxSlots_).subspan(i * kBatchSlot, kBatchSlot));
    rxLengths_.resize(kBatch);
  }
  for (;;) {
    std::optional<Error> err;
    {
      // Every record the batch holds is opened under one lock.
      std::lock_guard g(mu_);
      while (n < want) {
        Result<std::size_t> got = 0;
        // Records still buffered from the previous datagram go first, because Core::Receive
        // refuses a new datagram while any remain.
        if (core_->HasPending()) {
          got = core_->ReadPending(bufs[n]);
        } else if (rxNext_ < rxCount_) {
          // The cursor moves before Receive, so a datagram that fails is not opened a second time.
          const std::size_t i = rxNext_++;
          got = core_->Receive(rxViews_[i].first(rxLengths_[i]), bufs[n]);
        } else {
          break;
        }
        if (!got) {
          // After records, the error waits for the next read.
          if (n > 0) {
            readErr_ = got.error();
          } else {
            err = got.error();
          }
          break;
        }
        // A zero result means the datagram held no application record, such as a retransmitted
        // handshake message; bufs[n] is then reused for the next one.
        if (*got > 0) lengths[n++] = *got;
      }
      // The peer's retransmitted final flight gets our last flight again.
      if (core_->HasOutput()) core_->TakeOutput(replies_);
    }
    if (!replies_.empty()) Send(replies_);
    if (err) return Fail(*err);
    if (n > 0) return n;
    // The transport is read only when this pass opened nothing, and it refills every slot of the
    // batch at once.
    auto r = transport_->ReadPackets(rxViews_, rxLengths_);
    if (!r) {
      // closed_ is set before Close closes the transport, so a read ended by Close reports
      // ErrConnClosed.
      if (closed_) return Fail(ErrConnClosed);
      if (Is(r.error(), ErrShortBuffer)) continue;  // larger than any record: not ours
      return Fail(r.error());
    }
    // A fresh batch: opening restarts at slot 0 and stops at the count the transport filled.
    rxNext_ = 0;
    rxCount_ = *r;
  }
}

Status Conn::WritePacket(std::span<const std::uint8_t> packet) {
  std::size_t written = 0;
  return WritePackets(std::span(&packet, 1), written);
}

Status Conn::WritePackets(std::span<const std::span<const std::uint8_t>> packets,
                          std::size_t& written) {
  written = 0;
  // closed_ is atomic, so this check needs no lock and fails writers quickly once Close has begun.
  if (closed_) return Fail(ErrConnClosed);
  std::lock_guard writeLock(writeMu_);
  // Any message of at most DataMTU bytes fits, since Seal needs plain plus kDatagramOverhead. In
  // the tests DataMTU is 1200 − kDatagramOverhead, which gives a slot of 1264 bytes.
  const std::size_t slot = dataMtu_ + Core::kDatagramOverhead + 64;
  // Sized once, because dataMtu_ does not change after the handshake.
  if (txSlots_.empty()) txSlots_.resize(kBatch * slot);
  std::array<std::span<const std::uint8_t>, kBatch> sealed;
  std::array<std::size_t, kBatch> source{};
  while (written < packets.size()) {
    const std::size_t count = std::min(kBatch, packets.size() - written);
    // through marks one past the last message consumed, including empty ones. m counts sealed
    // records, and source maps each back to its message index.
    std::size_t m = 0, through = written;
    std::optional<Error> err;
    {
      std::lock_guard g(mu_);
      for (std::size_t i = 0; i < count; ++i) {
        auto out = std::span(txSlots_).subspan(i * slot, slot);
        // Seal runs in order, and the first refusal ends the batch at that message.
        auto n = core_->Seal(packets[written + i], out);
        if (!n) {
          err = n.error();
          break;
        }
        through = written + i + 1;
        if (*n == 0) continue;  // an empty message makes no record
        sealed[m] = out.first(*n);
        source[m++] = written + i;
      }
    }
    if (m > 0) {
      std::size_t sent = 0;
      if (Status st = transport_->WritePackets(std::span(sealed).first(m), sent); !st) {
        // The transport accepted `sent` records, so written becomes the index of the first unsent
        // message. For example, with packets 5, 6 and 8 sealed (7 empty) and sent = 2, written is
        // 8.
        written = source[sent];
        return st;
      }
    }
    // With {sent[1], tooBig, sent[2]}, the first message is sealed and tooBig is refused at i = 1,
    // so through = 1. The one record goes out, written is 1, and the error is returned.
    written = through;
    if (err) return Fail(*err);
  }
  return Ok();
}

void Conn::SetReadDeadline(std::optional<MonoTime> t) { transport_->SetReadDeadline(t); }
void Conn::SetWriteDeadline(std::optional<MonoTime> t) { transport_->SetWriteDeadline(t); }

Status Conn::Close() {
  std::call_once(closeOnce_, [&] {
    // Set first, so new writes fail fast and a reader whose transport read fails reports
    // ErrConnClosed.
    closed_ = true;
    std::vector<std::vector<std::uint8_t>> last;
    {
      std::lock_guard g(mu_);
      // Queues close_notify while handshaking or established. It is sent before the transport
      // closes.
      core_->Shutdown();
      core_->TakeOutput(last);
    }
    Send(last);
    // Every later call returns this same stored result.
    closeResult_ = transport_->Close();
  });
  return closeResult_;
}

std::uint16_t Conn::CipherId() const {
  // The Core's cipher is read under mu_, like every other Core access.
  std::lock_guard g(mu_);
  return core_->CipherId();
}

}  // namespace wd::dtls
