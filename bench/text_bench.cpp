// Costs on the packet path: parsing a STUN-like header and attribute list with ByteReader,
// writing one with ByteWriter, hex and Base64 of key-sized values, and what a log call costs
// when its level is disabled (the common case for per-packet trace lines).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/log_leveled.h"
#include "base/text.h"

namespace {

// A 20-byte header (type 1, a length placeholder, a fixed 32-bit value, 12 zero bytes) followed by
// six attributes of 4 header bytes and 8 body bytes each, so 20 + 6 * 12 = 92 bytes.
std::vector<std::uint8_t> StunLike() {
  wd::ByteWriter w;
  w.U16BE(0x0001);
  w.U16BE(0);
  w.U32BE(0x2112A442);
  w.Zeros(12);
  for (int i = 0; i < 6; ++i) {
    w.U16BE(static_cast<std::uint16_t>(0x8000 + i));
    w.U16BE(8);
    w.U64BE(0x0102030405060708ULL * static_cast<std::uint64_t>(i + 1));
  }
  std::vector<std::uint8_t> out = w.Take();
  // The length at offset 2 counts only the attribute bytes after the header: 92 - 20 = 72.
  wd::PutU16BE(std::span<std::uint8_t>(out).subspan(2),
               static_cast<std::uint16_t>(out.size() - 20));
  return out;
}

void BM_ByteReaderParse(benchmark::State& state) {
  const auto packet = StunLike();
  for (auto _ : state) {
    // A fresh reader on each pass, so every parse starts at offset 0.
    wd::ByteReader r(packet);
    std::uint32_t sum = r.U16BE();
    auto length = r.U16BE();
    sum += r.U32BE();
    r.Skip(12);
    // The attributes are read through a sub-reader over just the declared 72 bytes, so the loop
    // stays inside that region.
    wd::ByteReader attrs(r.Bytes(length));
    // The loop ends once the sub-reader is empty or no longer reports Ok.
    while (!attrs.Empty() && attrs.Ok()) {
      sum += attrs.U16BE();
      auto body = attrs.Bytes(attrs.U16BE());
      sum += static_cast<std::uint32_t>(body.size());
    }
    // Handing the sum and the reader's state to DoNotOptimize keeps the compiler from dropping the
    // reads.
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(r.Ok());
  }
  // 92 bytes are counted per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ByteReaderParse);

void BM_ByteWriterBuild(benchmark::State& state) {
  std::vector<std::uint8_t> reuse;
  for (auto _ : state) {
    // The vector is moved into the writer and taken back out on each pass, so its storage can
    // carry over to the next build.
    reuse.clear();
    wd::ByteWriter w(std::move(reuse));
    w.U16BE(1);
    w.U16BE(0);
    w.U32BE(0x2112A442);
    w.Zeros(12);
    for (int i = 0; i < 6; ++i) {
      w.U16BE(static_cast<std::uint16_t>(i));
      w.U16BE(8);
      w.U64BE(static_cast<std::uint64_t>(i));
    }
    // The same patch as in StunLike: 92 - 20 = 72 at offset 2.
    w.PutU16BEAt(2, static_cast<std::uint16_t>(w.Size() - 20));
    reuse = w.Take();
    benchmark::DoNotOptimize(reuse.data());
  }
}
BENCHMARK(BM_ByteWriterBuild);

void BM_HexEncode32(benchmark::State& state) {
  std::vector<std::uint8_t> key(32, 0xA7);
  for (auto _ : state) benchmark::DoNotOptimize(wd::HexEncode(key));
}
BENCHMARK(BM_HexEncode32);

void BM_HexDecode64(benchmark::State& state) {
  // 32 bytes encode to 64 hex characters, which are decoded back into a 32-byte buffer.
  const std::string text = wd::HexEncode(std::vector<std::uint8_t>(32, 0xA7));
  std::uint8_t out[32];
  for (auto _ : state) benchmark::DoNotOptimize(wd::HexDecodeInto(text, out));
}
BENCHMARK(BM_HexDecode64);

void BM_Base64RoundTrip1K(benchmark::State& state) {
  std::vector<std::uint8_t> data(1024);
  // Each byte is i * 7 cut to 8 bits, for example i = 40 gives 280 - 256 = 24.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(wd::Base64Decode(wd::Base64Encode(data)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64RoundTrip1K);

// Reports only levels at or above kInfo as enabled, and drops every record it is handed.
class Discard : public wd::Handler {
 public:
  bool Enabled(wd::Level level) const override { return level >= wd::Level::kInfo; }
  void Handle(const wd::Record&) override {}
};

void BM_StructuredLogDisabled(benchmark::State& state) {
  wd::Logger log(std::make_shared<Discard>());
  std::uint64_t n = 0;
  // `++n` gives every call a different argument, so the call cannot be folded into a constant.
  for (auto _ : state) log.Trace("packet", "bytes", ++n, "from", "192.0.2.1:3478");
}
BENCHMARK(BM_StructuredLogDisabled);

void BM_LeveledTracefSilent(benchmark::State& state) {
  auto log = wd::SilentLoggerFactory()->NewLogger("ice");
  std::uint64_t n = 0;
  for (auto _ : state) log->Tracef("operation=udp-write bytes={} to={}", ++n, "192.0.2.1:3478");
}
BENCHMARK(BM_LeveledTracefSilent);

void BM_StructuredLogEnabledText(benchmark::State& state) {
  std::size_t bytes = 0;
  // The handler is enabled from kTrace and sums the length of every formatted line, so each Trace
  // call is formatted in full.
  wd::Logger log(std::make_shared<wd::TextHandler>(
      [&](std::string_view line) { bytes += line.size(); }, wd::Level::kTrace));
  std::uint64_t n = 0;
  for (auto _ : state) log.Trace("packet", "bytes", ++n, "from", "192.0.2.1:3478");
  // Reading the captured total keeps the formatting from being optimized away.
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_StructuredLogEnabledText);

}  // namespace

BENCHMARK_MAIN();
