// Against the openssl program as an independent peer, in both roles.
#include <thread>

#include <gtest/gtest.h>

#include "base/udp.h"
#include "crypto/ed25519.h"
#include "dtls/conn.h"
#include "dtls/openssl_peer_test_util.h"

namespace wd::dtls {
namespace {

using testing::OpensslProcess;
using testing::TempDir;
using namespace std::chrono_literals;

struct Identity {
  crypto::Ed25519KeyPair keys = crypto::GenerateKeyPair();
  Certificate cert = *SelfSignedCertificate(keys.privateKey, std::chrono::system_clock::now());
};

// Every other field keeps its ConnConfig default.
ConnConfig ConfigFor(const Identity& self, const std::array<std::uint8_t, 32>& peer) {
  ConnConfig c;
  c.certificate = self.cert;
  c.peerKey = peer;
  return c;
}

// Binding port 0 makes the system pick a free loopback port; the socket is closed again so the
// openssl server can bind that port.
std::uint16_t FreeUdpPort() {
  auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  std::uint16_t port = (*s)->LocalAddr().Port();
  (void)(*s)->Close();
  return port;
}

// Turns the extended master secret off in the openssl program through its configuration file.
std::string NoEmsConfig(TempDir& dir) {
  // The file removes ExtendedMasterSecret from the system default options. It applies to the
  // openssl program only through OPENSSL_CONF in the child's environment.
  return dir.Write("no-ems.cnf",
                   "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                   "[sys]\nOptions = -ExtendedMasterSecret\n");
}

// Files for the openssl program: the peer's Ed25519 identity and a P-256 companion.
struct PeerFiles {
  // Declared first, so it is built before the files are written and destroyed after the other
  // members.
  TempDir dir;
  Identity peer;
  std::string cert, key, p256cert, p256key;
  PeerFiles() {
    cert = dir.Write("ed.pem", CertificatePEM(peer.cert));
    key = dir.Write("ed.key", PrivateKeyPEM(peer.cert));
    // A second, P-256 identity written alongside the Ed25519 one; s_server takes it through -dcert
    // and -dkey.
    auto p = *detail::P256Certificate(std::chrono::system_clock::now());
    p256cert = dir.Write("p256.pem", CertificatePEM(p));
    p256key = dir.Write("p256.key", PrivateKeyPEM(p));
  }
};

// Our client against `openssl s_server`.
TEST(Interop, OurClientAgainstOpensslServer) {
  // `stranger` supplies a key the server's certificate does not carry, for the rejection case.
  Identity us, stranger;
  struct Case {
    const char* name;
    bool pinPeer;  // else we expect a stranger's key
    bool noEms;
    std::optional<Error> want;
  } cases[] = {
      {"exchange", true, false, std::nullopt},
      {"server with another key", false, false, ErrPeerCertificateRejected},
      {"server without extended master secret", true, true, ErrNoExtendedMasterSecret},
  };
  // Each case gets new files, a new port and a new server process; the process is killed when
  // `server` leaves scope, on `continue` as well.
  for (auto& c : cases) {
    PeerFiles f;
    std::uint16_t port = FreeUdpPort();
    std::vector<std::string> env;
    if (c.noEms) env.push_back("OPENSSL_CONF=" + NoEmsConfig(f.dir));
    // -Verify 1 makes s_server demand a client certificate, and -naccept 1 makes it serve one
    // connection.
    OpensslProcess server({"s_server", "-dtls1_2", "-accept", fmt::format("127.0.0.1:{}", port),
                           "-cert", f.cert, "-key", f.key, "-dcert", f.p256cert, "-dkey",
                           f.p256key, "-Verify", "1", "-naccept", "1"},
                          env);
    ASSERT_TRUE(server.Started());
    // We dial only after s_server reports ACCEPT, so our first flight reaches a bound port.
    ASSERT_TRUE(server.WaitFor("ACCEPT", 5s)) << server.Output();
    auto udp = DialUdp(AddrPort(IPAddr::V4Loopback(), port));
    ASSERT_TRUE(udp);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto conn = Client(ctx, std::shared_ptr<DatagramConn>(std::move(*udp)),
                       ConfigFor(us, c.pinPeer ? f.peer.keys.publicKey : stranger.keys.publicKey));
    // In failing cases the dial itself must fail, and the error is matched with `Is` so that
    // wrapped errors count.
    if (c.want) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_TRUE(Is(conn.error(), *c.want)) << c.name << ": " << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Message() << "\n" << server.Output();
    EXPECT_EQ((*conn)->CipherId(), kCipherSuite);
    std::string hello = "hello from wendrall\n";
    ASSERT_TRUE((*conn)->WritePacket(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()),
                                               hello.size())));
    // s_server prints both the bytes it received and the suite it negotiated.
    EXPECT_TRUE(server.WaitFor("hello from wendrall", 5s)) << server.Output();
    EXPECT_TRUE(server.WaitFor("ECDHE-ECDSA-AES128-GCM-SHA256", 1s)) << server.Output();
    // Text written to s_server's standard input goes to the peer as application data.
    server.Send("hello from openssl\n");
    std::vector<std::uint8_t> buf(2048);
    (*conn)->SetReadDeadline(SystemClock().Now() + 5s);
    auto n = (*conn)->ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "hello from openssl\n");
    (void)(*conn)->Close();
  }
}

