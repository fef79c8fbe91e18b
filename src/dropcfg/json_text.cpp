/*
 * Parses JSON text into JsonValue trees and writes them back, keeping numbers as the digits read.
 * ParseJson drives the nlohmann SAX parser into a TreeBuilder, which keeps open containers on its
 * own stack, refuses the bracket past the depth bound and turns parser errors into a place plus a
 * fixed fault wording. WalkBrackets scans raw text outside strings, and TooDeepAt and
 * FirstValueEnd are built on it. WriteStateText uses TooDeepAt to refuse a state text its reader
 * would refuse. The writers recurse through the tree, as deep as it nests.
 */
#include "dropcfg/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "dropcfg/files.h"

namespace wd::dropcfg {

// Each factory sets the kind and its one payload field; the other fields stay at their defaults,
// and the defaulted == compares them too.
JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
JsonValue JsonValue::Number(std::string digits) {
  JsonValue v;
  v.kind = Kind::Number;
  v.text = std::move(digits);
  return v;
}
JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}
JsonValue JsonValue::Object(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an integer.
  return "value";
}

namespace {

// "json: line L, column C" of the character at `position`, counted from 1 through the text.
std::string Place(std::string_view text, std::size_t position) {
  const std::size_t upTo = std::min(position, text.size());
  const std::string_view before = text.substr(0, upTo);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  // With no line feed before it, the position itself is the column.
  const std::size_t column = lineStart == std::string_view::npos ? position : position - lineStart - 1;
  return fmt::format("json: line {}, column {}", line, column);
}

// The parser's error as the position and the kind of the fault. The parser's own text ends with
// the token it last read ("; last read: '...'"), which may be a piece of a key or a password, so
// only the part before it is kept; everything there is the parser's fixed wording.
std::string SyntaxError(std::string_view text, std::size_t position, const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  std::string_view kind = "invalid JSON";
  // This id gets a fixed wording with no parser text at all; the tests show "[1e999999]" reported
  // as "number out of range".
  if (ex.id == 406) {
    kind = "number out of range";
  } else if (auto at = what.find("syntax error "); at != std::string_view::npos) {
    kind = what.substr(at);
    kind = kind.substr(0, kind.find("; last read: '"));
  }
  return fmt::format("{}: {}", Place(text, position), kind);
}

// Builds the tree from parser events. Containers under construction sit on an explicit stack,
// so neither building nor a deep input recurses.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // text_ is only a view, so the parsed text must outlive the builder; ParseJson keeps both within
  // one call.
  TreeBuilder(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

  // root is set when the outermost value closes, or at once for a top-level scalar; ParseJson uses
  // it only when the parse also succeeded.
  std::optional<JsonValue> root;
  std::string error;
  bool tooDeep = false;

  bool null() override { return Put(JsonValue::Null()); }
  bool boolean(bool b) override { return Put(JsonValue::Bool(b)); }
  // Integers are re-rendered from their 64-bit value, while floats keep the parser's raw text, so
  // "1.50e3" is not turned into 1500.
  bool number_integer(number_integer_t v) override { return Put(JsonValue::Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return Put(JsonValue::Number(std::to_string(v)));
  }
  bool number_float(number_float_t, const string_t& s) override { return Put(JsonValue::Number(s)); }
  bool string(string_t& s) override { return Put(JsonValue::String(std::move(s))); }
  // Returning false from any event stops the parse, and sax_parse then returns false.
  bool binary(binary_t&) override {
    error = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) override { return Open(JsonValue::Object()); }
  // keys_ runs parallel to stack_, with one slot per open container; a key waits there until Put
  // attaches its value. Array slots stay empty.
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonValue::Array()); }
  bool end_array() override { return Close(); }
  // Only the place and the fault wording are kept; the parser's message argument is ignored
  // because it may quote input text.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error = SyntaxError(text_, position, ex);
    return false;
  }

  ~TreeBuilder() override {
    // Unwind without recursion when a deep input was cut short. Flattening needs memory; when
    // there is none (the parse may have stopped for exactly that), what is left is released
    // the ordinary way, no deeper than any tree the parser accepts.
    try {
      // Each level is detached from the stack before it is flattened, so nothing destroyed here
      // still owns a deep chain.
      while (!stack_.empty()) {
        JsonValue v = std::move(stack_.back());
        stack_.pop_back();
        Flatten(std::move(v));
      }
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  // Moves every child into a flat work list before its parent is destroyed, so each node dies
  // childless and destruction never recurses. A chain of 10000 arrays takes 10000 loop turns
  // instead of 10000 nested destructor calls.
  static void Flatten(JsonValue v) {
    std::vector<JsonValue> pending;
    pending.push_back(std::move(v));
    while (!pending.empty()) {
      JsonValue cur = std::move(pending.back());
      pending.pop_back();
      for (auto& i : cur.items) pending.push_back(std::move(i));
      for (auto& m : cur.members) pending.push_back(std::move(m.second));
    }
  }

  bool Open(JsonValue v) {
    // The bound counts containers already open: with maxDepth 2, "[[" opens and the third "[" is
    // refused. tooDeep lets ParseJson report depth instead of a syntax error.
    if (stack_.size() >= maxDepth_) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(std::move(v));
    // Every container gets a key slot, so key() and Put can always use keys_.back().
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    // The finished container goes into its parent, or becomes root when it was outermost.
    return Put(std::move(v));
  }
  bool Put(JsonValue v) {
    // An empty stack means a top-level value. A second one would overwrite root, but the strict
    // parse stops before emitting it.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.kind == JsonValue::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      // Duplicate keys are appended in order, not merged, so {"b":1,"a":2,"b":3} keeps three
      // members.
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
    }
    return true;
  }

  std::string_view text_;
  std::size_t maxDepth_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
};

