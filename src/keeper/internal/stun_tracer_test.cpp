/*
 * Tests the tracer through its public functions, over a fake socket and over batchOnlyConn, which
 * fails the test on any single-datagram call. Each tracerFixture holds a config with one
 * IPv4-mapped STUN server and a verification group on another server's IP. Its logger appends
 * every line to a vector, so expectations compare whole lines. The tests cover the server set,
 * attempt numbering across retransmissions, matching answers by ID and source, the cap on recorded
 * transactions, and how batched writes and reads are logged datagram by datagram, including after
 * a partial failure.
 */
#include "keeper/internal/stun_tracer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "ice/fake_packet_conn.h"
#include "stun/message.h"

namespace wd::keeper::internal {
namespace {

// Dereferences the parse result, so it serves only literal addresses that parse.
AddrPort AP(const char* text) { return *AddrPort::Parse(text); }

// A request and a response built with the same n share an ID; the batch read test uses this to
// answer bindingRequest(1).
std::vector<std::uint8_t> binding(stun::Class cls, std::uint8_t n) {
  stun::TransactionId id{};
  id[11] = n;
  id[0] = 0xab;
  stun::Message m(stun::MessageType{stun::Method::kBinding, cls}, id);
  m.AddFingerprint();
  auto b = m.Bytes();
  return {b.begin(), b.end()};
}
std::vector<std::uint8_t> bindingRequest(std::uint8_t n) {
  return binding(stun::Class::kRequest, n);
}
// Bytes 8 to 19 as hex, the same ID text the tracer logs.
std::string idOf(std::span<const std::uint8_t> packet) { return HexEncode(packet.subspan(8, 12)); }

// A socket with batched operations only: a tracer that fell back to single datagrams fails.
class batchOnlyConn final : public ice::PacketConn {
 public:
  struct datagram {
    std::vector<std::uint8_t> data;
    AddrPort from;
  };
  // Each batch read hands these datagrams back again; pending is never emptied.
  std::vector<datagram> pending;                               // the next batch read
  std::vector<std::vector<std::vector<std::uint8_t>>> batches;  // what each batch write sent
  // Compared with written before each datagram: nullopt never matches, and 1 fails after one
  // datagram went out, leaving written as the count sent.
  std::optional<std::size_t> failAt;  // a batch write fails at this datagram
  int batchReads = 0;

  Result<UdpPacket> ReadFrom(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "a single read";
    return Fail(ErrConnClosed);
  }
  Status WriteTo(std::span<const std::uint8_t>, AddrPort) override {
    ADD_FAILURE() << "a single write";
    return Fail(ErrConnClosed);
  }
  Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                std::vector<UdpDatagram>& out) override {
    ++batchReads;
    out.clear();
    // Fills at most as many datagrams as there are buffers; each output span points into the
    // caller's buffer.
    for (std::size_t i = 0; i < pending.size() && i < bufs.size(); ++i) {
      std::copy(pending[i].data.begin(), pending[i].data.end(), bufs[i].begin());
      out.push_back(UdpDatagram{bufs[i].first(pending[i].data.size()), pending[i].from});
    }
    return out.size();
  }
  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> packets, AddrPort,
                      std::size_t& written) override {
    // Every call adds one entry, even one that fails at the first datagram, so batches.size()
    // counts calls.
    auto& sent = batches.emplace_back();
    for (written = 0; written < packets.size(); ++written) {
      if (failAt == written) return Fail(ErrTimeout);
      sent.emplace_back(packets[written].begin(), packets[written].end());
    }
    return Ok();
  }
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}
  Status Close() override { return Ok(); }
  AddrPort LocalAddr() const override { return AP("0.0.0.0:40000"); }
};

