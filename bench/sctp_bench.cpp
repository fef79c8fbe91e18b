// SCTP goodput over the in-memory datagram pipe: our association and usrsctp in every pairing,
// MTU 1150, 1 MiB buffers, 16 KiB and 64 KiB messages, 1 and 4 streams, 0% and 1% loss (both
// directions, from the end of the handshake on). CPU time is the whole process's (both ends, the
// pipe and usrsctp's timer thread), from getrusage. Then the return from a short blackout: one
// direction of the pipe dark for 2 or 3 s in the middle of a transfer (the sender's packets, or
// the receiver's SACKs), timed from the pipe's return to the next message delivered and to the
// speed of before (rows labelled "blackout", --filter blackout runs only them).
//
//   sctp_bench [--mb N] [--filter TEXT] [--timeout S] [--trace | --trace-all]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log_leveled.h"
#include "interop_util.h"
#include "sctp_trace.h"
#include "sctp/association.h"
#include "usrsctp_peer.h"

namespace wd::interop {
namespace {

using namespace std::chrono_literals;
// Every write by either stack carries this identifier; the receivers check only a message's
// length, never its identifier.
constexpr sctp::PayloadProtocolIdentifier kBinary = 53;

// A snapshot of the whole process's CPU figures; runs subtract one taken before from one taken
// after.
struct Usage {
  double user = 0, sys = 0;
  double switches = 0;  // voluntary and involuntary context switches
};
// The return of getrusage is ignored; on failure the zeroed `ru` would read as zero time. A
// timeval of 2 s and 500000 µs becomes 2.5.
Usage ReadUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {sec(ru.ru_utime), sec(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// One side of a run: sends on its streams, or receives everything sent to it.
class End {
 public:
  virtual ~End() = default;
  // Returns false on any failure; `deadline` bounds how long one call may block.
  virtual bool Send(std::uint16_t sid, std::span<const std::uint8_t> msg, MonoTime deadline) = 0;
  // Receives `perStream` messages of `size` on each of `streams` streams.
  virtual bool ReceiveAll(int streams, std::uint64_t perStream, std::size_t size,
                          MonoTime deadline) = 0;
  // Reads messages of `size` on one stream, calling `each` after every one, until it returns
  // false or a read fails.
  virtual bool ReceiveEach(std::size_t size, MonoTime deadline,
                           const std::function<bool()>& each) = 0;
  // Drops the end's stack; the end must not be used after it.
  virtual void Stop() = 0;
};

// Streams for sending are opened on the first Send with their id and kept in out_ for later sends.
class OursEnd final : public End {
 public:
  explicit OursEnd(std::shared_ptr<sctp::Association> a) : a_(std::move(a)) {}
  // Stop resets a_, so the Stop here after an explicit Stop does nothing.
  ~OursEnd() override { Stop(); }

  bool Send(std::uint16_t sid, std::span<const std::uint8_t> msg, MonoTime deadline) override {
    // operator[] inserts a null pointer for a new id, which the check below takes as not yet
    // opened.
    auto& s = out_[sid];
    if (!s) {
      // If the open fails, the null entry stays, so the next Send on that id tries again.
      auto r = a_->OpenStream(sid, kBinary);
      if (!r) return false;
      s = *r;
    }
    (void)s->SetWriteDeadline(deadline);
    auto n = s->WriteSCTP(msg, kBinary);
    if (!n) fmt::print(stderr, "our write: {}\n", n.error().Message());
    return n.has_value();
  }

  bool ReceiveAll(int streams, std::uint64_t perStream, std::size_t size,
                  MonoTime deadline) override {
    // Shared by every reader thread: the first failure clears it, and the other readers stop at
    // their next check.
    std::atomic<bool> ok{true};
    std::vector<std::jthread> readers;
    // Streams are accepted one at a time on this thread, each with its own deadline context, and a
    // reader starts right after its accept, so earlier streams are read while later ones are
    // awaited.
    for (int k = 0; k < streams; ++k) {
      auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
      auto s = a_->AcceptStream(ctx);
      // `ok` is declared before `readers`, so on this return the jthreads already started are
      // joined before `ok`, which they use, is destroyed.
      if (!s) return false;
      // The stream is captured by value, so each reader keeps its own pointer after the loop moves
      // on.
      readers.emplace_back([&ok, s = *s, perStream, size, deadline] {
        // 65536 bytes fits the largest message, the limit OurOptions sets.
        std::vector<std::uint8_t> buf(65536);
        (void)s->SetReadDeadline(deadline);
        for (std::uint64_t i = 0; i < perStream && ok; ++i) {
          auto r = s->ReadSCTP(buf);
          // A read of any other length, such as a part of a message, also ends the run as a
          // failure.
          if (!r || r->n != size) {
            if (!r) fmt::print(stderr, "our read: {}\n", r.error().Message());
            ok = false;
          }
        }
      });
    }
    // Clearing joins every jthread, so the result is read only after every reader has its messages
    // or has failed.
    readers.clear();
    return ok;
  }

  // Accepts a single stream; messages on any other stream are never read here.
  bool ReceiveEach(std::size_t size, MonoTime deadline,
                   const std::function<bool()>& each) override {
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    auto s = a_->AcceptStream(ctx);
    if (!s) return false;
    std::vector<std::uint8_t> buf(65536);
    (void)(*s)->SetReadDeadline(deadline);
    for (;;) {
      auto r = (*s)->ReadSCTP(buf);
      if (!r || r->n != size) return false;
      // The callback's false is the normal end and counts as success; only a failed or wrong-sized
      // read returns false.
      if (!each()) return true;
    }
  }

  void Stop() override {
    if (a_) a_->Abort("close");
    a_.reset();
  }

 private:
  // Reset by Stop; null afterwards.
  std::shared_ptr<sctp::Association> a_;
  // Outgoing streams by id, filled lazily by Send.
  std::map<std::uint16_t, std::shared_ptr<sctp::Stream>> out_;
};

// Receives from the peer as a whole: messages are counted without regard to the stream they came
// on.
class UsrEnd final : public End {
 public:
  explicit UsrEnd(std::unique_ptr<UsrsctpPeer> p) : p_(std::move(p)) {}

  bool Send(std::uint16_t sid, std::span<const std::uint8_t> msg, MonoTime deadline) override {
    // A fresh context per send, bounded by the run's deadline; cancel is released when the call
    // returns.
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    auto st = p_->Send(ctx, sid, kBinary, msg);
    if (!st) fmt::print(stderr, "usrsctp send: {}\n", st.error().Message());
    return st.has_value();
  }

  bool ReceiveAll(int streams, std::uint64_t perStream, std::size_t size,
                  MonoTime deadline) override {
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    // With 4 streams of 488 messages this is 1952 receives, in whatever order the streams deliver.
    for (std::uint64_t i = 0; i < perStream * streams; ++i) {
      auto m = p_->Recv(ctx);
      if (!m || m->data.size() != size) return false;
    }
    return true;
  }

  bool ReceiveEach(std::size_t size, MonoTime deadline,
                   const std::function<bool()>& each) override {
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    for (;;) {
      auto m = p_->Recv(ctx);
      if (!m || m->data.size() != size) return false;
      if (!each()) return true;
    }
  }

  void Stop() override { p_.reset(); }

 private:
  std::unique_ptr<UsrsctpPeer> p_;
};

enum class Stack { Ours, Usrsctp };

struct Setup {
  const char* name;
  Stack sender;
  Stack receiver;
  bool interleaving;  // for ours: offer I-DATA (used only when both ends are ours)
};

// The same settings serve client and server: MTU 1150, 64 KiB messages, a 1 MiB receive buffer and
// no logging; `il` alone varies.
std::vector<sctp::AssociationOption> OurOptions(std::shared_ptr<DatagramConn> c, bool il) {
  return {sctp::WithNetConn(std::move(c)), sctp::WithBlockWrite(true), sctp::WithMTU(1150),
          sctp::WithMaxMessageSize(65536), sctp::WithMaxReceiveBufferSize(1 << 20),
          sctp::WithEnableInterleaving(il), sctp::WithLoggerFactory(SilentLoggerFactory())};
}

// With --trace, every packet of a run is recorded and the stalls (gaps over 50 ms) printed.
Recorder* gTrace = nullptr;
bool gTraceAll = false;  // --trace-all: print every packet

// `a` and `b` point at the pipe ends Connect hands to the stacks, so they are used only before tx
// and rx are stopped.
struct Connected {
  std::unique_ptr<End> tx, rx;
  PipeEnd* a = nullptr;  // sender's end
  PipeEnd* b = nullptr;
};

// The sender is the client on end A, the receiver the server on end B.
std::optional<Connected> Connect(const Setup& s) {
  // When tracing, every packet of this pipe goes to the shared recorder.
  PipeOptions po;
  if (gTrace) po.tap = gTrace->Tap();
  Pipe p = NewPipe(po);
  Connected c;
  c.a = p.a.get();
  c.b = p.b.get();
  // Bounds each step of the handshake: our client's connect, usrsctp's WaitUp and the wait for our
  // server.
  const auto limit = 5s;
  std::future<Result<std::shared_ptr<sctp::Association>>> ourServer;
  std::shared_ptr<DatagramConn> bConn;
  // The receiver is set up first; our server is run on its own thread and awaited later with
  // wait_for, so the client below can start the handshake meanwhile.
  if (s.receiver == Stack::Usrsctp) {
    auto r = UsrsctpPeer::Server(std::move(p.b));
    if (!r) return std::nullopt;
    c.rx = std::make_unique<UsrEnd>(std::move(*r));
  } else {
    // Kept here so Connect can close the server's end if the client fails or the server does not
    // come up in time.
    bConn = std::shared_ptr<DatagramConn>(std::move(p.b));
    ourServer = std::async(std::launch::async, [bConn, il = s.interleaving] {
      return sctp::ServerWithOptions(OurOptions(bConn, il));
    });
  }
  // A raw pointer kept so WaitUp can still be called once the peer is owned by the UsrEnd.
  UsrsctpPeer* usrClient = nullptr;
  if (s.sender == Stack::Usrsctp) {
    auto r = UsrsctpPeer::Client(std::move(p.a));
    if (!r) return std::nullopt;
    usrClient = r->get();
    c.tx = std::make_unique<UsrEnd>(std::move(*r));
  } else {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto r = sctp::ClientContext(ctx, OurOptions(std::shared_ptr<DatagramConn>(std::move(p.a)),
                                                  s.interleaving));
    if (!r) {
      fmt::print(stderr, "our client: {}\n", r.error().Message());
      // The future from std::async blocks in its destructor until the task ends; closing bConn is
      // what lets the pending server task finish.
      if (bConn) (void)bConn->Close();
      return std::nullopt;
    }
    c.tx = std::make_unique<OursEnd>(*r);
  }
  // A usrsctp client counts as connected only once WaitUp succeeds within the limit.
  if (usrClient) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    if (!usrClient->WaitUp(ctx)) return std::nullopt;
  }
  if (s.receiver == Stack::Ours) {
    // On timeout the end is closed before returning, since returning destroys ourServer and waits
    // for its task.
    if (ourServer.wait_for(limit) != std::future_status::ready) {
      (void)bConn->Close();
      return std::nullopt;
    }
    auto r = ourServer.get();
    if (!r) return std::nullopt;
    c.rx = std::make_unique<OursEnd>(*r);
  }
  return c;
}

// mbps is MB/s, bytes over seconds over 1e6; dataPps counts packets written by the sender's end,
// totalPps by both; sysShare is the kernel's fraction of CPU time.
struct Row {
  bool ok = false;
  double seconds = 0, mbps = 0, dataPps = 0, totalPps = 0, cpuPerGB = 0, sysShare = 0;
  double switchesPerMB = 0;
};

Row RunOne(const Setup& s, std::size_t size, int streams, double loss, std::uint64_t totalBytes,
           Duration timeout) {
  Row row;
  auto c = Connect(s);
  if (!c) return row;
  // Applied only after Connect, so the handshake runs without loss; the two seeds differ, so the
  // directions drop packets independently.
  c->a->SetImpairment({.loss = loss, .seed = 21});
  c->b->SetImpairment({.loss = loss, .seed = 22});
  // With 32 MB, 16 KiB messages and 4 streams: 32000000 / 16384 = 1953, then / 4 = 488 messages
  // per stream; never fewer than one.
  const std::uint64_t perStream =
      std::max<std::uint64_t>(1, totalBytes / size / static_cast<std::uint64_t>(streams));
  std::vector<std::vector<std::uint8_t>> msgs;
  // One message per stream, built once and sent again and again.
  for (int k = 0; k < streams; ++k) msgs.push_back(PatternMessage(static_cast<std::uint16_t>(k), 0, size));
  // Taken after the handshake, so its packets are left out of the rates.
  const auto sentBefore = c->a->Stats().written.load() + c->b->Stats().written.load();
  const auto dataBefore = c->a->Stats().written.load();
  const Usage u0 = ReadUsage();
  const MonoTime t0 = SystemClock().Now();
  const MonoTime deadline = t0 + timeout;
  std::atomic<bool> sendOk{true};
  // Sends round-robin: message i goes on each stream, ids 1 to `streams`, before message i+1 on
  // any.
  std::jthread sender([&] {
    for (std::uint64_t i = 0; i < perStream && sendOk; ++i) {
      for (int k = 0; k < streams && sendOk; ++k) {
        if (!c->tx->Send(static_cast<std::uint16_t>(k + 1), msgs[k], deadline)) sendOk = false;
      }
    }
  });
  // The receive runs on this thread and ends when every message has arrived or the deadline
  // passes.
  const bool recvOk = c->rx->ReceiveAll(streams, perStream, size, deadline);
  // Joined before the clock and usage are read, so both include the sender's last write.
  sender.join();
  const double secs = std::chrono::duration<double>(SystemClock().Now() - t0).count();
  const Usage u1 = ReadUsage();
  const double cpu = (u1.user - u0.user) + (u1.sys - u0.sys);
  const double bytes = static_cast<double>(perStream * streams * size);
  row.ok = recvOk && sendOk;
  row.seconds = secs;
  row.mbps = bytes / secs / 1e6;
  row.dataPps = (c->a->Stats().written.load() - dataBefore) / secs;
  row.totalPps = (c->a->Stats().written.load() + c->b->Stats().written.load() - sentBefore) / secs;
  row.cpuPerGB = cpu / (bytes / 1e9);
  // Avoids a division by zero when no CPU time was recorded.
  row.sysShare = cpu > 0 ? (u1.sys - u0.sys) / cpu : 0;
  row.switchesPerMB = (u1.switches - u0.switches) / (bytes / 1e6);
  c->tx->Stop();
  c->rx->Stop();
  return row;
}

// A transfer of 16 KiB messages on one stream whose one direction goes dark for `blackout`
// after a second: how long after the path is back messages arrive again, and how long until a
// 100 ms window carries half of what one did on average before the blackout.
struct Resume {
  bool ok = false;
  // `first` and `fullSpeed` stay -1 until measured; -1 in `fullSpeed` marks the run failed.
  double first = -1, fullSpeed = -1, mbpsBefore = 0;
};

Resume RunBlackout(const Setup& s, bool cutSender, Duration blackout) {
  constexpr std::size_t kSize = 16384;
  constexpr Duration kWarm = 1s, kWindow = 100ms, kWatch = 30s;
  Resume res;
  auto c = Connect(s);
  if (!c) return res;
  const MonoTime t0 = SystemClock().Now();
  // Covers warm-up, blackout and the watch with a 5 s margin: 1 + 3 + 30 + 5 = 39 s after t0 for a
  // 3 s blackout.
  const MonoTime deadline = t0 + kWarm + blackout + kWatch + 5s;
  std::atomic<bool> stop{false};
  const auto msg = PatternMessage(1, 0, kSize);
  std::jthread sender([&] {
    // Sends until `stop` is set or a send fails, such as when the receiver's end aborts.
    while (!stop && c->tx->Send(1, msg, deadline)) {
    }
  });
  // Darkening the sender's end A cuts the data, B's end the SACKs, matching the "data" and "sacks"
  // labels in main.
  PipeEnd* cut = cutSender ? c->a : c->b;
  std::mutex mu;
  std::vector<MonoTime> arrivals;
  std::optional<MonoTime> back;
  std::jthread receiver([&] {
    (void)c->rx->ReceiveEach(kSize, deadline, [&] {
      const MonoTime now = SystemClock().Now();
      std::lock_guard g(mu);
      arrivals.push_back(now);
      // Until `back` is set, during warm-up and blackout, arrivals are only recorded.
      if (!back || now < *back) return true;
      // Back at speed: the last window carried half the average rate before the blackout.
      if (res.first < 0) res.first = std::chrono::duration<double>(now - *back).count();
      // Bytes one window carried before: at 200 MB/s, 200e6 × 0.1 = 20e6, so the test below needs
      // 10e6 bytes, about 611 messages of 16 KiB.
      const double perWindow =
          res.mbpsBefore * 1e6 * std::chrono::duration<double>(kWindow).count();
      // lower_bound needs arrivals sorted; they are, since each is stamped and pushed under the
      // lock.
      const auto from = std::lower_bound(arrivals.begin(), arrivals.end(), now - kWindow);
      // The window must lie wholly after the return, so arrivals from before the blackout never
      // count toward the recovery.
      if (now - kWindow >= *back &&
          static_cast<double>(arrivals.end() - from) * kSize >= perWindow / 2) {
        res.fullSpeed = std::chrono::duration<double>(now - *back).count();
        return false;
      }
      // Stops watching kWatch after the return; `fullSpeed` then stays -1 and the run fails.
      return now < *back + kWatch;
    });
  });
  std::this_thread::sleep_for(kWarm);
  {
    std::lock_guard g(mu);
    const double secs = std::chrono::duration<double>(SystemClock().Now() - t0).count();
    // At 1600 messages in 1.0 s this is 1600 × 16384 / 1e6 ≈ 26.2 MB/s.
    res.mbpsBefore = static_cast<double>(arrivals.size() * kSize) / secs / 1e6;
  }
  // Loss 1 drops every packet this end sends.
  cut->SetImpairment({.loss = 1, .seed = 3});
  std::this_thread::sleep_for(blackout);
  cut->SetImpairment({.loss = 0, .seed = 3});
  {
    std::lock_guard g(mu);
    // Set under the lock because the receiver's callback reads it.
    back = SystemClock().Now();
  }
  receiver.join();
  // The receiver's end goes first: its ABORT ends the write the sender may be blocked in, and
  // the sender's end goes only once nothing uses it.
  stop = true;
  c->rx->Stop();
  sender.join();
  c->tx->Stop();
  res.ok = res.fullSpeed >= 0;
  return res;
}

// The pipe alone: one thread writes MTU-sized packets, another reads them, both in batches as
// the association does, the writer kept at most a few thousand packets ahead so nothing
// overflows. Shows the pipe is never the limit.
Row RunPipeAlone(std::uint64_t totalBytes) {
  constexpr std::size_t kPacket = 1150, kWriteBatch = 16, kReadBatch = 64;
  // Rounded down to whole write batches: 32e6 / 1150 = 27826, then to 27824.
  const std::uint64_t packets = totalBytes / kPacket / kWriteBatch * kWriteBatch;
  Pipe p = NewPipe();
  std::atomic<std::uint64_t> read{0};
  const Usage u0 = ReadUsage();
  const MonoTime t0 = SystemClock().Now();
  std::jthread reader([&] {
    // Slots of 2048 bytes, more than one 1150-byte packet.
    std::vector<std::uint8_t> storage(kReadBatch * 2048);
    std::vector<std::span<std::uint8_t>> bufs;
    for (std::size_t i = 0; i < kReadBatch; ++i)
      bufs.push_back(std::span(storage).subspan(i * 2048, 2048));
    std::vector<std::size_t> lengths(kReadBatch);
    std::uint64_t got = 0;
    while (got < packets) {
      auto n = p.b->ReadPackets(bufs, lengths);
      if (!n) return;
      got += *n;
      // Release pairs with the writer's acquire, so the writer sees the reader's progress.
      read.store(got, std::memory_order_release);
    }
  });
  const std::vector<std::uint8_t> pkt(kPacket, 0x5A);
  const std::vector<std::span<const std::uint8_t>> batch(kWriteBatch, pkt);
  for (std::uint64_t i = 0; i < packets; i += kWriteBatch) {
    while (i - std::min(i, read.load(std::memory_order_acquire)) > 4096) std::this_thread::yield();
    std::size_t written = 0;
    (void)p.a->WritePackets(batch, written);
  }
  reader.join();
  const double secs = std::chrono::duration<double>(SystemClock().Now() - t0).count();
  const Usage u1 = ReadUsage();
  const double bytes = static_cast<double>(read.load() * kPacket);
  Row row;
  // Fails unless every packet written was read.
  row.ok = read.load() == packets;
  row.seconds = secs;
  row.mbps = bytes / secs / 1e6;
  // One direction only, so data and total rates are the same.
  row.dataPps = row.totalPps = read.load() / secs;
  const double cpu = (u1.user - u0.user) + (u1.sys - u0.sys);
  row.cpuPerGB = cpu / (bytes / 1e9);
  row.sysShare = cpu > 0 ? (u1.sys - u0.sys) / cpu : 0;
  row.switchesPerMB = (u1.switches - u0.switches) / (bytes / 1e6);
  return row;
}

void PrintRow(const std::string& label, const Row& r) {
  fmt::print("{} | {:>8.1f} {:>9.0f} {:>9.0f} {:>9.2f} {:>5.0f} {:>7.0f} {:>7.2f}{}\n", label,
             r.mbps, r.dataPps, r.totalPps, r.cpuPerGB, r.sysShare * 100, r.switchesPerMB,
             r.seconds, r.ok ? "" : "  FAILED");
  // Flushed so each row appears as its run ends.
  std::fflush(stdout);
}

// Around each gap of 50 ms or more it prints four packets before the gap and three from it on: for
// a gap before #10, #6 to #12.
void PrintStalls(const Recorder& rec) {
  const auto entries = rec.Entries();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto gap = entries[i].at - entries[i - 1].at;
    if (gap < 50ms) continue;
    fmt::print("  stall {:.0f} ms before #{}:\n", std::chrono::duration<double, std::milli>(gap).count(), i);
    for (std::size_t k = i >= 4 ? i - 4 : 0; k < std::min(entries.size(), i + 3); ++k) {
      fmt::print("    #{} {} {}{}\n", k, entries[k].dir == Direction::AToB ? "A>B" : "B>A",
                 DescribePacket(entries[k].bytes), entries[k].fate == Fate::Dropped ? " [LOST]" : "");
    }
  }
}

}  // namespace
}  // namespace wd::interop

