#include "sctp/association.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "base/condition.h"
#include "base/executor.h"
#include "base/task_group.h"
#include "crypto/random.h"
#include "sctp/checksum.h"

namespace wd::sctp {

namespace {
constexpr Duration kAbortWait = std::chrono::milliseconds(200);
// The most packets read and handed to the core in one batch.
constexpr std::size_t kReadBatch = 64;
// How late the timer task may run a deadline, and how soon it is armed at the earliest (see
// ArmTimerLocked).
constexpr Duration kTimerSlack = std::chrono::milliseconds(1);
}  // namespace

// ---- options -------------------------------------------------------------------------------

AssociationOption WithNetConn(std::shared_ptr<DatagramConn> conn) {
  return [conn](Config& c) -> Status {
    if (!conn) return Fail(ErrNilNetConn);
    c.netConn = conn;
    return Ok();
  };
}
AssociationOption WithBlockWrite(bool block) {
  return [block](Config& c) -> Status {
    c.blockWrite = block;
    return Ok();
  };
}
AssociationOption WithMTU(std::uint32_t mtu) {
  return [mtu](Config& c) -> Status {
    if (auto s = ValidateMTU(mtu); !s) return s;
    c.mtu = mtu;
    return Ok();
  };
}
AssociationOption WithMaxMessageSize(std::uint32_t size) {
  return [size](Config& c) -> Status {
    if (size == 0) return Fail(ErrZeroMaxMessageSize);
    c.maxMessageSize = size;
    return Ok();
  };
}
AssociationOption WithMaxReceiveBufferSize(std::uint32_t size) {
  return [size](Config& c) -> Status {
    c.maxReceiveBufferSize = size;
    return Ok();
  };
}
AssociationOption WithEnableInterleaving(bool enable) {
  return [enable](Config& c) -> Status {
    c.enableInterleaving = enable;
    return Ok();
  };
}
AssociationOption WithLoggerFactory(std::shared_ptr<LoggerFactory> f) {
  return [f](Config& c) -> Status {
    c.loggerFactory = f;
    return Ok();
  };
}
AssociationOption WithClock(Clock& clock) {
  return [&clock](Config& c) -> Status {
    c.clock = &clock;
    return Ok();
  };
}

AssociationOption WithLiveness(Duration probeAfter, Duration silenceLimit,
                               Duration probeInterval) {
  return [probeAfter, silenceLimit, probeInterval](Config& c) -> Status {
    if (probeAfter < Duration::zero() || silenceLimit < Duration::zero() ||
        probeInterval < Duration::zero())
      return Fail(Error::Wrap("liveness option: durations must not be negative",
                              ErrLivenessOption));
    if (silenceLimit > Duration::zero() &&
        (silenceLimit <= probeAfter || silenceLimit <= probeInterval))
      return Fail(ErrLivenessOption);
    c.probeAfter = probeAfter;
    c.probeInterval = probeInterval;
    c.silenceLimit = silenceLimit;
    return Ok();
  };
}

AssociationOption WithMaxHandshakeRetransmit(Duration longest) {
  return [longest](Config& c) -> Status {
    c.maxHandshakeRetransmit = std::max(longest, Duration::zero());
    return Ok();
  };
}

// ---- internals -----------------------------------------------------------------------------

// How the association is driven. One read task (in a task group) reads, decodes and hands each
// packet to the core. There is no writer thread: whichever thread leaves the core with
// something to send (the read task after a SACK, a user's write, the timer task) gathers and
// writes it itself, until the windows are full, unless another thread is already writing (that
// thread then takes the new work in its next pass). Timers of the core and stream read
// deadlines run on a serial executor on the association's clock. Blocked callers wait on a
// Condition of their own and are notified only once what they wait for holds. Nothing holds the
// association lock while it does I/O or computes checksums.
struct Association::Impl : std::enable_shared_from_this<Association::Impl> {
  Config cfg;
  Clock* clock = nullptr;
  std::shared_ptr<LeveledLogger> log;
  std::shared_ptr<DatagramConn> conn;
  std::string name;
  Context background;  // for waits that no caller context bounds; on the association's clock

  mutable std::mutex mu;  // the association lock
  std::unique_ptr<AssociationCore> core;

  // Blocked callers, one condition per kind of wait, with the number waiting on each.
  Condition handshakeCond, acceptCond, abortCond, readLoopCond;
  unsigned handshakeWaiting = 0, acceptWaiting = 0, abortWaiting = 0, readLoopWaiting = 0;
  std::uint64_t wakeups = 0;

