// Where the node keeps its files: the folder of received files, the single-instance socket, and
// the clean-up of what killed runs left behind. The path choices are pure functions of the
// environment's values, so they are table-tested without touching the environment.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/local_socket.h"
#include "dropnet/node_api.h"

namespace wd::dropnet {

inline const Error ErrForeignSocket =
    Error::New("the single-instance socket belongs to another user");
// The folder of received files is a symbolic link, not a folder, or another user's.
inline const Error ErrIncomingNotOwn =
    Error::New("the folder of received files is not this user's own");

// Received files are named by this prefix and a random suffix.
inline constexpr std::string_view kIncomingPrefix = "wendrall-drop-";
inline constexpr std::string_view kSocketName = "drop.sock";
inline constexpr std::string_view kFallbackSocketName = "wendrall-drop.sock";
// A socket path longer than this many bytes moves to the fallback folder.
inline constexpr std::size_t kMaxSocketPath = 100;

// What the folder choices read from the environment; an unset variable is nullopt.
struct FolderEnv {
  std::optional<std::string> tmpDir;      // $TMPDIR
  std::optional<std::string> cacheHome;   // $XDG_CACHE_HOME
  std::optional<std::string> runtimeDir;  // $XDG_RUNTIME_DIR
  std::string home;                       // the user's home folder
  unsigned uid = 0;
};
FolderEnv currentFolderEnv();

// The folder of received files: "wendrall-drop-<uid>" in $TMPDIR when that is set, else
// "Wendrall Drop/incoming" in the user's cache folder ($XDG_CACHE_HOME when it is an absolute
// path, else ~/.cache). Received files stay on this user's disk: a shared, often memory-backed
// /tmp is never chosen by default. $TMPDIR itself holds the user's own files too, so the
// program keeps to a folder of its own there and its clean-up never sees anything else.
std::string incomingDir(const FolderEnv& env);

// Makes `dir` ready to hold received files: creates it (and its missing parents) with
// owner-only access unless it exists, and makes sure it is this user's own. A symbolic link, a
// file that is not a folder, or another user's folder is refused with ErrIncomingNotOwn; the
// check is made on the opened folder itself, so nobody can swap the path in between. An own
// folder that others may read is made owner-only (0700).
Status prepareIncoming(const std::string& dir);

// The single-instance socket: "drop.sock" in the application-data folder, or, when that path
// would be longer than 100 bytes, "wendrall-drop.sock" in $XDG_RUNTIME_DIR (this user's own
// folder) when set, else "wendrall-drop.<uid>.sock" in the temporary folder ($TMPDIR, else
// /tmp). The name in a shared folder carries the user ID so that users never meet there.
std::string singleInstancePath(const std::string& appDir, const FolderEnv& env);

// Holds the single-instance socket. A copy that connects to it within 200 ms learns that this
// one runs; every connection is accepted and closed at once, so the backlog never fills up
// and makes a later copy believe nobody is listening.
class InstanceGuard {
 public:
  // Connects to `path` first: an answer fails with ErrAlreadyRunning. A file there owned by
  // another user is neither trusted nor removed: ErrForeignSocket. Otherwise removes what is
  // at the path (a stale socket of a killed run) and listens; a failure to listen is
  // ErrAlreadyRunning too.
  static Result<std::unique_ptr<InstanceGuard>> Acquire(const std::string& path);
  ~InstanceGuard();

  // Accepts and closes connections until ctx ends or Close.
  void Serve(const Context& ctx);
  // Closes the listener and removes its file; idempotent.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  InstanceGuard(std::unique_ptr<LocalListener> l, std::string path)
      : listener_(std::move(l)), path_(std::move(path)) {}
  std::unique_ptr<LocalListener> listener_;
  std::string path_;
  std::once_flag closed_;
};

// Deletes the regular files in `dir` whose names begin with `prefix` and that belong to this
// user: what killed runs left behind. Everything else stays; errors are ignored (a leftover
// that cannot be deleted now is tried again at the next start).
void removeLeftovers(const std::string& dir, std::string_view prefix);

}  // namespace wd::dropnet
