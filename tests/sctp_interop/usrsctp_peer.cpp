/*
 * Runs a real usrsctp endpoint as a reference peer over a DatagramConn. Client and Server fill an
 * Impl and call Start. Start sets up the usrsctp stack once per process, registers the Impl as an
 * AF_CONN address and configures a socket. It then starts Pump, which passes received packets to
 * usrsctp_conninput, and Reader, which accepts on a server and then turns received data and
 * notifications into two queues. usrsctp sends every outgoing packet through the global
 * ConnOutput, which writes it to the Impl's conn only while that Impl is still registered. The
 * socket upcall wakes the readable and writable tokens that Reader and Send wait on, and the up
 * and ended signals report the association's start and end.
 */
#include "usrsctp_peer.h"

#include <sys/socket.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task_group.h"

namespace wd::interop {

namespace {

// Capacity of each of the message and event queues filled by Reader.
constexpr std::size_t kQueueDepth = 1 << 16;
// Pump's read buffer size, large enough for any datagram up to 64 KiB.
constexpr std::size_t kMaxPacket = 1 << 16;
// A missed upcall costs at most this much: every wait also looks again after it.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Reads errno, so it must be called straight after the usrsctp call that failed.
Error UsrErr(std::string_view what) {
  return Error::Wrap(std::string(what) + ": " + std::strerror(errno), ErrUsrsctp);
}

// Which peers are alive: usrsctp may still send for an association after its peer is gone.
std::shared_mutex gRegistryMu;
// Keys are Impl pointers, which also serve as AF_CONN addresses; the set is guarded by
// gRegistryMu.
std::unordered_set<const void*> gRegistry;

int ConnOutput(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ConnOutput is the single output callback for every socket in the process; the leading 0
    // means no UDP encapsulation port.
    usrsctp_init(0, ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // Partial reliability and stream reconfiguration stay enabled, because Send's prPolicy and
    // ResetOutgoing depend on them.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_pktdrop_enable(0);
    // Compute and verify CRC32c on AF_CONN packets too, so our checksums are checked for real.
    usrsctp_sysctl_set_sctp_no_csum_on_loopback(0);
    usrsctp_disable_crc32c_offload();
    usrsctp_sysctl_set_sctp_sendspace(1 << 20);
    usrsctp_sysctl_set_sctp_recvspace(1 << 20);
    // Allows up to 65535 outgoing streams by default.
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(65535);
    usrsctp_sysctl_set_sctp_blackhole(2);
  });
}

}  // namespace

struct UsrsctpPeer::Impl {
  std::unique_ptr<DatagramConn> conn;
  UsrsctpOptions opts;
  bool server = false;
  struct socket* listener = nullptr;
  std::atomic<struct socket*> sock{nullptr};
  Token readable;
  Token writable;
  Signal up;
  Signal ended;
  Queue<UsrsctpMessage> messages{kQueueDepth};
  Queue<UsrsctpEvent> events{kQueueDepth};
  std::vector<std::uint8_t> partial;
  std::unique_ptr<TaskGroup> tasks;

  ~Impl() {
    // Stop feeding usrsctp first: no task may touch a socket once it is closed.
    (void)conn->Close();
    // Once both tasks are joined, neither Reader nor Pump can touch sock, listener or partial.
    tasks.reset();  // cancels and joins
    if (struct socket* s = sock.exchange(nullptr)) {
      usrsctp_set_upcall(s, nullptr, nullptr);
      // Lingering with a zero timeout makes the close abort the association instead of waiting for
      // a graceful shutdown.
      struct linger l{1, 0};
      usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      usrsctp_close(s);
    }
    if (listener) {
      usrsctp_set_upcall(listener, nullptr, nullptr);
      usrsctp_close(listener);
    }
    {
      // Removal waits for any ConnOutput holding the shared lock, so none is still writing to conn
      // when the Impl is freed.
      std::unique_lock lock(gRegistryMu);
      gRegistry.erase(this);
    }
    usrsctp_deregister_address(this);
  }

