// Decoder fuzz target: any datagram either fails to decode or gives a message whose every
// attribute reader and check runs without fault and whose bytes decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wd::stun;
  const std::span<const uint8_t> d(data, size);
  (void)DecodeChannelData(d);
  auto m = Message::Decode(d);
  if (!m) return 0;
  if (!IsExactMessage(d)) std::abort();
  static const uint8_t kKey[] = {'p', 'w'};
  (void)m->VerifyIntegrity(kKey);
  (void)m->VerifyFingerprint();
  (void)m->GetErrorCode();
  (void)m->GetChannelNumber();
  (void)ResponseError(*m);
  (void)m->String();
  for (AttrType t : m->AttrTypes()) {
    (void)m->GetText(t);
    (void)m->GetUint32(t);
    (void)m->GetUint64(t);
    (void)m->GetXorAddress(t);
    (void)m->GetAddress(t);
  }
  auto again = Message::Decode(m->Bytes());
  if (!again || again->AttrTypes() != m->AttrTypes() || again->Id() != m->Id() ||
      again->Type() != m->Type())
    std::abort();
  return 0;
}
