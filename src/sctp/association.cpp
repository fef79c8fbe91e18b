#include "sctp/association.h"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "crypto/random.h"
#include "sctp/checksum.h"

namespace wd::sctp {

namespace {
constexpr Duration kAbortWait = std::chrono::milliseconds(200);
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

// ---- internals -----------------------------------------------------------------------------

struct Association::Impl : std::enable_shared_from_this<Association::Impl> {
  Config cfg;
  Clock* clock = nullptr;
  std::shared_ptr<LeveledLogger> log;
  std::shared_ptr<DatagramConn> conn;
  std::string name;

  mutable std::mutex mu;                // the association lock
  // A thread blocked on the association (a reader, a blocked writer, an accepter, the
  // handshake, abort or close) waits on its own condition variable and is woken only once
  // what it waits for holds, so an inbound packet wakes the one reader it made readable and
  // nobody else.
  struct Waiter {
    std::condition_variable cv;
    std::function<bool()> ready;  // evaluated with mu held
    bool woken = false;
    bool expired = false;
  };
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::uint64_t wakeups = 0;
  std::condition_variable writeCv;      // wakes the writer thread
  std::unique_ptr<AssociationCore> core;

  bool writerStop = false;              // close of the write loop
  bool writerEnded = false;
  // With blocking writes, a write waits until the core has sent what was queued before it.
  bool writePending = false;
  std::uint64_t writeReleases = 0;
  bool closeRequested = false;  // the core closed: the connection is closed too
  bool abortSent = false;
  bool readLoopClosed = false;
  bool timerFired = false;
  std::optional<MonoTime> timerAt;
  Clock::TimerId timerId = 0;
  std::uint64_t timerGen = 0;

  std::once_flag connCloseOnce;
  std::optional<Error> connCloseErr;
  std::mutex connCloseMu;

  std::atomic<std::uint64_t> bytesSent{0}, bytesReceived{0};
  std::thread reader, writer;
  std::map<std::uint16_t, std::weak_ptr<Stream::Impl>> handles;
  std::shared_ptr<BufferPool> inPool = std::make_shared<BufferPool>(kReceiveMTU);
  std::shared_ptr<BufferPool> outPool;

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

