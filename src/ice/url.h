// STUN and TURN server URIs as the agent takes them, and their text form in gather results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wd::ice {

enum class SchemeType { kUnknown = 0, kStun = 1, kStuns = 2, kTurn = 3, kTurns = 4 };
enum class ProtoType { kUnknown = 0, kUDP = 1, kTCP = 2 };

inline const Error ErrSchemeType = Error::New("unknown scheme type");
inline const Error ErrHost = Error::New("invalid hostname");
inline const Error ErrPort = Error::New("invalid port");
inline const Error ErrProtoType = Error::New("invalid transport protocol type");

struct URL {
  SchemeType scheme = SchemeType::kStun;
  std::string host;  // an IPv6 host without brackets
  int port = 3478;
  std::string username;
  std::string password;
  std::optional<ProtoType> proto;  // none: by scheme

  // The URL's own transport, or UDP for stun and turn, TCP for stuns and turns.
  ProtoType EffectiveProto() const;
  // scheme ":" host ":" port, the host bracketed when it holds ":", and for turn and turns
  // "?transport=udp" or "?transport=tcp". Never the credentials.
  std::string String() const;
  friend bool operator==(const URL&, const URL&) = default;
};

// "stun:host[:port]", "stuns:...", "turn:host[:port][?transport=udp|tcp]", "turns:...".
Result<URL> ParseURL(std::string_view text);

// Effective transport UDP and scheme stun or turn.
bool UrlSupportsSrflxGathering(const URL& u);

}  // namespace wd::ice