  // With blocking writes, one write at a time holds the association's write turn: its message
  // waits in the send queue until all of it has gone into flight, and then the turn passes on.
  // Writers that find it taken wait in the order they came, each on its own stream's condition;
  // a release hands the turn to the first of them alone. So a write costs one wake-up however
  // many writers wait, and a small message (a channel's opening, a reply) waits behind at most
  // one message of each writer ahead of it.
  bool writePending = false;  // the turn is held: by a queued message or a writer handed it
  std::deque<std::shared_ptr<Stream::Impl>> writers;  // waiting for the turn, oldest first
  bool closeRequested = false;  // the core closed: the connection is closed too
  bool abortSent = false;
  bool writing = false;       // a thread is gathering and writing
  std::vector<ByteView> views;  // the writing thread's batch (guarded by `writing`)
  bool flushPosted = false;   // the executor will gather what a caller's thread left
  bool writerEnded = false;   // nothing more will be written (error, last pass, read loop over)
  bool readLoopClosed = false;

  // The core's earliest deadline, armed on the executor. A task armed for an earlier time is
  // kept: when it runs early it finds nothing due and arms again. Deadlines mostly move later
  // (T3 restarts on every SACK), so this spares a cancel and a post per packet.
  std::optional<ThreadExecutor> timers;
  std::optional<MonoTime> timerAt;
  Executor::Handle timerHandle;
  std::uint64_t timerGen = 0;
  TaskGroup tasks;

  std::once_flag connCloseOnce;
  std::optional<Error> connCloseErr;
  std::mutex connCloseMu;

  std::atomic<std::uint64_t> bytesSent{0}, bytesReceived{0};
  std::map<std::uint16_t, std::weak_ptr<Stream::Impl>> handles;
  std::shared_ptr<BufferPool> inPool;
  std::shared_ptr<BufferPool> outPool;

  explicit Impl(Clock& c) : clock(&c), background(Context::Background(c)) {}

  MonoTime Now() const { return clock->Now(); }

  Status CloseNetConn() {
    std::call_once(connCloseOnce, [&] {
      auto s = conn->Close();
      std::lock_guard g(connCloseMu);
      if (!s) connCloseErr = s.error();
    });
    std::lock_guard g(connCloseMu);
    if (connCloseErr) return Fail(*connCloseErr);
    return Ok();
  }

  // Blocks on `cond` until pred() holds (true), `until` passes (false) or ctx ends (its error),
  // counting every look after a wake-up. Called with mu held through `lk`.
  template <class Pred>
  Result<bool> WaitLocked(std::unique_lock<std::mutex>& lk, Condition& cond, unsigned& waiting,
                          const Context& ctx, std::optional<MonoTime> until, Pred pred) {
    bool first = true;
    auto counted = [&] {
      if (!first) ++wakeups;
      first = false;
      return pred();
    };
    // Wake-ups this thread decided go out before it sleeps.
    if (!wakes.empty()) {
      DeliverWakes(lk);
      lk.lock();
    }
    ++waiting;
    Result<bool> r = true;
    if (until) {
      r = cond.WaitUntil(lk, ctx, *until, counted);
    } else if (auto s = cond.Wait(lk, ctx, counted); !s) {
      r = Fail(s.error());
    }
    --waiting;
    return r;
  }

  // Wake-ups are decided with mu held and delivered once it is released, so a woken thread
  // does not at once block on the lock its waker still holds.
  struct Wake {
    Condition* cond;
    std::shared_ptr<Stream::Impl> keep;  // the stream whose condition it is, kept alive
  };
  std::vector<Wake> wakes;  // guarded by mu
  void QueueWake(Condition& c, std::shared_ptr<Stream::Impl> keep = nullptr) {
    for (auto& w : wakes)
      if (w.cond == &c) return;
    wakes.push_back({&c, std::move(keep)});
  }
  // Releases mu (held through lk) and delivers the wake-ups queued so far.
  void DeliverWakes(std::unique_lock<std::mutex>& lk) {
    std::vector<Wake> now;
    now.swap(wakes);
    lk.unlock();
    for (auto& w : now) w.cond->NotifyAll();
  }
  // The association lock for one operation: wake-ups queued while it was held go out after
  // it is released.
  class Locked : public std::unique_lock<std::mutex> {
   public:
    explicit Locked(Impl& a) : std::unique_lock<std::mutex>(a.mu), a_(a) {}
    ~Locked() {
      if (owns_lock() && !a_.wakes.empty()) a_.DeliverWakes(*this);
    }

   private:
    Impl& a_;
  };