  // Keeps one clock callback armed for the core's earliest deadline. Called with mu held.
  void ArmTimerLocked() {
    auto next = core->NextDeadline();
    // A callback armed for an earlier time is kept: when it fires early the writer finds
    // nothing due and arms again. Deadlines mostly move later (T3 restarts on every SACK), so
    // this spares the clock a cancel and a schedule per packet.
    if (!next || (timerAt && *timerAt <= *next)) return;
    if (timerAt) clock->Cancel(timerId);
    timerAt = next;
    ++timerGen;
    if (!next) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint64_t gen = timerGen;
    timerId = clock->Schedule(*next, [weak, gen] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard g(self->mu);
          if (gen != self->timerGen) return;
          self->timerFired = true;
          self->timerAt.reset();
        }
        self->writeCv.notify_one();
      }
    });
  }

  // With mu held: wakes the waiters whose condition now holds.
  void WakeReadyLocked() {
    for (auto& w : waiters)
      if (!w->woken && w->ready()) {
        w->woken = true;
        w->cv.notify_one();
      }
  }

  // After any call into the core, with mu held: wake whom it concerns.
  void AfterCoreLocked() {
    for (auto& e : core->TakeEvents()) {
      if (e.kind == CoreEvent::Kind::kWritersReleased) {
        writePending = false;
        ++writeReleases;
      } else if (e.kind == CoreEvent::Kind::kClosed) {
        closeRequested = true;
      }
    }
    if (core->WantsWrite()) writeCv.notify_one();
    ArmTimerLocked();
    WakeReadyLocked();
  }

  // Waits until pred() or the deadline on the association's clock. Returns pred().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::optional<MonoTime> deadline, Pred pred) {
    if (pred()) return true;
    auto w = std::make_shared<Waiter>();
    w->ready = [&pred] { return pred(); };
    waiters.push_back(w);
    std::optional<Clock::TimerId> id;
    if (deadline) {
      std::weak_ptr<Impl> weak = weak_from_this();
      std::weak_ptr<Waiter> ww = w;
      id = clock->Schedule(*deadline, [weak, ww] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard g(self->mu);
        if (auto w2 = ww.lock()) {
          w2->expired = true;
          w2->cv.notify_one();
        }
      });
    }
    while (!pred() && !w->expired) {
      w->woken = false;
      w->cv.wait(lk);
      ++wakeups;
    }
    std::erase(waiters, w);
    if (id) {
      lk.unlock();
      clock->Cancel(*id);
      lk.lock();
    }
    return pred();
  }

  void ReadLoop() {
    log->Debugf("[{}] readLoop entered", name);
    Error ended = ErrEOF;
    while (true) {
      // Each packet is read into a pooled buffer of its own that the decoded records refer
      // into; it returns to the pool when the last record (a queued fragment, say) is gone.
      // The buffer keeps its full size between packets (only the bytes read are looked at),
      // so no packet pays for clearing it.
      Buffer buf = inPool->GetFull();
      auto n = conn->ReadPacket(buf);
      if (!n) {
        ended = n.error();
        break;
      }
      bytesReceived += *n;
      auto owner = inPool->Share(std::move(buf));
      // Decoding, with its checksum, runs outside the association lock.
      auto p = UnmarshalPacket(ByteView(owner->data(), *n));
      if (!p) {
        log->Warnf("[{}] unable to parse SCTP packet {}", name, p.error());
        continue;
      }
      Status st = Ok();
      bool closeNow;
      {
        std::lock_guard g(mu);
        st = core->HandlePacket(Now(), *p, owner);
        AfterCoreLocked();
        closeNow = closeRequested;
      }
      if (closeNow) (void)CloseNetConn();
      if (!st) {
        ended = st.error();
        break;
      }
    }
    log->Debugf("[{}] readLoop exited {}", name, ended);
    {
      std::lock_guard g(mu);
      writerStop = true;
      core->OnTransportClosed(ended);
      readLoopClosed = true;
      AfterCoreLocked();
      WakeReadyLocked();
    }
    writeCv.notify_all();
  }

  void WriteLoop() {
    log->Debugf("[{}] writeLoop entered", name);
    std::unique_lock lk(mu);
    while (true) {
      writeCv.wait(lk, [&] { return core->WantsWrite() || timerFired || writerStop; });
      // Once the write loop is told to stop, only what is already waiting (an ABORT above all)
      // still goes out.
      if (writerStop && !core->WantsWrite()) break;
      if (timerFired) {
        timerFired = false;
        core->FireTimers(Now());
        AfterCoreLocked();
      }
      if (!core->WantsWrite()) {
        ArmTimerLocked();
        WakeReadyLocked();
        continue;
      }
      auto g = core->Gather(Now());
      AfterCoreLocked();  // writers blocked on the send queue may go on
      lk.unlock();
      bool failed = false;
      bool abortWritten = false;
      for (auto& o : g.packets) {
        if (o.checksum) StampChecksum(o.bytes);
        auto w = conn->WritePacket(o.bytes);
        if (o.isAbort) abortWritten = true;
        if (!w) {
          if (!Is(w.error(), ErrEOF))
            log->Warnf("[{}] failed to write packets on netConn: {}", name, w.error());
          log->Debugf("[{}] writeLoop ended", name);
          failed = true;
          break;
        }
        bytesSent += o.bytes.size();
      }
      for (auto& o : g.packets) outPool->Put(std::move(o.bytes));
      lk.lock();
      core->OnPacketsSent(g.packets.size());
      if (abortWritten || (!g.keepGoing && g.packets.empty())) abortSent = true;
      if (failed) {
        core->Close();
        writerStop = true;
        lk.unlock();
        (void)CloseNetConn();
        lk.lock();
        break;
      }
      if (!g.keepGoing) {
        core->Close();
        WakeReadyLocked();
        lk.unlock();
        if (auto s = CloseNetConn(); !s)
          log->Warnf("[{}] failed to close association: {}", name, s.error());
        lk.lock();
        break;
      }
      if (writerStop && !core->WantsWrite()) break;
    }
    writerEnded = true;
    if (timerAt) clock->Cancel(timerId);
    timerAt.reset();
    ++timerGen;
    core->Close();
    WakeReadyLocked();
    lk.unlock();
    log->Debugf("[{}] writeLoop exited", name);
  }

  void Start() {
    reader = std::thread([self = shared_from_this()] { self->ReadLoop(); });
    writer = std::thread([self = shared_from_this()] { self->WriteLoop(); });
  }

  Status CloseAndWait() {
    log->Debugf("[{}] closing association..", name);
    {
      std::lock_guard g(mu);
      core->Close();
      writerStop = true;
    }
    writeCv.notify_all();
    auto st = CloseNetConn();
    {
      std::unique_lock lk(mu);
      WaitUntil(lk, std::nullopt, [&] { return readLoopClosed; });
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
    }
    return st;
  }

  void Join() {
    auto self = std::this_thread::get_id();
    if (reader.joinable() && reader.get_id() != self) reader.join();
    if (writer.joinable() && writer.get_id() != self) writer.join();
  }
};

