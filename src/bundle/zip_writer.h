// A streaming zip archive writer over an open file descriptor (minizip underneath). Entries are
// written one after another; file data goes through in pieces, so memory does not grow with the
// size of a file. Every entry is marked as having a UTF-8 name (general-purpose bit 11) and
// carries Unix mode bits; ZIP64 extensions are used where sizes or offsets need them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace wd::bundle {

class ZipWriter {
 public:
  // Starts an archive at the descriptor's current position. The descriptor stays the caller's:
  // Close finishes the archive but does not close it.
  static Result<std::unique_ptr<ZipWriter>> Open(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry: stored, no data, no time, mode drwxr-xr-x with the MS-DOS folder attribute.
  // The name must end in a slash.
  Status AddFolder(const std::string& name);

  // Starts a deflated file entry described by `st` (modification time, size, permission bits;
  // the MS-DOS read-only attribute when the owner may not write).
  Status BeginFile(const std::string& name, const struct stat& st);
  Status Write(std::span<const std::uint8_t> data);
  Status EndFile();

  // Writes the central directory. Idempotent; the destructor closes an unclosed archive too.
  Status Close();

  // Files at least this large get ZIP64 headers. Below 4 GiB by more than deflate's worst-case
  // growth, so an incompressible file's compressed size still fits without them.
  static constexpr std::uint64_t kZip64Threshold = 0xFF000000;

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wd::bundle
