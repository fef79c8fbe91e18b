/*
 * Shares one UDP socket among many ICE sessions. A single worker task reads datagrams in batches
 * and looks each sender up in a route table. It hands runs of datagrams to the owning MuxedConn,
 * which passes them to a sink or queues them for handles reading with a deadline. A sender with no
 * route is routed only by the username fragment of a STUN Binding request, and otherwise may be
 * reported to an unknown-ufrag handler. Connections are keyed by ufrag per address family and
 * counted by their MuxHandles; the last handle's close retires the connection, fences it and
 * sweeps its routes, which its writes had claimed. Writes pass a gate counted in writeState_ so
 * that one abort can set a past write deadline on the socket, end every write in flight, hold new
 * writes back and clear the deadline once the last one finishes.
 */
#include "ice/udp_mux.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "base/select.h"
#include "base/text.h"
#include "crypto/hash.h"

namespace wd::ice {
namespace {

// Size of every receive buffer: the worker reads into slots of this size, and Queue refuses a
// longer datagram.
constexpr size_t kBufferSize = 8192;
// writeState_ packs the count of writes in flight into its low 62 bits, the abort flag into bit 63
// and the deadline-armed flag into bit 62; kBlockedBit|3, for example, is an abort waiting on
// three writes.
constexpr uint64_t kBlockedBit = uint64_t{1} << 63;
constexpr uint64_t kDeadlineBit = uint64_t{1} << 62;
constexpr uint64_t kCountMask = kDeadlineBit - 1;

// Bytes 8 to 19 of a STUN message are its transaction ID; callers trace only data that passed
// stun::IsExactMessage, so the range is there.
std::string TxnHex(std::span<const uint8_t> d) { return HexEncode(d.subspan(8, 12)); }

// A dash stands for no error in the trace lines.
std::string ErrText(const std::optional<Error>& e) { return e ? e->Message() : "-"; }

// "%q": the text in double quotes with escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      // Other control bytes and DEL become \x with two hex digits (a tab becomes \x09); bytes 0x80
      // and above pass through unchanged.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

// Unmapping makes an IPv4-mapped IPv6 address plain IPv4, so a peer seen as ::ffff:a.b.c.d and as
// a.b.c.d is one route key and one family.
AddrPort CanonicalAddrPort(const AddrPort& a) { return a.Unmap(); }

// ---- Virtual connection ----

struct QueuedPacket {
  std::vector<uint8_t> buf;  // capacity kBufferSize, size the datagram's
  AddrPort from;
};

// One session's end of the shared socket, keyed by ufrag and shared by every handle given out for
// that key; it holds the addresses it has claimed, the inbound queue, a small buffer pool and the
// handles' sinks.
class MuxedConn : public std::enable_shared_from_this<MuxedConn> {
 public:
  MuxedConn(std::weak_ptr<UdpMux> mux, std::string key, std::string group, AddrPort local,
            std::shared_ptr<LeveledLogger> log, size_t maxPackets, size_t maxBytes)
      : mux_(std::move(mux)),
        key_(std::move(key)),
        group_(std::move(group)),
        local_(local),
        log_(std::move(log)),
        maxPackets_(maxPackets),
        maxBytes_(maxBytes) {}

  const std::string& Key() const { return key_; }
  const std::string& Group() const { return group_; }
  // A record made by GetConn has its key as its group; a key that differs from its group marks a
  // server connection of that group, which first contact never routes to.
  bool IsPlainGroupRecord() const { return !group_.empty() && group_ == key_; }
  AddrPort LocalAddr() const { return local_; }
  // Counts open handles: GetConnForGroup raises it, MuxHandle::Close lowers it, and zero means the
  // connection is being retired.
  std::atomic<int32_t>& Refs() { return refs_; }

  // Hands datagrams to the connection's sink when it has one, else queues them for its readers.
  Status Deliver(std::span<const InboundPacket> batch) {
    {
      // sinkMu_ stays held across OnPackets, so SetSink and Fence wait until a delivery in
      // progress has ended.
      std::lock_guard deliver(sinkMu_);
      if (!sinks_.empty()) {
        // Checked under sinkMu_ so a fenced connection's sink is never called; the error ends up
        // in the worker's log.
        if (IsClosed()) return Fail(ErrClosedPipe);
        // Only the first handle's sink is called; the others wait in sinks_ and take over in order
        // as earlier ones are removed.
        sinks_.front().second->OnPackets(batch);
        return Ok();
      }
    }
    // Without a sink the datagrams are queued one by one; a refused one (too long, or closed)
    // stops the rest of the batch, while a drop for a full queue does not.
    for (const InboundPacket& p : batch)
      if (Status st = Queue(p.data, p.from); !st) return st;
    return Ok();
  }

  // The sink of one handle (null removes it). The first handle's sink takes every datagram;
  // what was queued before goes to a new sink first. On return no delivery to a removed sink
  // is under way.
  void SetSink(const void* handle, std::shared_ptr<PacketSink> sink) {
    std::lock_guard deliver(sinkMu_);
    // Removing first makes a null sink a pure removal, and replacing a handle's sink moves that
    // handle to the back of the order.
    std::erase_if(sinks_, [&](const auto& s) { return s.first == handle; });
    if (!sink) return;
    std::deque<QueuedPacket> waiting;
    {
      std::lock_guard lock(mu_);
      // A closed connection takes no new sink; the removal above still stands.
      if (closed_) return;
      // The queue is taken under mu_ and delivered outside it, so Queue is not blocked while the
      // new sink runs; Deliver waits on sinkMu_ meanwhile.
      waiting.swap(queue_);
      queuedBytes_ = 0;
    }
    if (!waiting.empty()) {
      std::vector<InboundPacket> batch;
      for (const auto& p : waiting) batch.push_back(InboundPacket{p.buf, p.from});
      // The new sink gets the waiting datagrams before it joins sinks_; their buffers go back to
      // the pool only after OnPackets returns, because the batch points into them.
      sink->OnPackets(batch);
      std::lock_guard lock(mu_);
      for (auto& p : waiting) GiveBuffer(std::move(p.buf));
    }
    sinks_.emplace_back(handle, std::move(sink));
  }