  // Hands a free write turn to the oldest waiting writer.
  void PassWriteTurnLocked();
  void ArmTimerLocked();
  void OnTimer(std::uint64_t gen);
  void NotifyLocked();
  // `drain`: keep gathering until nothing is left. The association's own tasks drain; a
  // caller's thread makes one pass and leaves the rest to the executor, so a user's write is
  // not kept sending other streams' data for as long as the transfer runs.
  void FlushLocked(std::unique_lock<std::mutex>& lk, bool drain);

  // After any call into the core, with mu held: wake whom it concerns, keep the timer armed and
  // send what became ready.
  void AfterCoreLocked(std::unique_lock<std::mutex>& lk, bool drain = false) {
    NotifyLocked();
    ArmTimerLocked();
    FlushLocked(lk, drain);
  }

  void ReadLoop();
  void EndWritesLocked();
  Status CloseAndWait();
};

struct Stream::Impl {
  std::shared_ptr<Association::Impl> assoc;
  StreamHandle state;
  std::mutex writeLock;
  Condition readable;   // a message or a read error
  Condition released;   // the peer acknowledged some of this stream's bytes
  Condition writable;   // the association's write turn was handed to this stream's writer
  unsigned readersWaiting = 0, releaseWaiting = 0, writableWaiting = 0;
  bool writeTurn = false;  // handed the write turn, not yet taken up (under the association lock)
  // Read deadline: one executor task per armed deadline, told apart by generation.
  std::uint64_t deadlineGen = 0;
  Executor::Handle deadlineTimer;
  std::optional<MonoTime> writeDeadline;
};

// Takes what the core reports and wakes the callers it concerns, each only once what it waits
// for holds.
void Association::Impl::NotifyLocked() {
  for (CoreEvent& e : core->TakeEvents()) {
    switch (e.kind) {
      case CoreEvent::Kind::kHandshakeDone:
        if (handshakeWaiting) QueueWake(handshakeCond);
        break;
      case CoreEvent::Kind::kStreamAccepted:
        if (acceptWaiting) QueueWake(acceptCond);
        break;
      case CoreEvent::Kind::kStreamReadable:
      case CoreEvent::Kind::kStreamEnded:
      case CoreEvent::Kind::kBufferReleased: {
        auto it = handles.find(e.stream);
        auto h = it == handles.end() ? nullptr : it->second.lock();
        if (!h) break;
        if (e.kind == CoreEvent::Kind::kBufferReleased) {
          if (h->releaseWaiting) QueueWake(h->released, h);
        } else if (h->readersWaiting &&
                   (core->Readable(h->state) || core->StreamError(h->state))) {
          QueueWake(h->readable, h);
        }
        break;
      }
      case CoreEvent::Kind::kWritersReleased:
        writePending = false;
        PassWriteTurnLocked();
        break;
      case CoreEvent::Kind::kClosed:
        closeRequested = true;
        break;
    }
  }
  if (abortWaiting && (abortSent || writerEnded)) QueueWake(abortCond);
  if (readLoopClosed) {
    if (readLoopWaiting) QueueWake(readLoopCond);
    if (acceptWaiting) QueueWake(acceptCond);
    for (auto& w : writers)
      if (w->writableWaiting) QueueWake(w->writable, w);
    for (auto& [si, weak] : handles)
      if (auto h = weak.lock(); h && h->releaseWaiting) QueueWake(h->released, h);
  }
}

void Association::Impl::PassWriteTurnLocked() {
  if (writePending || writers.empty()) return;
  std::shared_ptr<Stream::Impl> next = std::move(writers.front());
  writers.pop_front();
  next->writeTurn = true;
  writePending = true;
  Condition& writable = next->writable;
  QueueWake(writable, std::move(next));
}

void Association::Impl::ArmTimerLocked() {
  if (writerEnded || !timers) return;
  auto next = core->NextDeadline();
  if (!next) return;
  // The task is armed no sooner than kTimerSlack from now, and an armed task up to kTimerSlack
  // late is kept. The read task runs what is due after every batch, so while packets flow the
  // lateness is not felt; without the floor, deadlines a fraction of a round trip ahead (the
  // loss detection's, on a fast path) that move on with every acknowledgement would wake the
  // timer thread every round trip only to find nothing due.
  next = std::max(*next, Now() + kTimerSlack);
  if (timerAt && *timerAt <= *next + kTimerSlack) return;
  if (timerAt) timerHandle.Cancel();
  timerAt = next;
  const std::uint64_t gen = ++timerGen;
  std::weak_ptr<Impl> weak = weak_from_this();
  timerHandle = timers->PostAt(*next, [weak, gen] {
    if (auto self = weak.lock()) self->OnTimer(gen);
  });
}

void Association::Impl::OnTimer(std::uint64_t gen) {
  Locked lk(*this);
  if (gen != timerGen) return;
  timerAt.reset();
  if (writerEnded) return;
  core->FireTimers(Now());
  AfterCoreLocked(lk, true);
}

// Gathers and writes until the core has nothing more to send, unless another thread is
// writing (it will find the new work when it looks again after its writes).
void Association::Impl::FlushLocked(std::unique_lock<std::mutex>& lk, bool drain) {
  if (writing || writerEnded) return;
  writing = true;
  bool first = true;
  while (core->WantsWrite() && !writerEnded) {
    if (!first && !drain) {
      if (!flushPosted && timers) {
        flushPosted = true;
        std::weak_ptr<Impl> weak = weak_from_this();
        timers->Post([weak] {
          auto self = weak.lock();
          if (!self) return;
          Locked l(*self);
          self->flushPosted = false;
          self->FlushLocked(l, true);
        });
      }
      break;
    }
    first = false;
    auto g = core->Gather(Now());
    NotifyLocked();  // writers blocked on the send queue may go on
    ArmTimerLocked();
    DeliverWakes(lk);
    // The whole pass goes to the connection as one batch.
    views.clear();
    for (auto& o : g.packets) {
      if (o.checksum) StampChecksum(o.bytes);
      views.emplace_back(o.bytes);
    }
    std::size_t written = 0;
    auto w = conn->WritePackets(views, written);
    const bool failed = !w;
    if (failed) {
      if (!Is(w.error(), ErrEOF))
        log->Warnf("[{}] failed to write packets on netConn: {}", name, w.error());
      log->Debugf("[{}] writeLoop ended", name);
    }
    // An ABORT counts as sent once its write was tried, even if that write failed.
    const std::size_t tried = std::min(g.packets.size(), written + (failed ? 1 : 0));
    bool abortWritten = false;
    for (std::size_t i = 0; i < tried; ++i) {
      abortWritten |= g.packets[i].isAbort;
      bytesSent += i < written ? g.packets[i].bytes.size() : 0;
    }
    for (auto& o : g.packets) outPool->Put(std::move(o.bytes));
    lk.lock();
    core->OnPacketsSent(written);
    if (abortWritten || (!g.keepGoing && g.packets.empty())) abortSent = true;
    if (failed || !g.keepGoing) {
      core->Close();
      EndWritesLocked();
      DeliverWakes(lk);
      auto s = CloseNetConn();
      if (!failed && !s) log->Warnf("[{}] failed to close association: {}", name, s.error());
      lk.lock();
      break;
    }
  }
  writing = false;
  NotifyLocked();
}

// Nothing will be written any more: the timers stop and whoever waits for an ABORT to go out
// stops waiting.
void Association::Impl::EndWritesLocked() {
  if (writerEnded) return;
  writerEnded = true;
  if (timerAt) timerHandle.Cancel();
  timerAt.reset();
  ++timerGen;
  log->Debugf("[{}] writeLoop exited", name);
  NotifyLocked();
}

void Association::Impl::ReadLoop() {
  log->Debugf("[{}] readLoop entered", name);
  Error ended = ErrEOF;
  // Every packet already waiting is read at once into scratch space of the largest packet
  // size, decoded outside the lock, and handed to the core as one batch: one lock, one wake-up
  // of each reader and one writing pass per batch rather than per packet. A packet is copied
  // into a pooled buffer of its own, sized for our MTU (a larger one gets a buffer of its
  // size), that the decoded records refer into; it returns to the pool when the last record (a
  // queued fragment, say) is gone. So what the receive buffer holds costs about its size, and a
  // steady flow allocates no packet buffers.
  Buffer scratch(kReadBatch * kReceiveMTU);
  std::array<std::span<std::uint8_t>, kReadBatch> views;
  for (std::size_t i = 0; i < kReadBatch; ++i)
    views[i] = std::span(scratch).subspan(i * kReceiveMTU, kReceiveMTU);
  std::array<std::size_t, kReadBatch> lengths{};
  std::vector<std::shared_ptr<const Buffer>> owners;
  std::vector<Packet> packets;
  owners.reserve(kReadBatch);
  packets.reserve(kReadBatch);
  bool reading = true;
  while (reading) {
    auto n = conn->ReadPackets(views, lengths);
    if (!n) {
      ended = n.error();
      break;
    }
    owners.clear();
    packets.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      bytesReceived += lengths[i];
      Buffer b = lengths[i] <= inPool->Capacity() ? inPool->Get() : Buffer();
      b.assign(views[i].begin(), views[i].begin() + static_cast<std::ptrdiff_t>(lengths[i]));
      auto owner = inPool->Share(std::move(b));
      // Decoding, with its checksum, runs outside the association lock.
      auto p = UnmarshalPacket(*owner);
      if (!p) {
        log->Warnf("[{}] unable to parse SCTP packet {}", name, p.error());
        continue;
      }
      owners.push_back(std::move(owner));
      packets.push_back(std::move(*p));
    }
    if (packets.empty()) continue;
    bool closeNow;
    {
      Locked lk(*this);
      const MonoTime now = Now();
      core->BeginBatch();
      for (std::size_t i = 0; i < packets.size(); ++i) {
        if (auto st = core->HandlePacket(now, packets[i], owners[i], SharedBufferCost(*owners[i]));
            !st) {
          ended = st.error();
          reading = false;
          break;
        }
      }
      core->EndBatch();
      if (reading) {
        // Timers that came due run here rather than waiting for the timer task.
        if (auto due = core->NextDeadline(); due && *due <= now) core->FireTimers(now);
      }
      AfterCoreLocked(lk, true);
      closeNow = closeRequested;
    }
    // The records that still need a packet's bytes hold it; the rest go back to the pool.
    packets.clear();
    owners.clear();
    if (closeNow) (void)CloseNetConn();
  }
  log->Debugf("[{}] readLoop exited {}", name, ended);
  Locked lk(*this);
  core->OnTransportClosed(ended);
  readLoopClosed = true;
  // An ABORT already asked for still goes out; nothing else does.
  NotifyLocked();
  FlushLocked(lk, true);
  EndWritesLocked();
}