  // Runs on a usrsctp thread and only notifies tokens. An error wakes both waiters so each retries
  // its call and sees the failure.
  static void Upcall(struct socket* s, void* arg, int) {
    auto* self = static_cast<Impl*>(arg);
    const int ev = usrsctp_get_events(s);
    if (ev & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) self->readable.Notify();
    if (ev & (SCTP_EVENT_WRITE | SCTP_EVENT_ERROR)) self->writable.Notify();
  }

  sockaddr_conn Addr() {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(opts.port);
    // The address is this Impl, not the remote side: it tells ConnOutput which conn to write to,
    // and opts.port must match the port the other end uses.
    a.sconn_addr = this;
    return a;
  }

  Status Configure(struct socket* s) {
    auto set = [&](int level, int name, const void* v, socklen_t len, std::string_view what) {
      if (usrsctp_setsockopt(s, level, name, v, len) < 0) return Status(Fail(UsrErr(what)));
      return Ok();
    };
    // Non-blocking calls let Reader and Send wait on the tokens, with ctx cancellation, instead of
    // blocking inside usrsctp.
    if (usrsctp_set_non_blocking(s, 1) < 0) return Fail(UsrErr("non-blocking"));
    usrsctp_set_upcall(s, Upcall, this);
    int buf = opts.bufferBytes;
    if (auto st = set(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf, "SO_SNDBUF"); !st) return st;
    if (auto st = set(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf, "SO_RCVBUF"); !st) return st;
    int one = 1;
    if (auto st = set(IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one, "NODELAY"); !st) return st;
    // Makes recvv return sctp_rcvinfo, which Reader uses for a message's stream, PPID and
    // unordered flag.
    if (auto st = set(IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one, "RECVRCVINFO"); !st) {
      return st;
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = opts.streams;
    init.sinit_max_instreams = opts.streams;
    if (auto st = set(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "INITMSG"); !st) return st;
    sctp_assoc_value reset{};
    // SCTP_FUTURE_ASSOC applies the setting to associations created later, which includes the one
    // this socket establishes.
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (auto st = set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "RESET");
        !st) {
      return st;
    }
    sctp_paddrparams pp{};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_pathmtu = opts.mtu;
    // Path MTU discovery is disabled so the MTU stays where opts.mtu puts it.
    pp.spp_flags = SPP_PMTUD_DISABLE;
    if (auto st = set(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "PEER_ADDR_PARAMS");
        !st) {
      return st;
    }
    // Only these notification types arrive; they are the ones OnNotification turns into events.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT,
                               SCTP_SEND_FAILED_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
      sctp_event e{};
      e.se_assoc_id = SCTP_FUTURE_ASSOC;
      e.se_type = type;
      e.se_on = 1;
      if (auto st = set(IPPROTO_SCTP, SCTP_EVENT, &e, sizeof e, "EVENT"); !st) return st;
    }
    return Ok();
  }

  // Pins the live association's path MTU so that its largest DATA packet (common header, one
  // DATA chunk header and a full fragment) fits in opts.mtu: usrsctp's AF_CONN packets come out
  // larger than the path MTU it is given, so the setting is lowered by what it overshoots.
  void PinPathMTU(struct socket* s) {
    std::uint32_t pathMtu = opts.mtu;
    for (int attempt = 0; attempt < 4; ++attempt) {
      sctp_paddrparams pp{};
      sockaddr_conn a = Addr();
      std::memcpy(&pp.spp_address, &a, sizeof a);
      pp.spp_pathmtu = pathMtu;
      pp.spp_flags = SPP_PMTUD_DISABLE;
      if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) < 0) return;
      sctp_status st{};
      socklen_t len = sizeof st;
      if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) < 0) return;
      // 12 bytes of common header plus 16 of chunk header around the largest fragment. For
      // example, with opts.mtu 1200 and a fragmentation point of 1188, largest is 1216 and pathMtu
      // drops by 16 to 1184. After four attempts, or any sockopt failure, the last value stays.
      const std::uint32_t largest = st.sstat_fragmentation_point + 12 + 16;
      if (largest <= opts.mtu) return;
      pathMtu -= largest - opts.mtu;
    }
  }

  Status Start() {
    GlobalInit();
    // Registered before the socket exists, so ConnOutput already accepts the first packets this
    // socket emits.
    usrsctp_register_address(this);
    {
      std::unique_lock lock(gRegistryMu);
      gRegistry.insert(this);
    }
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0,
                                      nullptr);
    if (!s) return Fail(UsrErr("socket"));
    // A server's socket is only a listener; sock stays null until Reader accepts an association.
    if (server) {
      listener = s;
    } else {
      sock.store(s);
    }
    if (auto st = Configure(s); !st) return st;
    sockaddr_conn a = Addr();
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      return Fail(UsrErr("bind"));
    }
    if (server) {
      // A backlog of 1: the peer serves a single association.
      if (usrsctp_listen(s, 1) < 0) return Fail(UsrErr("listen"));
    } else if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 &&
               errno != EINPROGRESS) {
      return Fail(UsrErr("connect"));
    }
    // Tasks start only after setup succeeds. A destructor after an earlier failure resets a null
    // group, and the null sock is skipped.
    tasks = std::make_unique<TaskGroup>();
    tasks->Spawn([this](const Context& ctx) { Pump(ctx); });
    tasks->Spawn([this](const Context& ctx) { Reader(ctx); });
    return Ok();
  }

  void Pump(const Context&) {
    std::vector<std::uint8_t> buf(kMaxPacket);
    for (;;) {
      auto n = conn->ReadPacket(buf);
      if (!n) {
        // An oversized packet is dropped and reading goes on; any other error, such as a closed
        // conn, ends the pump.
        if (Is(n.error(), ErrShortBuffer)) continue;
        return;
      }
      // Passing this as the address lets usrsctp match the packet to this endpoint's socket.
      usrsctp_conninput(this, buf.data(), *n, 0);
    }
  }

  // Waits for the token, looking again at least every kPoll; false once ctx has ended.
  static bool Await(const Context& ctx, Token& t) {
    if (ctx.IsDone()) return false;
    Select sel;
    sel.OnDone(ctx, [] {});
    sel.OnToken(t, [] {});
    // The timer bounds every wait at kPoll, so a Notify that raced ahead of the wait costs at most
    // 10 ms.
    sel.OnTimer(SystemClock(), SystemClock().Now() + kPoll, [] {});
    sel.Wait();
    return !ctx.IsDone();
  }

  void Reader(const Context& ctx) {
    if (server) {
      for (;;) {
        // On a non-blocking listener this returns null until an association is waiting; the
        // listener's upcall wakes readable when one arrives.
        struct socket* s = usrsctp_accept(listener, nullptr, nullptr);
        if (s) {
          usrsctp_set_non_blocking(s, 1);
          // The accepted socket needs its own upcall. Both tokens are then notified so this loop
          // and any Send waiting on a null sock retry at once.
          usrsctp_set_upcall(s, Upcall, this);
          sock.store(s);
          readable.Notify();
          writable.Notify();
          break;
        }
        if (!Await(ctx, readable)) return;
      }
    }
    // Messages larger than 256 KiB arrive in several reads without MSG_EOR and are joined in
    // partial.
    std::vector<std::uint8_t> buf(1 << 18);
    for (;;) {
      struct socket* s = sock.load();
      if (!s) return;
      sctp_rcvinfo info{};
      socklen_t infoLen = sizeof info;
      unsigned int infoType = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = usrsctp_recvv(s, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from),
                                &fromLen, &info, &infoLen, &infoType, &flags);
      if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
          if (!Await(ctx, readable)) return;
          continue;
        }
        // Any other error means the association is gone. Closing ended makes WaitUp fail, and
        // closing messages makes Recv return ErrEOF. The loop then keeps polling until ctx ends.
        ended.Close();
        messages.Close();
        if (!Await(ctx, readable)) return;
        continue;
      }
      if (n == 0) {  // the peer's SHUTDOWN ended the stream
        ended.Close();
        messages.Close();
        if (!Await(ctx, readable)) return;
        continue;
      }
      if (flags & MSG_NOTIFICATION) {
        OnNotification(std::span(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      // Data accumulates across reads; only MSG_EOR completes a message.
      partial.insert(partial.end(), buf.begin(), buf.begin() + n);
      if (!(flags & MSG_EOR)) continue;
      UsrsctpMessage m;
      // rcvinfo is only valid when infoType says so; otherwise stream, ppid and unordered keep
      // their defaults.
      if (infoType == SCTP_RECVV_RCVINFO) {
        m.stream = info.rcv_sid;
        // The PPID arrives in network order and is converted to host order, matching Send's htonl.
        m.ppid = ntohl(info.rcv_ppid);
        m.unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
      }
      m.data = std::move(partial);
      partial.clear();
      // TryPush's result is not checked, so Reader carries on reading either way.
      messages.TryPush(std::move(m));
    }
  }

  void OnNotification(std::span<const std::uint8_t> raw) {
    // Too short to hold a notification header, so it is ignored.
    if (raw.size() < sizeof(sctp_notification::sn_header)) return;
    auto* n = reinterpret_cast<const sctp_notification*>(raw.data());
    UsrsctpEvent e{};
    switch (n->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        const auto& ac = n->sn_assoc_change;
        e.error = ac.sac_error;
        switch (ac.sac_state) {
          case SCTP_COMM_UP:
            e.kind = UsrsctpEvent::Kind::CommUp;
            // The MTU is pinned before up is closed, so messages sent after WaitUp already fit
            // opts.mtu. A null sock skips pinning.
            if (struct socket* s = sock.load()) PinPathMTU(s);
            up.Close();
            break;
          case SCTP_COMM_LOST:
            e.kind = UsrsctpEvent::Kind::CommLost;
            // Bytes past the fixed struct become the reason text, bounded by both the
            // notification's length and the bytes actually received.
            if (ac.sac_length > sizeof(sctp_assoc_change)) {
              const auto* info = raw.data() + sizeof(sctp_assoc_change);
              e.reason.assign(reinterpret_cast<const char*>(info),
                              std::min<std::size_t>(ac.sac_length, raw.size()) -
                                  sizeof(sctp_assoc_change));
            }
            ended.Close();
            break;
          case SCTP_RESTART:
            e.kind = UsrsctpEvent::Kind::Restart;
            break;
          case SCTP_SHUTDOWN_COMP:
            e.kind = UsrsctpEvent::Kind::ShutdownComplete;
            ended.Close();
            break;
          // Any other state is reported as CantStart and ends the association.
          default:
            e.kind = UsrsctpEvent::Kind::CantStart;
            ended.Close();
            break;
        }
        break;
      }
      case SCTP_SHUTDOWN_EVENT:
        e.kind = UsrsctpEvent::Kind::PeerShutdown;
        break;
      case SCTP_STREAM_RESET_EVENT: {
        const auto& sr = n->sn_strreset_event;
        e.kind = UsrsctpEvent::Kind::StreamReset;
        e.flags = sr.strreset_flags;
        // Stream ids follow the fixed struct. For example, a length of struct size + 4 yields 2
        // streams. memcpy avoids unaligned 16-bit reads.
        const std::size_t count =
            (std::min<std::size_t>(sr.strreset_length, raw.size()) -
             sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        for (std::size_t i = 0; i < count; ++i) {
          std::uint16_t sid;
          std::memcpy(&sid, raw.data() + sizeof(sctp_stream_reset_event) + 2 * i, 2);
          e.streams.push_back(sid);
        }
        break;
      }
      case SCTP_SEND_FAILED_EVENT:
        e.kind = UsrsctpEvent::Kind::SendFailed;
        e.flags = n->sn_send_failed_event.ssfe_flags;
        e.error = n->sn_send_failed_event.ssfe_error;
        break;
      case SCTP_PARTIAL_DELIVERY_EVENT:
        e.kind = UsrsctpEvent::Kind::PartialDeliveryAborted;
        // Drops the half-assembled message, since its remaining pieces will not come.
        partial.clear();
        break;
      default:
        // Unhandled notification types are dropped without pushing an event.
        return;
    }
    events.TryPush(std::move(e));
  }
};

