// JSON values held as text: numbers keep the digits they were read with (a 30-digit number or
// an exact 64-bit integer survives a read and a write), objects keep their members in the order
// read, duplicates included. The state file and the signaling value are read through this tree,
// and members that the system carries without reading are written back from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wd::dropcfg {

// Deeper nesting than this is refused instead of exhausting the stack.
inline constexpr std::size_t kMaxJsonDepth = 10000;
// The state file nests five levels; its reader refuses more than this, and its writers never
// write more (nor more than kMaxStateFileBytes, which its reader refuses unread).
inline constexpr std::size_t kMaxStateDepth = 64;

// Nesting deeper than a reader's bound: "json: line L, column C: nesting deeper than N levels",
// at the bracket that opens the level too many.
inline const Error ErrJsonTooDeep = Error::New("nesting too deep");

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's digits as read, or a string's content
  std::vector<JsonValue> items;                              // Array
  std::vector<std::pair<std::string, JsonValue>> members;    // Object, in order read

  static JsonValue Null() { return {}; }
  static JsonValue Bool(bool b);
  static JsonValue Number(std::string digits);
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> items = {});
  static JsonValue Object(std::vector<std::pair<std::string, JsonValue>> members = {});

  bool IsNull() const { return kind == Kind::Null; }
  bool operator==(const JsonValue&) const = default;
};

// The name of a kind as decoding errors print it: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(JsonValue::Kind kind);

// Exactly one JSON value, nesting at most `maxDepth` arrays and objects; only white space may
// surround it.
Result<JsonValue> ParseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// The offset of the first bracket outside strings that opens a level deeper than `maxDepth`;
// npos when none does.
std::size_t TooDeepAt(std::string_view text, std::size_t maxDepth);

// The temporary files the state file is written through, beside it.
inline constexpr const char* kStateTempPrefix = ".drop-state-";

// Replaces the state file at `path` with `text` (WriteFileAtomic, 0600), unless its reader would
// refuse that text: larger than kMaxStateFileBytes (ErrFileTooLarge) or nested deeper than
// kMaxStateDepth (ErrJsonTooDeep); then the file stays as it was.
Status WriteStateText(const std::string& path, std::string_view text);

// The end of the first JSON value in `text` (after leading white space), found by matching
// brackets outside strings; nothing is checked beyond that. npos when the value does not close.
std::size_t FirstValueEnd(std::string_view text);

// Appends the value in compact form (no white space).
void WriteJsonCompact(std::string& out, const JsonValue& v);
// Appends the value indented by two spaces per level, nested at `depth`.
void WriteJsonIndented(std::string& out, const JsonValue& v, int depth = 0);
// Appends `s` as a quoted JSON string.
void WriteJsonString(std::string& out, std::string_view s);

}  // namespace wd::dropcfg
