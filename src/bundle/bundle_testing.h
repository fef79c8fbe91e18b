// Fixtures shared by the bundle tests: a scratch folder, file helpers, and the two independent
// zip readers (Info-ZIP's unzip and Python's zipfile) that judge the archives we write.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wd::bundle::testing {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder. On failure the test is
// marked failed but keeps running, and the unchanged pattern is returned.
inline std::string MakeScratch(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

// The ofstream is a temporary, so it is flushed and closed at the end of its statement. chmod then
// sets the exact mode, whatever the umask.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Returns bare names in directory_iterator order, which is unspecified. The entries "." and ".."
// are never included.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// status stays -1 when popen fails or the child did not exit normally, for example when a signal
// killed it.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What Python's zipfile reports of one entry.
struct PyEntry {
  std::string name;
  unsigned flags = 0;
  unsigned createSystem = 0;
  unsigned long externalAttr = 0;
  unsigned compressType = 0;
  unsigned long long fileSize = 0;
  std::string sha256;  // of the entry's data, read through zipfile (CRC checked on the way)
};

struct PyArchive {
  bool ok = false;                  // zipfile opened it and every CRC matched
  std::string problem;              // zipfile's complaint otherwise
  std::vector<PyEntry> entries;     // in central directory order
};

// Names are printed as UTF-8 hex so that spaces or newlines survive the whitespace-split parsing
// below. The BAD line carries testzip's result, and any exception becomes one ERR line.
inline constexpr const char* kPyInspect = R"PY(
import hashlib, sys, zipfile
try:
    z = zipfile.ZipFile(sys.argv[1])
    for i in z.infolist():
        h = hashlib.sha256()
        with z.open(i) as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                h.update(b)
        print("E", i.filename.encode("utf-8").hex(), i.flag_bits, i.create_system,
              i.external_attr, i.compress_type, i.file_size, h.hexdigest())
    print("BAD", z.testzip())
except Exception as e:
    print("ERR", repr(e))
)PY";

// Each pair of hex digits becomes one byte: "6162" becomes "ab". A lone trailing digit is dropped.
inline std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline PyArchive InspectWithPython(const std::string& zip) {
  PyArchive a;
  std::string script = kPyInspect;
  std::string quoted;
  // Each single quote becomes '\'' (close, escaped quote, reopen), so the whole script is one
  // shell argument.
  for (char c : script) {
    if (c == '\'') quoted += "'\\''";
    else quoted.push_back(c);
  }
  CommandResult r = RunCommand("/usr/bin/python3 -c '" + quoted + "' '" + zip + "'");
  std::istringstream in(r.output);
  std::string kind;
  while (in >> kind) {
    if (kind == "E") {
      PyEntry e;
      std::string hexName;
      in >> hexName >> e.flags >> e.createSystem >> e.externalAttr >> e.compressType >>
          e.fileSize >> e.sha256;
      e.name = Unhex(hexName);
      a.entries.push_back(e);
    } else if (kind == "BAD") {
      std::string rest;
      std::getline(in, rest);
      // getline keeps the space after "BAD", hence " None". ok is set only here, so a run that
      // never prints BAD stays not ok.
      a.ok = rest == " None";
      if (!a.ok) a.problem = "testzip: " + rest;
    } else {
      std::string rest;
      std::getline(in, rest);
      a.problem = kind + rest;
    }
  }
  if (r.status != 0) a.problem += " (python exit " + std::to_string(r.status) + ")";
  return a;
}

inline std::string Sha256Hex(const std::string& data) {
  std::string path = MakeScratch("bundle-sha");
  WriteFile(path + "/d", data);
  CommandResult r = RunCommand("sha256sum '" + path + "/d'");
  std::filesystem::remove_all(path);
  // sha256sum's output starts with the 64 hex digits of the digest.
  return r.output.substr(0, 64);
}

}  // namespace wd::bundle::testing
