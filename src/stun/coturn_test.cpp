// The codec against a real server: coturn on loopback answers a Binding request with the
// client's server-reflexive address, challenges an Allocate, and accepts and answers one made
// with the long-term key, each answer decoded and verified here.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "base/udp.h"
#include "stun/coturn_fixture.h"
#include "stun/message.h"

namespace wd::stun {
namespace {

using namespace std::chrono_literals;

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::Coturn::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    ASSERT_TRUE(sock) << sock.error().Message();
    sock_ = std::move(*sock);
  }

  // Sends `req` and returns the decoded answer with the same transaction ID.
  Message Exchange(const Message& req) {
    EXPECT_TRUE(sock_->WriteTo(req.Bytes(), server_->Addr()));
    sock_->SetReadDeadline(sock_->clock().Now() + 5s);
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto pkt = sock_->ReadFrom(buf);
      if (!pkt) {
        ADD_FAILURE() << "no answer to " << req.Type().String() << ": " << pkt.error().Message()
                      << "\n" << server_->Log();
        return Message(MessageType{});
      }
      EXPECT_EQ(pkt->from, server_->Addr());
      const std::span<const uint8_t> d(buf.data(), pkt->n);
      EXPECT_TRUE(IsExactMessage(d));
      auto m = Message::Decode(d);
      if (m && m->Id() == req.Id()) return std::move(*m);
    }
  }

  std::unique_ptr<testing::Coturn> server_;
  std::unique_ptr<UdpSocket> sock_;
};

TEST_F(CoturnTest, BindingGivesTheServerReflexiveAddress) {
  Message req(MessageType{Method::kBinding, Class::kRequest});
  req.AddFingerprint();
  Message resp = Exchange(req);
  EXPECT_EQ(resp.Type(), (MessageType{Method::kBinding, Class::kSuccess}));
  auto mapped = resp.GetXorAddress(AttrType::kXorMappedAddress);
  ASSERT_TRUE(mapped) << mapped.error().Message();
  EXPECT_EQ(*mapped, sock_->LocalAddr());
  EXPECT_TRUE(resp.VerifyFingerprint());
}

TEST_F(CoturnTest, AllocateWithLongTermCredentials) {
  const auto& o = server_->Options();
  Message first(MessageType{Method::kAllocate, Class::kRequest});
  first.AddRequestedTransport(17);
  first.AddFingerprint();
  Message challenge = Exchange(first);
  ASSERT_EQ(challenge.Type(), (MessageType{Method::kAllocate, Class::kError}));
  const Error err = ResponseError(challenge);
  ASSERT_NE(As<ErrorResponse>(err), nullptr) << err.Message();
  EXPECT_EQ(As<ErrorResponse>(err)->code, 401);
  EXPECT_EQ(challenge.GetText(AttrType::kRealm).value(), o.realm);
  auto nonce = challenge.GetText(AttrType::kNonce);
  ASSERT_TRUE(nonce);

  const auto key = LongTermKey(o.user, o.realm, o.password);
  auto request = [&](Method method, auto addAttrs) {
    Message m(MessageType{method, Class::kRequest});
    addAttrs(m);
    m.AddText(AttrType::kUsername, o.user);
    m.AddText(AttrType::kRealm, o.realm);
    m.AddText(AttrType::kNonce, *nonce);
    m.AddIntegrity(key);
    m.AddFingerprint();
    return m;
  };
  // A 438 carries the nonce to use instead, and the request is made again with it, as a client
  // must: the server may hand out a new one at any time (just after its start, the session made
  // for the challenge can be replaced).
  auto authed = [&](Method method, auto addAttrs) {
    Message answer = Exchange(request(method, addAttrs));
    auto code = answer.GetErrorCode();
    if (answer.Type().cls != Class::kError || !code || code->code != 438) return answer;
    nonce = answer.GetText(AttrType::kNonce);
    EXPECT_TRUE(nonce) << "a 438 without a nonce";
    if (!nonce) return answer;
    return Exchange(request(method, addAttrs));
  };
  Message ok = authed(Method::kAllocate, [](Message& m) {
    m.AddRequestedTransport(17);
  });
  ASSERT_EQ(ok.Type(), (MessageType{Method::kAllocate, Class::kSuccess}))
      << ResponseError(ok).Message();
  EXPECT_TRUE(ok.VerifyIntegrity(key));
  EXPECT_TRUE(ok.VerifyFingerprint());
  auto relayed = ok.GetXorAddress(AttrType::kXorRelayedAddress);
  ASSERT_TRUE(relayed) << relayed.error().Message();
  EXPECT_EQ(relayed->Addr(), IPAddr::V4Loopback());
  EXPECT_EQ(ok.GetXorAddress(AttrType::kXorMappedAddress).value(), sock_->LocalAddr());
  EXPECT_GT(ok.GetUint32(AttrType::kLifetime).value(), 0u);
  // A wrong key does not verify the server's answer.
  EXPECT_TRUE(Is(ok.VerifyIntegrity(LongTermKey(o.user, o.realm, "other")).error(),
                 ErrIntegrityMismatch));

  // A second allocation on the same 5-tuple is refused with 437.
  Message again = authed(Method::kAllocate, [](Message& m) {
    m.AddRequestedTransport(17);
  });
  ASSERT_EQ(again.Type(), (MessageType{Method::kAllocate, Class::kError}));
  EXPECT_EQ(again.GetErrorCode().value().code, 437);

  Message freed = authed(Method::kRefresh, [](Message& m) {
    m.AddUint32(AttrType::kLifetime, 0);
  });
  EXPECT_EQ(freed.Type(), (MessageType{Method::kRefresh, Class::kSuccess}))
      << ResponseError(freed).Message();
  EXPECT_TRUE(freed.VerifyIntegrity(key));
}

// The listening port picked first is taken before the server binds it, as another test's socket
// may take it: the start is made again on new ports and the server answers there.
TEST(CoturnStartTest, APortTakenBeforeTheBindIsPickedAgain) {
  auto held = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(held) << held.error().Message();
  const uint16_t taken = (*held)->LocalAddr().Port();
  testing::CoturnOptions opts;
  bool first = true;
  opts.pickPort = [&](IPAddr ip) -> Result<uint16_t> {
    if (std::exchange(first, false)) return taken;
    return testing::FreeUdpPort(ip);
  };
  auto server = testing::Coturn::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_NE((*server)->Addr().Port(), taken);

  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock) << sock.error().Message();
  Message req(MessageType{Method::kBinding, Class::kRequest});
  ASSERT_TRUE((*sock)->WriteTo(req.Bytes(), (*server)->Addr()));
  (*sock)->SetReadDeadline((*sock)->clock().Now() + 5s);
  std::vector<uint8_t> buf(2048);
  auto pkt = (*sock)->ReadFrom(buf);
  ASSERT_TRUE(pkt) << pkt.error().Message() << "\n" << (*server)->Log();
  auto m = Message::Decode(std::span<const uint8_t>(buf.data(), pkt->n));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Id(), req.Id());
}

}  // namespace
}  // namespace wd::stun