namespace {

int ConnOutput(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  std::shared_lock lock(gRegistryMu);
  // Output for an unregistered address, from a destroyed peer, is dropped. The shared lock is held
  // through the write so the destructor's erase waits for it. The write's result is ignored and 0
  // is always returned.
  if (!gRegistry.contains(addr)) return 0;
  auto* impl = static_cast<UsrsctpPeer::Impl*>(addr);
  (void)impl->conn->WritePacket(std::span(static_cast<const std::uint8_t*>(buffer), length));
  return 0;
}

}  // namespace

std::string KindName(UsrsctpEvent::Kind k) {
  switch (k) {
    case UsrsctpEvent::Kind::CommUp: return "comm-up";
    case UsrsctpEvent::Kind::CommLost: return "comm-lost";
    case UsrsctpEvent::Kind::Restart: return "restart";
    case UsrsctpEvent::Kind::ShutdownComplete: return "shutdown-complete";
    case UsrsctpEvent::Kind::CantStart: return "cant-start";
    case UsrsctpEvent::Kind::PeerShutdown: return "peer-shutdown";
    case UsrsctpEvent::Kind::StreamReset: return "stream-reset";
    case UsrsctpEvent::Kind::SendFailed: return "send-failed";
    case UsrsctpEvent::Kind::PartialDeliveryAborted: return "partial-delivery-aborted";
  }
  return "?";
}

