/*
 * Locates, reads and strictly checks the deployment settings file, and decodes the canonical
 * seed's hexadecimal text. LoadDeploymentSettings reads the whole file and hands the text to
 * ParseDeploymentSettings. That function decodes the JSON members into a DeploymentSettings, then
 * checks each address list and the TURN password, and prefixes every failure with "settings: ".
 */
#include "session/settings.h"

#include <unistd.h>

#include <climits>

#include "base/addr.h"
#include "base/text.h"
#include "dropcfg/files.h"
#include "dropcfg/json_text.h"
#include "session/json_decode.h"
#include "session/network.h"

namespace wd::session {

Result<std::string> DeploymentSettingsPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the path is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(dropcfg::SysError("readlink", "/proc/self/exe", errno));
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.find_last_of('/');
  // Keeps the executable's directory with its trailing slash, e.g. /opt/wd/bin/drop gives
  // /opt/wd/bin/wendrall-drop.settings.json; a path without a slash leaves only the file name.
  return exe.substr(0, slash == std::string::npos ? 0 : slash + 1) + kSettingsFileName;
}

Result<DeploymentSettings> ParseDeploymentSettings(std::string_view text) {
  auto doc = dropcfg::ParseJson(text);
  if (!doc) return Fail(Wrapf("settings: decode: ", doc.error()));
  DeploymentSettings s;
  // Builds one decoder per list member, bound to its destination vector; a list the decoder leaves
  // unset is stored as an empty vector.
  auto strings = [](std::string_view field, std::vector<std::string>& out) {
    return [field, &out](const JsonValue& v) -> Status {
      std::optional<std::vector<std::string>> list;
      if (Status st = DecodeList<std::string>(v, field, list,
                                              [field](const JsonValue& e, std::string& o) {
                                                return DecodeString(e, field, o);
                                              });
          !st)
        return st;
      out = list.value_or(std::vector<std::string>{});
      return Ok();
    };
  };
  Status st = DecodeObject(
      *doc, "settings", UnknownMembers::RefuseUnnamed,
      {{"rosterBootstrap", strings("rosterBootstrap", s.rosterBootstrap)},
       {"stunServers", strings("stunServers", s.stunServers)},
       {"turnServers", strings("turnServers", s.turnServers)},
       {"turnUsername", [&](const JsonValue& v) { return DecodeString(v, "turnUsername", s.turnUsername); }},
       {"turnPassword", [&](const JsonValue& v) { return DecodeString(v, "turnPassword", s.turnPassword); }},
       {"canonicalSeed", [&](const JsonValue& v) { return DecodeString(v, "canonicalSeed", s.canonicalSeed); }}});
  if (!st) return Fail(Wrapf("settings: decode: ", st.error()));
  // Runs after decoding, so each list is checked whole; the first bad list fails under its member
  // name, e.g. "settings: stunServers: " followed by the parser's error.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"rosterBootstrap", &s.rosterBootstrap}, {"stunServers", &s.stunServers}, {"turnServers", &s.turnServers}};
  for (const auto& [name, list] : lists)
    if (auto a = parseAddressPortList(*list); !a) return Fail(Wrapf(fmt::format("settings: {}: ", name), a.error()));
  // The field starts empty and is checked only after decoding, so a missing turnPassword member
  // fails the same way as an empty one.
  if (s.turnPassword.empty()) return Fail("settings: turnPassword is required");
  return s;
}

Result<DeploymentSettings> LoadDeploymentSettings(const std::string& path) {
  auto text = dropcfg::ReadWholeFile(path);
  if (!text) return Fail(Wrapf("settings: ", text.error()));
  return ParseDeploymentSettings(*text);
}

Result<sdk::Seed> DecodeCanonicalSeed(const std::string& hex) {
  sdk::Seed seed{};
  // The text is lowercased first, so uppercase hexadecimal is accepted too.
  if (Status s = HexDecodeInto(ToLowerASCII(hex), seed); !s) return Fail(s.error());
  return seed;
}

}  // namespace wd::session