struct tracerFixture {
  Config cfg;
  std::vector<std::string> lines;
  std::shared_ptr<ice::testing::FakePacketConn> raw =
      std::make_shared<ice::testing::FakePacketConn>(AP("0.0.0.0:40000"));
  std::shared_ptr<ice::PacketConn> conn;
  tracerFixture() {
    // The mapped IPv6 entry checks that servers are unmapped; the group adds ports 3479 and 3480
    // on 192.0.2.1.
    cfg.STUNServers = {AP("192.0.2.1:3478"), AP("[::ffff:198.51.100.1]:3478")};
    cfg.TURNServers = {AP("203.0.113.5:3478")};
    cfg.STUNVerificationGroups = {{IPAddr::V4(192, 0, 2, 1), {3479, 3480}}};
    conn = over(raw);
  }
  // Wraps any inner socket with the same server set and a logger that is on, so batchOnlyConn can
  // be traced too.
  std::shared_ptr<ice::PacketConn> over(std::shared_ptr<ice::PacketConn> inner) {
    return wrapDiagnosticPacketConn(
        std::move(inner), tracedServers(cfg),
        diagnosticLogger([this](std::string_view l) { lines.emplace_back(l); }));
  }
  // Returns the newest line, which may have been logged before this read; a test expecting no line
  // compares counts instead.
  std::string read() {
    std::vector<std::uint8_t> buf(1500);
    auto r = conn->ReadFrom(buf);
    EXPECT_TRUE(r);
    return lines.empty() ? "" : lines.back();
  }
};

TEST(StunTracer, OffReturnsTheSocketItself) {
  tracerFixture f;
  auto raw = std::make_shared<ice::testing::FakePacketConn>(AP("0.0.0.0:1"));
  EXPECT_EQ(wrapDiagnosticPacketConn(raw, tracedServers(f.cfg), diagnosticLogger()), raw);
  EXPECT_EQ(tracedServers(f.cfg), (std::set<AddrPort>{AP("192.0.2.1:3478"), AP("192.0.2.1:3479"),
                                                      AP("192.0.2.1:3480"), AP("198.51.100.1:3478"),
                                                      AP("203.0.113.5:3478")}));
}

TEST(StunTracer, OutboundAttemptsAndInboundMatches) {
  tracerFixture f;
  const auto req = bindingRequest(1);
  const std::string id = HexEncode(std::span(req).subspan(8, 12));
  ASSERT_TRUE(f.conn->WriteTo(req, AP("192.0.2.1:3479")));
  // Once unmapped, this is the same destination, so the ID recorded by the first write makes this
  // attempt 2.
  ASSERT_TRUE(f.conn->WriteTo(req, AP("[::ffff:192.0.2.1]:3479")));  // a retransmission
  ASSERT_TRUE(f.conn->WriteTo(req, AP("192.0.2.77:3478")));          // not a server: not logged
  // The write to a non-server passed through without a line.
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "keeper diagnostics: operation=stun-wire direction=outbound server=192.0.2.1:3479 "
            "message_type=\"Binding request\" transaction_id=" + id +
                " attempted_bytes=28 written_bytes=28 attempt=2 decode_error=\"\" write_error=\"\"");

  // The answer comes from another address than the one asked: logged as a mismatch.
  f.raw->Inject(req, AP("198.51.100.1:3478"));
  // The injected datagram is the request itself. Its ID was recorded, so expected_server is its
  // last destination, and the source, though a configured server, differs from it.
  EXPECT_EQ(f.read(),
            "keeper diagnostics: operation=stun-wire direction=inbound source=198.51.100.1:3478 "
            "expected_server=192.0.2.1:3479 source_match=false transaction_match=true "
            "message_type=\"Binding request\" transaction_id=" + id +
                " bytes=28 decode_error=\"\" read_error=\"\"");

  // Not STUN, to a server: no type, no ID, the decode error.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  // Three bytes are shorter than a header, so no ID is recorded and the attempt is 1.
  ASSERT_TRUE(f.conn->WriteTo(junk, AP("203.0.113.5:3478")));
  EXPECT_NE(f.lines.back().find("message_type=\"-\" transaction_id=- attempted_bytes=3 "
                                "written_bytes=3 attempt=1 decode_error=\"stun: "),
            std::string::npos)
      << f.lines.back();

  // From outside the server set with an ID never recorded: nothing.
  const std::size_t before = f.lines.size();
  // ID 9 was never sent and the source is not a server, so traceInbound returns before decoding.
  f.raw->Inject(bindingRequest(9), AP("192.0.2.200:5000"));
  f.read();
  EXPECT_EQ(f.lines.size(), before);
}