// A datagram connection on an unconnected socket that answers whoever sent the first datagram,
// so our server can meet a client whose port is not known in advance.
class FirstPeerConn final : public DatagramConn {
 public:
  explicit FirstPeerConn(std::unique_ptr<UdpSocket> s) : s_(std::move(s)) {}
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    for (;;) {
      // A read error ends the loop. Datagrams from any source other than the first are dropped,
      // and the loop reads again.
      auto p = s_->ReadFrom(buf);
      if (!p) return Fail(p.error());
      // The lock guards `peer_`, which the write path reads from another thread.
      std::lock_guard g(mu_);
      if (!peer_) peer_ = p->from;
      if (*peer_ == p->from) return p->n;
    }
  }
  Status WritePacket(std::span<const std::uint8_t> packet) override {
    std::optional<AddrPort> to;
    {
      std::lock_guard g(mu_);
      to = peer_;
    }
    // Writes fail until some datagram has fixed the peer.
    if (!to) return Fail("no peer yet");
    return s_->WriteTo(packet, *to);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { s_->SetWriteDeadline(t); }
  Status Close() override { return s_->Close(); }

 private:
  std::unique_ptr<UdpSocket> s_;
  std::mutex mu_;
  std::optional<AddrPort> peer_;
};

// Our server against `openssl s_client`.
TEST(Interop, OurServerAgainstOpensslClient) {
  Identity us, stranger;
  struct Case {
    const char* name;
    bool clientCert;
    bool strangerCert;
    std::string cipher;
    bool noEms;
    std::optional<Error> want;
  } cases[] = {
      {"exchange", true, false, "ECDHE-ECDSA-AES128-GCM-SHA256", false, std::nullopt},
      {"client without certificate", false, false, "ECDHE-ECDSA-AES128-GCM-SHA256", false,
       ErrPeerCertificateRejected},
      {"client with another key", true, true, "ECDHE-ECDSA-AES128-GCM-SHA256", false,
       ErrPeerCertificateRejected},
      {"client offering other suites", true, false,
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305", false, ErrHandshakeFailed},
      {"client without extended master secret", true, false, "ECDHE-ECDSA-AES128-GCM-SHA256", true,
       ErrNoExtendedMasterSecret},
  };
  for (auto& c : cases) {
    PeerFiles f;
    // A third identity, whose certificate the client presents in the "another key" case.
    Identity other;
    std::string otherCert = f.dir.Write("other.pem", CertificatePEM(other.cert));
    std::string otherKey = f.dir.Write("other.key", PrivateKeyPEM(other.cert));
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    ASSERT_TRUE(sock);
    std::uint16_t port = (*sock)->LocalAddr().Port();
    auto transport = std::make_shared<FirstPeerConn>(std::move(*sock));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<std::shared_ptr<Conn>> conn = Fail("not run");
    // Server blocks until its handshake ends or the 10 s context expires, so it runs on its own
    // thread while this one starts the openssl client.
    std::thread t([&, ctx = ctx] {
      conn = Server(ctx, transport, ConfigFor(us, f.peer.keys.publicKey));
    });
    std::vector<std::string> args{"s_client", "-dtls1_2", "-connect",
                                  fmt::format("127.0.0.1:{}", port), "-cipher", c.cipher};
    if (c.clientCert) {
      args.insert(args.end(), {"-cert", c.strangerCert ? otherCert : f.cert, "-key",
                               c.strangerCert ? otherKey : f.key});
    }
    std::vector<std::string> env;
    if (c.noEms) env.push_back("OPENSSL_CONF=" + NoEmsConfig(f.dir));
    OpensslProcess client(args, env);
    ASSERT_TRUE(client.Started());
    // Joined only after the client has started, so Server has a peer to meet.
    t.join();
    if (c.want) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_TRUE(Is(conn.error(), *c.want)) << c.name << ": " << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Message() << "\n" << client.Output();
    EXPECT_EQ((*conn)->CipherId(), kCipherSuite);
    // s_client prints its session details; they confirm the extended master secret and our Ed25519
    // signature.
    EXPECT_TRUE(client.WaitFor("Extended master secret: yes", 5s)) << client.Output();
    EXPECT_TRUE(client.WaitFor("Peer signature type: ed25519", 1s)) << client.Output();
    client.Send("ping from openssl\n");
    std::vector<std::uint8_t> buf(2048);
    (*conn)->SetReadDeadline(SystemClock().Now() + 5s);
    auto n = (*conn)->ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "ping from openssl\n");
    std::string pong = "pong from wendrall\n";
    ASSERT_TRUE((*conn)->WritePacket(
        std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size())));
    EXPECT_TRUE(client.WaitFor("pong from wendrall", 5s)) << client.Output();
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace wd::dtls