  // Queues one datagram for the readers. Past the queue's bounds the datagram is dropped: the
  // reader is slower than the sender, and old datagrams are as good as new ones for ICE.
  Status Queue(std::span<const uint8_t> d, AddrPort from) {
    // A datagram longer than a pool buffer is refused with ErrShortBuffer, not truncated.
    if (d.size() > kBufferSize) return Fail(ErrShortBuffer);
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrClosedPipe);
      // Both bounds apply: with maxPackets_ 100 and maxBytes_ 64000, the 101st datagram is
      // dropped, and so is one that would bring the bytes past 64000.
      if (queue_.size() >= maxPackets_ || queuedBytes_ + d.size() > maxBytes_) {
        ++dropped_;
        // Logs only when the drop count is a power of two (1, 2, 4, 8…), so a flood of drops costs
        // a few lines.
        if (log_->Enabled(Level::kDebug) && (dropped_ & (dropped_ - 1)) == 0)
          log_->Debugf("Dropping packet from {}: receive queue of {} full ({} dropped)", from,
                       key_, dropped_);
        // A drop returns Ok, so the worker goes on delivering the rest of the batch.
        return Ok();
      }
      QueuedPacket p{TakeBuffer(), from};
      // assign reuses the pooled buffer's reserved capacity, since the size never exceeds
      // kBufferSize.
      p.buf.assign(d.begin(), d.end());
      queuedBytes_ += d.size();
      queue_.push_back(std::move(p));
      // A wake-up is sent only when a reader has announced itself through readWaiting_, so a queue
      // with no readers costs no notifications.
      wake = readWaiting_ > 0;
    }
    if (wake) notify_.Notify();
    return Ok();
  }

  Result<UdpPacket> ReadPacket(const Context& ctx, std::span<uint8_t> out) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!queue_.empty()) {
          // Takes the oldest datagram; the copy into out runs without mu_, so the worker can keep
          // queueing meanwhile.
          QueuedPacket p = std::move(queue_.front());
          queue_.pop_front();
          queuedBytes_ -= p.buf.size();
          lock.unlock();
          const size_t n = p.buf.size();
          const AddrPort from = p.from;
          const bool fits = out.size() >= n;
          // A datagram larger than out is discarded whole: the reader gets ErrShortBuffer and the
          // datagram is gone.
          if (fits) std::copy(p.buf.begin(), p.buf.end(), out.begin());
          {
            std::lock_guard relock(mu_);  // the pool is shared with the worker's TakeBuffer
            GiveBuffer(std::move(p.buf));
          }
          if (!fits) return Fail(ErrShortBuffer);
          return UdpPacket{n, from};
        }
        // EOF comes only once the queue is empty, and Fence empties it, so after a fence readers
        // see EOF at once.
        if (closed_) return Fail(ErrEOF);
        // Raised under the same lock as the empty check, so a Queue that follows sees it and sends
        // a wake-up.
        ++readWaiting_;
      }
      std::optional<Error> err;
      Select sel;
      // The context carries the handle's deadline and cancellation; its error is returned as it
      // is, and MuxHandle translates it.
      sel.OnDone(ctx, [&] { err = ctx.Err(); });
      sel.OnSignal(closedSig_, [&] { err = ErrEOF; });
      // A wake-up only ends the wait; the loop checks the queue again, since another reader may
      // have taken the datagram first.
      sel.OnToken(notify_, [] {});
      sel.Wait();
      {
        std::lock_guard lock(mu_);
        --readWaiting_;
      }
      if (err) return Fail(*err);
    }
  }

  Status WriteTo(std::span<const uint8_t> data, AddrPort to) {
    if (IsClosed()) return Fail(ErrClosedPipe);
    auto mux = mux_.lock();
    if (!mux) return Fail(ErrClosedPipe);
    // The first write to an address claims its route, so datagrams from there reach this
    // connection; later writes find the address in addresses_ and skip the mux's lock.
    if (auto st = RegisterAddress(*mux, CanonicalAddrPort(to)); !st) return st;
    // The address as given, not its canonical form, goes to the socket.
    return mux->WriteToAddrPort(data, to);
  }

  // One address claim for the whole batch, then one guarded write of it.
  Status WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                      size_t& written) {
    written = 0;
    if (IsClosed()) return Fail(ErrClosedPipe);
    auto mux = mux_.lock();
    if (!mux) return Fail(ErrClosedPipe);
    // A batch has one destination, so one claim covers every datagram in it.
    if (auto st = RegisterAddress(*mux, CanonicalAddrPort(to)); !st) return st;
    return mux->WriteBatchToAddrPort(packets, to, written);
  }

  Status RegisterAddress(UdpMux& mux, const AddrPort& dst) {
    {
      std::lock_guard lock(mu_);
      // ClaimAddress removes an address from this list when another connection takes its route, so
      // a hit here means the route is still this connection's.
      if (std::find(addresses_.begin(), addresses_.end(), dst) != addresses_.end()) return Ok();
    }
    // Called after mu_ is released: ClaimAddress takes addressMapMu_ and then this connection's
    // mu_ through AddAddressIfOpen.
    return mux.ClaimAddress(shared_from_this(), dst);
  }

  // Fences the connection: queued datagrams are released, readers see EOF, writers fail, and
  // no sink is called any more.
  void Fence() {
    {
      std::lock_guard deliver(sinkMu_);
      // Clearing sinks under sinkMu_ waits out any delivery in progress; from then on Deliver
      // falls back to Queue, which fails once closed_ is set below.
      sinks_.clear();
    }
    {
      std::lock_guard lock(mu_);
      // A second fence returns here, so closedSig_ is closed only once.
      if (closed_) return;
      closed_ = true;
      // Queued buffers go back to the bounded pool before the queue is emptied.
      for (auto& p : queue_) GiveBuffer(std::move(p.buf));
      queue_.clear();
      queuedBytes_ = 0;
    }
    // Closing the signal outside mu_ wakes every reader waiting in ReadPacket, and each then
    // returns ErrEOF.
    closedSig_.Close();
  }

  // The last handle closed.
  void Close() {
    // With the mux alive, RetireConn removes the map entry and routes and fences; with the mux
    // gone only the fence is left to do.
    if (auto mux = mux_.lock()) {
      mux->RetireConn(shared_from_this());
    } else {
      Fence();
    }
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The closed check and the insert share mu_, so a fenced connection gains no address after
  // TakeAddresses has emptied its list.
  bool AddAddressIfOpen(const AddrPort& a) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (std::find(addresses_.begin(), addresses_.end(), a) == addresses_.end())
      addresses_.push_back(a);
    return true;
  }
  void RemoveAddress(const AddrPort& a) {
    std::lock_guard lock(mu_);
    std::erase(addresses_, a);
  }
  std::vector<AddrPort> TakeAddresses() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so sweeping the same connection twice finds nothing the second time.
    return std::exchange(addresses_, {});
  }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::vector<uint8_t> TakeBuffer() {
    if (!pool_.empty()) {
      auto b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
    std::vector<uint8_t> b;
    b.reserve(kBufferSize);
    return b;
  }
  // Buffers are kept for reuse by this connection, a few at most. Both take mu_ held.
  void GiveBuffer(std::vector<uint8_t> b) {
    b.clear();
    // At most 16 spare buffers are kept and others are freed; clear keeps capacity, so a reused
    // buffer needs no allocation.
    if (pool_.size() < 16) pool_.push_back(std::move(b));
  }

  std::weak_ptr<UdpMux> mux_;
  const std::string key_;
  const std::string group_;
  const AddrPort local_;
  std::shared_ptr<LeveledLogger> log_;
  const size_t maxPackets_;
  const size_t maxBytes_;

  // Held while a sink is called, and while the sinks change; taken before mu_.
  std::mutex sinkMu_;
  std::vector<std::pair<const void*, std::shared_ptr<PacketSink>>> sinks_;
  std::mutex mu_;  // guards everything below except the signals
  std::vector<AddrPort> addresses_;
  std::deque<QueuedPacket> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  std::vector<std::vector<uint8_t>> pool_;
  int readWaiting_ = 0;
  bool closed_ = false;
  Token notify_;
  Signal closedSig_;
  std::atomic<int32_t> refs_{0};
};