UsrsctpCounters ReadUsrsctpCounters() {
  // The stack is set up first; the counters are process-wide, summed over every peer.
  GlobalInit();
  sctpstat st{};
  usrsctp_get_stat(&st);
  UsrsctpCounters c;
  c.checksumErrors = st.sctps_checksumerrors;
  c.outPackets = st.sctps_outpackets;
  c.inPackets = st.sctps_inpackets;
  c.recvDupData = st.sctps_recvdupdata;
  c.aborted = st.sctps_aborted;
  return c;
}

std::uint32_t UsrsctpCrc32c(std::span<const std::uint8_t> packet) {
  GlobalInit();
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  // Computes over the bytes exactly as given, so a caller checking a packet must zero its checksum
  // field first, as ChecksumValid does.
  return usrsctp_crc32c(copy.data(), copy.size());
}

UsrsctpPeer::UsrsctpPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UsrsctpPeer::~UsrsctpPeer() = default;

Result<std::unique_ptr<UsrsctpPeer>> UsrsctpPeer::Client(std::unique_ptr<DatagramConn> conn,
                                                         const UsrsctpOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->opts = opts;
  // On failure the Impl is destroyed here, and its destructor closes conn, deregisters the address
  // and closes any socket created.
  if (auto st = impl->Start(); !st) return Fail(st.error());
  return std::unique_ptr<UsrsctpPeer>(new UsrsctpPeer(std::move(impl)));
}

