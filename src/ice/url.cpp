/*
 * Parses STUN and TURN server URIs of the form scheme:host[:port][?transport=...] into a URL and
 * prints them back. ParseURL splits the scheme, then the query, then the host and port, and fills
 * the default port from the scheme (3478 plain, 5349 for stuns and turns). EffectiveProto supplies
 * the transport when the URI names none, and both String and UrlSupportsSrflxGathering rely on it.
 */
#include "ice/url.h"

#include <charconv>

#include <fmt/format.h>

namespace wd::ice {

ProtoType URL::EffectiveProto() const {
  if (proto) return *proto;
  // A transport written in the URI always wins; otherwise the secure schemes take TCP and the
  // plain ones UDP.
  return (scheme == SchemeType::kStuns || scheme == SchemeType::kTurns) ? ProtoType::kTCP
                                                                        : ProtoType::kUDP;
}

std::string URL::String() const {
  std::string_view s = "unknown";
  switch (scheme) {
    case SchemeType::kStun: s = "stun"; break;
    case SchemeType::kStuns: s = "stuns"; break;
    case SchemeType::kTurn: s = "turn"; break;
    case SchemeType::kTurns: s = "turns"; break;
    case SchemeType::kUnknown: break;
  }
  // IPv6 hosts are stored without brackets, so they are put back here; "::1" with port 3478 prints
  // as "stun:[::1]:3478".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = fmt::format("{}:{}:{}", s, h, port);
  // Only TURN URLs print a transport, and always one, so "turns:h" prints as
  // "turns:h:5349?transport=tcp".
  if (scheme == SchemeType::kTurn || scheme == SchemeType::kTurns)
    out += EffectiveProto() == ProtoType::kTCP ? "?transport=tcp" : "?transport=udp";
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(ErrSchemeType);
  std::string_view scheme = text.substr(0, colon);
  if (scheme == "stun") u.scheme = SchemeType::kStun;
  else if (scheme == "stuns") u.scheme = SchemeType::kStuns;
  else if (scheme == "turn") u.scheme = SchemeType::kTurn;
  else if (scheme == "turns") u.scheme = SchemeType::kTurns;
  else return Fail(ErrSchemeType);
  bool secure = u.scheme == SchemeType::kStuns || u.scheme == SchemeType::kTurns;
  u.port = secure ? 5349 : 3478;
  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view portText;
  // A bracketed host may hold colons; after "]" only nothing or ":port" may follow, so "[::1]x"
  // fails with ErrHost.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(ErrHost);
    u.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(ErrHost);
      portText = rest.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    u.host = std::string(rest.substr(0, c));
    portText = rest.substr(c + 1);
  } else {
    u.host = std::string(rest);
  }
  if (u.host.empty()) return Fail(ErrHost);
  // A trailing colon with no digits still enters the port check, where the empty text fails to
  // parse, so "stun:h:" fails with ErrPort rather than keeping the default port.
  if (!portText.empty() || (rest.size() && rest.back() == ':')) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    // The whole text must be digits of a number in 1..65535: "0", "65536" and "34a" each give
    // ErrPort.
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p <= 0 || p > 65535)
      return Fail(ErrPort);
    u.port = p;
  }
  if (!query.empty()) {
    // STUN schemes take no query at all, and TURN accepts only the two exact transport strings.
    if (u.scheme == SchemeType::kStun || u.scheme == SchemeType::kStuns) return Fail(ErrProtoType);
    if (query == "transport=udp") u.proto = ProtoType::kUDP;
    else if (query == "transport=tcp") u.proto = ProtoType::kTCP;
    else return Fail(ErrProtoType);
  }
  return u;
}

bool UrlSupportsSrflxGathering(const URL& u) {
  // True for stun and turn over UDP: "turn:h?transport=tcp" and any stuns or turns URL give false.
  return u.EffectiveProto() == ProtoType::kUDP &&
         (u.scheme == SchemeType::kStun || u.scheme == SchemeType::kTurn);
}

}  // namespace wd::ice