// ---- Handle ----

class MuxHandle final : public PacketConn {
 public:
  // One user's PacketConn on a shared MuxedConn; its own context, cancelled by Close, ends the
  // reads of this handle only.
  MuxHandle(std::shared_ptr<MuxedConn> conn, std::weak_ptr<UdpMux> mux, Clock& clock)
      : conn_(std::move(conn)), mux_(std::move(mux)), clock_(clock) {
    // The context is built on the mux's clock, so read deadlines are measured on it.
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Destruction closes the handle, so a dropped handle still gives back its reference and its
  // sink.
  ~MuxHandle() override { (void)Close(); }

  Result<UdpPacket> ReadFrom(std::span<uint8_t> buf) override {
    if (closed_.load()) return Fail(ErrClosedPipe);
    // Zero means no deadline; any other value is nanoseconds since the clock's epoch, as
    // SetReadDeadline stores it.
    const int64_t dl = readDeadline_.load();
    Result<UdpPacket> r = Fail(ErrClosedPipe);
    if (dl != 0) {
      // Each read with a deadline gets a child context, released by cancel whatever the outcome.
      auto [ctx, cancel] = WithDeadline(ctx_, MonoTime(std::chrono::nanoseconds(dl)));
      r = conn_->ReadPacket(ctx, buf);
      cancel();
    } else {
      r = conn_->ReadPacket(ctx_, buf);
    }
    if (!r) {
      // The deadline becomes ErrTimeout, a cancellation from Close becomes ErrClosedPipe, and
      // ErrEOF from a fence or ErrShortBuffer pass through.
      if (Is(r.error(), ErrDeadlineExceeded)) return Fail(ErrTimeout);
      if (Is(r.error(), ErrCanceled)) return Fail(ErrClosedPipe);
    }
    return r;
  }

  Status WriteTo(std::span<const uint8_t> data, AddrPort to) override {
    if (closed_.load()) return Fail(ErrClosedPipe);
    return conn_->WriteTo(data, to);
  }
  Status WriteBatchTo(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                      size_t& written) override {
    written = 0;
    if (closed_.load()) return Fail(ErrClosedPipe);
    return conn_->WriteBatchTo(packets, to, written);
  }

  void SetReadDeadline(std::optional<MonoTime> t) override {
    // Read once at the start of each ReadFrom, so a change does not reach a read already waiting.
    readDeadline_.store(t ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                t->time_since_epoch())
                                .count()
                          : 0);
  }
  // The shared socket has one write deadline for everybody; writes are ended by AbortWrite.
  void SetWriteDeadline(std::optional<MonoTime>) override {}

  bool SetSink(std::shared_ptr<PacketSink> sink) override {
    // sinkMu_ puts this and the removal in Close one after the other, so a sink set during Close
    // cannot stay attached; on a closed handle a sink is not attached, yet true is returned.
    std::lock_guard lock(sinkMu_);
    // A closed handle takes no sink: nothing more reaches it.
    if (closed_.load() && sink) return true;
    // The handle's address is the key under which the connection keeps its sink.
    conn_->SetSink(this, std::move(sink));
    return true;
  }

