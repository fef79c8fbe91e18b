// The durable copy of the local advertisement, so that a restarted program publishes the same
// credentials and candidates again instead of minting new ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "keeper/errors.h"
#include "keeper/record.h"
#include "keeper/services.h"

namespace wd::keeper::internal {

struct publicationState {
  UfragBytes UfragPart{};
  std::string Password;
  std::vector<std::string> CandidateLines;  // in advertisement order
  bool IsSymmetric = false;
  std::optional<AddrPort> RelayServer;  // the relay's TURN server when the relay was advertised
  bool operator==(const publicationState&) const = default;
};

// The one key the keeper itself uses in the store.
inline constexpr std::string_view kPublicationStateKey = "keeper/publication";
// How long the start-up read may take.
inline constexpr Duration kPublicationStateLoadTimeout = std::chrono::seconds(5);

// Compact JSON: {"version":1,"ufragPart":<padded Base64>,"password":..,"candidates":[..],
// "isSymmetric":..,"relayServer":"a.b.c.d:port"}; "relayServer" only when set.
Result<std::vector<std::uint8_t>> encodePublicationState(const publicationState& state);

// Reads outside input: member names match without regard to case, unknown members are
// ignored, a repeated member keeps its last value. Every refusal wraps one of the two
// sentinels above.
Result<publicationState> decodePublicationState(std::span<const std::uint8_t> bytes);

// The stored state, or nothing when the store fails, answers nothing within 5 s on `clock`, or
// holds a document that does not decode. Nothing is reported; a bad document is overwritten by
// the next persist.
std::optional<publicationState> loadPublicationState(Store& store, Clock& clock);

}  // namespace wd::keeper::internal