int main(int argc, char** argv) {
  using namespace wd::interop;
  double mb = 32;
  double timeoutSec = 60;
  std::string filter;
  Recorder trace;
  // Unknown arguments are ignored, as is a value option given without a following value.
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--trace") || !std::strcmp(argv[i], "--trace-all")) {
      gTrace = &trace;
      gTraceAll = !std::strcmp(argv[i], "--trace-all");
    } else if (hasValue && !std::strcmp(argv[i], "--mb")) {
      mb = std::atof(argv[++i]);
    } else if (hasValue && !std::strcmp(argv[i], "--filter")) {
      filter = argv[++i];
    } else if (hasValue && !std::strcmp(argv[i], "--timeout")) {
      timeoutSec = std::atof(argv[++i]);
    }
  }
  // Only the first two rows have both ends ours, so only they vary interleaving.
  const Setup setups[] = {
      {"ours>ours I-DATA", Stack::Ours, Stack::Ours, true},
      {"ours>ours DATA", Stack::Ours, Stack::Ours, false},
      {"ours>usrsctp", Stack::Ours, Stack::Usrsctp, true},
      {"usrsctp>ours", Stack::Usrsctp, Stack::Ours, true},
      {"usrsctp>usrsctp", Stack::Usrsctp, Stack::Usrsctp, false},
  };
  fmt::print("{} MB per run, MTU 1150, 1 MiB buffers; loss applies both ways\n", mb);
  fmt::print("{:<18} {:>6} {:>3} {:>5} | {:>8} {:>9} {:>9} {:>9} {:>5} {:>7} {:>7}\n", "pair", "msg",
             "str", "loss", "MB/s", "data pk/s", "all pk/s", "CPU s/GB", "sys%", "csw/MB", "secs");
  // The pipe's row is filtered like every other, on its label.
  const std::string pipeLabel = fmt::format("{:<18} {:>6} {:>3} {:>5}", "pipe alone", "1150", "-", "0%");
  if (filter.empty() || pipeLabel.find(filter) != std::string::npos)
    PrintRow(pipeLabel, RunPipeAlone(static_cast<std::uint64_t>(mb * 1e6)));
  for (const Setup& s : setups) {
    for (double loss : {0.0, 0.01}) {
      for (std::size_t size : {16384u, 65536u}) {
        for (int streams : {1, 4}) {
          // The filter matches any part of this label, such as "usrsctp>ours" or "64K".
          const std::string label =
              fmt::format("{:<18} {:>5}K {:>3} {:>4}%", s.name, size / 1024, streams, loss * 100);
          if (!filter.empty() && label.find(filter) == std::string::npos) continue;
          Row r = RunOne(s, size, streams, loss, static_cast<std::uint64_t>(mb * 1e6),
                         std::chrono::duration_cast<wd::Duration>(
                             std::chrono::duration<double>(timeoutSec)));
          PrintRow(label, r);
          // The recorder is cleared after each run, so each run's stalls are printed alone.
          if (gTrace) {
            if (gTraceAll) fmt::print("{}", gTrace->Trace(SIZE_MAX));
            PrintStalls(*gTrace);
            gTrace->Clear();
          }
          std::fflush(stdout);
        }
      }
    }
  }
  fmt::print(
      "\nblackout: 16 KiB messages on one stream, one direction dark after 1 s; seconds from\n"
      "the path's return to the next message and to a 100 ms window at half the rate before\n");
  fmt::print("{:<18} {:<12} | {:>8} {:>8} {:>10}\n", "pair", "dark", "resume", "speed",
             "MB/s before");
  for (const Setup& s : setups) {
    // Blackout runs always include at least one end of ours.
    if (s.sender == Stack::Usrsctp && s.receiver == Stack::Usrsctp) continue;
    // Three cases: data dark 2 s, data dark 3 s, SACKs dark 3 s.
    for (auto [cutSender, secs] :
         {std::pair{true, 2.0}, std::pair{true, 3.0}, std::pair{false, 3.0}}) {
      const std::string dark = fmt::format("{} {:.0f} s", cutSender ? "data" : "sacks", secs);
      const std::string label = fmt::format("{:<18} {:<12}", s.name, dark);
      // Normal rows lack the "blackout " prefix, so a filter containing it selects only these
      // rows.
      if (!filter.empty() && ("blackout " + label).find(filter) == std::string::npos) continue;
      Resume r = RunBlackout(s, cutSender, std::chrono::duration_cast<wd::Duration>(
                                               std::chrono::duration<double>(secs)));
      // A -1 in either column means that point was not reached.
      fmt::print("{} | {:>8.2f} {:>8.2f} {:>10.1f}{}\n", label, r.first, r.fullSpeed, r.mbpsBefore,
                 r.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
  }
  return 0;
}