Status Association::Impl::CloseAndWait() {
  log->Debugf("[{}] closing association..", name);
  {
    Locked g(*this);
    core->Close();
    NotifyLocked();
  }
  auto st = CloseNetConn();
  Locked lk(*this);
  (void)WaitLocked(lk, readLoopCond, readLoopWaiting, background, std::nullopt,
                   [&] { return readLoopClosed; });
  auto& s = core->GetStats();
  log->Debugf("[{}] association closed", name);
  log->Debugf("[{}] stats nPackets (in) : {}", name, s.nPacketsReceived);
  log->Debugf("[{}] stats nPackets (out) : {}", name, s.nPacketsSent);
  log->Debugf("[{}] stats nDATAs (in) : {}", name, s.nDATAs);
  log->Debugf("[{}] stats nSACKs (in) : {}", name, s.nSACKsReceived);
  log->Debugf("[{}] stats nSACKs (out) : {}", name, s.nSACKsSent);
  log->Debugf("[{}] stats nT3Timeouts : {}", name, s.nT3Timeouts);
  log->Debugf("[{}] stats nAckTimeouts: {}", name, s.nAckTimeouts);
  log->Debugf("[{}] stats nFastRetrans: {}", name, s.nFastRetrans);
  return st;
}

namespace {

std::shared_ptr<Stream> HandleFor(const std::shared_ptr<Association::Impl>& a,
                                  const StreamHandle& s) {
  auto& slot = a->handles[s.Id()];
  auto h = slot.lock();
  if (!h || h->state != s) {
    h = std::make_shared<Stream::Impl>();
    h->assoc = a;
    h->state = s;
    slot = h;
  }
  return std::make_shared<Stream>(h);
}

Result<Config> BuildConfig(std::vector<AssociationOption>& options) {
  Config c;
  for (auto& o : options)
    if (auto s = o(c); !s) return Fail(s.error());
  if (!c.netConn) return Fail(ErrNilNetConn);
  if (c.mtu == 0) c.mtu = kInitialMTU;
  if (auto s = ValidateMTU(c.mtu); !s) return Fail(s.error());
  if (c.maxReceiveBufferSize == 0) c.maxReceiveBufferSize = kInitialRecvBufSize;
  if (c.maxMessageSize == 0) c.maxMessageSize = kDefaultMaxMessageSize;
  if (!c.clock) c.clock = &SystemClock();
  return c;
}

std::shared_ptr<Association::Impl> Create(Config cfg) {
  auto impl = std::make_shared<Association::Impl>(*cfg.clock);
  impl->cfg = cfg;
  impl->conn = cfg.netConn;
  impl->name = fmt::format("{}", static_cast<const void*>(impl.get()));
  auto factory = cfg.loggerFactory ? cfg.loggerFactory : DefaultLoggerFactory();
  impl->log = factory->NewLogger("sctp");
  CoreConfig cc;
  cc.mtu = cfg.mtu;
  cc.maxReceiveBufferSize = cfg.maxReceiveBufferSize;
  cc.maxMessageSize = cfg.maxMessageSize;
  cc.enableInterleaving = cfg.enableInterleaving;
  cc.probeAfter = cfg.probeAfter;
  cc.probeInterval = cfg.probeInterval;
  cc.silenceLimit = cfg.silenceLimit;
  cc.maxHandshakeRetransmit = cfg.maxHandshakeRetransmit;
  cc.schedulerFactory = WeightedFairQueueingFactory();
  cc.log = impl->log;
  cc.name = impl->name;
  impl->outPool = std::make_shared<BufferPool>(std::max<std::uint32_t>(cfg.mtu, 1500));
  // Received packets wait in the receive buffer until read: the pool keeps enough for a full
  // buffer of MTU-sized packets. Its buffers are of the MTU, which the peer's packets fit (a
  // larger one gets a buffer of its own size), so a full packet held costs little more than it
  // carries.
  impl->inPool = std::make_shared<BufferPool>(
      cfg.mtu, std::max<std::size_t>(256, cfg.maxReceiveBufferSize / cfg.mtu + kReadBatch));
  cc.pool = impl->outPool;
  // Tags and initial TSNs are guessable targets for off-path attacks: the CSPRNG draws them.
  impl->core = std::make_unique<AssociationCore>(cc, crypto::SystemRandom());
  impl->timers.emplace(*cfg.clock);
  return impl;
}

// Starts the read task. The task refers to the association without owning it: the
// Association's destructor joins it before the association can go away.
void Start(Association::Impl& a) {
  Association::Impl* self = &a;
  a.tasks.Spawn([self] { self->ReadLoop(); });
}

}  // namespace

