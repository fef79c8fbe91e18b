// CPU per received chunk of the SCTP core's receive path when the peer makes it hold a lot:
// messages held behind a withheld first one, a message's fragments in reverse, unordered
// messages left incomplete. Each run hands N crafted packets (one chunk each) to a core after a
// real handshake, on one thread, with no I/O and a receive buffer large enough to hold them all;
// the time per chunk should not grow with N.
//
//   sctp_core_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sctp/core.h"
#include "sctp/core_pair_testing.h"

namespace wd::sctp {
namespace {

CoreConfig Config(bool interleave, std::uint32_t maxMessage) {
  CoreConfig c;
  c.enableInterleaving = interleave;
  c.maxReceiveBufferSize = 1u << 30;
  c.maxMessageSize = maxMessage;
  return c;
}

// Two cores through the handshake; the benchmark then speaks for the client to the server.
struct Pair : testing::CorePair {
  std::uint32_t nextTSN = 0;

  Pair(bool interleave, std::uint32_t maxMessage)
      : CorePair(Config(interleave, maxMessage), Config(interleave, maxMessage)) {
    Handshake();
    nextTSN = a->MyNextTSN();
  }

  // One chunk in a packet to the server, through the codec as the reader would hand it over.
  void Send(const ChunkPayloadData& d) {
    Packet p{5000, 5000, b->MyVerificationTag(), {d}};
    auto bytes = MarshalPacket(p, true);
    auto owner = std::make_shared<Buffer>(std::move(*bytes));
    auto q = UnmarshalPacket(*owner);
    (void)b->HandlePacket(now, *q, owner, SharedBufferCost(*owner));
    if (b->WantsWrite()) (void)b->Gather(now);  // its SACKs go nowhere
  }
};

ChunkPayloadData Chunk(bool iData, std::uint32_t tsn, std::uint32_t mid, const std::uint8_t* byte) {
  ChunkPayloadData d;
  d.iData = iData;
  d.tsn = tsn;
  d.streamIdentifier = 1;
  d.messageIdentifier = mid;
  d.streamSequenceNumber = static_cast<std::uint16_t>(mid);
  d.beginningFragment = d.endingFragment = true;
  d.payloadType = 53;
  d.userData = ByteView(byte, 1);
  return d;
}

// An honest flow for comparison: 64 KiB messages of full-sized chunks, in order, each read as
// it completes.
void BM_InOrderMessages(benchmark::State& state) {
  const bool iData = state.range(0) != 0;
  Pair pair(iData, 65536);
  auto stream = *pair.b->OpenStream(1, 53);  // the chunks below are on stream 1
  Buffer message(65536, 7), buf(65536);
  const std::size_t size = iData ? 1116 : 1120;
  std::uint32_t tsn = pair.nextTSN, mid = 0;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off < message.size(); off += size, ++chunks) {
      ChunkPayloadData d = Chunk(iData, tsn++, mid, message.data() + off);
      d.userData = ByteView(message).subspan(off, std::min(size, message.size() - off));
      d.beginningFragment = off == 0;
      d.endingFragment = off + size >= message.size();
      d.fragmentSequenceNumber = static_cast<std::uint32_t>(off / size);
      pair.Send(d);
    }
    ++mid;
    if (!pair.b->ReadMessage(stream, buf)) state.SkipWithError("message not read");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
}

// N one-byte ordered messages after the first, which comes last: everything is held until then.
// (TSNs run in sending order, so the receive TSN window never refuses one.)
void BM_HeldOrderedMessages(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::uint8_t byte = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair(true, 65536);
    state.ResumeTiming();
    for (std::uint32_t i = 1; i <= n; ++i) pair.Send(Chunk(true, pair.nextTSN + i - 1, i, &byte));
    pair.Send(Chunk(true, pair.nextTSN + n, 0, &byte));
    benchmark::DoNotOptimize(pair.b->HeldBytes());
  }
  state.SetItemsProcessed(state.iterations() * (n + 1));
}

// One message of N one-byte fragments arriving last fragment first.
void BM_FragmentsInReverse(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::uint8_t byte = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair(true, n);
    state.ResumeTiming();
    for (std::uint32_t i = n; i-- > 0;) {
      auto d = Chunk(true, pair.nextTSN + (n - 1 - i), 0, &byte);
      d.fragmentSequenceNumber = i;
      d.beginningFragment = i == 0;
      d.endingFragment = i == n - 1;
      pair.Send(d);
    }
    benchmark::DoNotOptimize(pair.b->HeldBytes());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Unordered fragments that never complete: the first fragments of N I-DATA messages, or N
// middle fragments of one DATA message.
void BM_IncompleteUnordered(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool iData = state.range(1) != 0;
  const std::uint8_t byte = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair(iData, 65536);
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto d = Chunk(iData, pair.nextTSN + i, i, &byte);
      d.unordered = true;
      d.beginningFragment = iData;
      d.endingFragment = false;
      pair.Send(d);
    }
    benchmark::DoNotOptimize(pair.b->HeldBytes());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_InOrderMessages)->Arg(1)->Arg(0);
BENCHMARK(BM_HeldOrderedMessages)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FragmentsInReverse)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncompleteUnordered)
    ->Args({4000, 1})
    ->Args({16000, 1})
    ->Args({64000, 1})
    ->Args({4000, 0})
    ->Args({16000, 0})
    ->Args({64000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wd::sctp

BENCHMARK_MAIN();
