// The shared socket's data path and the STUN codec: one datagram through the multiplexer (worker
// read, route lookup, queue, hand-off to the reader) against the same datagram on a bare socket
// in the same run; round trips through both; the cost of building and checking a connectivity
// check; reading a candidate line.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/log_leveled.h"
#include "base/udp.h"
#include "crypto/hash.h"
#include "ice/candidate.h"
#include "ice/udp_mux.h"
#include "stun/message.h"

namespace wd {
namespace {

// Port 0 lets the system choose a free port for each socket bound to this address.
const AddrPort kLoopback(IPAddr::V4Loopback(), 0);

// Keeps the multiplexer alive alongside its connection and the plain socket that sends to it.
struct MuxPair {
  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<ice::PacketConn> conn;
  std::unique_ptr<UdpSocket> peer;
};

// A multiplexer on a loopback socket with one connection that has claimed `peer`'s address.
std::optional<MuxPair> MakeMuxPair() {
  auto sock = UdpSocket::Listen(kLoopback);
  auto peer = UdpSocket::Listen(kLoopback);
  if (!sock || !peer) return std::nullopt;
  // The local address is read before the socket is moved into the packet conn.
  const AddrPort local = (*sock)->LocalAddr();
  ice::UdpMuxParams p;
  p.conn = ice::NewUdpPacketConn(std::move(*sock));
  p.logger = SilentLogger();
  auto mux = ice::UdpMux::New(p);
  mux->Start();
  auto conn = mux->GetConn("bench", local);
  if (!conn) return std::nullopt;
  // Sending one byte from the connection to `peer`, and receiving it there, completes before any
  // timed datagram. Returning nullopt on either failure ensures the benchmarks start only once
  // this exchange has worked.
  const std::vector<uint8_t> hello = {0};
  if (!(*conn)->WriteTo(hello, (*peer)->LocalAddr())) return std::nullopt;
  std::vector<uint8_t> buf(16);
  if (!(*peer)->ReadFrom(buf)) return std::nullopt;
  return MuxPair{mux, *conn, std::move(*peer)};
}

// Baseline: each iteration sends one datagram and reads it back on the same thread with no
// multiplexer in between. The 8192-byte receive buffer exceeds the 1200-byte payload.
void BM_BareSendThenRead(benchmark::State& state) {
  auto a = UdpSocket::Listen(kLoopback);
  auto b = UdpSocket::Listen(kLoopback);
  // SkipWithError returns void, so `return state.SkipWithError(...)` both reports the error and
  // leaves the function.
  if (!a || !b) return state.SkipWithError("listen failed");
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 7), in(8192);
  for (auto _ : state) {
    if (!(*a)->WriteTo(out, (*b)->LocalAddr())) return state.SkipWithError("write failed");
    if (!(*b)->ReadFrom(in)) return state.SkipWithError("read failed");
  }
  // Bytes are counted as iterations × payload size, for example 1000 iterations × 1200 = 1.2 MB.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendThenRead)->Arg(1200)->UseRealTime();

void BM_MuxSendThenRead(benchmark::State& state) {
  auto p = MakeMuxPair();
  if (!p) return state.SkipWithError("set-up failed");
  // Only the port of the connection's address is used; the datagram is sent to that port on
  // 127.0.0.1.
  const AddrPort to = p->conn->LocalAddr();
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 7), in(8192);
  for (auto _ : state) {
    if (!p->peer->WriteTo(out, AddrPort(IPAddr::V4Loopback(), to.Port())))
      return state.SkipWithError("write failed");
    // This read returns only after the multiplexer's worker has read the datagram, routed it and
    // queued it for this connection.
    if (!p->conn->ReadFrom(in)) return state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
  // Closing the mux is reached only when every iteration succeeded.
  p->mux->Close();
}
BENCHMARK(BM_MuxSendThenRead)->Arg(1200)->UseRealTime();

// Bursts of 32 datagrams, then 32 reads: the worker keeps reading while the reader drains.
void BM_MuxBurst(benchmark::State& state) {
  auto p = MakeMuxPair();
  if (!p) return state.SkipWithError("set-up failed");
  const AddrPort to(IPAddr::V4Loopback(), p->conn->LocalAddr().Port());
  std::vector<uint8_t> out(1200, 7), in(8192);
  for (auto _ : state) {
    // All 32 datagrams (32 × 1200 = 38400 bytes) are written before the first read, so they wait
    // in the socket or the mux queue at once.
    for (int i = 0; i < 32; ++i)
      if (!p->peer->WriteTo(out, to)) return state.SkipWithError("write failed");
    for (int i = 0; i < 32; ++i)
      if (!p->conn->ReadFrom(in)) return state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1200);
  state.SetItemsProcessed(state.iterations() * 32);
  p->mux->Close();
}
BENCHMARK(BM_MuxBurst)->UseRealTime();

// Bare-socket counterpart of BM_MuxBurst, with the same 32-datagram bursts and counts.
void BM_BareBurst(benchmark::State& state) {
  auto a = UdpSocket::Listen(kLoopback);
  auto b = UdpSocket::Listen(kLoopback);
  if (!a || !b) return state.SkipWithError("listen failed");
  std::vector<uint8_t> out(1200, 7), in(8192);
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i)
      if (!(*a)->WriteTo(out, (*b)->LocalAddr())) return state.SkipWithError("write failed");
    for (int i = 0; i < 32; ++i)
      if (!(*b)->ReadFrom(in)) return state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1200);
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_BareBurst)->UseRealTime();

