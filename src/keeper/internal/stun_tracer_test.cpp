#include "keeper/internal/stun_tracer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "ice/fake_packet_conn.h"
#include "stun/message.h"

namespace wd::keeper::internal {
namespace {

AddrPort AP(const char* text) { return *AddrPort::Parse(text); }

std::vector<std::uint8_t> bindingRequest(std::uint8_t n) {
  stun::TransactionId id{};
  id[11] = n;
  id[0] = 0xab;
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, id);
  m.AddFingerprint();
  auto b = m.Bytes();
  return {b.begin(), b.end()};
}

struct tracerFixture {
  Config cfg;
  std::vector<std::string> lines;
  std::shared_ptr<ice::testing::FakePacketConn> raw =
      std::make_shared<ice::testing::FakePacketConn>(AP("0.0.0.0:40000"));
  std::shared_ptr<ice::PacketConn> conn;
  tracerFixture() {
    cfg.STUNServers = {AP("192.0.2.1:3478"), AP("[::ffff:198.51.100.1]:3478")};
    cfg.TURNServers = {AP("203.0.113.5:3478")};
    cfg.STUNVerificationGroups = {{IPAddr::V4(192, 0, 2, 1), {3479, 3480}}};
    conn = wrapDiagnosticPacketConn(
        raw, cfg, diagnosticLogger([this](std::string_view l) { lines.emplace_back(l); }));
  }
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
  EXPECT_EQ(wrapDiagnosticPacketConn(raw, f.cfg, diagnosticLogger()), raw);
  EXPECT_EQ(tracedServers(f.cfg), (std::set<AddrPort>{AP("192.0.2.1:3478"), AP("192.0.2.1:3479"),
                                                      AP("192.0.2.1:3480"), AP("198.51.100.1:3478"),
                                                      AP("203.0.113.5:3478")}));
}

TEST(StunTracer, OutboundAttemptsAndInboundMatches) {
  tracerFixture f;
  const auto req = bindingRequest(1);
  const std::string id = HexEncode(std::span(req).subspan(8, 12));
  ASSERT_TRUE(f.conn->WriteTo(req, AP("192.0.2.1:3479")));
  ASSERT_TRUE(f.conn->WriteTo(req, AP("[::ffff:192.0.2.1]:3479")));  // a retransmission
  ASSERT_TRUE(f.conn->WriteTo(req, AP("192.0.2.77:3478")));          // not a server: not logged
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "keeper diagnostics: operation=stun-wire direction=outbound server=192.0.2.1:3479 "
            "message_type=\"Binding request\" transaction_id=" + id +
                " attempted_bytes=28 written_bytes=28 attempt=2 decode_error=\"\" write_error=\"\"");

  // The answer comes from another address than the one asked: logged as a mismatch.
  f.raw->Inject(req, AP("198.51.100.1:3478"));
  EXPECT_EQ(f.read(),
            "keeper diagnostics: operation=stun-wire direction=inbound source=198.51.100.1:3478 "
            "expected_server=192.0.2.1:3479 source_match=false transaction_match=true "
            "message_type=\"Binding request\" transaction_id=" + id +
                " bytes=28 decode_error=\"\" read_error=\"\"");

  // Not STUN, to a server: no type, no ID, the decode error.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  ASSERT_TRUE(f.conn->WriteTo(junk, AP("203.0.113.5:3478")));
  EXPECT_NE(f.lines.back().find("message_type=\"-\" transaction_id=- attempted_bytes=3 "
                                "written_bytes=3 attempt=1 decode_error=\"stun: "),
            std::string::npos)
      << f.lines.back();

  // From outside the server set with an ID never recorded: nothing.
  const std::size_t before = f.lines.size();
  f.raw->Inject(bindingRequest(9), AP("192.0.2.200:5000"));
  f.read();
  EXPECT_EQ(f.lines.size(), before);
}

TEST(StunTracer, The257thTransactionForgetsTheFirst) {
  tracerFixture f;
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
  EXPECT_NE(f.read().find("source_match=true transaction_match=false"), std::string::npos);
}

}  // namespace
}  // namespace wd::keeper::internal
