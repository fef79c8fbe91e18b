/*
 * Reads and writes the stored advertisement as JSON. Encoding writes one fixed compact document.
 * Decoding first reads leniently into an envelope, then checks the version, credential shapes and
 * every candidate line before it builds a publicationState. loadPublicationState ties decoding to
 * the store with a bounded read and turns every failure into nothing.
 */
#include "keeper/internal/publication_state.h"

#include <charconv>

#include "base/context.h"
#include "base/text.h"
#include "dropcfg/json_text.h"

namespace wd::keeper::internal {

namespace {

using dropcfg::JsonValue;

// The message starts with the sentinel's own message, and the error wraps the sentinel so callers
// can match on it.
Error corrupt(std::string_view what) {
  return Error::Wrap(fmt::format("{}: {}", ErrPublicationStateCorrupt.Message(), what),
                     ErrPublicationStateCorrupt);
}

// `what` is joined to the cause's message with no separator, so callers pass their own, such as
// "candidate line: ". An empty `what` yields "<sentinel>: <cause>".
Error corruptWith(std::string_view what, const Error& cause) {
  return Error::Wrap(
      fmt::format("{}: {}{}", ErrPublicationStateCorrupt.Message(), what, cause.Message()),
      ErrPublicationStateCorrupt, cause);
}

// Numbers show their literal text and other kinds show their kind name. For example, a version of
// 1.5 gives "json: cannot unmarshal number 1.5 into field version of type int".
Error typeError(const JsonValue& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                v.kind == JsonValue::Kind::Number ? "number " + v.text
                                                                  : std::string(dropcfg::KindName(v.kind)),
                                field, type));
}

// Only A–Z are folded, so any other byte must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The document as read, before any check. null leaves a member as it was.
struct envelope {
  std::int64_t version = 0;
  std::vector<std::uint8_t> ufragPart;
  std::string password;
  std::vector<std::string> candidates;
  bool isSymmetric = false;
  std::string relayServer;
};

Status readString(const JsonValue& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::String) return Fail(typeError(v, field, "string"));
  out = v.text;
  return Ok();
}

// `name` is already the canonical member name. A null ufragPart or candidates clears the value,
// while a null member of any other kind leaves the earlier value.
Status readMember(std::string_view name, const JsonValue& v, envelope& env) {
  if (name == "version") {
    if (v.IsNull()) return Ok();
    std::int64_t n = 0;
    const char* end = v.text.data() + v.text.size();
    // The whole text must parse as an integer, so "1.0" and "1e0" are refused because parsing
    // stops before the end.
    if (v.kind != JsonValue::Kind::Number ||
        std::from_chars(v.text.data(), end, n).ptr != end) {
      return Fail(typeError(v, "version", "int"));
    }
    env.version = n;
    return Ok();
  }
  if (name == "ufragPart") {
    if (v.IsNull()) {
      env.ufragPart.clear();
      return Ok();
    }
    if (v.kind != JsonValue::Kind::String) return Fail(typeError(v, "ufragPart", "[]uint8"));
    // Decode errors pass through unwrapped here; decodePublicationState wraps them as corrupt.
    auto raw = Base64Decode(v.text);
    if (!raw) return Fail(raw.error());
    env.ufragPart = std::move(*raw);
    return Ok();
  }
  if (name == "password") return readString(v, "password", env.password);
  if (name == "candidates") {
    if (v.IsNull()) {
      env.candidates.clear();
      return Ok();
    }
    if (v.kind != JsonValue::Kind::Array) return Fail(typeError(v, "candidates", "[]string"));
    std::vector<std::string> lines;
    for (const JsonValue& item : v.items) {
      std::string line;
      // A null element leaves `line` empty, so it is stored as an empty string.
      if (Status s = readString(item, "candidates", line); !s) return s;
      lines.push_back(std::move(line));
    }
    env.candidates = std::move(lines);
    return Ok();
  }
  if (name == "isSymmetric") {
    if (v.IsNull()) return Ok();
    if (v.kind != JsonValue::Kind::Bool) return Fail(typeError(v, "isSymmetric", "bool"));
    env.isSymmetric = v.boolean;
    return Ok();
  }
  if (name == "relayServer") return readString(v, "relayServer", env.relayServer);
  return Ok();
}

// A JSON null document returns the default envelope, whose version 0 is then refused as a version
// error rather than as corruption.
Result<envelope> readEnvelope(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kMembers[] = {"version",    "ufragPart",   "password",
                                                  "candidates", "isSymmetric", "relayServer"};
  auto doc = dropcfg::ParseJson(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) return Fail(doc.error());
  envelope env;
  if (doc->IsNull()) return env;
  if (doc->kind != JsonValue::Kind::Object) {
    return Fail(typeError(*doc, "publicationStateEnvelope", "object"));
  }
  for (const auto& [name, value] : doc->members) {
    const std::string_view* match = nullptr;
    for (const std::string_view& m : kMembers) {
      // The loop keeps scanning after a folded match in case an exact match comes later. For
      // example, "VERSION" maps to "version" only when no member name equals it exactly.
      if (m == name) {  // an exact match wins over a folded one
        match = &m;
        break;
      }
      if (!match && equalFoldASCII(m, name)) match = &m;
    }
    if (!match) continue;
    if (Status s = readMember(*match, value, env); !s) return Fail(s.error());
  }
  return env;
}

