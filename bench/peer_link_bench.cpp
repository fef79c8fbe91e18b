// One file from fileStack::Write to fileStack::Read over DTLS + SCTP + a data channel on
// loopback UDP (connected sockets), each side in a process of its own so that its CPU time is
// its own; beside it SCTP alone on the same kind of sockets, and AES-128-GCM alone on 1200-byte
// records (the cipher's cost per record, one thread).
//
//   peer_link_bench [--bytes N] [--mode all|link|sctp|records|aes]     (default 256 MiB, all)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/udp.h"
#include "dtls/core.h"
#include "crypto/ed25519.h"
#include "session/peer_link.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Counts datagrams through a connection.
class Counting final : public DatagramConn {
 public:
  explicit Counting(std::shared_ptr<DatagramConn> c) : c_(std::move(c)) {}
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> b) override {
    auto n = c_->ReadPacket(b);
    if (n) in.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  Status WritePacket(std::span<const std::uint8_t> p) override {
    out.fetch_add(1, std::memory_order_relaxed);
    return c_->WritePacket(p);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { c_->SetWriteDeadline(t); }
  Status Close() override { return c_->Close(); }
  std::atomic<std::uint64_t> in{0}, out{0};

 private:
  std::shared_ptr<DatagramConn> c_;
};

struct SideResult {
  double seconds = 0;  // from the start of the transfer to its end, as this side saw it
  double cpu = 0;
  std::uint64_t bytes = 0, packetsIn = 0, packetsOut = 0;
  bool ok = false;
};

std::uint16_t FreePort() {
  auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  if (!s) return 0;
  std::uint16_t p = (*s)->LocalAddr().Port();
  (void)(*s)->Close();
  return p;
}

// One side: `sender` writes `total` bytes, the other reads them. `link` picks the full stack,
// else SCTP alone.
SideResult RunSide(bool sender, bool link, std::uint64_t total, std::uint16_t localPort,
                   std::uint16_t remotePort) {
  SideResult res;
  auto udp = DialUdp(AddrPort(IPAddr::V4Loopback(), remotePort),
                     AddrPort(IPAddr::V4Loopback(), localPort));
  if (!udp) return res;
  auto counting = std::make_shared<Counting>(std::shared_ptr<DatagramConn>(std::move(*udp)));
  auto seedA = std::array<std::uint8_t, 32>{1}, seedB = std::array<std::uint8_t, 32>{2};
  auto self = crypto::KeyPairFromSeed(sender ? seedA : seedB);
  auto peer = crypto::KeyPairFromSeed(sender ? seedB : seedA);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  std::vector<std::uint8_t> buf(1 << 16, 0x5a);

  if (link) {
    auto cert = session::fileCertificate(self.privateKey);
    if (!cert) return res;
    auto l = session::openFileLink(ctx, counting, AddrPort(IPAddr::V4Loopback(), remotePort),
                                   *cert, peer.publicKey, sender);
    if (!l) {
      fmt::print(stderr, "link: {}\n", l.error().Message());
      return res;
    }
    std::shared_ptr<session::fileStack> s;
    if (sender) {
      auto d = (*l)->Dial(ctx);
      if (!d) return res;
      s = *d;
    } else {
      auto a = (*l)->Accept(ctx);
      if (!a) return res;
      s = *a;
    }
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t in0 = counting->in, out0 = counting->out;
    if (sender) {
      std::span<const std::uint8_t> chunk(buf.data(), 32768);
      for (std::uint64_t done = 0; done < total;) {
        auto piece = chunk.first(std::min<std::uint64_t>(chunk.size(), total - done));
        if (!s->Write(piece)) return res;
        done += piece.size();
      }
      // The reader's closing answer: it writes one byte once it has everything.
      std::uint8_t b;
      if (!s->Read(std::span(&b, 1))) return res;
    } else {
      while (res.bytes < total) {
        auto n = s->Read(std::span(buf.data(), 32768));
        if (!n) return res;
        res.bytes += *n;
      }
      const std::uint8_t done[1] = {1};
      if (!s->Write(done)) return res;
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.cpu = CpuSeconds() - cpu0;
    res.packetsIn = counting->in - in0;
    res.packetsOut = counting->out - out0;
    res.bytes = total;
    res.ok = true;
    std::this_thread::sleep_for(100ms);  // let the last acknowledgements go out
    (void)s->Close();
    (void)(*l)->Close();
    return res;
  }

  auto opts = [&] {
    return std::vector<sctp::AssociationOption>{
        sctp::WithNetConn(counting), sctp::WithBlockWrite(true), sctp::WithMTU(1150),
        sctp::WithMaxMessageSize(65536)};
  };
  auto assoc = sender ? sctp::ClientContext(ctx, opts()) : sctp::ServerWithOptions(opts());
  if (!assoc) return res;
  std::shared_ptr<sctp::Stream> st;
  if (sender) {
    auto s = (*assoc)->OpenStream(0, 53);
    if (!s) return res;
    st = *s;
  } else {
    auto s = (*assoc)->AcceptStream(ctx);
    if (!s) return res;
    st = *s;
  }
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t in0 = counting->in, out0 = counting->out;
  if (sender) {
    std::span<const std::uint8_t> msg(buf.data(), 16384);
    for (std::uint64_t done = 0; done < total;) {
      auto piece = msg.first(std::min<std::uint64_t>(msg.size(), total - done));
      if (!st->WriteSCTP(piece, 53)) return res;
      done += piece.size();
    }
    if (!st->ReadSCTP(buf)) return res;
  } else {
    while (res.bytes < total) {
      auto r = st->ReadSCTP(buf);
      if (!r) return res;
      res.bytes += r->n;
    }
    const std::uint8_t done[1] = {1};
    if (!st->WriteSCTP(done, 53)) return res;
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.cpu = CpuSeconds() - cpu0;
  res.packetsIn = counting->in - in0;
  res.packetsOut = counting->out - out0;
  res.bytes = total;
  res.ok = true;
  std::this_thread::sleep_for(100ms);
  (*assoc)->Abort("done");
  return res;
}

void Report(const char* name, const SideResult& s, const SideResult& r) {
  if (!s.ok || !r.ok) {
    fmt::print("{:<28} failed\n", name);
    return;
  }
  double gb = static_cast<double>(r.bytes) / 1e9;
  double secs = r.seconds;
  fmt::print("{:<28} {:8.1f} MB/s  {:9.0f} packets/s  CPU s/GB: sender {:.2f}  receiver {:.2f}\n",
             name, static_cast<double>(r.bytes) / 1e6 / secs,
             static_cast<double>(s.packetsOut) / s.seconds, s.cpu / gb, r.cpu / gb);
}

void RunPair(const char* name, bool link, std::uint64_t total) {
  std::uint16_t p1 = FreePort(), p2 = FreePort();
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    SideResult r = RunSide(false, link, total, p2, p1);
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  std::this_thread::sleep_for(50ms);  // the receiver's socket is bound first
  SideResult s = RunSide(true, link, total, p1, p2);
  SideResult r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  Report(name, s, r);
}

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
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    auto n = client->Seal(plain, record);
    if (!n || !server->Receive(std::span(record).first(*n), scratch)) {
      fmt::print("DTLS records: failed\n");
      return;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double gb = static_cast<double>(records * plain.size()) / 1e9;
  fmt::print("{:<28} {:8.1f} MB/s  {:9.0f} records/s  CPU s/GB: {:.2f} (seal and open)\n",
             "DTLS records in memory", static_cast<double>(records * plain.size()) / 1e6 / secs,
             static_cast<double>(records) / secs, (CpuSeconds() - cpu0) / gb);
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
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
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
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double gb = static_cast<double>(records * kPayload) / 1e9;
    fmt::print("{:<28} {:8.1f} MB/s  {:9.0f} records/s  CPU s/GB: {:.2f}\n",
               encrypt ? "AES-128-GCM seal 1163 B" : "AES-128-GCM open 1163 B",
               static_cast<double>(records * kPayload) / 1e6 / secs,
               static_cast<double>(records) / secs, (CpuSeconds() - cpu0) / gb);
  };
  run(true);
  run(false);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

}  // namespace
}  // namespace wd

int main(int argc, char** argv) {
  std::uint64_t total = 256ull << 20;
  std::string mode = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) total = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
  }
  fmt::print("{} bytes per run\n", total);
  if (mode == "all" || mode == "link") wd::RunPair("DTLS+SCTP+data channel", true, total);
  if (mode == "all" || mode == "sctp") wd::RunPair("SCTP alone", false, total);
  if (mode == "all" || mode == "records") wd::RunRecords(total);
  if (mode == "all" || mode == "aes") wd::RunAes(total);
  return 0;
}
