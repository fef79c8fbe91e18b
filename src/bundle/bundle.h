// Selections of paths the user dropped or picked, and their preparation for sending: a regular
// file goes as it is; a folder is packed into one zip bundle in a temporary folder of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wd::bundle {

inline const Error ErrChooseFile = Error::New("choose a file");
inline const Error ErrCouldNotRead = Error::New("couldn't read that file");
inline const Error ErrCouldNotPrepare = Error::New("couldn't prepare that transfer");

// Trims white space around every path, drops empty paths and repeats of an earlier path
// (compared after trimming), and keeps the order.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths);

struct FileStatus {
  std::string path;
  bool dir = false;
  std::int64_t size = 0;
  mode_t mode = 0;
};

// Examines each path, following links: ErrCouldNotRead when one cannot be examined,
// ErrChooseFile when it is neither a folder nor a regular file. The first failure ends it.
Result<std::vector<FileStatus>> statSelection(const std::vector<std::string>& paths);

// The view model's check of a selection: an empty list is ErrChooseFile.
Result<std::vector<FileStatus>> CheckSelection(const std::vector<std::string>& paths);

struct prepared {
  std::string path;                // the file to send
  std::string name;                // its display name
  std::function<void()> cleanup;   // run once the send has ended, whatever its outcome
};

// Prepares one path for sending. A folder is packed into "<name>.zip" inside a new temporary
// folder "wendrall-drop-*" under tempRoot (the system's temporary folder when empty); the
// clean-up removes that folder. Fails with one of the three errors above or the context's own
// error, and leaves nothing behind when it fails.
Result<prepared> prepareSend(const Context& ctx, const std::string& path,
                             const std::string& tempRoot = {});

// The bundle's file name for a folder name: characters that other systems refuse in file
// names become hyphens, control characters go, ".zip" is appended, and the whole must pass the
// offer's name check, else "files.zip".
std::string portableName(std::string_view folderName);

struct bundleItem {
  std::string disk;  // where the data is read from; empty for a folder
  std::string name;  // the entry's name in the archive
  bool dir = false;
  std::int64_t size = 0;
  bool operator==(const bundleItem&) const = default;
};

// The entry names of one bundle: each name is checked, folder names end in a slash, and a name
// already taken gets " (2)", " (3)", ... before its extension.
class NameClaims {
 public:
  Result<std::string> Claim(std::string_view name, bool dir);

 private:
  std::set<std::string, std::less<>> claimed_;
};

// Walks a folder depth first in byte order of names, without following links, and lists the
// entries of its bundle. Entry names start with the folder's own name (the last element of
// `root`, even when `root` is a link to the folder that is walked).
Result<std::vector<bundleItem>> CollectEntries(const Context& ctx, const std::string& root);

// The last element of a path: trailing slashes are ignored, "" gives "." and "/" gives "/".
std::string_view LastElement(std::string_view path);

}  // namespace wd::bundle
