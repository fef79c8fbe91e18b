// Shared by the session's tests: a private temporary folder and a small valid set of deployment
// settings.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sstream>

#include "base/addr.h"
#include "base/text.h"
#include "dropcfg/files.h"
#include "session/signaling.h"
#include "session/settings.h"

namespace wd::session::testing {

// Each TempDir owns a folder made by mkdtemp and deletes it with its contents when destroyed.
// Copying is deleted so that exactly one owner removes the folder.
class TempDir {
 public:
  // A new folder under `base`.
  explicit TempDir(const std::string& base = "/tmp") {
    // mkdtemp fills the trailing X's in place, so the template must be a writable buffer.
    std::string tmpl = base + "/wd-session-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Entries come back in readdir order, which is not sorted. A folder that cannot be opened gives
  // an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }

 private:
  std::string path_;
};

inline void PutFile(const std::string& path, const std::string& text) {
  // The temporary stream flushes and closes at the end of the statement, so the file is complete
  // once this returns.
  std::ofstream(path, std::ios::binary) << text;
}
inline std::string GetFile(const std::string& path) {
  auto r = dropcfg::ReadWholeFile(path);
  // A read failure turns into "<message>", so a test comparison shows the error text.
  return r ? *r : "<" + r.error().Message() + ">";
}

// Each list has three loopback entries, and the TURN list copies the STUN list.
inline DeploymentSettings LocalSettings() {
  DeploymentSettings s;
  s.rosterBootstrap = {"127.0.0.1:20000", "127.0.0.2:20000", "127.0.0.3:20000"};
  s.stunServers = {"127.0.0.1:3478", "127.0.0.2:3478", "127.0.0.3:3478"};
  s.turnServers = s.stunServers;
  s.turnPassword = "0123456789abcdef0123456789abcdef0123456789abcdef";
  s.canonicalSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  return s;
}

// Reads the one-line candidate form far enough for the signaling checks:
// "candidate:F C transport priority address port typ type ...".
inline Result<CandidateFacts> ParseLine(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string foundation, component, transport, priority, address, port, typ, type;
  if (!(in >> foundation >> component >> transport >> priority >> address >> port >> typ >> type) ||
      !foundation.starts_with("candidate:") || typ != "typ")
    return Fail("attribute not long enough");
  CandidateFacts f;
  f.address = address;
  auto p = ParseUint64(port);
  // Port values above 65535 are rejected so that the cast below cannot truncate.
  if (!p || *p > 65535) return Fail("invalid port");
  f.port = static_cast<std::uint16_t>(*p);
  std::string t = ToLowerASCII(transport);
  auto ip = IPAddr::Parse(address);
  bool v4 = ip && ip->Unmap().Is4();
  f.network = t + (v4 || !ip ? "4" : "6");
  if (type == "host") f.type = CandidateFacts::Type::Host;
  else if (type == "srflx") f.type = CandidateFacts::Type::ServerReflexive;
  else if (type == "prflx") f.type = CandidateFacts::Type::PeerReflexive;
  else if (type == "relay") f.type = CandidateFacts::Type::Relay;
  else return Fail("unknown candidate type");
  return f;
}

}  // namespace wd::session::testing