struct Stream::Impl {
  std::shared_ptr<Association::Impl> assoc;
  StreamHandle state;
  std::mutex writeLock;
  // Read deadline: one clock callback per armed deadline, told apart by generation.
  std::uint64_t deadlineGen = 0;
  std::optional<Clock::TimerId> deadlineTimer;
  std::optional<MonoTime> writeDeadline;
};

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
  auto impl = std::make_shared<Association::Impl>();
  impl->cfg = cfg;
  impl->clock = cfg.clock;
  impl->conn = cfg.netConn;
  impl->name = fmt::format("{}", static_cast<const void*>(impl.get()));
  auto factory = cfg.loggerFactory ? cfg.loggerFactory : DefaultLoggerFactory();
  impl->log = factory->NewLogger("sctp");
  CoreConfig cc;
  cc.mtu = cfg.mtu;
  cc.maxReceiveBufferSize = cfg.maxReceiveBufferSize;
  cc.maxMessageSize = cfg.maxMessageSize;
  cc.enableInterleaving = cfg.enableInterleaving;
  cc.schedulerFactory = WeightedFairQueueingFactory();
  cc.log = impl->log;
  cc.name = impl->name;
  impl->outPool = std::make_shared<BufferPool>(std::max<std::uint32_t>(cfg.mtu, 1500));
  cc.pool = impl->outPool;
  // Tags and initial TSNs are guessable targets for off-path attacks: the CSPRNG draws them.
  impl->core = std::make_unique<AssociationCore>(cc, crypto::SystemRandom());
  return impl;
}

}  // namespace

Result<std::shared_ptr<Association>> ClientContext(const Context& ctx,
                                                   std::vector<AssociationOption> options) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto cfg = BuildConfig(options);
  if (!cfg) return Fail(cfg.error());
  auto impl = Create(*cfg);
  auto assoc = std::make_shared<Association>(impl);
  {
    std::lock_guard g(impl->mu);
    impl->Start();
    impl->core->StartClient(impl->Now());
    impl->AfterCoreLocked();
  }
  bool ctxDone = false;
  auto cb = ctx.OnDone([impl, &ctxDone] {
    std::lock_guard g(impl->mu);
    ctxDone = true;
    impl->WakeReadyLocked();
  });
  std::optional<Error> result;
  bool canceled = false;
  {
    std::unique_lock lk(impl->mu);
    impl->WaitUntil(lk, std::nullopt,
                    [&] { return impl->core->HandshakeResult().has_value() || ctxDone; });
    if (impl->core->HandshakeResult().has_value()) {
      result = *impl->core->HandshakeResult();
    } else {
      canceled = true;
      impl->log->Errorf("[{}] client handshake canceled: state={}", impl->name,
                        AssociationStateName(impl->core->State()));
    }
  }
  ctx.RemoveOnDone(cb);
  if (canceled) {
    auto now = impl->Now();
    impl->conn->SetReadDeadline(now);
    impl->conn->SetWriteDeadline(now);
    if (auto s = impl->CloseAndWait(); !s)
      impl->log->Warnf("[{}] failed to close association: {}", impl->name, s.error());
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  if (result) return Fail(*result);
  return assoc;
}

Result<std::shared_ptr<Association>> ServerWithOptions(std::vector<AssociationOption> options) {
  auto cfg = BuildConfig(options);
  if (!cfg) return Fail(cfg.error());
  auto impl = Create(*cfg);
  auto assoc = std::make_shared<Association>(impl);
  {
    std::lock_guard g(impl->mu);
    impl->Start();
  }
  std::optional<Error> result;
  {
    std::unique_lock lk(impl->mu);
    impl->WaitUntil(lk, std::nullopt, [&] { return impl->core->HandshakeResult().has_value(); });
    result = *impl->core->HandshakeResult();
  }
  if (result) return Fail(*result);
  return assoc;
}

// ---- Association ---------------------------------------------------------------------------

Association::Association(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Association::~Association() {
  (void)impl_->CloseAndWait();
  impl_->Join();
}

void Association::Abort(std::string_view reason) {
  auto& a = *impl_;
  a.log->Debugf("[{}] aborting association: {}", a.name, reason);
  {
    std::lock_guard g(a.mu);
    a.core->RequestAbort(ErrorCause::Make(
        kCauseUserInitiatedAbort, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size())));
    a.AfterCoreLocked();
  }
  a.conn->SetWriteDeadline(a.Now() + kAbortWait);
  a.writeCv.notify_all();
  std::unique_lock lk(a.mu);
  auto sent = [&] { return a.abortSent || a.writerEnded; };
  a.WaitUntil(lk, a.Now() + kAbortWait, sent);
  lk.unlock();
  a.conn->SetReadDeadline(a.Now());
  lk.lock();
  a.WaitUntil(lk, std::nullopt, [&] { return a.readLoopClosed; });
  a.WaitUntil(lk, a.Now() + kAbortWait, sent);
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
  return AcceptStream(Context::Background(*impl_->clock));
}