// A connectivity check as an agent builds it and as the other side decodes and verifies it.
void BM_StunCheckBuild(benchmark::State& state) {
  // Both STUN benchmarks use the same password, so the integrity check sees the same key it was
  // built with.
  const auto pwd = crypto::AsBytes("0123456789abcdefghijklmn");
  for (auto _ : state) {
    // The message is rebuilt from scratch each iteration, so the time includes every attribute and
    // both trailing checks.
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
    m.AddText(stun::AttrType::kUsername, "AAAAAAAAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBBBBBBB:x");
    m.AddUint32(stun::AttrType::kPriority, 1862270975);
    m.AddUint64(stun::AttrType::kIceControlling, 42);
    m.AddFlag(stun::AttrType::kUseCandidate);
    // Integrity is added before the fingerprint because STUN requires the fingerprint to be the
    // last attribute, covering everything before it.
    m.AddIntegrity(pwd);
    m.AddFingerprint();
    // Keeps the encoded bytes from being optimised away.
    benchmark::DoNotOptimize(m.Bytes().data());
  }
}
BENCHMARK(BM_StunCheckBuild);

void BM_StunCheckDecodeVerify(benchmark::State& state) {
  const auto pwd = crypto::AsBytes("0123456789abcdefghijklmn");
  // Built once outside the timed loop, without the use-candidate flag, so only Decode and the two
  // checks are timed.
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  m.AddText(stun::AttrType::kUsername, "AAAAAAAAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBBBBBBB:x");
  m.AddUint32(stun::AttrType::kPriority, 1862270975);
  m.AddUint64(stun::AttrType::kIceControlling, 42);
  m.AddIntegrity(pwd);
  m.AddFingerprint();
  // The wire bytes are copied into a vector owned by this benchmark, which then decodes them.
  const std::vector<uint8_t> wire(m.Bytes().begin(), m.Bytes().end());
  for (auto _ : state) {
    auto d = stun::Message::Decode(wire);
    if (!d || !d->VerifyFingerprint() || !d->VerifyIntegrity(pwd))
      return state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_StunCheckDecodeVerify);

void BM_CandidateUnmarshal(benchmark::State& state) {
  // A server-reflexive UDP candidate for component 1 with a related address and port, the longest
  // of the usual forms.
  const std::string line =
      "3215111262 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 50000";
  for (auto _ : state) {
    auto c = ice::UnmarshalCandidate(line);
    if (!c) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(c->get());
  }
}
BENCHMARK(BM_CandidateUnmarshal);

}  // namespace
}  // namespace wd

// Runs every benchmark registered above.
BENCHMARK_MAIN();
