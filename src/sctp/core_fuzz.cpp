// Fuzz target: an association core fed hostile packets after a real handshake. Two cores with
// seeded random sources and a small receive buffer complete the handshake and exchange a little
// data; then the input is read as a series of packets for one of them (the first byte picks the
// server or the client side). Between packets virtual time moves, timers run, and both the
// core's output and its streams are drained, as a driver would. Runs repeat exactly for a given
// input. After every packet the memory the core holds for reading must stay near its receive
// buffer, both as it counts it and, in sanitizer builds, as the allocator sees it.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sctp/core.h"
#include "sctp/core_pair_testing.h"
#include "sctp/heap_testing.h"

namespace {

using namespace wd;
using namespace wd::sctp;

constexpr std::uint32_t kReceiveBuffer = 16384;

void Drain(AssociationCore& c, MonoTime now, std::vector<StreamHandle>& streams) {
  while (auto s = c.TakeAccepted()) streams.push_back(*s);
  std::uint8_t buf[70000];
  for (auto& s : streams)
    for (int i = 0; i < 8 && c.ReadMessage(s, buf); ++i) {
    }
  (void)c.TakeEvents();
  (void)c.Gather(now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CoreConfig ca, cb;
  ca.name = "client";
  cb.name = "server";
  ca.maxReceiveBufferSize = cb.maxReceiveBufferSize = kReceiveBuffer;
  wd::sctp::testing::CorePair pair(ca, cb);
  if (!pair.Handshake()) __builtin_trap();
  // Some data each way, so there is something in flight and something to read.
  std::uint8_t msg[3000] = {};
  for (auto* c : {pair.a.get(), pair.b.get()})
    if (auto s = c->OpenStream(1, 53)) (void)c->SubmitMessage(c->PrepareMessage(*s, msg, 53));
  pair.Exchange();

  AssociationCore& target = (data[0] & 1) ? *pair.b : *pair.a;
  std::vector<StreamHandle> streams;
  // What the core may hold for reading: a little over its buffer (MaxHeldBytes, which must
  // itself stay within twice the buffer) and the one chunk taken before it was full. The
  // allocator sees that twice over at most, with what the input can build besides (stream
  // records, skips for streams not yet seen, replies), a few dozen bytes per input byte.
  if (target.MaxHeldBytes() > 2 * kReceiveBuffer) __builtin_trap();
  const std::uint64_t heldLimit = target.MaxHeldBytes() + 4096;
  const auto heapBefore = wd::sctp::testing::HeapInUse();
  const std::size_t heapLimit = 2 * heldLimit + 64 * size + 256 * 1024;
  std::size_t pos = 1;
  while (pos + 2 <= size) {
    std::size_t len = (std::size_t{data[pos]} << 8 | data[pos + 1]) % 2048;
    std::uint8_t flags = pos + 2 < size ? data[pos + 2] : 0;
    pos += 3;
    if (pos > size) break;
    len = std::min(len, size - pos);
    Buffer raw(data + pos, data + pos + len);
    pos += len;
    // Most packets get the right ports and tag, so they reach the chunk handlers.
    if (!(flags & 1) && raw.size() >= 12) {
      std::uint32_t tag = target.MyVerificationTag();
      std::uint8_t hdr[8] = {0x13, 0x88, 0x13, 0x88, static_cast<std::uint8_t>(tag >> 24),
                             static_cast<std::uint8_t>(tag >> 16),
                             static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
      std::copy(hdr, hdr + 8, raw.begin());
    }
    if (raw.size() >= 12) StampChecksum(raw);
    auto owner = std::make_shared<Buffer>(std::move(raw));
    auto p = UnmarshalPacket(*owner);
    if (p && !target.HandlePacket(pair.now, *p, owner, (flags & 2) ? SharedBufferCost(*owner) : 0))
      target.OnTransportClosed(ErrEOF);
    pair.now += std::chrono::milliseconds(flags >> 2);
    target.FireTimers(pair.now);
    Drain(target, pair.now, streams);
    if (target.HeldBytes() > heldLimit) __builtin_trap();
    if (heapBefore && *wd::sctp::testing::HeapInUse() > *heapBefore + heapLimit) __builtin_trap();
  }
  return 0;
}
