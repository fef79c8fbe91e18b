// Decoding of the JSON tree into typed fields. Member names match without regard to ASCII case,
// a later duplicate decodes over an earlier one, and null leaves a field as it was (a list or
// map becomes absent). Lenient objects ignore unknown members; strict ones refuse them.
// Errors name the field and the kind of fault, never a value read: the state file and the
// deployment settings hold keys and passwords, and their errors reach the window.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "dropcfg/json_text.h"

namespace wd::session {

using dropcfg::JsonValue;

// "prefix" + cause's text, unwrapping to the cause.
Error Wrapf(std::string_view prefix, const Error& cause);

Error TypeError(const JsonValue& v, std::string_view field, std::string_view type);

struct FieldDecoder {
  std::string_view name;
  std::function<Status(const JsonValue&)> decode;
};

// What an object does with a member that no field takes.
enum class UnknownMembers {
  Ignore,
  Refuse,          // the error names the member
  RefuseUnnamed,   // the error gives the member's place only: a name may be a damaged secret
};

// Decodes an object's members into fields. A non-object, non-null value is a type error.
Status DecodeObject(const JsonValue& v, std::string_view field, UnknownMembers unknown,
                    std::initializer_list<FieldDecoder> fields);

Status DecodeString(const JsonValue& v, std::string_view field, std::string& out);
Status DecodeBool(const JsonValue& v, std::string_view field, bool& out);
// Integers must be written as plain decimal integers that fit the range.
Status DecodeInt(const JsonValue& v, std::string_view field, std::int64_t min, std::int64_t max,
                 std::int64_t& out);
Status DecodeUint(const JsonValue& v, std::string_view field, std::uint64_t max, std::uint64_t& out);
// An address text ("" is no address); a bad one is ErrInvalidAddress, its text left out.
Status DecodeAddr(const JsonValue& v, std::string_view field, std::optional<IPAddr>& out);

template <class T>
Status DecodeList(const JsonValue& v, std::string_view field, std::optional<std::vector<T>>& out,
                  const std::function<Status(const JsonValue&, T&)>& elem) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  if (v.kind != JsonValue::Kind::Array) return Fail(TypeError(v, field, "list"));
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const JsonValue& e : v.items) {
    T item{};
    if (Status s = elem(e, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

}  // namespace wd::session