Result<std::shared_ptr<Association>> ClientContext(const Context& ctx,
                                                   std::vector<AssociationOption> options) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto cfg = BuildConfig(options);
  if (!cfg) return Fail(cfg.error());
  auto impl = Create(*cfg);
  auto assoc = std::make_shared<Association>(impl);
  Start(*impl);
  Association::Impl::Locked lk(*impl);
  impl->core->StartClient(impl->Now());
  impl->AfterCoreLocked(lk);
  auto done = impl->WaitLocked(lk, impl->handshakeCond, impl->handshakeWaiting, ctx, std::nullopt,
                               [&] { return impl->core->HandshakeResult().has_value(); });
  if (!done) {
    impl->log->Errorf("[{}] client handshake canceled: state={}", impl->name,
                      AssociationStateName(impl->core->State()));
    lk.unlock();
    auto now = impl->Now();
    impl->conn->SetReadDeadline(now);
    impl->conn->SetWriteDeadline(now);
    if (auto s = impl->CloseAndWait(); !s)
      impl->log->Warnf("[{}] failed to close association: {}", impl->name, s.error());
    return Fail(done.error());
  }
  std::optional<Error> result = *impl->core->HandshakeResult();
  lk.unlock();
  if (result) return Fail(*result);
  return assoc;
}