  Status Close() override {
    // exchange makes Close run once; later calls and the destructor return Ok.
    if (closed_.exchange(true)) return Ok();
    // Cancelling the handle's context wakes its waiting reads, which then return ErrClosedPipe.
    cancel_();
    (void)SetSink(nullptr);
    // fetch_sub returns the old count: when two handles close, the first sees 2 and leaves the
    // connection open, and the second sees 1 and closes it.
    if (conn_->Refs().fetch_sub(1) <= 1) conn_->Close();
    return Ok();
  }

  AddrPort LocalAddr() const override { return conn_->LocalAddr(); }

  Status AbortWrite() override {
    // Aborts every write in flight on the shared socket, not only this handle's; 0 is the
    // initiator logged for it.
    if (auto mux = mux_.lock()) return mux->AbortWriteFor(0);
    return Ok();
  }

 private:
  std::shared_ptr<MuxedConn> conn_;
  std::weak_ptr<UdpMux> mux_;
  Clock& clock_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::mutex sinkMu_;  // orders SetSink with Close
};

// ---- Multiplexer ----

std::shared_ptr<UdpMux> UdpMux::New(UdpMuxParams params) {
  // Held by a shared_ptr from the start, because GetConnForGroup gives connections and handles
  // weak_from_this.
  return std::shared_ptr<UdpMux>(new UdpMux(std::move(params)));
}

// An unknown-ufrag interval of zero or less falls back to one second.
UdpMux::UdpMux(UdpMuxParams params)
    : params_(std::move(params)),
      log_(params_.logger ? params_.logger : DefaultLoggerFactory()->NewLogger("ice")),
      clock_(params_.clock ? params_.clock : &SystemClock()),
      local_(params_.conn->LocalAddr()),
      isUnspecified_(params_.conn->LocalAddr().Addr().IsUnspecified()),
      unknownUfragMinInterval_(params_.unknownUfragMinInterval > Duration::zero()
                                   ? params_.unknownUfragMinInterval
                                   : std::chrono::seconds(1)) {
  if (isUnspecified_)
    log_->Warn(
        "UDPMuxDefault should not listening on unspecified address, use NewMultiUDPMuxFromPort "
        "instead");
  // A default interface lister, so GetListenAddresses can always call it.
  if (!params_.interfaces) params_.interfaces = [] { return Interfaces(); };
  // A packet bound of 0 would refuse every datagram; it becomes 1.
  if (params_.maxQueuedPackets == 0) params_.maxQueuedPackets = 1;
}

// Destroying the mux closes it and waits for the worker.
UdpMux::~UdpMux() { Close(); }

void UdpMux::Start(std::function<void(std::span<const uint8_t>, AddrPort)> inspect) {
  // A second Start is ignored, together with its inspect callback.
  if (started_) return;
  started_ = true;
  tasks_ = std::make_unique<TaskGroup>(Context::Background(*clock_));
  // The worker captures this; Close waits for it through tasks_, and the destructor calls Close.
  tasks_->Spawn([this, inspect = std::move(inspect)] { Worker(inspect); });
}

void UdpMux::Close() {
  // CloseInternal closes the socket, which ends the worker's read, and Wait then joins the worker;
  // the worker's own call to CloseInternal on the way out does nothing because of call_once.
  CloseInternal();
  if (tasks_) {
    (void)tasks_->Wait();
  }
}

void UdpMux::CloseInternal() {
  // The maps are emptied and closed_ closed under mu_, and GetConnForGroup checks closed_ under
  // that lock, so no connection is added afterwards; fencing happens outside mu_, since Fence
  // takes each connection's locks.
  std::call_once(closeOnce_, [this] {
    std::vector<std::shared_ptr<MuxedConn>> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, c] : connsV4_) conns.push_back(c);
      for (auto& [k, c] : connsV6_) conns.push_back(c);
      connsV4_.clear();
      connsV6_.clear();
      closed_.Close();
    }
    for (auto& c : conns) c->Fence();
    {
      // Routes go last, then the socket is closed, which ends the worker's blocked read.
      std::lock_guard lock(addressMapMu_);
      addressMap_.clear();
    }
    (void)params_.conn->Close();
  });
}