TEST(StunTracer, The257thTransactionForgetsTheFirst) {
  tracerFixture f;
  // Puts the loop index in each ID's last two bytes, giving 257 distinct IDs, one more than
  // kTracedTransactions, each recorded once; the messages are rebuilt from those IDs without a
  // fingerprint.
  for (int i = 0; i < 257; ++i) {
    auto req = bindingRequest(0);
    req[8 + 10] = std::uint8_t(i >> 8);
    req[8 + 11] = std::uint8_t(i);
    stun::TransactionId id{};
    std::copy(req.begin() + 8, req.begin() + 20, id.begin());
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, id);
    auto b = m.Bytes();
    ASSERT_TRUE(f.conn->WriteTo(std::vector<std::uint8_t>(b.begin(), b.end()), AP("192.0.2.1:3478")));
  }
  stun::TransactionId first{};
  stun::Message answer(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess}, first);
  auto b = answer.Bytes();
  f.raw->Inject(std::vector<std::uint8_t>(b.begin(), b.end()), AP("192.0.2.1:3478"));
  // The source is a server, so the answer is logged either way; source_match is true, and
  // transaction_match reports the lookup.
  EXPECT_NE(f.read().find("source_match=true transaction_match=false"), std::string::npos);
}

// A batch to a server goes to the socket as one batch. Each datagram it tried is logged as a
// single write of it would be; those after a failure were never tried, so they are neither
// logged nor counted as attempts of their transaction.
TEST(StunTracer, ABatchWriteStaysOneBatchAndLogsEachDatagramTried) {
  const auto one = bindingRequest(1);
  const auto two = bindingRequest(2);
  auto line = [](const std::vector<std::uint8_t>& req, int attempt, int written,
                 std::string_view err) {
    return fmt::format(
        "keeper diagnostics: operation=stun-wire direction=outbound server=192.0.2.1:3478 "
        "message_type=\"Binding request\" transaction_id={} attempted_bytes=28 "
        "written_bytes={} attempt={} decode_error=\"\" write_error=\"{}\"",
        idOf(req), written, attempt, err);
  };
  // Every case sends {one, two, two}. A batch that goes out whole records two twice, so a later
  // send of two is attempt 3. A batch to a peer records nothing, so two then starts at 1.
  struct Case {
    const char* name;
    const char* to;
    // Failing at 1: written is 1, two datagrams were tried, and the last copy of two is taken
    // back, so two next goes as attempt 2. Failing at 0: both copies of two are taken back and its
    // record is erased, so it starts again at 1.
    std::optional<std::size_t> failAt;
    std::size_t wantWritten;
    std::vector<std::string> want;
    int nextAttempt;  // of `two`, sent to the server after the batch
  } cases[] = {
      {"to a server", "192.0.2.1:3478", std::nullopt, 3,
       {line(one, 1, 28, ""), line(two, 1, 28, ""), line(two, 2, 28, "")}, 3},
      {"to a server, mapped", "[::ffff:192.0.2.1]:3478", std::nullopt, 3,
       {line(one, 1, 28, ""), line(two, 1, 28, ""), line(two, 2, 28, "")}, 3},
      {"to a peer", "192.0.2.77:3478", std::nullopt, 3, {}, 1},
      {"failing at the second", "192.0.2.1:3478", 1, 1,
       {line(one, 1, 28, ""), line(two, 1, 0, "i/o timeout")}, 2},
      {"failing at the first", "192.0.2.1:3478", 0, 0, {line(one, 1, 0, "i/o timeout")}, 1},
  };
  for (const Case& c : cases) {
    tracerFixture f;
    auto inner = std::make_shared<batchOnlyConn>();
    inner->failAt = c.failAt;
    auto conn = f.over(inner);
    const std::vector<std::span<const std::uint8_t>> batch = {one, two, two};
    // Starts at 99 so the check shows the count the inner socket set is passed on, 3 for a peer
    // included.
    std::size_t written = 99;
    const Status s = conn->WriteBatchTo(batch, AP(c.to), written);
    EXPECT_EQ(s.has_value(), !c.failAt) << c.name;
    EXPECT_EQ(written, c.wantWritten) << c.name;
    // One entry means the tracer made exactly one call to the inner socket, which sent only the
    // datagrams before the failure.
    ASSERT_EQ(inner->batches.size(), 1u) << c.name;
    EXPECT_EQ(inner->batches[0].size(), c.wantWritten) << c.name;
    EXPECT_EQ(f.lines, c.want) << c.name;

    // The follow-up send must succeed, so that its attempt number shows only what the first batch
    // left recorded.
    inner->failAt.reset();
    const std::vector<std::span<const std::uint8_t>> again = {two};
    ASSERT_TRUE(conn->WriteBatchTo(again, AP("192.0.2.1:3478"), written)) << c.name;
    EXPECT_EQ(f.lines.back(), line(two, c.nextAttempt, 28, "")) << c.name;
  }
}

