// One file from fileStack::Write to fileStack::Read over DTLS + SCTP + a data channel, each side
// in a process of its own so that its CPU time and context switches are its own, on loopback:
//   udp     bare UDP, 1200-byte datagrams: one per system call, sendmmsg/recvmmsg batches of 64,
//           and UDP segmentation offload (GSO), an unpaced sender and what the receiver takes
//   link    the full stack over a connected UDP socket pair (no ICE)
//   ice     the full stack over two of our ICE agents on shared sockets, as the program runs it
//   relay   the full stack over two ICE agents whose only candidates are relayed by coturn on
//           loopback, and beside it coturn's own limit: raw Send indications, an unpaced sender
//   sctp    SCTP alone on a connected UDP socket pair
//   records the DTLS record layer in memory; aes: AES-128-GCM alone on 1163-byte records
//
//   peer_link_bench [--bytes 256M,1G] [--mode all|udp|link|ice|relay|sctp|records|aes[,...]]
//
// Figures: MB/s (10^6 bytes) as the receiver saw them, CPU seconds per GB (10^9 bytes) of each
// side, context switches per MB of each side, and UDP datagrams per MB on the whole machine (both
// sides and, when relayed, coturn's own).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/udp.h"
#include "crypto/ed25519.h"
#include "dtls/core.h"
#include "ice_agent/agent_testing.h"
#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "session/peer_link.h"
#include "stun/message.h"
#include "turn/client.h"
#include "turn/coturn_testing.h"
#include "turn/udp_conn.h"

namespace wd {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 1200;

// ---- measuring -------------------------------------------------------------------------------

struct Usage {
  double cpu = 0;
  std::uint64_t switches = 0;
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {sec(ru.ru_utime) + sec(ru.ru_stime),
          static_cast<std::uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// UDP datagrams sent on the whole machine so far (the kernel's counter).
std::uint64_t UdpDatagramsSent() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("Udp:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutDatagrams") return std::stoull(value);
  }
  return 0;
}

// CPU seconds a process has used (from /proc), for coturn.
double ProcessCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What one side reports to the controller; plain data, written through a pipe.
struct SideResult {
  bool ok = false;
  double seconds = 0;  // from the start of the transfer to its end, as this side saw it
  double cpu = 0;
  std::uint64_t bytes = 0;  // sent by a sender, received by a receiver
  std::uint64_t switches = 0;
  std::uint64_t datagrams = 0;  // the machine's UDP datagrams over the transfer
  // Relayed runs, sender side: coturn's CPU over the transfer, and coturn's own limit.
  double serverCpu = 0;
  double limitMBs = 0, limitLoss = 0, limitServerCpu = 0, limitBytes = 0;
  char error[200] = {};
};

void SetError(SideResult& r, std::string_view what) {
  std::snprintf(r.error, sizeof r.error, "%.*s", static_cast<int>(what.size()), what.data());
}

// ---- the two sides and their controller ---------------------------------------------------------

// A byte channel between the two side processes: length-prefixed texts.
struct Channel {
  int in = -1, out = -1;

  bool Send(const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    return WriteAll(&n, sizeof n) && WriteAll(s.data(), s.size());
  }
  std::optional<std::string> Recv() {
    std::uint32_t n = 0;
    if (!ReadAll(&n, sizeof n)) return std::nullopt;
    std::string s(n, '\0');
    if (!ReadAll(s.data(), n)) return std::nullopt;
    return s;
  }

