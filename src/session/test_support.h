// Shared by the session's tests: a private temporary folder and a small valid set of deployment
// settings.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dropcfg/files.h"
#include "session/settings.h"

namespace wd::session::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wd-session-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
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
  std::ofstream(path, std::ios::binary) << text;
}
inline std::string GetFile(const std::string& path) {
  auto r = dropcfg::ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

inline DeploymentSettings LocalSettings() {
  DeploymentSettings s;
  s.rosterBootstrap = {"127.0.0.1:20000", "127.0.0.2:20000", "127.0.0.3:20000"};
  s.stunServers = {"127.0.0.1:3478", "127.0.0.2:3478", "127.0.0.3:3478"};
  s.turnServers = s.stunServers;
  s.turnPassword = "0123456789abcdef0123456789abcdef0123456789abcdef";
  s.canonicalSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  return s;
}

}  // namespace wd::session::testing