// A batch read is one read of the socket and hands back every datagram as read; the ones the
// tracer follows are logged, each as a single read would log it.
TEST(StunTracer, ABatchReadStaysOneBatchAndLogsTheServersDatagrams) {
  tracerFixture f;
  auto inner = std::make_shared<batchOnlyConn>();
  auto conn = f.over(inner);
  const auto req = bindingRequest(1);
  const std::vector<std::span<const std::uint8_t>> batch = {req};
  std::size_t written = 0;
  ASSERT_TRUE(conn->WriteBatchTo(batch, AP("192.0.2.1:3478"), written));
  f.lines.clear();

  const auto answer = binding(stun::Class::kSuccess, 1);
  const std::vector<std::uint8_t> data = {0x17, 0xfe, 0xfd, 1, 2, 3};  // not STUN
  // Only the answer (a recorded ID) and the TURN server's non-STUN datagram (a server source)
  // should be logged; the rest come from a non-server with no recorded ID, or are empty.
  inner->pending = {
      {answer, AP("192.0.2.1:3478")},
      {data, AP("192.0.2.200:5000")},
      {bindingRequest(9), AP("192.0.2.200:5000")},  // a peer's check: not followed
      {data, AP("203.0.113.5:3478")},
      {{}, AP("203.0.113.5:3478")},  // empty: nothing to trace
  };
  // Eight buffers of 1500 bytes, more than the pending datagrams, so one read returns them all.
  std::vector<std::uint8_t> storage(8 * 1500);
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < 8; ++i) bufs.push_back(std::span(storage).subspan(i * 1500, 1500));
  std::vector<UdpDatagram> out;
  auto n = conn->ReadBatch(bufs, out);
  ASSERT_TRUE(n);
  // The tracer read the inner socket once and added no reads of its own.
  EXPECT_EQ(inner->batchReads, 1);
  ASSERT_EQ(*n, inner->pending.size());
  ASSERT_EQ(out.size(), inner->pending.size());
  // Every datagram comes back unchanged in data and source, in the order read.
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(out[i].data, inner->pending[i].data)) << i;
    EXPECT_EQ(out[i].from, inner->pending[i].from) << i;
  }
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0],
            "keeper diagnostics: operation=stun-wire direction=inbound source=192.0.2.1:3478 "
            "expected_server=192.0.2.1:3478 source_match=true transaction_match=true "
            "message_type=\"Binding success response\" transaction_id=" + idOf(answer) +
                " bytes=28 decode_error=\"\" read_error=\"\"");
  // The TURN server's datagram has no ID, so transaction_match is false and its source stands as
  // its own expected server.
  EXPECT_TRUE(f.lines[1].starts_with(
      "keeper diagnostics: operation=stun-wire direction=inbound source=203.0.113.5:3478 "
      "expected_server=203.0.113.5:3478 source_match=true transaction_match=false "
      "message_type=\"-\" transaction_id=- bytes=6 decode_error=\"stun: "))
      << f.lines[1];
}

}  // namespace
}  // namespace wd::keeper::internal
