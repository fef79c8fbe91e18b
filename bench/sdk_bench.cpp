// Ledger client against the local ledger node on loopback: exchanges per second (one TCP
// connection each), spendability checks per second through the failover path, push latency of
// real funding transactions, and the offline cost of building a signed transaction.
// Starts the node itself (WD_SOURCE_DIR names the repository root; else the configured tree).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "crypto/random.h"
#include "sdk/keys.h"
#include "sdk/local_node.h"
#include "sdk/ops.h"
#include "sdk/round_trip.h"
#include "sdk/wire.h"

using namespace wd;
using namespace wd::sdk;
using Steady = std::chrono::steady_clock;

namespace {

const char* kSeedHex = "5eed000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
constexpr std::uint64_t kSeedValue = 92233720368547ull;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

void PrintLatency(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("%-44s n=%zu p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms\n", what, ms.size(),
              at(0.5), at(0.9), at(0.99), ms.back());
}

}  // namespace

int main() {
  auto started = LocalNode::Start({.endpoints = 3, .seedHex = kSeedHex});
  if (!started) {
    std::fprintf(stderr, "cannot start the local ledger node: %s\n", started.error().Message().c_str());
    return 1;
  }
  LocalNode& node = **started;
  const std::vector<AddrPort> all = node.Endpoints();
  const Context ctx = Context::Background();
  Seed seed{};
  (void)HexDecodeInto(kSeedHex, seed);

  // Raw exchanges: one connection, request and answer each. The node's pool workers may still
  // be finishing right after the ready line; a warm-up keeps them out of the figure.
  {
    const int n = 2000;
    Hash h{};
    const Bytes request = IsSpendableRequest(h);
    for (int i = 0; i < 300; ++i) (void)RoundTrip(ctx, all[0], kMsgIsSpendable, request);
    const auto t0 = Steady::now();
    int failures = 0;
    for (int i = 0; i < n; ++i)
      if (!RoundTrip(ctx, all[0], kMsgIsSpendable, request).answer) ++failures;
    const double s = Seconds(Steady::now() - t0);
    std::printf("%-44s %.0f round trips/s (%d in %.2f s, %d failed)\n", "RoundTrip is_spendable, one endpoint",
                n / s, n, s, failures);
  }
  // Through the operation: roster pull (fresh, from memory), shuffle, budgeted attempt.
  {
    auto roster = NewRoster(all);
    if (!roster || !(*roster)->Pull(ctx)) return 1;
    const int n = 2000;
    Hash h{};
    const auto t0 = Steady::now();
    for (int i = 0; i < n; ++i) (void)CheckSpendable(ctx, roster->get(), h);
    const double s = Seconds(Steady::now() - t0);
    std::printf("%-44s %.0f calls/s\n", "CheckSpendable, voted roster of 3", n / s);
  }
  // Offline build cost: one input, one key, one output.
  {
    auto seedOut = ReconstructSeedUTXO(seed, 1000, {.version = 0, .value = kSeedValue, .data = {}});
    Transaction tx;
    tx.inputs.push_back({.utxo = seedOut->utxo, .lockingScript = seedOut->lockingScript, .keys = {seedOut->keyPair}});
    tx.outputs.push_back({.value = kSeedValue, .lockingScript = LockByPublicKey(seedOut->keyPair.Public), .data = {}});
    const int n = 5000;
    const auto t0 = Steady::now();
    for (int i = 0; i < n; ++i) (void)Build(tx, 0);
    const double s = Seconds(Steady::now() - t0);
    std::printf("%-44s %.0f builds/s (%.1f us each)\n", "Build (sign, verify, pack) 1-in 1-out", n / s, s / n * 1e6);
  }
  // Push latency: each push moves a different seed output to a fresh key.
  for (int endpoints : {1, 3}) {
    std::vector<AddrPort> list(all.begin(), all.begin() + endpoints);
    FixedRoster roster{list};
    std::vector<double> ms;
    int rejected = 0;
    const std::uint32_t first = endpoints == 1 ? 2000 : 3000;
    for (std::uint32_t i = first; i < first + 300; ++i) {
      auto seedOut = ReconstructSeedUTXO(seed, i, {.version = 0, .value = kSeedValue, .data = {}});
      const KeyPair fresh = KeyPairFromSeed(crypto::RandomArray<32>());
      Transaction tx;
      tx.inputs.push_back({.utxo = seedOut->utxo, .lockingScript = seedOut->lockingScript, .keys = {seedOut->keyPair}});
      tx.outputs.push_back({.value = kSeedValue, .lockingScript = LockByPublicKey(fresh.Public), .data = {}});
      const auto t0 = Steady::now();
      auto out = PushTransaction(ctx, &roster, tx);
      ms.push_back(Seconds(Steady::now() - t0) * 1000);
      if (!out.result.accepted) ++rejected;
    }
    char what[64];
    std::snprintf(what, sizeof what, "PushTransaction, fixed roster of %d", endpoints);
    PrintLatency(what, ms);
    if (rejected != 0) std::printf("  (%d pushes not accepted)\n", rejected);
  }
  return 0;
}
