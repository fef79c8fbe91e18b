/*
 * Computes the node's folders and socket path from a FolderEnv snapshot, and prepares and cleans
 * those places on disk. currentFolderEnv is the only function here that reads the process
 * environment; incomingDir and singleInstancePath depend only on their arguments. prepareIncoming
 * checks the folder through an opened descriptor rather than by path. InstanceGuard::Acquire
 * checks who owns the socket file, probes it with a short dial, checks ownership again, then
 * replaces the file with its own listener. Close runs its body once, whether it is called directly
 * or from the destructor.
 */
#include "dropnet/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "dropcfg/files.h"

namespace wd::dropnet {

namespace {

// Adds a slash only between a non-empty a and b: Join("/tmp/", "x") and Join("/tmp", "x") both
// give "/tmp/x", and Join("", "x") gives "x".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so TMPDIR="" falls through to the cache folder just like an
  // absent TMPDIR.
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

constexpr auto kDialWait = std::chrono::milliseconds(200);

}  // namespace

FolderEnv currentFolderEnv() {
  FolderEnv env;
  env.tmpDir = Env("TMPDIR");
  env.cacheHome = Env("XDG_CACHE_HOME");
  env.runtimeDir = Env("XDG_RUNTIME_DIR");
  env.uid = ::getuid();
  if (auto home = Env("HOME")) {
    env.home = *home;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // If the lookup fails or the 16384-byte buffer is too small, home stays empty; Join("",
    // ".cache") then gives ".cache".
    if (::getpwuid_r(env.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
      env.home = found->pw_dir;
  }
  return env;
}

std::string incomingDir(const FolderEnv& env) {
  // For example, tmpDir "/tmp/" and uid 0 give "/tmp/wendrall-drop-0".
  if (env.tmpDir) return Join(*env.tmpDir, fmt::format("{}{}", kIncomingPrefix, env.uid));
  std::string cache = env.cacheHome && env.cacheHome->starts_with('/')
                          ? *env.cacheHome
                          : Join(env.home, ".cache");
  return Join(Join(cache, "Wendrall Drop"), "incoming");
}

Status prepareIncoming(const std::string& dir) {
  const auto slash = dir.find_last_of('/');
  // slash > 0 skips creating "/" for a path such as "/in"; a path with no slash has no parent to
  // create.
  if (slash != std::string::npos && slash > 0) {
    if (Status s = dropcfg::CreateDirAll(dir.substr(0, slash)); !s) return s;
  }
  // EEXIST is accepted whatever the existing entry is; the open below decides whether it is a
  // usable folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(dropcfg::SysError("mkdir", dir, errno));
  auto notOwn = [&](std::string why) {
    return Fail(Error::Wrap(fmt::format("the folder of received files {} {}", dir, why),
                            ErrIncomingNotOwn));
  };
  // Whatever is at the path now is what gets checked and used: a symbolic link is not followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Only ENOTDIR leads to the refusal messages; lstat then tells a link from any other
    // non-folder. Any other errno is returned as a system error.
    if (code != ENOTDIR) return Fail(dropcfg::SysError("open", dir, code));
    struct stat st{};  // only to say which it is
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return notOwn("is a symbolic link");
    return notOwn("is not a folder");
  }
  struct closeFd {
    int fd;
    // Closes the descriptor on every return below.
    ~closeFd() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(dropcfg::SysError("stat", dir, errno));
  // Compares against the process's real uid, not env.uid.
  if (st.st_uid != ::getuid())
    return notOwn(fmt::format("belongs to another user (uid {})", st.st_uid));
  // fchmod runs only when group or other bits are set: 0755 & 077 is 055, so the folder becomes
  // 0700, while a folder already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return Fail(dropcfg::SysError("chmod", dir, errno));
  return Ok();
}

std::string singleInstancePath(const std::string& appDir, const FolderEnv& env) {
  std::string inApp = Join(appDir, kSocketName);
  // A 90-byte appDir plus "/drop.sock" (10 bytes) is exactly 100 and stays; 91 bytes moves to the
  // fallback.
  if (inApp.size() <= kMaxSocketPath) return inApp;
  if (env.runtimeDir) return Join(*env.runtimeDir, kFallbackSocketName);
  return Join(env.tmpDir.value_or("/tmp"), fmt::format("wendrall-drop.{}.sock", env.uid));
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::Acquire(const std::string& path) {
  auto foreign = [&]() -> std::optional<Error> {
    struct stat st{};
    // No error is returned when nothing is at the path (lstat fails) or the file is this user's
    // own.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::getuid()) return std::nullopt;
    return Error::Wrap(
        fmt::format("the single-instance socket {} belongs to another user (uid {})", path,
                    st.st_uid),
        ErrForeignSocket);
  };
  if (auto err = foreign()) return Fail(*err);
  {
    // The guard's wait is real time whatever clock the node runs on.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDialWait);
    auto conn = DialLocal(ctx, path);
    // Called right after the dial, so the timeout context is released on both outcomes.
    cancel();
    if (conn) {
      (void)(*conn)->Close();  // only the answer mattered
      return Fail(ErrAlreadyRunning);
    }
  }
  // Looked at again just before removing: a file another user put there meanwhile stays.
  if (auto err = foreign()) return Fail(*err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Wrap(ErrAlreadyRunning.Message(), ErrAlreadyRunning,
                            dropcfg::SysError("remove", path, errno)));
  auto l = LocalListener::Listen(path);
  if (!l) return Fail(Error::Wrap(ErrAlreadyRunning.Message(), ErrAlreadyRunning, l.error()));
  // Built with new because the constructor is private.
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(*l), path));
}

InstanceGuard::~InstanceGuard() { Close(); }

void InstanceGuard::Serve(const Context& ctx) {
  for (;;) {
    auto conn = listener_->Accept(ctx);
    // Accept failing, when ctx ends or the listener closes, ends the loop.
    if (!conn) return;
    (void)(*conn)->Close();  // the connection itself was the answer
  }
}

void InstanceGuard::Close() {
  // call_once stops a later Close or the destructor from unlinking the path a second time.
  std::call_once(closed_, [&] {
    (void)listener_->Close();  // nothing to do about a failed close of a listener
    ::unlink(path_.c_str());
  });
}

void removeLeftovers(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and unlinked only after closedir, so the folder is not changed while
  // readdir walks it.
  std::vector<std::string> doomed;
  const uid_t uid = ::getuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW makes a link with the prefix fail S_ISREG, so the link is kept and its
    // target is never touched.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == uid) doomed.emplace_back(name);
  }
  ::closedir(d);
  // Unlink failures are ignored, as are failures of fstatat above.
  for (const std::string& name : doomed) ::unlink(Join(dir, name).c_str());
}

}  // namespace wd::dropnet
