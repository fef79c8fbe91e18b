// Files of the installation: the application-data folder, whole-file reads, and the atomic
// replacement on which every rewrite of the state file rests.
#pragma once

#include <cstddef>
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

// Replaces `path` with `data` so that a crash at any moment leaves either the old or the new
// content: a new file named `tempPrefix` plus a random suffix in the same folder (created with
// its parents, 0700, when missing) receives the bytes with permissions `mode`, is flushed to
// stable storage, renamed over `path`, and the folder itself is flushed so the rename survives
// a power loss. On failure the temporary file is removed, the old file stays as it was, and the
// failing call's error is returned. Once the rename succeeded the new content is the file: a
// failure to flush the folder after it is logged (warn) and the write succeeds.
Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                       unsigned mode = 0600);

}  // namespace wd::dropcfg
