// DTLS datagrams fed to the server side of an established connection. The first byte chooses
// what the rest is: bit 0 set, a payload that the client seals into a genuine record, followed by
// the remaining bytes in the same datagram; otherwise the raw datagram. Whatever arrives, the
// core must neither crash nor leak; a connection the input ended is made anew.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/ed25519.h"
#include "dtls/core.h"

namespace {

using wd::dtls::Core;

struct Link {
  std::unique_ptr<Core> client, server;
};

bool Pump(Core& from, Core& to, std::vector<std::uint8_t>& scratch) {
  std::vector<std::vector<std::uint8_t>> out;
  from.TakeOutput(out);
  for (auto& d : out) {
    if (!to.Receive(d, scratch)) return false;
  }
  return true;
}

Link Establish() {
  static const auto clientKeys = wd::crypto::KeyPairFromSeed(std::array<std::uint8_t, 32>{1});
  static const auto serverKeys = wd::crypto::KeyPairFromSeed(std::array<std::uint8_t, 32>{2});
  auto now = std::chrono::system_clock::now();
  wd::dtls::Config cc, sc;
  cc.certificate = *wd::dtls::SelfSignedCertificate(clientKeys.privateKey, now);
  cc.peerKey = serverKeys.publicKey;
  sc.certificate = *wd::dtls::SelfSignedCertificate(serverKeys.privateKey, now);
  sc.peerKey = clientKeys.publicKey;
  Link l{std::move(*Core::New(wd::dtls::Role::kClient, cc)),
         std::move(*Core::New(wd::dtls::Role::kServer, sc))};
  (void)l.server->Start();
  (void)l.client->Start();
  std::vector<std::uint8_t> scratch(16384);
  for (int i = 0; i < 10 && !(l.client->Established() && l.server->Established()); ++i) {
    if (!Pump(*l.client, *l.server, scratch) || !Pump(*l.server, *l.client, scratch)) break;
  }
  if (!l.client->Established() || !l.server->Established()) std::abort();
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link link = Establish();
  if (link.server->Ended()) link = Establish();
  if (size == 0) return 0;
  std::vector<std::uint8_t> datagram;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::size_t take = std::min<std::size_t>(rest.size(), link.client->DataMTU());
    datagram.resize(take + Core::kDatagramOverhead);
    auto n = link.client->Seal(rest.first(take), datagram);
    datagram.resize(n ? *n : 0);
    datagram.insert(datagram.end(), rest.begin() + static_cast<long>(take), rest.end());
  } else {
    datagram.assign(rest.begin(), rest.end());
  }
  std::vector<std::uint8_t> out(16384);
  auto r = link.server->Receive(datagram, out);
  while (r && link.server->HasPending()) r = link.server->ReadPending(out);
  std::vector<std::vector<std::uint8_t>> replies;
  link.server->TakeOutput(replies);
  return 0;
}
