// First-contact routing fuzz target: whatever a stranger sends, classifying it never faults,
// and only a well-formed Binding request with a USERNAME yields a ufrag to route by, namely the
// USERNAME up to its first colon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ice/udp_mux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wd;
  const std::span<const uint8_t> d(data, size);
  auto fc = ice::ClassifyFirstContact(d);
  if (fc.kind == ice::FirstContact::Kind::kNotStun) {
    if (stun::IsExactMessage(d)) std::abort();
    return 0;
  }
  if (!stun::IsExactMessage(d)) std::abort();
  if (fc.kind == ice::FirstContact::Kind::kUndecodable) {
    if (!fc.error || fc.message) std::abort();
    return 0;
  }
  if (!fc.message) std::abort();
  if (fc.kind != ice::FirstContact::Kind::kRequest) return 0;
  if (fc.message->Type() !=
      stun::MessageType{stun::Method::kBinding, stun::Class::kRequest})
    std::abort();
  auto username = fc.message->GetText(stun::AttrType::kUsername);
  if (!username || !username->starts_with(fc.ufrag) ||
      fc.ufrag.find(':') != std::string::npos)
    std::abort();
  if (fc.ufrag.size() < username->size() && (*username)[fc.ufrag.size()] != ':') std::abort();
  // The unknown-ufrag path checks integrity with a resolved password.
  static const uint8_t kPassword[] = {'p', 'w'};
  (void)fc.message->VerifyIntegrity(kPassword);
  return 0;
}
