#include "dropcfg/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace wd::dropcfg {

namespace {

std::string ErrnoText(int code) { return ToLowerASCII(std::strerror(code)); }

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// Closes the descriptor on every path out of a scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void LogFolderNotSynced(const std::string& path, const char* op, const std::string& dir, int code) noexcept {
  try {
    DefaultLogger().Warn("file: folder not synced after the rename; the new file stands", "path", path, "error",
                         SysError(op, dir, code).Message());
  } catch (const std::bad_alloc&) {
    // The line is lost; the write itself is done.
  }
}

}  // namespace

Error SysError(std::string op, std::string path, int code) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(code));
  std::vector<Error> causes;
  if (code == ENOENT) causes.push_back(ErrNotExist);
  return Error::WithPayload(std::move(msg), FileError{std::move(op), std::move(path), code},
                            std::move(causes));
}

Result<std::string> AppDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return JoinPath(xdg, "Wendrall Drop");
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return Fail("user: $HOME is not defined");
    home = found->pw_dir;
  }
  return JoinPath(JoinPath(JoinPath(home, ".local"), "share"), "Wendrall Drop");
}

Status CreateDirAll(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Status s = CreateDirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFile(path, std::string().max_size());
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open", path, errno));
  auto tooLarge = [&] {
    return Error::Wrap(fmt::format("{}: file too large: more than {} bytes", path, limit), ErrFileTooLarge);
  };
  struct stat st{};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit)
    return Fail(tooLarge());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // A file that grew since its size was read, or one whose size says nothing (a pipe).
    if (static_cast<std::size_t>(n) > limit - out.size()) return Fail(tooLarge());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                       unsigned mode) {
  const std::string dir = DirOf(path);
  if (Status s = CreateDirAll(dir); !s) return s;

  std::string tmpl = JoinPath(dir, tempPrefix) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  FdCloser f{::mkostemp(name.data(), O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open", tmpl, errno));
  // From here on nothing allocates before the temporary is removed or renamed, so running out of
  // memory never leaves one behind.
  const char* tmp = name.data();

  auto fail = [&](const char* op, const char* p, int code) -> Status {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(tmp);
    return Fail(SysError(op, p, code));
  };

  if (::fchmod(f.fd, mode) != 0) return fail("chmod", tmp, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail("sync", tmp, errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp);
    return Fail(SysError("close", tmp, code));
  }
  if (::rename(tmp, path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp);
    return Fail(SysError("rename", tmp, code));
  }
  // The rename is only durable once the folder's entry is on disk too. But the new file is what
  // every reader now sees: a failed flush of the folder cannot undo that, so the write stands
  // and the failure is logged.
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) {
    LogFolderNotSynced(path, "open", dir, errno);
  } else if (::fsync(d.fd) != 0 && errno != EINVAL) {
    LogFolderNotSynced(path, "sync", dir, errno);
  }
  return Ok();
}

}  // namespace wd::dropcfg