void UdpMux::Worker(std::function<void(std::span<const uint8_t>, AddrPort)> inspect) {
  // Every read takes what is waiting, up to a batch, each datagram in a buffer of its own.
  constexpr size_t kBatch = UdpSocket::kMaxBatch;
  // One block of kBatch times 8192 bytes, split into one slot per datagram and allocated once for
  // the worker's life.
  std::vector<uint8_t> storage(kBatch * kBufferSize);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < kBatch; ++i)
    bufs.push_back(std::span(storage).subspan(i * kBufferSize, kBufferSize));
  std::vector<UdpDatagram> pkts;
  pkts.reserve(kBatch);
  // The route of each datagram in the current batch.
  std::vector<std::shared_ptr<MuxedConn>> dests(kBatch);
  std::vector<InboundPacket> group;
  group.reserve(kBatch);
  int consecutiveErrors = 0;
  for (;;) {
    auto n = params_.conn->ReadBatch(bufs, pkts);
    // Checked before the result: once the mux is closed, whatever the read returned is ignored,
    // data included.
    if (closed_.IsClosed()) break;
    if (!n) {
      if (Is(n.error(), ErrConnClosed) || Is(n.error(), ErrClosedPipe) ||
          Is(n.error(), ErrEOF)) {
        // The socket was closed under the multiplexer: nothing more can come.
        log_->Errorf("Failed to read UDP packet: {}", n.error());
        break;
      }
      // A read timeout is retried without counting as an error.
      if (Is(n.error(), ErrTimeout)) continue;
      // One bad datagram (an ICMP error reported on the socket, a full buffer, an interrupted
      // call) must not end every session on the socket: log it and read on. A fault that
      // repeats without pause gets a growing rest, so it cannot spin the processor.
      log_->Warnf("Failed to read UDP packet: {}", n.error());
      // After 8 errors in a row the worker rests: the 9th waits 2 ms, the 10th 4 ms, doubling to
      // 64 ms at the 14th, and from the 15th on 100 ms (128 capped); closing the mux ends a rest
      // early.
      if (++consecutiveErrors > 8) {
        const auto rest = std::chrono::milliseconds(
            std::min(100, 1 << std::min(consecutiveErrors - 8, 7)));
        Select sel;
        sel.OnSignal(closed_, [] {});
        sel.OnTimer(*clock_, clock_->Now() + rest, [] {});
        sel.Wait();
      }
      continue;
    }
    consecutiveErrors = 0;
    auto data = [&](size_t i) { return std::span<const uint8_t>(pkts[i].data); };
    // inspect sees every datagram of the batch, routed or not, before routing.
    if (inspect)
      for (size_t i = 0; i < *n; ++i) inspect(data(i), pkts[i].from);
    {
      // One look at the route table for the whole batch.
      std::lock_guard lock(addressMapMu_);
      for (size_t i = 0; i < *n; ++i) {
        // Looked up by canonical address, the form ClaimAddress stores.
        auto it = addressMap_.find(CanonicalAddrPort(pkts[i].from));
        dests[i] = it == addressMap_.end() ? nullptr : it->second;
      }
    }
    // Datagrams without a route are classified after addressMapMu_ is released, since
    // RouteFirstContact takes mu_ and may call the unknown-ufrag handler.
    for (size_t i = 0; i < *n; ++i)
      if (!dests[i]) dests[i] = RouteFirstContact(data(i), pkts[i].from);
    // Consecutive datagrams of one connection go over together.
    for (size_t i = 0; i < *n;) {
      if (!dests[i]) {
        log_->Tracef("Dropping packet from {}", pkts[i].from);
        ++i;
        continue;
      }
      group.clear();
      size_t j = i;
      // A run ends at the first datagram for another connection: routes A A B A give A two, then B
      // one, then A one, so arrival order holds within each connection.
      for (; j < *n && dests[j] == dests[i]; ++j) group.push_back(InboundPacket{data(j), pkts[j].from});
      // The group's spans point into storage and are valid only during this call; Queue copies
      // them into pooled buffers, and a sink must copy what it keeps.
      if (auto st = dests[i]->Deliver(group); !st)
        log_->Errorf("Failed to write packet: {}", st.error());
      i = j;
    }
    // Released so a retired connection is not kept alive until its slot is next overwritten.
    for (size_t i = 0; i < *n; ++i) dests[i].reset();
  }
  // A worker that stops on its own, with the socket closed under it, still closes the mux;
  // workerDone_ then marks its end.
  CloseInternal();
  workerDone_.Close();
}

FirstContact ClassifyFirstContact(std::span<const uint8_t> d) {
  FirstContact fc;
  // Data not shaped like a STUN message returns the default-constructed result.
  if (!stun::IsExactMessage(d)) return fc;
  auto m = stun::Message::Decode(d);
  if (!m) {
    fc.kind = FirstContact::Kind::kUndecodable;
    fc.error = m.error();
    return fc;
  }
  fc.message = std::move(*m);
  if (fc.message->Type() != stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}) {
    fc.kind = FirstContact::Kind::kNotBindingRequest;
    return fc;
  }
  auto username = fc.message->GetText(stun::AttrType::kUsername);
  if (!username) {
    fc.kind = FirstContact::Kind::kNoUsername;
    return fc;
  }
  fc.kind = FirstContact::Kind::kRequest;
  // The ufrag is the username up to the first colon, or all of it when there is none: "abc:xyz"
  // and "abc" both give "abc".
  fc.ufrag = username->substr(0, username->find(':'));
  return fc;
}

std::shared_ptr<MuxedConn> UdpMux::RouteFirstContact(std::span<const uint8_t> d, AddrPort from) {
  auto fc = ClassifyFirstContact(d);
  switch (fc.kind) {
    case FirstContact::Kind::kNotStun:
      return nullptr;
    case FirstContact::Kind::kUndecodable:
      log_->Warnf("Failed to handle decode ICE from {}: {}", from, *fc.error);
      return nullptr;
    case FirstContact::Kind::kNotBindingRequest:
      log_->Tracef("Dropping non-Binding-request STUN from unknown tuple {}", from);
      return nullptr;
    case FirstContact::Kind::kNoUsername:
      log_->Warnf("No Username attribute in STUN message from {}", from);
      return nullptr;
    case FirstContact::Kind::kRequest:
      break;
  }
  // The sender's family chooses the map; an IPv4-mapped sender is unmapped first and so looks
  // among the IPv4 connections.
  const bool v6 = !CanonicalAddrPort(from).Addr().Is4();
  {
    std::lock_guard lock(mu_);
    auto& conns = v6 ? connsV6_ : connsV4_;
    // Only a plain group record is found by first contact; a connection whose key differs from its
    // group is reached only through an address it claimed.
    if (auto it = conns.find(fc.ufrag); it != conns.end() && it->second->IsPlainGroupRecord())
      return it->second;
  }
  // The datagram itself is dropped whether or not a signal goes out.
  SignalUnknownUfrag(fc.ufrag, *fc.message, from);
  return nullptr;
}

