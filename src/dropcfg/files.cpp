#include "dropcfg/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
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

// Fills `out` with letters and digits drawn at random.
void RandomName(std::span<char> out) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t bytes[32];
  const std::size_t n = std::min(out.size(), sizeof bytes);
  if (::getrandom(bytes, n, 0) != static_cast<ssize_t>(n)) {
    // Without a random source the clock still makes a clash unlikely; the exclusive creation
    // refuses one all the same.
    auto x = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < n; i++, x = x * 6364136223846793005u + 1442695040888963407u)
      bytes[i] = static_cast<std::uint8_t>(x >> 56);
  }
  for (std::size_t i = 0; i < n; i++) out[i] = kChars[bytes[i] % kChars.size()];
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

Status ReplaceFile(const std::string& path, std::string_view tempPrefix,
                   std::optional<unsigned> mode, const FillFunc& fill) {
  // The error of the call that just failed, named by the file the caller asked for.
  auto failed = [&](const char* op) -> Status {
    const int code = errno;
    return Fail(SysError(op, path, code));
  };
  constexpr std::size_t kSuffix = 12;
  // Nothing allocates after the rename: running out of memory then would fail a replacement that
  // has happened.
  const std::string dir = DirOf(path);
  std::string tmp = JoinPath(dir, tempPrefix) + std::string(kSuffix, 'X');
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    RandomName(std::span(tmp).last(kSuffix));
    // With fixed permissions the file is owner-only until it has them.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return failed("open");
  }
  if (fd < 0) return failed("open");
  // The temporary file goes on every way out but the rename, an exception included.
  struct temporary {
    const char* path;
    int fd;
    bool renamed = false;
    ~temporary() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(path);
    }
  } t{tmp.c_str(), fd};

  if (mode && ::fchmod(fd, *mode) != 0) return failed("chmod");
  if (Status s = fill(fd); !s) return s;
  if (::fsync(fd) != 0) return failed("sync");
  t.fd = -1;
  if (::close(fd) != 0) return failed("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  t.renamed = true;
  // The rename is only durable once the folder's entry is on disk too. But the new file is what
  // every reader now sees: a failed flush of the folder cannot undo that, so the replacement
  // stands and the failure is logged.
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) {
    LogFolderNotSynced(path, "open", dir, errno);
  } else if (::fsync(d.fd) != 0 && errno != EINVAL) {
    LogFolderNotSynced(path, "sync", dir, errno);
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                       unsigned mode) {
  if (Status s = CreateDirAll(DirOf(path)); !s) return s;
  return ReplaceFile(path, tempPrefix, mode, [&](int fd) -> Status {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        return Fail(SysError("write", path, code));
      }
      off += static_cast<std::size_t>(n);
    }
    return Ok();
  });
}

}  // namespace wd::dropcfg