Result<std::shared_ptr<Association>> ServerWithOptions(std::vector<AssociationOption> options) {
  auto cfg = BuildConfig(options);
  if (!cfg) return Fail(cfg.error());
  auto impl = Create(*cfg);
  auto assoc = std::make_shared<Association>(impl);
  Start(*impl);
  Association::Impl::Locked lk(*impl);
  (void)impl->WaitLocked(lk, impl->handshakeCond, impl->handshakeWaiting, impl->background,
                         std::nullopt, [&] { return impl->core->HandshakeResult().has_value(); });
  std::optional<Error> result = *impl->core->HandshakeResult();
  lk.unlock();
  if (result) return Fail(*result);
  return assoc;
}

// ---- Association ---------------------------------------------------------------------------

Association::Association(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Association::~Association() {
  (void)impl_->CloseAndWait();
  (void)impl_->tasks.Wait();
  impl_->timers->Close();
}

void Association::Abort(std::string_view reason) {
  auto& a = *impl_;
  a.log->Debugf("[{}] aborting association: {}", a.name, reason);
  {
    Impl::Locked g(a);
    a.core->RequestAbort(ErrorCause::Make(
        kCauseUserInitiatedAbort,
        ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size())));
    a.NotifyLocked();
  }
  // The deadline bounds a write that blocks, the ABORT's included.
  a.conn->SetWriteDeadline(a.Now() + kAbortWait);
  Impl::Locked lk(a);
  a.FlushLocked(lk, false);
  auto sent = [&] { return a.abortSent || a.writerEnded; };
  (void)a.WaitLocked(lk, a.abortCond, a.abortWaiting, a.background, a.Now() + kAbortWait, sent);
  lk.unlock();
  a.conn->SetReadDeadline(a.Now());
  lk.lock();
  (void)a.WaitLocked(lk, a.readLoopCond, a.readLoopWaiting, a.background, std::nullopt,
                     [&] { return a.readLoopClosed; });
  (void)a.WaitLocked(lk, a.abortCond, a.abortWaiting, a.background, a.Now() + kAbortWait, sent);
}

