// The record each side publishes (its half of the ICE user name fragment, its ICE password and
// the candidates it offers), the credentials in it, which candidates the local record carries,
// and the check applied to every record fetched from a peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/random.h"
#include "ice/candidate.h"
#include "keeper/errors.h"

namespace wd::keeper {

using UfragBytes = std::array<std::uint8_t, 16>;

struct Record {
  UfragBytes UfragPart{};
  std::string Password;  // 24 characters of the standard Base64 alphabet
  std::vector<ice::CandidatePtr> Candidates;

  // A receiver answers with the zero record when nothing new was published.
  bool IsZero() const;
};

// ---- credentials ----

// 16 bytes from `random` (the system's CSPRNG in the product).
UfragBytes generateUfragPart(RandomSource& random);
// 18 random bytes as unpadded standard Base64: 24 characters, 144 bits.
std::string generatePassword(RandomSource& random);
// The 16 bytes as unpadded standard Base64: 22 characters.
std::string encodeUfragPart(const UfragBytes& part);
// (local, remote): local = own ++ peer, remote = peer ++ own (encoded parts, 44 characters
// each), so each side's remote fragment is the other side's local one.
std::pair<std::string, std::string> sessionUfrags(const UfragBytes& own, const UfragBytes& peer);

// ---- what the local record carries ----

struct RecordContentInput {
  std::optional<AddrPort> StaticExternal;
  std::vector<IPAddr> HostAddrs;
  std::uint16_t DirectPort = 0;
  bool NATDefined = false;
  bool IsSymmetric = false;
  std::optional<AddrPort> Mapped;
  bool RelayActive = false;
  std::optional<AddrPort> RelayedAddr;
  bool RelayExhausted = false;
};

struct RecordContent {
  std::vector<ice::CandidatePtr> Candidates;
};

// The candidates the local record should carry; nullopt when they cannot be known yet (NAT
// undetermined, or symmetric with the relay neither active nor given up). A candidate
// constructor's error is returned unchanged.
Result<std::optional<RecordContent>> desiredRecordContent(const RecordContentInput& in);

Result<ice::CandidatePtr> newSrflxCandidate(AddrPort mapped);
Result<ice::CandidatePtr> newRelayCandidate(AddrPort relayed);

// ---- comparing and converting ----

std::vector<std::string> marshalCandidates(const std::vector<ice::CandidatePtr>& candidates);
// The first line that does not parse ends it with the parser's error.
Result<std::vector<ice::CandidatePtr>> parseCandidateLines(const std::vector<std::string>& lines);
// Equal as sets of texts: order and repeats do not matter.
bool recordLinesSetEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Same ufrag part, same password, candidate lines equal as sets.
bool sameRecordSet(const Record& a, const Record& b);

// ---- the check of a fetched peer record ----

// Every refusal wraps ErrPeerRecordInvalid. The credentials are not examined.
Status validatePeerRecord(const Record& record);

}  // namespace wd::keeper
