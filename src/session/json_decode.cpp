/*
 * Implements the JSON field decoders: every Decode function returns Ok without touching its output
 * on null, fails with TypeError on the wrong kind, and otherwise writes the output. DecodeObject
 * hands each member, in member order, to the FieldDecoder whose name matches.
 */
#include "session/json_decode.h"

#include "base/text.h"

namespace wd::session {

// The new error's text is the prefix followed by the cause's message, and the cause stays attached
// as the wrapped error.
Error Wrapf(std::string_view prefix, const Error& cause) {
  return Error::Wrap(fmt::format("{}{}", prefix, cause.Message()), cause);
}

Error TypeError(const JsonValue& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}",
                                dropcfg::KindName(v.kind), field, type));
}

namespace {
// Only A to Z are folded; other bytes, non-ASCII ones included, must match exactly, and texts of
// different byte length never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

Status DecodeObject(const JsonValue& v, std::string_view field, UnknownMembers unknown,
                    std::initializer_list<FieldDecoder> fields) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::Object) return Fail(TypeError(v, field, "object"));
  // place counts members from 1, so the unnamed refusal can say which member failed without
  // echoing its name.
  std::size_t place = 0;
  for (const auto& [name, value] : v.members) {
    ++place;
    const FieldDecoder* match = nullptr;
    // An exact name breaks out at once; otherwise the first folded match is kept while the scan
    // goes on, so an exact match later in the list still replaces it.
    for (const FieldDecoder& f : fields) {
      if (f.name == name) {  // an exact match wins over a folded one
        match = &f;
        break;
      }
      if (!match && EqualFoldASCII(f.name, name)) match = &f;
    }
    if (!match) {
      if (unknown == UnknownMembers::Refuse) return Fail(fmt::format("json: unknown field {}", Quote(name)));
      if (unknown == UnknownMembers::RefuseUnnamed)
        return Fail(fmt::format("json: unknown field at member {} of {}", place, field));
      continue;
    }
    // A duplicate member decodes again into the same field, so the last one wins; the first
    // failing decoder ends the whole object.
    if (Status s = match->decode(value); !s) return s;
  }
  return Ok();
}

Status DecodeString(const JsonValue& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::String) return Fail(TypeError(v, field, "string"));
  out = v.text;
  return Ok();
}

Status DecodeBool(const JsonValue& v, std::string_view field, bool& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::Bool) return Fail(TypeError(v, field, "bool"));
  out = v.boolean;
  return Ok();
}

Status DecodeInt(const JsonValue& v, std::string_view field, std::int64_t min, std::int64_t max,
                 std::int64_t& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::Number) return Fail(TypeError(v, field, "integer"));
  auto n = ParseInt64(v.text);
  // A parse failure and an out-of-range number give the same type error, which keeps the text that
  // was read out of the message.
  if (!n || *n < min || *n > max) return Fail(TypeError(v, field, "integer"));
  out = *n;
  return Ok();
}

Status DecodeUint(const JsonValue& v, std::string_view field, std::uint64_t max, std::uint64_t& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::Number) return Fail(TypeError(v, field, "unsigned integer"));
  auto n = ParseUint64(v.text);
  if (!n || *n > max) return Fail(TypeError(v, field, "unsigned integer"));
  out = *n;
  return Ok();
}

Status DecodeAddr(const JsonValue& v, std::string_view field, std::optional<IPAddr>& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != JsonValue::Kind::String) return Fail(TypeError(v, field, "address"));
  // An empty string clears any earlier address instead of being parsed.
  if (v.text.empty()) {
    out.reset();
    return Ok();
  }
  auto a = IPAddr::Parse(v.text);
  if (!a) return Fail(Error::Wrap(fmt::format("json: invalid address in {}", field), ErrInvalidAddress));
  out = *a;
  return Ok();
}

}  // namespace wd::session
