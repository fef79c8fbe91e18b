// The stored publication state is read back from a file the user can edit.
#include <cstdlib>

#include "keeper/internal/publication_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = wd::keeper::internal::decodePublicationState(std::span<const uint8_t>(data, size));
  if (!state) {
    if (!wd::Is(state.error(), wd::keeper::ErrPublicationStateCorrupt) &&
        !wd::Is(state.error(), wd::keeper::ErrPublicationStateVersion)) {
      std::abort();  // every refusal names one of the two sentinels
    }
    return 0;
  }
  // What was accepted is written back and read again unchanged.
  auto bytes = wd::keeper::internal::encodePublicationState(*state);
  if (!bytes) std::abort();
  auto again = wd::keeper::internal::decodePublicationState(*bytes);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