Result<std::shared_ptr<Stream>> Association::AcceptStream(const Context& ctx) {
  auto& a = *impl_;
  bool done = false;
  auto cb = ctx.OnDone([&a, &done] {
    std::lock_guard g(a.mu);
    done = true;
    a.WakeReadyLocked();
  });
  Result<std::shared_ptr<Stream>> res = Fail(ErrEOF);
  {
    std::unique_lock lk(a.mu);
    a.WaitUntil(lk, std::nullopt,
                [&] { return a.core->HasAccepted() || a.readLoopClosed || done; });
    if (auto s = a.core->TakeAccepted()) {
      res = HandleFor(impl_, *s);
    } else if (!a.readLoopClosed && done) {
      res = Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  ctx.RemoveOnDone(cb);
  return res;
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

std::uint64_t Stream::BufferedAmount() const {
  std::lock_guard g(impl_->assoc->mu);
  return impl_->assoc->core->BufferedAmount(impl_->state);
}

Result<ReadResult> Stream::ReadSCTP(std::span<std::uint8_t> buf) {
  auto& a = *impl_->assoc;
  auto& s = impl_->state;
  std::unique_lock lk(a.mu);
  while (true) {
    auto r = a.core->ReadMessage(s, buf);
    if (r) {
      a.AfterCoreLocked();
      return ReadResult{r->n, r->ppi};
    }
    if (Is(r.error(), ErrShortBuffer)) {
      std::size_t n = *As<std::size_t>(r.error());
      return Fail(Error::WithPayload(ErrShortBuffer.Message(), ShortBufferInfo{n}, {ErrShortBuffer}));
    }
    if (auto e = a.core->StreamError(s)) {
      if (impl_->deadlineTimer) {
        a.clock->Cancel(*impl_->deadlineTimer);
        impl_->deadlineTimer.reset();
      }
      return Fail(*e);
    }
    a.WaitUntil(lk, std::nullopt,
                [&] { return a.core->StreamError(s).has_value() || a.core->Readable(s); });
  }
}

Status Stream::SetReadDeadline(std::optional<MonoTime> deadline) {
  auto& a = *impl_->assoc;
  std::lock_guard g(a.mu);
  if (impl_->deadlineTimer) {
    a.clock->Cancel(*impl_->deadlineTimer);
    impl_->deadlineTimer.reset();
  }
  ++impl_->deadlineGen;
  if (!a.core->ClearReadDeadline(impl_->state)) return Ok();
  if (deadline) {
    std::weak_ptr<Impl> weak = impl_;
    std::uint64_t gen = impl_->deadlineGen;
    impl_->deadlineTimer = a.clock->Schedule(*deadline, [weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard g2(self->assoc->mu);
        if (gen != self->deadlineGen) return;
        self->assoc->core->OnReadDeadline(self->state);
        self->deadlineTimer.reset();
        self->assoc->WakeReadyLocked();
      }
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
  std::unique_lock lk(a.mu);
  if (a.core->StreamStateOf(impl_->state) != StreamStateKind::kOpen) return Fail(ErrStreamClosed);
  auto p = a.core->PrepareMessage(impl_->state, payload, ppi);
  while (true) {
    if (auto v = a.core->CanSubmit(p); !v) {
      a.core->DiscardMessage(std::move(p));
      return Fail(v.error());
    }
    if (a.cfg.blockWrite && a.writePending) {
      std::uint64_t releases = a.writeReleases;
      bool ok = a.WaitUntil(lk, impl_->writeDeadline, [&] {
        return !a.writePending || a.writeReleases != releases || a.readLoopClosed;
      });
      if (!ok) {
        a.core->DiscardMessage(std::move(p));
        return Fail(ErrTimeout);
      }
      continue;
    }
    if (a.cfg.blockWrite) a.writePending = true;
    auto st = a.core->SubmitMessage(std::move(p));
    a.AfterCoreLocked();
    if (!st) return Fail(st.error());
    return payload.size();
  }
}

Status Stream::Close() {
  auto& a = *impl_->assoc;
  std::lock_guard g(a.mu);
  auto s = a.core->CloseStream(impl_->state);
  a.AfterCoreLocked();
  return s;
}

Status Stream::WaitBufferedAmountAtMost(std::uint64_t threshold, std::optional<MonoTime> deadline) {
  auto& a = *impl_->assoc;
  std::unique_lock lk(a.mu);
  bool ok = a.WaitUntil(lk, deadline, [&] {
    return a.core->BufferedAmount(impl_->state) <= threshold || a.readLoopClosed;
  });
  if (!ok) return Fail(ErrTimeout);
  if (a.core->BufferedAmount(impl_->state) > threshold) return Fail(ErrAssociationClosed);
  return Ok();
}

}  // namespace wd::sctp