void UdpMux::SignalUnknownUfrag(const std::string& ufrag, const stun::Message& m, AddrPort from) {
  // No handler, or a ufrag without the configured prefix, means no signal; an empty prefix accepts
  // every ufrag.
  if (!params_.unknownUfragHandler) return;
  if (!params_.unknownUfragPrefix.empty() && !ufrag.starts_with(params_.unknownUfragPrefix))
    return;
  if (params_.unknownUfragPasswordResolver) {
    auto pwd = params_.unknownUfragPasswordResolver(ufrag);
    // A resolver that knows no password for the ufrag stops the signal; otherwise the request must
    // pass an integrity check with that password.
    if (!pwd) return;
    if (auto st = m.VerifyIntegrity(crypto::AsBytes(*pwd)); !st) {
      log_->Tracef("Dropping unknown-ufrag Binding request with invalid integrity from {}: {}",
                   from, st.error());
      return;
    }
  }
  const MonoTime now = clock_->Now();
  // One signal per interval for the whole mux, whatever the ufrag: with 1 s, requests at 0.0, 0.4
  // and 1.2 s signal at 0.0 and 1.2 only; requests filtered out above do not restart the interval.
  if (lastUnknownUfragSignal_ && now - *lastUnknownUfragSignal_ < unknownUfragMinInterval_)
    return;
  lastUnknownUfragSignal_ = now;
  params_.unknownUfragHandler(ufrag, m, from);
}

Result<std::shared_ptr<PacketConn>> UdpMux::GetConn(const std::string& ufrag, AddrPort local) {
  // The plain record: key and group are both the ufrag.
  return GetConnForGroup(ufrag, ufrag, local);
}

Result<std::shared_ptr<PacketConn>> UdpMux::GetConnForGroup(const std::string& key,
                                                            const std::string& groupUfrag,
                                                            AddrPort local) {
  // A mux bound to one address serves only that address, compared as text; a mux on an unspecified
  // address accepts any local address.
  if (!isUnspecified_ && local.String() != local_.String()) return Fail(ErrInvalidAddress);
  // Here the family comes from the local address, whereas RouteFirstContact takes it from the
  // sender.
  const bool v6 = !local.Addr().Unmap().Is4();
  std::shared_ptr<MuxedConn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_.IsClosed()) return Fail(ErrClosedPipe);
    auto& conns = v6 ? connsV6_ : connsV4_;
    // fetch_add returns the old count: old 2 makes 3 and the connection is shared; old 0 is undone
    // and a fresh connection replaces the entry.
    if (auto it = conns.find(key); it != conns.end()) {
      // A count that had reached zero belongs to a connection being retired.
      if (it->second->Refs().fetch_add(1) + 1 > 1) {
        conn = it->second;
      } else {
        it->second->Refs().fetch_sub(1);
      }
    }
    if (!conn) {
      // The new connection reports the mux's own address local_, not the one asked for.
      conn = std::make_shared<MuxedConn>(weak_from_this(), key, groupUfrag, local_, log_,
                                         params_.maxQueuedPackets, params_.maxQueuedBytes);
      conn->Refs().store(1);
      conns[key] = conn;
    }
  }
  // Each call makes a new handle; the count raised above is its reference, given back by its
  // Close.
  return std::shared_ptr<PacketConn>(std::make_shared<MuxHandle>(conn, weak_from_this(), *clock_));
}

void UdpMux::RemoveConnByUfrag(const std::string& key) {
  std::vector<std::shared_ptr<MuxedConn>> removed;
  {
    std::lock_guard lock(mu_);
    // The key is removed from both families' maps; the handles still out then see EOF on reads and
    // failures on writes.
    for (auto* conns : {&connsV4_, &connsV6_}) {
      if (auto it = conns->find(key); it != conns->end()) {
        removed.push_back(it->second);
        conns->erase(it);
      }
    }
  }
  for (auto& c : removed) c->Fence();
  // Routes are swept after the fence, and a fenced connection cannot add an address, so no route
  // survives the sweep.
  Sweep(removed);
}

void UdpMux::RetireConn(const std::shared_ptr<MuxedConn>& c) {
  {
    std::lock_guard lock(mu_);
    for (auto* conns : {&connsV4_, &connsV6_}) {
      // The identity check stops a stale connection from removing a newer one under the same key.
      if (auto it = conns->find(c->Key()); it != conns->end() && it->second == c)
        conns->erase(it);
    }
  }
  c->Fence();
  Sweep({c});
}

void UdpMux::Sweep(const std::vector<std::shared_ptr<MuxedConn>>& conns) {
  std::lock_guard lock(addressMapMu_);
  for (const auto& c : conns) {
    for (const auto& a : c->TakeAddresses()) {
      // An address is erased only while it still routes to this connection; one claimed since by
      // another stays.
      if (auto it = addressMap_.find(a); it != addressMap_.end() && it->second == c)
        addressMap_.erase(it);
    }
  }
}

Status UdpMux::ClaimAddress(const std::shared_ptr<MuxedConn>& c, const AddrPort& dst) {
  // A live owner other than c keeps the route unless the group rule below lets both share it; a
  // closed owner's route is taken over.
  if (closed_.IsClosed()) return Fail(ErrClosedPipe);
  std::lock_guard lock(addressMapMu_);
  auto it = addressMap_.find(dst);
  if (it != addressMap_.end() && it->second == c) return Ok();
  if (it != addressMap_.end() && !it->second->IsClosed()) {
    const auto& owner = it->second;
    // The plain connection of a group and a server connection of the same group may both talk
    // to one address; the route stays with whichever claimed it first.
    const bool sameGroup = !owner->Group().empty() && owner->Group() == c->Group() &&
                           (owner->IsPlainGroupRecord() != c->IsPlainGroupRecord());
    if (!sameGroup) return Fail(ErrRouteOwnedByLiveConn);
    // The shared case succeeds without recording the address in c, so c's next write to it claims
    // again.
    if (c->IsClosed()) return Fail(ErrClosedPipe);
    return Ok();
  }
  // Adding to c first, under its own lock, refuses a connection fenced since the checks above; the
  // old owner then drops the address from its list.
  if (!c->AddAddressIfOpen(dst)) return Fail(ErrClosedPipe);
  if (it != addressMap_.end()) {
    it->second->RemoveAddress(dst);
    it->second = c;
  } else {
    addressMap_.emplace(dst, c);
  }
  log_->Debugf("Registered {} for {}", dst.Addr(), c->Key());
  return Ok();
}

