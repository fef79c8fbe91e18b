#include "dropcfg/forget_peers.h"

#include <map>
#include <new>

#include "dropcfg/files.h"
#include "dropcfg/json_text.h"

namespace wd::dropcfg {

namespace {

// An object's members by exact name; a later duplicate replaces an earlier one.
Result<std::map<std::string, JsonValue>> RawMembers(JsonValue v, std::string_view what) {
  if (v.kind != JsonValue::Kind::Object)
    return Fail(fmt::format("json: cannot unmarshal {} into {} of type object", KindName(v.kind),
                            what));
  std::map<std::string, JsonValue> out;
  for (auto& [k, m] : v.members) out[k] = std::move(m);
  return out;
}

Status Forget(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kMaxStateFileBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Ok();
    return Fail(text.error());
  }
  Result<JsonValue> doc = ParseJson(*text, kMaxStateDepth);
  if (!doc) return Fail(doc.error());
  Result<std::map<std::string, JsonValue>> top = RawMembers(std::move(*doc), "the document");
  if (!top) return Fail(top.error());

  auto peers = top->find("peers");
  if (peers == top->end() || peers->second.IsNull()) return Ok();
  Result<std::map<std::string, JsonValue>> entries = RawMembers(peers->second, "peers");
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return Ok();

  peers->second = JsonValue::Object();
  JsonValue out = JsonValue::Object();
  for (auto& [k, m] : *top) out.members.emplace_back(k, std::move(m));
  std::string bytes;
  WriteJsonIndented(bytes, out);
  bytes.push_back('\n');
  // Indenting can take a file that was read past the read limit, and then no start could read it.
  return WriteStateText(path, bytes);
}

}  // namespace

Status ForgetPeers(const std::string& path) {
  try {
    return Forget(path);
  } catch (const std::bad_alloc&) {
    // The file is as it was: the write renames a whole new file in place or leaves nothing.
    return Fail(ErrNoMemory);
  }
}

}  // namespace wd::dropcfg