// A line feed, then two spaces per level: depth 2 gives four spaces.
void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

namespace {

// Walks the brackets of `text` outside strings from `from` on, calling `stop(offset, depth)` with
// the depth after each one; returns the first offset at which it says stop, else npos. A
// closing bracket with nothing open leaves the depth at 0.
template <class Stop>
std::size_t WalkBrackets(std::string_view text, std::size_t from, Stop stop) {
  // Brackets of both kinds share one count; "[" closed by "}" is not noticed.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (stop(i, ++depth)) return i;
    } else if (c == '}' || c == ']') {
      // A stray closer with nothing open keeps depth at 0 and is still passed to stop.
      if (depth > 0) --depth;
      if (stop(i, depth)) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text, std::size_t maxDepth) {
  TreeBuilder b(text, maxDepth);
  // The final true asks for strict parsing, so anything but white space after the value is an
  // error, as in "{} {}".
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  // Checked before ok, because a refused bracket also makes the parse fail. The error wraps
  // ErrJsonTooDeep so that callers can test it with Is.
  if (b.tooDeep) {
    // The parser read everything before the refused bracket as valid JSON, so the walk finds
    // that same bracket.
    const std::size_t at = TooDeepAt(text, maxDepth);
    // at + 1 turns the offset into a 1-based column: a 10001st "[" at offset 10000 is reported at
    // column 10001. npos leaves the bare "json" prefix.
    return Fail(Error::Wrap(
        fmt::format("{}: nesting deeper than {} levels",
                    at == std::string_view::npos ? std::string("json") : Place(text, at + 1), maxDepth),
        ErrJsonTooDeep));
  }
  // A failure with no recorded message gets the generic wording, and so does a parse that ended
  // without a value.
  if (!ok || !b.root) return Fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(*b.root);
}

std::size_t TooDeepAt(std::string_view text, std::size_t maxDepth) {
  // Example with maxDepth 2: in "[[[]]]" the brackets reach depths 1, 2 and 3, so offset 2 is
  // returned.
  return WalkBrackets(text, 0, [maxDepth](std::size_t, std::size_t depth) { return depth > maxDepth; });
}

Status WriteStateText(const std::string& path, std::string_view text) {
  // The size is checked first, so an oversized text is refused without being scanned.
  if (text.size() > kMaxStateFileBytes)
    return Fail(Error::Wrap(fmt::format("write {}: file too large: {} bytes, more than {}", path,
                                        text.size(), kMaxStateFileBytes),
                            ErrFileTooLarge));
  if (TooDeepAt(text, kMaxStateDepth) != std::string_view::npos)
    return Fail(Error::Wrap(
        fmt::format("write {}: nesting deeper than {} levels", path, kMaxStateDepth), ErrJsonTooDeep));
  // Reached only when both bounds hold; otherwise the file is not touched.
  return WriteFileAtomic(path, text, kStateTempPrefix, 0600);
}

std::size_t FirstValueEnd(std::string_view text) {
  std::size_t i = 0;
  // Only JSON white space is skipped; an empty or all-blank text has no value.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return std::string_view::npos;
  if (text[i] != '{' && text[i] != '[') {
    // A scalar runs to the next structural character or white space.
    if (text[i] == '"') {
      // The string ends one past its first unescaped quote; with none, it does not close.
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') ++j;
        else if (text[j] == '"') return j + 1;
      }
      return std::string_view::npos;
    }
    std::size_t j = i;
    // Any other scalar runs unchecked up to a delimiter: "12 3" ends at 2 and "tru" at 3.
    while (j < text.size() && std::string_view(" \t\r\n{}[],:\"").find(text[j]) == std::string_view::npos)
      ++j;
    return j;
  }
  // Stops at the first bracket that brings the depth back to 0, which matches the opener at i. In
  // {"a":"}"} {} the brace inside the string is skipped, the closer at offset 8 is found and 9 is
  // returned.
  const std::size_t close =
      WalkBrackets(text, i, [](std::size_t, std::size_t depth) { return depth == 0; });
  return close == std::string_view::npos ? close : close + 1;
}

void WriteJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Recurses once per nesting level. Numbers are written from their stored digits, which are not
// checked here.
void WriteJsonCompact(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text; return;
    case JsonValue::Kind::String: WriteJsonString(out, v.text); return;
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        WriteJsonCompact(out, v.items[i]);
      }
      out.push_back(']');
      return;
    case JsonValue::Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        WriteJsonString(out, v.members[i].first);
        out.push_back(':');
        WriteJsonCompact(out, v.members[i].second);
      }
      out.push_back('}');
      return;
  }
}

// Empty containers stay inline as [] or {}. Otherwise each element gets its own line at depth + 1,
// and the closing bracket returns to depth. No final line feed is written, and scalars use the
// compact form.
void WriteJsonIndented(std::string& out, const JsonValue& v, int depth) {
  switch (v.kind) {
    case JsonValue::Kind::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        Indent(out, depth + 1);
        WriteJsonIndented(out, v.items[i], depth + 1);
      }
      Indent(out, depth);
      out.push_back(']');
      return;
    case JsonValue::Kind::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        Indent(out, depth + 1);
        WriteJsonString(out, v.members[i].first);
        out += ": ";
        WriteJsonIndented(out, v.members[i].second, depth + 1);
      }
      Indent(out, depth);
      out.push_back('}');
      return;
    default:
      WriteJsonCompact(out, v);
  }
}

}  // namespace wd::dropcfg
