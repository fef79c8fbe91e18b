// Check core fuzz target: any datagram fed to a started checker with pairs, as if it came from
// a known remote or from a stranger, is handled without a fault, and whatever the core answers
// is a STUN message it could decode itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ice/checker_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wd;
  using namespace wd::ice;
  static SeededRandom rng(1);
  if (size < 1) return 0;
  const bool controlling = data[0] & 1;
  const bool fromStranger = data[0] & 2;
  const std::span<const uint8_t> d(data + 1, size - 1);

  CheckerConfig cfg = testing::KeeperConfig();
  cfg.tieBreaker = 0x8000000000000000ull;
  Checker c(cfg, rng);
  c.SetLocalCredentials("ufragA", "passwordA-passwordA-pass");
  c.SetRemoteCredentials("ufragB", "passwordB-passwordB-pass");
  auto local = testing::Host("192.0.2.1", 1000);
  (void)c.AddLocalCandidate(local);  // a fresh checker has no duplicate
  (void)c.AddRemoteCandidate(testing::Host("192.0.2.2", 2000), testing::kT0);  // no limits
  (void)c.Start(controlling, testing::kT0);  // first start
  (void)c.RunPass(testing::kT0);             // sends checks, so responses can match
  (void)c.TakeOutbound();
  const AddrPort source = fromStranger ? testing::Addr("203.0.113.9", 9) : testing::Addr("192.0.2.2", 2000);
  (void)c.HandleInboundDatagram(d, local, source, testing::kT0 + std::chrono::milliseconds(5));
  (void)c.RunPass(testing::kT0 + std::chrono::milliseconds(200));
  for (const auto& o : c.TakeOutbound())
    if (!stun::Message::Decode(o.bytes)) std::abort();
  (void)c.TakeEvents();
  return 0;
}