std::vector<AddrPort> UdpMux::GetListenAddresses() const {
  // A mux bound to one address has only that listen address.
  if (!isUnspecified_) return {local_};
  // IPv4 addresses are always listed; IPv6 ones only when the mux's own address is IPv6.
  const bool want6 = !local_.Addr().Is4();
  auto ifaces = params_.interfaces();
  if (!ifaces) {
    log_->Errorf("Failed to get local interfaces: {}", ifaces.error());
    // A failed interface lookup falls back to the unspecified address itself.
    return {local_};
  }
  std::vector<AddrPort> all;
  for (const auto& iface : *ifaces) {
    if (!iface.up) continue;
    for (const auto& p : iface.addrs) {
      if (p.addr.Is4() || want6) all.emplace_back(p.addr, local_.Port());
    }
  }
  if (!params_.listenAddressFilter) return all;
  std::vector<AddrPort> kept;
  for (const auto& a : all)
    if (params_.listenAddressFilter(a.Addr())) kept.push_back(a);
  // A filter that keeps nothing is ignored, and every address is returned.
  return kept.empty() ? all : kept;
}

// ---- Guarded writes ----

Status UdpMux::StartWrite(const Context* ctx) {
  // Admits a write by raising the count unless an abort holds the gate; a done context refuses the
  // write at once with its error.
  for (;;) {
    if (ctx && ctx->IsDone()) return Fail(*ctx->Err());
    uint64_t s = writeState_.load();
    if (s & kBlockedBit) {
      // An abort is in progress: new writes wait until the last write in flight has cleared it.
      std::unique_lock lock(gateMu_);
      // Without a context the wait ends only when the gate reopens.
      const Context wait = ctx ? *ctx : Context::Background(*clock_);
      if (Status st = gateChanged_.Wait(lock, wait,
                                        [&] { return !(writeState_.load() & kBlockedBit); });
          !st)
        return st;
      continue;
    }
    // compare_exchange_weak can fail spuriously or on a concurrent change; the loop then reloads
    // and checks the abort bit again.
    if (writeState_.compare_exchange_weak(s, s + 1)) return Ok();
  }
}

Status UdpMux::FinishWrite(Status result) {
  for (;;) {
    uint64_t s = writeState_.load();
    // A count of 0 has no admitted write to give back, so the result is returned as it is.
    if ((s & kCountMask) == 0) return result;
    if ((s & kBlockedBit) && (s & kCountMask) == 1) {
      // Blocked|1 becomes Blocked|0: the abort bit stays up, so new writes keep waiting until the
      // deadline is cleared.
      if (writeState_.compare_exchange_weak(s, s - 1)) return ClearWriteDeadlineAfterAbort(result);
      continue;
    }
    if (writeState_.compare_exchange_weak(s, s - 1)) return result;
  }
}

// Nothing to do when no write is in flight or an abort is already under way; otherwise the abort
// bit closes admission, and active records how many writes it caught.
Status UdpMux::AbortWriteFor(uint64_t initiator) {
  uint64_t active = 0;
  for (;;) {
    uint64_t s = writeState_.load();
    if ((s & kBlockedBit) || (s & kCountMask) == 0) return Ok();
    if (writeState_.compare_exchange_weak(s, s | kBlockedBit)) {
      active = s & kCountMask;
      break;
    }
  }
  const uint64_t abortId = ++abortSequence_;
  // A write deadline of now ends the socket writes in progress; WriteToContext reads an ErrTimeout
  // seen with the abort bit up as a shared abort.
  params_.conn->SetWriteDeadline(clock_->Now());
  {
    // Armed under the gate's lock, so the write that clears it sees it or is woken by it.
    std::lock_guard lock(gateMu_);
    for (;;) {
      uint64_t s = writeState_.load();
      // Set under gateMu_ and followed by NotifyAll, the bit releases a last write already waiting
      // in ClearWriteDeadlineAfterAbort; if the abort bit is already gone, nothing is set.
      if (!(s & kBlockedBit) || (s & kDeadlineBit)) break;
      if (writeState_.compare_exchange_weak(s, s | kDeadlineBit)) break;
    }
  }
  gateChanged_.NotifyAll();
  LogAbort("armed", abortId, initiator, active, nullptr);
  return Ok();
}

// Run by the last write of an aborted round: it waits for the abort to arm its deadline, removes
// the deadline, then zeroes the state so waiting writers are admitted again.
Status UdpMux::ClearWriteDeadlineAfterAbort(Status result) {
  {
    // The deadline is never cleared before the abort has set it.
    std::unique_lock lock(gateMu_);
    (void)gateChanged_.Wait(lock, Context::Background(*clock_), [&] {
      const uint64_t s = writeState_.load();
      return !(s & kBlockedBit) || (s & kDeadlineBit);
    });
    // If the abort bit is gone by now, the deadline is left alone and only the result is returned.
    if (!(writeState_.load() & kBlockedBit)) return result;
  }
  params_.conn->SetWriteDeadline(std::nullopt);
  LogAbort("cleared", abortSequence_.load(), 0, 0, nullptr);
  {
    std::lock_guard lock(gateMu_);
    // Storing 0 clears both flags and the count at once; the count is already 0, because the abort
    // bit kept new writes out.
    writeState_.store(0);  // admission reopens
  }
  gateChanged_.NotifyAll();
  return result;
}

