// Throughput of the checksums and MACs on the packet path: CRC32c for every SCTP packet (both
// implementations, to show what the hardware path buys), SHA-256 and HMAC-SHA1 (STUN
// MESSAGE-INTEGRITY).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/crc32.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace {

using namespace wd::crypto;

// Each call passes the previous result back in as `crc`, so every iteration depends on the last
// and the loop cannot be folded away; the buffer is filled once, outside the timed loop.
template <uint32_t (*Fn)(std::span<const uint8_t>, uint32_t)>
void BM_Checksum(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = Fn(data, crc);
    benchmark::DoNotOptimize(crc);
  }
  // Bytes per iteration times iterations gives the throughput, e.g. 1,000 iterations of the 1 MiB
  // argument count 1,048,576,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state) {
  // On a CPU without the instruction the benchmark is reported as an error and returns before the
  // shared loop runs.
  if (!HasCrc32cHardware()) {
    state.SkipWithError("no SSE4.2 on this CPU");
    return;
  }
  BM_Checksum<Crc32cHardware>(state);
}

void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HmacSha1OneShot(benchmark::State& state) {
  const std::vector<uint8_t> key = RandomBytes(22);
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha1(key, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HmacSha1Reused(benchmark::State& state) {
  const std::vector<uint8_t> key = RandomBytes(22);
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  // The key is given once here, so each timed iteration measures only Update and Final; the
  // one-shot version above pays for the key with every message.
  HmacSha1Hasher mac(key);
  for (auto _ : state) benchmark::DoNotOptimize(mac.Update(data).Final());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32cHardware)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
// The template instances get readable names with Name, and share the hardware version's sizes so
// the rows line up.
BENCHMARK(BM_Checksum<Crc32cPortable>)->Name("BM_Crc32cPortable")->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Checksum<Crc32>)->Name("BM_Crc32Zlib")->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_HmacSha1OneShot)->Arg(100)->Arg(1 << 10);
BENCHMARK(BM_HmacSha1Reused)->Arg(100)->Arg(1 << 10);

}  // namespace

BENCHMARK_MAIN();
