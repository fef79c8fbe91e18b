// Key-value records against the local ledger node (three endpoints): how long a publication
// takes until confirmed, how long until a receiver on another object reads it, how many
// publications per second one publisher completes, and what the receiver's "unchanged" shortcut
// costs next to a full read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/random.h"
#include "kv/blob.h"
#include "kv/publisher.h"
#include "kv/receiver.h"
#include "sdk/keys.h"
#include "sdk/local_node.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock span to fractional milliseconds, the unit of every figure printed.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its samples by value and sorts them; quantiles use the truncated index q*(n-1), so with
// n=40 the median is v[19] and p90 is v[35]. v must not be empty, which rounds ≥ 1 ensures.
void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("%-34s n=%-4zu median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", name, v.size(),
              at(0.5), at(0.9), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  // A non-numeric or zero argument makes atoi give 0, which is raised to one round.
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  wd::sdk::LocalNodeOptions options;
  options.endpoints = 3;
  auto node = wd::sdk::LocalNode::Start(options);
  if (!node) {
    std::fprintf(stderr, "ledger node: %s\n", node.error().Message().c_str());
    return 1;
  }
  const wd::sdk::KeyPair key = wd::sdk::KeyPairFromSeed(wd::crypto::RandomArray<32>());
  const std::string lock = wd::HexEncode(wd::kv::blob::LockingScriptHash(key.Public));
  // Gives the key's locking script hash an output to spend before any publication; a refused mint
  // exits with status 1 and no message.
  if (!(*node)->Control({{"cmd", "mint"}, {"lock", lock}, {"value", 1'000'000'000}, {"state", "frozen"}}))
    return 1;
  auto roster = std::make_shared<wd::sdk::FixedRoster>((*node)->Endpoints());
  auto pub = wd::kv::NewPublisher(key.Private, roster,
                                  {wd::kv::WithPollInterval(std::chrono::milliseconds(20))});
  if (!pub) return 1;
  auto receiver = wd::kv::NewReceiver(key.Public, roster);
  const wd::Context ctx = wd::Context::Background();
  // Init must succeed before the first PublishIfDiffers.
  if (auto s = (*pub)->Init(ctx); !s) {
    std::fprintf(stderr, "init: %s\n", s.error().Message().c_str());
    return 1;
  }

  // Node requests of one publication: reset the counters, publish, read them back.
  (void)(*node)->Control({{"cmd", "reset_stats"}});
  // This warm-up value is 300 'z' bytes; no loop value equals it, since each carries a numeric
  // suffix (round 25 is 300 'z' then "25"), so round 0 still publishes.
  if (!(*pub)->PublishIfDiffers(ctx, std::vector<std::uint8_t>(300, 'z'))) return 1;
  if (auto stats = (*node)->Control({{"cmd", "stats"}})) {
    int push = 0, spendable = 0, utxos = 0;
    // Each counter is summed across all endpoints; an endpoint lacking a key adds 0.
    for (const auto& ep : (*stats)["endpoints"]) {
      push += ep["requests"].value("131", 0);
      spendable += ep["requests"].value("132", 0);
      utxos += ep["requests"].value("133", 0);
    }
    std::printf("requests of one publication: push %d, is_spendable %d, get_utxos %d\n", push,
                spendable, utxos);
  }

  std::vector<double> publish, receive, endToEnd, unchanged;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // A signaling-sized value (ICE credentials and a few candidates).
    std::string value(300, 'a' + i % 26);
    value += std::to_string(i);
    const auto t0 = Clock::now();
    if (auto s = (*pub)->PublishIfDiffers(ctx, std::vector<std::uint8_t>(value.begin(), value.end()));
        !s) {
      std::fprintf(stderr, "publish %d: %s\n", i, s.error().Message().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    // The first read must return the new value; the second, with nothing changed, must return an
    // empty optional, else the run exits with 1.
    auto got = receiver->ReceiveIfDiffers(ctx);
    const auto t2 = Clock::now();
    if (!got || !got->has_value()) {
      std::fprintf(stderr, "receive %d failed\n", i);
      return 1;
    }
    auto same = receiver->ReceiveIfDiffers(ctx);
    const auto t3 = Clock::now();
    if (!same || same->has_value()) return 1;
    publish.push_back(Ms(t1 - t0));
    receive.push_back(Ms(t2 - t1));
    endToEnd.push_back(Ms(t2 - t0));
    unchanged.push_back(Ms(t3 - t2));
  }
  // Spans all rounds including both reads, so the rate below counts each publication with its two
  // reads.
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  Report("publish (until confirmed)", publish);
  Report("receive of a new value (full read)", receive);
  Report("publish-to-receive", endToEnd);
  Report("receive unchanged (shortcut)", unchanged);
  std::printf("publications per second (one publisher, each followed by two reads): %.1f\n",
              rounds / total);
  return 0;
}