void UdpMux::LogAbort(std::string_view phase, uint64_t abortId, uint64_t initiator,
                      uint64_t active, const Error* err) {
  // Costs nothing unless trace logging is on; err is printed quoted, or a dash when absent.
  if (!log_->Enabled(Level::kTrace)) return;
  log_->Tracef(
      "operation=udp-write-abort phase={} mux={} abort_id={} initiator={} active_writes={} "
      "error={}",
      phase, fmt::ptr(this), abortId, initiator, active, Quote(err ? err->Message() : "-"));
}

UdpMux::WriteResult UdpMux::WriteToContext(const Context& ctx, std::span<const uint8_t> data,
                                           AddrPort to) {
  // Only STUN-shaped writes are traced and numbered; every other write has id 0.
  const bool traced = log_->Enabled(Level::kTrace) && stun::IsExactMessage(data);
  const uint64_t id = traced ? ++writeSequence_ : 0;
  const MonoTime started = clock_->Now();
  const std::string txn = traced ? TxnHex(data) : std::string();
  if (traced)
    log_->Tracef(
        "operation=udp-write phase=started mux={} write_id={} transaction_id={} server={} "
        "bytes={}",
        fmt::ptr(this), id, txn, to, data.size());
  // Logs the outcome when traced and packs the status with the shared-abort flag.
  auto result = [&](Status st, std::optional<Error> sockErr, bool shared, uint64_t abortId) {
    if (traced)
      log_->Tracef(
          "operation=udp-write phase=result mux={} write_id={} transaction_id={} server={} "
          "written_bytes={} duration={} error={} socket_error={} shared_abort={} abort_id={}",
          fmt::ptr(this), id, txn, to, st ? data.size() : 0,
          FormatDuration(clock_->Now() - started),
          Quote(ErrText(st ? std::nullopt : std::optional<Error>(st.error()))),
          Quote(ErrText(sockErr)), shared, abortId);
    return WriteResult{std::move(st), shared};
  };

  // A write refused at the gate never raised the count, so FinishWrite is skipped.
  if (auto st = StartWrite(&ctx); !st) return result(st, std::nullopt, false, 0);
  // A context that ended after admission returns its error but still gives back the count it took.
  if (ctx.IsDone()) {
    Status st = Fail(*ctx.Err());
    const uint64_t abortId = abortSequence_.load();
    st = FinishWrite(st);
    return result(st, std::nullopt, false, abortId);
  }
  // When the caller gives up, end this write (and, unavoidably, every other in flight).
  std::atomic<bool> stopped{false};
  // stopped turns a callback that starts after the socket write has returned into a no-op;
  // otherwise the abort is logged with this write's id as its initiator.
  const auto cb = ctx.OnDone([&] {
    if (stopped.load()) return;
    if (traced)
      log_->Tracef(
          "operation=udp-write phase=cancel mux={} write_id={} transaction_id={} server={} "
          "cause={}",
          fmt::ptr(this), id, txn, to, Quote(ErrText(ctx.Cause())));
    if (auto st = AbortWriteFor(id); !st) log_->Warnf("Failed to abort UDP write: {}", st.error());
  });
  Status st = params_.conn->WriteTo(data, to);
  std::optional<Error> sockErr;
  bool shared = false;
  if (!st) {
    sockErr = st.error();
    // A caller that gave up gets its context's error instead of the socket's; the socket's error
    // stays in the trace.
    if (ctx.IsDone()) {
      st = Fail(*ctx.Err());
    } else {
      // A timeout while the abort bit is up, with this caller's context still live, came from an
      // abort started elsewhere.
      shared = Is(st.error(), ErrTimeout) && (writeState_.load() & kBlockedBit);
    }
  }
  // Set before the callback is removed, so a callback that starts from here on does nothing.
  stopped.store(true);
  ctx.RemoveOnDone(cb);
  // Read before FinishWrite, which may reopen the gate and let another abort begin.
  const uint64_t abortId = abortSequence_.load();
  st = FinishWrite(std::move(st));
  return result(std::move(st), sockErr, shared, abortId);
}

Status UdpMux::WriteBatchToAddrPort(std::span<const std::span<const uint8_t>> packets,
                                    AddrPort to, size_t& written) {
  written = 0;
  (void)StartWrite(nullptr);  // never refused without a context
  // written comes from the socket, so a batch cut short by an abort reports how many datagrams
  // went out.
  Status st = params_.conn->WriteBatchTo(packets, to, written);
  return FinishWrite(std::move(st));
}

Status UdpMux::WriteToAddrPort(std::span<const uint8_t> data, AddrPort to) {
  const bool traced = log_->Enabled(Level::kTrace) && stun::IsExactMessage(data);
  const uint64_t id = traced ? ++writeSequence_ : 0;
  const MonoTime started = clock_->Now();
  if (traced)
    log_->Tracef(
        "operation=udp-write phase=started mux={} write_id={} transaction_id={} server={} "
        "bytes={}",
        fmt::ptr(this), id, TxnHex(data), to, data.size());
  (void)StartWrite(nullptr);
  Status st = params_.conn->WriteTo(data, to);
  const std::optional<Error> sockErr = st ? std::nullopt : std::optional<Error>(st.error());
  // The trace names the abort round that was current when the socket write returned.
  const uint64_t abortId = abortSequence_.load();
  st = FinishWrite(std::move(st));
  if (traced)
    log_->Tracef(
        "operation=udp-write phase=result mux={} write_id={} transaction_id={} server={} "
        "written_bytes={} duration={} error={} socket_error={} shared_abort=false abort_id={}",
        fmt::ptr(this), id, TxnHex(data), to, st ? data.size() : 0,
        FormatDuration(clock_->Now() - started),
        Quote(ErrText(st ? std::nullopt : std::optional<Error>(st.error()))),
        Quote(ErrText(sockErr)), abortId);
  return st;
}

}  // namespace wd::ice