Status Association::Close() { return impl_->CloseAndWait(); }

Result<std::shared_ptr<Stream>> Association::OpenStream(std::uint16_t si,
                                                        PayloadProtocolIdentifier ppi) {
  std::lock_guard g(impl_->mu);
  auto s = impl_->core->OpenStream(si, ppi);
  if (!s) return Fail(s.error());
  return HandleFor(impl_, *s);
}

Result<std::shared_ptr<Stream>> Association::AcceptStream() {
  return AcceptStream(impl_->background);
}

Result<std::shared_ptr<Stream>> Association::AcceptStream(const Context& ctx) {
  auto& a = *impl_;
  Impl::Locked lk(a);
  auto r = a.WaitLocked(lk, a.acceptCond, a.acceptWaiting, ctx, std::nullopt,
                        [&] { return a.core->HasAccepted() || a.readLoopClosed; });
  if (!r) return Fail(r.error());
  auto s = a.core->TakeAccepted();
  if (!s) return Fail(ErrEOF);
  return HandleFor(impl_, *s);
}

AssociationState Association::State() const {
  std::lock_guard g(impl_->mu);
  return impl_->core->State();
}
std::string Association::Name() const { return impl_->name; }
std::uint64_t Association::BytesSent() const { return impl_->bytesSent.load(); }
std::uint64_t Association::BytesReceived() const { return impl_->bytesReceived.load(); }
AssociationCore::Stats Association::Stats() const {
  std::lock_guard g(impl_->mu);
  return impl_->core->GetStats();
}
std::uint32_t Association::MaxMessageSize() const { return impl_->cfg.maxMessageSize; }
std::uint64_t Association::Wakeups() const {
  std::lock_guard g(impl_->mu);
  return impl_->wakeups;
}
std::size_t Association::WritersWaiting() const {
  std::lock_guard g(impl_->mu);
  return impl_->writers.size();
}

// ---- Stream --------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

std::uint16_t Stream::StreamIdentifier() const { return impl_->state.Id(); }

PayloadProtocolIdentifier Stream::DefaultPayloadType() const {
  std::lock_guard g(impl_->assoc->mu);
  return impl_->assoc->core->DefaultPayloadType(impl_->state);
}

void Stream::SetReliabilityParams(bool unordered, std::uint8_t relType, std::uint32_t relVal) {
  std::lock_guard g(impl_->assoc->mu);
  impl_->assoc->core->SetReliabilityParams(impl_->state, unordered, relType, relVal);
}

StreamStateKind Stream::State() const {
  std::lock_guard g(impl_->assoc->mu);
  return impl_->assoc->core->StreamStateOf(impl_->state);
}

bool Stream::ResetByPeer() const {
  std::lock_guard g(impl_->assoc->mu);
  return impl_->assoc->core->ResetByPeer(impl_->state);
}

std::uint64_t Stream::BufferedAmount() const {
  std::lock_guard g(impl_->assoc->mu);
  return impl_->assoc->core->BufferedAmount(impl_->state);
}

Result<ReadResult> Stream::ReadSCTP(std::span<std::uint8_t> buf) {
  auto& a = *impl_->assoc;
  auto& s = impl_->state;
  Association::Impl::Locked lk(a);
  while (true) {
    auto r = a.core->ReadMessage(s, buf);
    if (r) {
      a.AfterCoreLocked(lk);  // reading may reopen the receive window: a SACK goes out
      return ReadResult{r->n, r->ppi};
    }
    if (Is(r.error(), ErrShortBuffer)) {
      std::size_t n = *As<std::size_t>(r.error());
      return Fail(Error::WithPayload(ErrShortBuffer.Message(), ShortBufferInfo{n}, {ErrShortBuffer}));
    }
    if (auto e = a.core->StreamError(s)) {
      impl_->deadlineTimer.Cancel();
      return Fail(*e);
    }
    (void)a.WaitLocked(lk, impl_->readable, impl_->readersWaiting, a.background, std::nullopt,
                       [&] { return a.core->StreamError(s).has_value() || a.core->Readable(s); });
  }
}

