// Files of the installation: the application-data folder, whole-file reads, and the atomic
// replacement on which every rewrite of the state file rests.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wd::dropcfg {

// A failed file-system call, carried as the payload of its error ("rename A: no space left on
// device"), so callers can test the errno without reading text.
struct FileError {
  std::string op;
  std::string path;
  int code = 0;  // errno
};
inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrFileTooLarge = Error::New("file too large");
// Returned when memory ran out; made up front, so returning it needs none.
inline const Error ErrNoMemory = Error::New("out of memory");

// The most a state file may hold. A new file is about 1.4 KB and a real one stays within a few
// KB; reading one costs many times its size in memory, so anything larger is refused unread.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

// The error of a failed call `op` on `path` with `code` (errno); ENOENT also unwraps to
// ErrNotExist.
Error SysError(std::string op, std::string path, int code);

// The application-data folder: $XDG_DATA_HOME/Wendrall Drop, or, when that variable is empty or
// not an absolute path, <home>/.local/share/Wendrall Drop. Home is $HOME, else the password
// database's entry for the user; failing both is the only error. Nothing is created here.
Result<std::string> AppDir();

// Creates `dir` and its missing parents with owner-only access (0700).
Status CreateDirAll(const std::string& dir);

// The whole content of a file; ErrNotExist (wrapped) when it is missing.
Result<std::string> ReadWholeFile(const std::string& path);
// The same for a file of at most `limit` bytes; a larger one is ErrFileTooLarge (wrapped),
// refused by its size before it is read.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

// Writes the content of a new file through its descriptor.
using FillFunc = std::function<Status(int fd)>;

// Replaces `path` with a new file so that a crash at any moment leaves either what was there or
// the whole new file: a file named `tempPrefix` plus a random suffix, created in the same folder
// with permissions `mode` (when unset, those a new file of the user gets: 0666 less the umask),
// is filled by `fill`, flushed to stable storage, closed and renamed over `path`; then the folder
// is flushed so the rename survives a power loss. Nothing is changed at `path` before the
// rename: on failure the temporary file is removed and the error returned. Once the rename
// succeeded the new file is what every reader sees: a failure to flush the folder after it is
// logged (warn) and the replacement succeeds. The errors of its own steps name `path`, never
// the temporary file; an error of `fill` is returned as it is.
Status ReplaceFile(const std::string& path, std::string_view tempPrefix,
                   std::optional<unsigned> mode, const FillFunc& fill);

// ReplaceFile with `data` as the content and `mode` as the permissions; the folder is created
// first with its parents (0700) when missing.
Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                       unsigned mode = 0600);

}  // namespace wd::dropcfg