bool passwordFormat(std::string_view pw) {
  if (pw.size() != 24) return false;
  for (char c : pw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Members are written in a fixed order with version 1. An unset relay is omitted, and decoding
// reads the omission back as no RelayServer.
Result<std::vector<std::uint8_t>> encodePublicationState(const publicationState& state) {
  std::string out = "{\"version\":1,\"ufragPart\":";
  dropcfg::WriteJsonString(out, Base64Encode(state.UfragPart));
  out += ",\"password\":";
  dropcfg::WriteJsonString(out, state.Password);
  out += ",\"candidates\":[";
  for (std::size_t i = 0; i < state.CandidateLines.size(); ++i) {
    if (i > 0) out += ',';
    dropcfg::WriteJsonString(out, state.CandidateLines[i]);
  }
  out += "],\"isSymmetric\":";
  out += state.IsSymmetric ? "true" : "false";
  if (state.RelayServer) {
    out += ",\"relayServer\":";
    dropcfg::WriteJsonString(out, state.RelayServer->String());
  }
  out += '}';
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

Result<publicationState> decodePublicationState(std::span<const std::uint8_t> bytes) {
  auto env = readEnvelope(bytes);
  // Any parse or type error is reported as corrupt. The version is checked before any other field,
  // and a wrong version uses the other sentinel.
  if (!env) return Fail(corruptWith("", env.error()));
  if (env->version != 1) {
    return Fail(Error::Wrap(
        fmt::format("{}: version {}", ErrPublicationStateVersion.Message(), env->version),
        ErrPublicationStateVersion));
  }
  // The copy into UfragPart further down relies on this length being exactly 16.
  if (env->ufragPart.size() != 16) {
    return Fail(corrupt(fmt::format("ufrag part length {}", env->ufragPart.size())));
  }
  if (!passwordFormat(env->password)) return Fail(corrupt("password format"));
  if (env->candidates.empty()) return Fail(corrupt("no candidates"));

  // At most one NAT-class candidate is allowed. A relay requires the symmetric verdict and
  // server-reflexive requires its absence. So host plus srflx with isSymmetric false passes, while
  // srflx plus relay fails the count check.
  int srflx = 0;
  int relay = 0;
  for (const std::string& line : env->candidates) {
    auto c = ice::UnmarshalCandidate(line);
    if (!c) return Fail(corruptWith("candidate line: ", c.error()));
    if ((*c)->GetNetworkType() != ice::NetworkType::kUdp4) {
      return Fail(corrupt("non-UDP4 candidate"));
    }
    auto ip = IPAddr::Parse((*c)->Address());
    if (!ip || !ip->Unmap().Is4() || ip->Unmap().IsUnspecified() || (*c)->Port() <= 0 ||
        (*c)->Port() > 65535) {
      return Fail(corrupt("unroutable candidate endpoint"));
    }
    switch ((*c)->Type()) {
      case ice::CandidateType::kPeerReflexive:
        return Fail(corrupt("peer-reflexive candidate"));
      case ice::CandidateType::kServerReflexive:
        ++srflx;
        break;
      case ice::CandidateType::kRelay:
        ++relay;
        break;
      default:
        break;
    }
  }
  if (srflx + relay >= 2) return Fail(corrupt("multiple NAT-class candidates"));
  if (relay > 0 && !env->isSymmetric) return Fail(corrupt("relay without the symmetric verdict"));
  if (srflx > 0 && env->isSymmetric) {
    return Fail(corrupt("server-reflexive under the symmetric verdict"));
  }

  publicationState state;
  std::copy(env->ufragPart.begin(), env->ufragPart.end(), state.UfragPart.begin());
  state.Password = std::move(env->password);
  state.CandidateLines = std::move(env->candidates);
  state.IsSymmetric = env->isSymmetric;
  // A relayServer that does not parse is dropped without refusing the document.
  if (!env->relayServer.empty()) {
    if (auto ap = AddrPort::Parse(env->relayServer)) state.RelayServer = *ap;
  }
  return state;
}

std::optional<publicationState> loadPublicationState(Store& store, Clock& clock) {
  // The timeout context is cancelled right after the single load, so it bounds only that read.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), kPublicationStateLoadTimeout);
  auto bytes = store.LoadTargetState(ctx, kPublicationStateKey);
  cancel();
  // A store error, an absent value and a document that does not decode all give the same empty
  // result.
  if (!bytes || !*bytes) return std::nullopt;
  auto state = decodePublicationState(**bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace wd::keeper::internal