Result<std::unique_ptr<UsrsctpPeer>> UsrsctpPeer::Server(std::unique_ptr<DatagramConn> conn,
                                                         const UsrsctpOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->opts = opts;
  impl->server = true;
  if (auto st = impl->Start(); !st) return Fail(st.error());
  return std::unique_ptr<UsrsctpPeer>(new UsrsctpPeer(std::move(impl)));
}

Status UsrsctpPeer::WaitUp(const Context& ctx) {
  Status st = Ok();
  // Waits for up, ended or ctx. up is checked afterwards, so the association reports success
  // whenever it came up, even if another case was also ready.
  Select sel;
  sel.OnSignal(impl_->up, [] {});
  sel.OnSignal(impl_->ended, [&] { st = Fail(Error::New("association ended before it was up")); });
  sel.OnDone(ctx, [&] { st = Fail(*ctx.Err()); });
  sel.Wait();
  if (impl_->up.IsClosed()) return Ok();
  return st;
}

Status UsrsctpPeer::Send(const Context& ctx, std::uint16_t stream, std::uint32_t ppid,
                         std::span<const std::uint8_t> data, const UsrsctpSendOptions& so) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  // The PPID is sent in network order; Reader converts it back with ntohl.
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = so.unordered ? SCTP_UNORDERED : 0;
  // Partial-reliability info is attached only when a policy other than none is asked for.
  if (so.prPolicy != SCTP_PR_SCTP_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = so.prPolicy;
    spa.sendv_prinfo.pr_value = so.prValue;
  }
  for (;;) {
    struct socket* s = impl_->sock.load();
    // A null sock, as on a server before accept, just waits on writable, which Reader notifies
    // after accepting.
    if (s) {
      ssize_t n = usrsctp_sendv(s, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                                SCTP_SENDV_SPA, 0);
      if (n >= 0) {
        // A message that was only partly taken counts as an error.
        if (static_cast<std::size_t>(n) != data.size()) {
          return Fail(Error::Wrap("usrsctp took part of a message", ErrUsrsctp));
        }
        return Ok();
      }
      if (errno != EWOULDBLOCK && errno != EAGAIN) return Fail(UsrErr("sendv"));
    }
    // Await returns false only once ctx has ended, so the error comes from ctx.
    if (!Impl::Await(ctx, impl_->writable)) return Fail(*ctx.Err());
  }
}