 private:
  bool WriteAll(const void* p, std::size_t n) {
    auto b = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(out, b, n);
      if (w <= 0) return false;
      b += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool ReadAll(void* p, std::size_t n) {
    auto b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(in, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
};

// Runs side(true, channel) and side(false, channel) in two new processes and returns their
// results. The controller itself never touches the network or the clock: a forked process must
// not inherit a clock whose timer thread it does not have.
template <class Side>
std::pair<SideResult, SideResult> RunSides(Side side) {
  int ab[2], ba[2], ra[2], rb[2];
  if (pipe(ab) || pipe(ba) || pipe(ra) || pipe(rb)) return {};
  auto spawn = [&](bool sender, int result) {
    pid_t pid = fork();
    if (pid == 0) {
      Channel ch{sender ? ba[0] : ab[0], sender ? ab[1] : ba[1]};
      SideResult r = side(sender, ch);
      (void)!::write(result, &r, sizeof r);
      _exit(0);
    }
    return pid;
  };
  pid_t a = spawn(true, ra[1]);
  pid_t b = spawn(false, rb[1]);
  for (int fd : {ab[0], ab[1], ba[0], ba[1], ra[1], rb[1]}) close(fd);
  SideResult sa, sb;
  if (read(ra[0], &sa, sizeof sa) != static_cast<ssize_t>(sizeof sa)) sa = SideResult{};
  if (read(rb[0], &sb, sizeof sb) != static_cast<ssize_t>(sizeof sb)) sb = SideResult{};
  close(ra[0]);
  close(rb[0]);
  int st = 0;
  waitpid(a, &st, 0);
  waitpid(b, &st, 0);
  return {sa, sb};
}

void Report(const std::string& name, const SideResult& s, const SideResult& r) {
  if (!s.ok || !r.ok) {
    fmt::print("{:<32} failed: {} {}\n", name, s.error, r.error);
    return;
  }
  const double gbSent = static_cast<double>(s.bytes) / 1e9;
  const double gbGot = static_cast<double>(r.bytes) / 1e9;
  const double mbGot = static_cast<double>(r.bytes) / 1e6;
  std::string loss;
  if (s.bytes > r.bytes)
    loss = fmt::format("  lost {:.1f}%", 100.0 * static_cast<double>(s.bytes - r.bytes) /
                                             static_cast<double>(s.bytes));
  fmt::print(
      "{:<32} {:7.1f} MB/s  CPU s/GB {:5.2f} / {:5.2f}  switches/MB {:6.1f} / {:6.1f}  "
      "datagrams/MB {:6.1f}{}\n",
      name, mbGot / r.seconds, s.cpu / gbSent, r.cpu / gbGot,
      static_cast<double>(s.switches) / (gbSent * 1e3),
      static_cast<double>(r.switches) / mbGot,
      static_cast<double>(std::max(s.datagrams, r.datagrams)) / mbGot, loss);
  std::fflush(stdout);
}

// ---- bare UDP -------------------------------------------------------------------------------

enum class UdpForm { kSingle, kBatch, kGso };

// A blocking loopback UDP socket with large buffers; its port.
int RawSocket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void ConnectTo(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Sends `total` bytes as 1200-byte datagrams in the given form, as fast as the kernel takes
// them. Returns the bytes handed to the kernel.
std::uint64_t Blast(int fd, UdpForm form, std::uint64_t total) {
  constexpr std::size_t kBatch = 64, kGsoSegments = 50;
  std::vector<std::uint8_t> data(kDatagram * kBatch, 0x5a);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::uint64_t sent = 0;
  const std::uint64_t count = total / kDatagram;
  if (form == UdpForm::kGso) {
    int seg = kDatagram;
    setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  for (std::uint64_t done = 0; done < count;) {
    if (form == UdpForm::kSingle) {
      if (send(fd, data.data(), kDatagram, 0) == static_cast<ssize_t>(kDatagram)) sent += kDatagram;
      ++done;
    } else if (form == UdpForm::kBatch) {
      const std::size_t n = std::min<std::uint64_t>(kBatch, count - done);
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {data.data() + i * kDatagram, kDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int m = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (m > 0) {
        sent += static_cast<std::uint64_t>(m) * kDatagram;
        done += static_cast<std::uint64_t>(m);
      }
    } else {
      const std::size_t n = std::min<std::uint64_t>(kGsoSegments, count - done);
      if (send(fd, data.data(), n * kDatagram, 0) == static_cast<ssize_t>(n * kDatagram))
        sent += n * kDatagram;
      done += n;
    }
  }
  return sent;
}

// recvmmsg's buffers and message headers for batches of 64 datagrams of up to 2048 bytes.
struct RecvBatch {
  static constexpr std::size_t kSize = 64;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048 * kSize);
  std::array<iovec, kSize> iov{};
  std::array<mmsghdr, kSize> msgs{};
  RecvBatch() {
    for (std::size_t i = 0; i < kSize; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// Receives until `total` bytes are counted or nothing came for 300 ms; the bytes counted, and
// the time from the first datagram to the last. `count` gives what a datagram of a length counts
// for.
template <class Count>
std::pair<std::uint64_t, double> Drain(int fd, bool batched, std::uint64_t total, Count count) {
  RecvBatch b;
  std::uint64_t got = 0;
  Steady::time_point first{}, last{};
  bool started = false;
  while (got < total) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, started ? 300 : 10000) <= 0) break;
    if (!batched) {
      ssize_t n = recv(fd, b.buf.data(), b.buf.size(), 0);
      if (n > 0) got += count(static_cast<std::size_t>(n));
    } else {
      int m = recvmmsg(fd, b.msgs.data(), RecvBatch::kSize, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < m; ++i) got += count(b.msgs[static_cast<std::size_t>(i)].msg_len);
    }
    last = Steady::now();
    if (!started) first = last;
    started = true;
  }
  return {got, std::chrono::duration<double>(last - first).count()};
}

SideResult UdpSide(UdpForm form, std::uint64_t total, bool sender, Channel& ch) {
  SideResult r;
  std::uint16_t port = 0;
  int fd = RawSocket(port);
  if (!ch.Send(std::to_string(port))) return r;
  auto peer = ch.Recv();
  if (!peer) return r;
  ConnectTo(fd, static_cast<std::uint16_t>(std::stoi(*peer)));
  if (sender) {
    if (!ch.Recv()) return r;  // the receiver is waiting
  } else if (!ch.Send("ready")) {
    return r;
  }
  const std::uint64_t d0 = UdpDatagramsSent();
  const Usage u0 = Now();
  const auto t0 = Steady::now();
  if (sender) {
    r.bytes = Blast(fd, form, total);
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  } else {
    std::tie(r.bytes, r.seconds) =
        Drain(fd, form != UdpForm::kSingle, total, [](std::size_t n) { return n; });
  }
  const Usage u1 = Now();
  r.cpu = u1.cpu - u0.cpu;
  r.switches = u1.switches - u0.switches;
  r.datagrams = UdpDatagramsSent() - d0;
  r.ok = r.bytes > 0;
  close(fd);
  return r;
}

// ---- the full stack -------------------------------------------------------------------------

// What a side runs the link over, and what must live as long as the link.
struct Transport {
  std::shared_ptr<DatagramConn> conn;
  std::optional<AddrPort> remote;
  std::unique_ptr<turn::testing::Coturn> coturn;  // relayed runs, sender side
  relay::testing::MemoryStore store;
  std::unique_ptr<relay::SharedRelayManager> relay;
  std::unique_ptr<testing::LocalAgent> agent;

  ~Transport() {
    conn.reset();
    agent.reset();  // a graceful close of the agent
    if (relay) (void)relay->Close();  // deallocates; nothing left to report
  }
};

std::uint16_t FreePort() {
  auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  if (!s) return 0;
  std::uint16_t p = (*s)->LocalAddr().Port();
  (void)(*s)->Close();
  return p;
}

Status PlainUdp(Transport& t, Channel& ch) {
  const std::uint16_t mine = FreePort();
  if (!ch.Send(std::to_string(mine))) return Fail("channel");
  auto theirs = ch.Recv();
  if (!theirs) return Fail("channel");
  const AddrPort remote(IPAddr::V4Loopback(), static_cast<std::uint16_t>(std::stoi(*theirs)));
  auto udp = DialUdp(remote, AddrPort(IPAddr::V4Loopback(), mine));
  if (!udp) return Fail(udp.error());
  t.conn = std::shared_ptr<DatagramConn>(std::move(*udp));
  t.remote = remote;
  return Ok();
}

relay::SharedRelayManagerConfig RelayConfig(AddrPort server, const turn::testing::CoturnOptions& o,
                                            relay::SharedRelayStore* store) {
  relay::SharedRelayManagerConfig cfg;
  relay::SharedRelayTarget t;
  t.URL.host = server.Addr().String();
  t.URL.port = server.Port();
  t.URL.username = o.username;
  t.URL.password = o.password;
  for (int i = 0; i < 2; ++i) t.LocalBinds.push_back(AddrPort(IPAddr::V4Loopback(), FreePort()));
  cfg.Targets = {t};
  relay::SharedRelayProfile& p = cfg.Profile;
  p.RecoveryBinds = 2;
  p.InboundQueuePackets = 256;
  p.PermissionIdleTimeout = 300s;
  p.AllocationRefreshInterval = 15s;
  p.RecoveryDeadline = 10s;
  p.MaxRemoteCandidates = 64;
  p.MaxRemotePeerReflexiveCandidates = 16;
  p.RTO = 200ms;
  p.HintValidity = 600s;
  p.DurableAckTimeout = 2s;
  cfg.Recovery.ActiveKey.ID = 1;
  cfg.Recovery.ActiveKey.Key.fill(0x5a);
  cfg.Recovery.NodeLineage = {1};
  cfg.Recovery.Store = store;
  return cfg;
}

// Two of our agents, one per side, connected through their candidates as the program connects
// them; with `relayed`, both gather only relay candidates on coturn, which the sender starts.
Status IceAgents(Transport& t, Channel& ch, bool sender, bool relayed) {
  testing::LocalAgentOptions o;
  o.receiveBufferSize = 8 << 20;  // as the keeper configures its agents
  if (relayed) {
    turn::testing::CoturnOptions co;
    std::optional<AddrPort> server;
    if (sender) {
      auto c = turn::testing::Coturn::Start(co);
      if (!c) return Fail(c.error());
      t.coturn = std::move(*c);
      server = t.coturn->Addr();
      if (!ch.Send(server->String())) return Fail("channel");
    } else {
      auto text = ch.Recv();
      if (!text) return Fail("channel");
      auto a = AddrPort::Parse(*text);
      if (!a) return Fail(a.error());
      server = *a;
    }
    auto m = relay::NewSharedRelayManager(RelayConfig(*server, co, &t.store));
    if (!m) return Fail(m.error());
    t.relay = std::move(*m);
    if (auto st = t.relay->Prepare(Context::Background()); !st) return st;
    // The agent holds the manager only for as long as the transport lives.
    o.sharedRelay = std::shared_ptr<ice::SharedRelayManager>(t.relay.get(), [](auto*) {});
    o.relayOnly = true;
  }
  auto agent = testing::LocalAgent::Start(o);
  if (!agent) return Fail(agent.error());
  t.agent = std::move(*agent);
  std::string mine = t.agent->Ufrag() + "\n" + t.agent->Pwd();
  for (const auto& line : t.agent->CandidateLines()) mine += "\n" + line;
  if (!ch.Send(mine)) return Fail("channel");
  auto theirs = ch.Recv();
  if (!theirs) return Fail("channel");
  std::vector<std::string> lines;
  std::istringstream in(*theirs);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.size() < 3) return Fail("peer sent no candidates");
  if (auto st = t.agent->AddRemoteLines({lines.begin() + 2, lines.end()}); !st) return st;
  auto conn = sender ? t.agent->agent().StartDial(lines[0], lines[1])
                     : t.agent->agent().StartAccept(lines[0], lines[1]);
  if (!conn) return Fail(conn.error());
  if (auto st = t.agent->WaitState(ice::ConnectionState::kConnected, 20000ms); !st) return st;
  t.remote = (*conn)->RemoteAddr();
  t.conn = *conn;
  return Ok();
}

// Coturn's own limit: one allocation sends raw Send indications of 1200-byte payloads to the
// other's relayed address, in batches of 64 as fast as the socket takes them; the other counts
// the Data indications it receives.
void CoturnLimit(const turn::testing::Coturn& server, std::uint64_t total, SideResult& r) {
  struct End {
    std::shared_ptr<UdpSocket> sock;
    std::shared_ptr<turn::Client> client;
    std::shared_ptr<turn::UDPConn> relayed;
  };
  auto open = [&]() -> std::optional<End> {
    auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    if (!s) return std::nullopt;
    End e{std::shared_ptr<UdpSocket>(std::move(*s)), nullptr, nullptr};
    turn::ClientConfig cc;
    cc.turnServerAddr = server.Addr().String();
    cc.username = server.Options().username;
    cc.password = server.Options().password;
    cc.conn = e.sock;
    auto c = turn::NewClient(cc);
    if (!c || !(*c)->Listen()) return std::nullopt;
    e.client = *c;
    auto a = e.client->Allocate();
    if (!a) return std::nullopt;
    e.relayed = *a;
    return e;
  };
  auto a = open(), b = open();
  if (!a || !b) return;
  const std::uint8_t hello[1] = {0};
  // Each side's first write creates its permission for the other.
  if (!a->relayed->WriteTo(hello, b->relayed->LocalAddr()) ||
      !b->relayed->WriteTo(hello, a->relayed->LocalAddr()))
    return;
  std::this_thread::sleep_for(100ms);
  // The clients stop reading; their sockets and allocations stay.
  a->client->Close();
  b->client->Close();
  for (const End* e : {&*a, &*b}) {
    int size = 4 << 20;
    setsockopt(e->sock->NativeHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(e->sock->NativeHandle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  }
  std::vector<std::uint8_t> payload(kDatagram, 0x5a);
  stun::Message ind({stun::Method::kSend, stun::Class::kIndication});
  ind.Add(stun::AttrType::kData, payload);
  ind.AddXorAddress(stun::AttrType::kXorPeerAddress, b->relayed->LocalAddr());
  std::vector<std::uint8_t> bytes(ind.Bytes().begin(), ind.Bytes().end());
  sockaddr_storage to;
  const socklen_t toLen = server.Addr().ToSockaddr(to);

  const double cpu0 = ProcessCpu(server.Pid());
  std::uint64_t received = 0;
  double seconds = 0;
  std::jthread counter([&] {
    // A Data indication carries one payload; anything shorter is not one.
    std::tie(received, seconds) = Drain(b->sock->NativeHandle(), true, total, [](std::size_t n) {
      return n > kDatagram ? kDatagram : std::size_t{0};
    });
  });
  {
    const int fd = a->sock->NativeHandle();
    constexpr std::size_t kBatch = 64;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bytes.data(), bytes.size()};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = toLen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::uint64_t sent = 0; sent < total;) {
      int m = sendmmsg(fd, msgs.data(), kBatch, 0);
      if (m > 0) {
        sent += static_cast<std::uint64_t>(m) * kDatagram;
      } else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }
  counter.join();
  r.limitServerCpu = ProcessCpu(server.Pid()) - cpu0;
  r.limitBytes = static_cast<double>(received);
  r.limitMBs = seconds > 0 ? static_cast<double>(received) / 1e6 / seconds : 0;
  r.limitLoss = 1.0 - static_cast<double>(received) / static_cast<double>(total);
}

enum class Stack { kLink, kIce, kRelay, kSctp };

// One side of a transfer of `total` bytes: the sender writes them, the receiver reads them and
// answers with one byte.
SideResult StackSide(Stack stack, std::uint64_t total, bool sender, Channel& ch) {
  SideResult res;
  Transport t;
  Status st = stack == Stack::kIce     ? IceAgents(t, ch, sender, false)
              : stack == Stack::kRelay ? IceAgents(t, ch, sender, true)
                                       : PlainUdp(t, ch);
  if (!st) {
    SetError(res, st.error().Message());
    return res;
  }
  auto seedA = std::array<std::uint8_t, 32>{1}, seedB = std::array<std::uint8_t, 32>{2};
  auto self = crypto::KeyPairFromSeed(sender ? seedA : seedB);
  auto peer = crypto::KeyPairFromSeed(sender ? seedB : seedA);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  std::vector<std::uint8_t> buf(1 << 16, 0x5a);
  auto measure = [&](auto transfer) {
    const std::uint64_t d0 = UdpDatagramsSent();
    const double server0 = t.coturn ? ProcessCpu(t.coturn->Pid()) : 0;
    const Usage u0 = Now();
    const auto t0 = Steady::now();
    if (!transfer()) {
      SetError(res, "transfer failed");
      return;
    }
    res.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    const Usage u1 = Now();
    res.cpu = u1.cpu - u0.cpu;
    res.switches = u1.switches - u0.switches;
    res.datagrams = UdpDatagramsSent() - d0;
    if (t.coturn) res.serverCpu = ProcessCpu(t.coturn->Pid()) - server0;
    res.bytes = total;
    res.ok = true;
  };

  if (stack == Stack::kSctp) {
    auto opts = std::vector<sctp::AssociationOption>{
        sctp::WithNetConn(t.conn), sctp::WithBlockWrite(true), sctp::WithMTU(1150),
        sctp::WithMaxMessageSize(65536)};
    auto assoc = sender ? sctp::ClientContext(ctx, opts) : sctp::ServerWithOptions(opts);
    if (!assoc) return res;
    auto s = sender ? (*assoc)->OpenStream(0, 53) : (*assoc)->AcceptStream(ctx);
    if (!s) return res;
    measure([&] {
      if (sender) {
        std::span<const std::uint8_t> msg(buf.data(), 16384);
        for (std::uint64_t done = 0; done < total;) {
          auto piece = msg.first(std::min<std::uint64_t>(msg.size(), total - done));
          if (!(*s)->WriteSCTP(piece, 53)) return false;
          done += piece.size();
        }
        return static_cast<bool>((*s)->ReadSCTP(buf));
      }
      for (std::uint64_t got = 0; got < total;) {
        auto r = (*s)->ReadSCTP(buf);
        if (!r) return false;
        got += r->n;
      }
      const std::uint8_t done[1] = {1};
      return static_cast<bool>((*s)->WriteSCTP(done, 53));
    });
    std::this_thread::sleep_for(100ms);  // let the last acknowledgements go out
    (*assoc)->Abort("done");
    return res;
  }

  auto cert = session::fileCertificate(self.privateKey);
  if (!cert) return res;
  auto l = session::openFileLink(ctx, t.conn, t.remote, *cert, peer.publicKey, sender);
  if (!l) {
    SetError(res, "link: " + l.error().Message());
    return res;
  }
  auto s = sender ? (*l)->Dial(ctx) : (*l)->Accept(ctx);
  if (!s) {
    SetError(res, "channel: " + s.error().Message());
    return res;
  }
  measure([&] {
    if (sender) {
      std::span<const std::uint8_t> chunk(buf.data(), 32768);
      for (std::uint64_t done = 0; done < total;) {
        auto piece = chunk.first(std::min<std::uint64_t>(chunk.size(), total - done));
        if (!(*s)->Write(piece)) return false;
        done += piece.size();
      }
      // The reader's closing answer: it writes one byte once it has everything.
      std::uint8_t b;
      return static_cast<bool>((*s)->Read(std::span(&b, 1)));
    }
    for (std::uint64_t got = 0; got < total;) {
      auto n = (*s)->Read(std::span(buf.data(), 32768));
      if (!n) return false;
      got += *n;
    }
    const std::uint8_t done[1] = {1};
    return static_cast<bool>((*s)->Write(done));
  });
  std::this_thread::sleep_for(100ms);  // let the last acknowledgements go out
  (void)(*s)->Close();
  (void)(*l)->Close();
  // Coturn's own limit, on the same server once the link is down.
  if (t.coturn && res.ok) CoturnLimit(*t.coturn, total, res);
  return res;
}

// ---- in memory ------------------------------------------------------------------------------

// The DTLS record layer alone: one core seals 1163-byte records, the other opens them, in
// memory on one thread (what the library and our wrapper cost per record, without I/O).
void RunRecords(std::uint64_t total) {
  auto a = crypto::KeyPairFromSeed(std::array<std::uint8_t, 32>{1});
  auto b = crypto::KeyPairFromSeed(std::array<std::uint8_t, 32>{2});
  dtls::Config ca, cb;
  ca.certificate = *dtls::SelfSignedCertificate(a.privateKey, std::chrono::system_clock::now());
  ca.peerKey = b.publicKey;
  cb.certificate = *dtls::SelfSignedCertificate(b.privateKey, std::chrono::system_clock::now());
  cb.peerKey = a.publicKey;
  auto client = std::move(*dtls::Core::New(dtls::Role::kClient, ca));
  auto server = std::move(*dtls::Core::New(dtls::Role::kServer, cb));
  (void)client->Start();
  (void)server->Start();
  std::vector<std::uint8_t> scratch(16384);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 10 && !(client->Established() && server->Established()); ++i) {
    client->TakeOutput(out);
    for (auto& d : out) (void)server->Receive(d, scratch);
    server->TakeOutput(out);
    for (auto& d : out) (void)client->Receive(d, scratch);
  }
  std::vector<std::uint8_t> plain(client->DataMTU(), 0x33), record(1300);
  std::uint64_t records = total / plain.size();
  const Usage u0 = Now();
  auto t0 = Steady::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    auto n = client->Seal(plain, record);
    if (!n || !server->Receive(std::span(record).first(*n), scratch)) {
      fmt::print("DTLS records: failed\n");
      return;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  double gb = static_cast<double>(records * plain.size()) / 1e9;
  fmt::print("{:<32} {:7.1f} MB/s  {:9.0f} records/s  CPU s/GB: {:.2f} (seal and open)\n",
             "DTLS records in memory", static_cast<double>(records * plain.size()) / 1e6 / secs,
             static_cast<double>(records) / secs, (Now().cpu - u0.cpu) / gb);
}

void RunAes(std::uint64_t total) {
  constexpr std::size_t kPayload = 1200 - 13 - 8 - 16;
  std::vector<std::uint8_t> in(kPayload, 0x11), out(kPayload + 16), key(16, 7), iv(12, 1),
      aad(13, 2);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t records = total / kPayload;
  auto run = [&](bool encrypt) {
    const Usage u0 = Now();
    auto t0 = Steady::now();
    for (std::uint64_t i = 0; i < records; ++i) {
      std::memcpy(iv.data() + 4, &i, 8);
      int len = 0;
      if (encrypt) {
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(enc, out.data(), &len, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(enc, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPayload);
      } else {
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
        EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(dec, in.data(), &len, out.data(), static_cast<int>(kPayload));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, out.data() + kPayload);
        EVP_DecryptFinal_ex(dec, in.data() + len, &len);  // fails on the tag: cost is the same
      }
    }
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    double gb = static_cast<double>(records * kPayload) / 1e9;
    fmt::print("{:<32} {:7.1f} MB/s  {:9.0f} records/s  CPU s/GB: {:.2f}\n",
               encrypt ? "AES-128-GCM seal 1163 B" : "AES-128-GCM open 1163 B",
               static_cast<double>(records * kPayload) / 1e6 / secs,
               static_cast<double>(records) / secs, (Now().cpu - u0.cpu) / gb);
  };
  run(true);
  run(false);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

std::uint64_t ParseSize(const std::string& s) {
  std::size_t end = 0;
  std::uint64_t n = std::stoull(s, &end);
  if (end < s.size()) {
    switch (s[end]) {
      case 'K': return n << 10;
      case 'M': return n << 20;
      case 'G': return n << 30;
      default: break;
    }
  }
  return n;
}

std::string SizeText(std::uint64_t n) {
  if (n % (1ull << 30) == 0) return fmt::format("{} GiB", n >> 30);
  if (n % (1ull << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} B", n);
}

}  // namespace
}  // namespace wd

int main(int argc, char** argv) {
  using namespace wd;
  std::vector<std::uint64_t> sizes;
  std::string mode = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) {
      std::istringstream in(argv[i + 1]);
      for (std::string s; std::getline(in, s, ',');) sizes.push_back(ParseSize(s));
    }
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
  }
  if (sizes.empty()) sizes = {256ull << 20};
  auto want = [&](std::string_view m) {
    if (mode == "all") return true;
    std::istringstream in(mode);
    for (std::string s; std::getline(in, s, ',');)
      if (s == m) return true;
    return false;
  };
  fmt::print("{:<32} {:>12}  {:>22}  {:>26}\n", "", "receiver", "CPU sender / receiver",
             "switches sender / receiver");
  for (std::uint64_t total : sizes) {
    const std::string size = SizeText(total);
    if (want("udp")) {
      const std::pair<const char*, UdpForm> forms[] = {{"single", UdpForm::kSingle},
                                                       {"mmsg x64", UdpForm::kBatch},
                                                       {"GSO x50", UdpForm::kGso}};
      for (auto [name, form] : forms) {
        auto [s, r] = RunSides([&](bool sender, Channel& ch) {
          return UdpSide(form, total, sender, ch);
        });
        Report(fmt::format("UDP {} {}", name, size), s, r);
      }
    }
    const std::tuple<const char*, const char*, Stack> stacks[] = {
        {"link", "full stack over UDP", Stack::kLink},
        {"ice", "full stack through ICE", Stack::kIce},
        {"relay", "full stack through coturn", Stack::kRelay},
        {"sctp", "SCTP alone over UDP", Stack::kSctp}};
    for (auto [key, name, stack] : stacks) {
      if (!want(key)) continue;
      auto [s, r] = RunSides([&](bool sender, Channel& ch) {
        return StackSide(stack, total, sender, ch);
      });
      Report(fmt::format("{} {}", name, size), s, r);
      if (stack == Stack::kRelay && s.ok) {
        const double gb = static_cast<double>(total) / 1e9;
        fmt::print("{:<32} coturn CPU s/GB {:.2f}\n", "", s.serverCpu / gb);
        fmt::print("{:<32} {:7.1f} MB/s  coturn CPU s/GB {:.2f}  lost {:.1f}%\n",
                   fmt::format("coturn's own limit {}", size), s.limitMBs,
                   s.limitBytes > 0 ? s.limitServerCpu / (s.limitBytes / 1e9) : 0.0,
                   100.0 * s.limitLoss);
      }
    }
    if (want("records")) RunRecords(total);
    if (want("aes")) RunAes(total);
  }
  return 0;
}