Status Stream::SetReadDeadline(std::optional<MonoTime> deadline) {
  auto& a = *impl_->assoc;
  std::lock_guard g(a.mu);
  impl_->deadlineTimer.Cancel();
  const std::uint64_t gen = ++impl_->deadlineGen;
  if (!a.core->ClearReadDeadline(impl_->state)) return Ok();
  if (deadline && a.timers) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->deadlineTimer = a.timers->PostAt(*deadline, [weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard g2(self->assoc->mu);
      if (gen != self->deadlineGen) return;
      self->assoc->core->OnReadDeadline(self->state);
      self->deadlineTimer = {};
      if (self->readersWaiting) self->readable.NotifyAll();
    });
  }
  return Ok();
}

Status Stream::SetWriteDeadline(std::optional<MonoTime> deadline) {
  std::lock_guard g(impl_->assoc->mu);
  impl_->writeDeadline = deadline;
  return Ok();
}

Result<std::size_t> Stream::WriteSCTP(std::span<const std::uint8_t> payload,
                                      PayloadProtocolIdentifier ppi) {
  auto& a = *impl_->assoc;
  if (payload.size() > a.cfg.maxMessageSize)
    return Fail(Error::Wrap(
        fmt::format("{}: {}", ErrOutboundPacketTooLarge.Message(), a.cfg.maxMessageSize),
        ErrOutboundPacketTooLarge));
  // An empty message would use up a sequence number without anything to send.
  if (payload.empty()) return std::size_t{0};
  std::unique_lock<std::mutex> wl;
  if (a.cfg.blockWrite) wl = std::unique_lock(impl_->writeLock);
  Association::Impl::Locked lk(a);
  if (a.core->StreamStateOf(impl_->state) != StreamStateKind::kOpen) return Fail(ErrStreamClosed);
  auto p = a.core->PrepareMessage(impl_->state, payload, ppi);
  bool turn = false;  // this write holds the write turn (blocking writes)
  while (true) {
    Status v = a.core->CanSubmit(p);
    // Closed while this write waited for the turn: its message would follow the reset.
    if (a.core->StreamStateOf(impl_->state) != StreamStateKind::kOpen) v = Fail(ErrStreamClosed);
    if (!v) {
      if (turn) {  // not taken up: the next writer gets it
        a.writePending = false;
        a.PassWriteTurnLocked();
      }
      a.core->DiscardMessage(std::move(p));
      return Fail(v.error());
    }
    if (a.cfg.blockWrite && !turn && !a.writePending) {
      a.writePending = turn = true;  // a free turn: this write goes at once
    } else if (a.cfg.blockWrite && !turn) {
      a.writers.push_back(impl_);
      auto ok = a.WaitLocked(lk, impl_->writable, impl_->writableWaiting, a.background,
                             impl_->writeDeadline,
                             [&] { return impl_->writeTurn || a.readLoopClosed; });
      turn = std::exchange(impl_->writeTurn, false);
      if (!turn) {
        std::erase(a.writers, impl_);
        if (!ok || !*ok) {
          a.core->DiscardMessage(std::move(p));
          return Fail(ErrTimeout);
        }
      }
      continue;  // the association may have ended or restarted meanwhile
    }
    auto st = a.core->SubmitMessage(std::move(p));
    a.AfterCoreLocked(lk);
    if (!st) return Fail(st.error());
    return payload.size();
  }
}

Status Stream::Close() {
  auto& a = *impl_->assoc;
  Association::Impl::Locked lk(a);
  auto s = a.core->CloseStream(impl_->state);
  a.AfterCoreLocked(lk);
  return s;
}

Status Stream::WaitBufferedAmountAtMost(std::uint64_t threshold, std::optional<MonoTime> deadline) {
  auto& a = *impl_->assoc;
  Association::Impl::Locked lk(a);
  auto ok = a.WaitLocked(lk, impl_->released, impl_->releaseWaiting, a.background, deadline, [&] {
    return a.core->BufferedAmount(impl_->state) <= threshold || a.readLoopClosed;
  });
  if (!ok || !*ok) return Fail(ErrTimeout);
  if (a.core->BufferedAmount(impl_->state) <= threshold) return Ok();
  if (const auto& e = a.core->EndedWith())
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrAssociationClosed.Message(), e->Message()),
                            ErrAssociationClosed, *e));
  return Fail(ErrAssociationClosed);
}

}  // namespace wd::sctp