Result<UsrsctpMessage> UsrsctpPeer::Recv(const Context& ctx) {
  auto m = impl_->messages.Pop(ctx);
  // A closed queue, meaning the association ended, is reported as ErrEOF.
  if (!m && Is(m.error(), ErrQueueClosed)) return Fail(ErrEOF);
  return m;
}

Result<UsrsctpEvent> UsrsctpPeer::NextEvent(const Context& ctx) { return impl_->events.Pop(ctx); }

Result<UsrsctpEvent> UsrsctpPeer::WaitEvent(const Context& ctx, UsrsctpEvent::Kind kind) {
  for (;;) {
    auto e = impl_->events.Pop(ctx);
    // Events of other kinds are popped and discarded while waiting; a Pop error is returned as it
    // is.
    if (!e || e->kind == kind) return e;
  }
}

Status UsrsctpPeer::ResetOutgoing(std::span<const std::uint16_t> streams) {
  struct socket* s = impl_->sock.load();
  if (!s) return Fail(Error::Wrap("no association", ErrUsrsctp));
  // sctp_reset_streams is followed by the 16-bit stream ids, e.g. 3 streams need the struct plus 6
  // bytes.
  std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + 2 * streams.size());
  auto* rs = reinterpret_cast<sctp_reset_streams*>(raw.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<std::uint16_t>(streams.size());
  std::memcpy(raw.data() + sizeof(sctp_reset_streams), streams.data(), 2 * streams.size());
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(),
                         static_cast<socklen_t>(raw.size())) < 0) {
    return Fail(UsrErr("reset streams"));
  }
  return Ok();
}

Status UsrsctpPeer::Abort(std::string_view reason) {
  struct socket* s = impl_->sock.load();
  if (!s) return Fail(Error::Wrap("no association", ErrUsrsctp));
  sctp_sndinfo info{};
  // The ABORT send flag aborts the association, sending reason as the user abort cause.
  info.snd_flags = SCTP_ABORT;
  if (usrsctp_sendv(s, reason.data(), reason.size(), nullptr, 0, &info, sizeof info,
                    SCTP_SENDV_SNDINFO, 0) < 0) {
    return Fail(UsrErr("abort"));
  }
  return Ok();
}

Status UsrsctpPeer::Shutdown() {
  struct socket* s = impl_->sock.load();
  if (!s) return Fail(Error::Wrap("no association", ErrUsrsctp));
  // SHUT_WR starts a graceful shutdown of the sending side, while Reader keeps receiving until the
  // association ends.
  if (usrsctp_shutdown(s, SHUT_WR) < 0) return Fail(UsrErr("shutdown"));
  return Ok();
}

}  // namespace wd::interop
