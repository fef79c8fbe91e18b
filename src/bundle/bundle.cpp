/*
 * Prepares one picked path for sending. A regular file is handed back where it lies. A folder is
 * walked into a list of bundleItem entries and packed into a zip inside a fresh temporary folder.
 * prepareSend checks the path with statSelection, then calls CollectEntries, which drives
 * Collector::Visit recursively; a single NameClaims gives every entry a checked, unique name.
 * WriteArchive then streams each file through AddFileEntry using one shared read buffer. The
 * Context is polled per walked item and per read, and once the temporary folder exists every
 * failure removes it, while success hands its removal to the returned cleanup.
 */
#include "bundle/bundle.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "bundle/zip_writer.h"
#include "dropfile/dropfile.h"
#include "base/text.h"

namespace wd::bundle {

namespace {

// Size of the single buffer WriteArchive allocates and AddFileEntry reuses for every file, so each
// read copies at most 32768 bytes and a cancel is noticed within one chunk.
constexpr std::size_t kReadChunk = 32 * 1024;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    // The descriptor is swapped out before closing, so a failed close still leaves -1 behind and
    // the destructor never closes it a second time; an already empty Fd reports success.
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  // Drops close's result; the destructor uses this, while prepareSend calls Close itself so a
  // failing close becomes ErrCouldNotPrepare.
  void Reset() { (void)Close(); }

 private:
  int fd_;
};

// Once the context is done this is its own error (a passed deadline, say); ErrCanceled covers a
// context that reports none.
Error ContextError(const Context& ctx) { return ctx.Err().value_or(ErrCanceled); }

// A slash is added only when missing: ("/tmp", "x") and ("/tmp/", "x") both give "/tmp/x", and an
// empty dir gives "/x".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// TMPDIR counts only when set and non-empty; otherwise "/tmp".
std::string SystemTempDir() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// The error_code overload keeps removal from throwing; a failed removal is silently ignored, so
// clean-up paths cannot themselves fail.
void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Names in a folder, in byte order; "." and ".." left out.
Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  // The deleter closes the stream on every return, including the error returns inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(ErrCouldNotRead);
  std::vector<std::string> names;
  for (;;) {
    // Reset before each readdir because a null result alone cannot tell the end of the folder from
    // a read error.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(ErrCouldNotRead);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // Sorting makes the walk independent of the order readdir yields; std::string compares bytes as
  // unsigned, so "B" < "a" < "a.txt".
  std::sort(names.begin(), names.end());
  return names;
}

// Gathers the entries of one bundle in walk order, passing every name through one NameClaims so
// clashes anywhere in the tree get suffixes. It keeps a reference to the context, so it must not
// outlive it, and Take moves the list out, so it is called once after the walk.
class Collector {
 public:
  Collector(const Context& ctx, std::string rootName) : ctx_(ctx), rootName_(std::move(rootName)) {}

  // Visits one item met by the walk; `rel` is its path below the walked folder ("" for it).
  Status Visit(const std::string& path, const std::string& rel) {
    // lstat, not stat, so a link is seen as a link; the context is then polled once per item met.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrCouldNotRead);
    if (ctx_.IsDone()) return Fail(ContextError(ctx_));
    if (S_ISLNK(st.st_mode)) {
      // The walk does not follow links: a link to a folder is left out, a link to anything
      // else stands for what it points to, under its own name.
      if (::stat(path.c_str(), &st) != 0) return Fail(ErrCouldNotRead);
      if (S_ISDIR(st.st_mode)) return Ok();
      // Pipes, devices and sockets reached through a link are skipped like their direct forms.
      if (!S_ISREG(st.st_mode)) return Ok();
      // The entry's disk path is the link itself, opened later through the link, with the size of
      // its target.
      return AddFile(path, rel, st);
    }
    if (S_ISDIR(st.st_mode)) {
      // The folder claims its name before any child, so it precedes its contents; the root (rel
      // "") becomes e.g. "Trip/".
      auto name = claims_.Claim(EntryName(rel), true);
      if (!name) return Fail(name.error());
      // An empty disk path marks a folder entry with no data.
      items_.push_back(bundleItem{"", *name, true, 0});
      auto names = ListFolder(path);
      if (!names) return Fail(names.error());
      for (const auto& n : *names) {
        // Recursion depth equals folder nesting; rel grows as "a" then "a/z.txt", and the first
        // failing child ends the whole walk.
        if (auto s = Visit(JoinPath(path, n), rel.empty() ? n : rel + "/" + n); !s) return s;
      }
      return Ok();
    }
    if (S_ISREG(st.st_mode)) return AddFile(path, rel, st);
    return Ok();  // devices, pipes, sockets: not part of a bundle
  }

  std::vector<bundleItem> Take() { return std::move(items_); }

 private:
  // With root "Trip", rel "a/z.txt" becomes "Trip/a/z.txt".
  std::string EntryName(const std::string& rel) const {
    return rel.empty() ? rootName_ : rootName_ + "/" + rel;
  }

  Status AddFile(const std::string& path, const std::string& rel, const struct stat& st) {
    auto name = claims_.Claim(EntryName(rel), false);
    if (!name) return Fail(name.error());
    // The size comes from the walk's stat; AddFileEntry examines the file again when it copies it.
    items_.push_back(bundleItem{path, *name, false, static_cast<std::int64_t>(st.st_size)});
    return Ok();
  }

  const Context& ctx_;
  std::string rootName_;
  NameClaims claims_;
  std::vector<bundleItem> items_;
};

// Copies one file into the open archive as the entry `item`.
Status AddFileEntry(const Context& ctx, ZipWriter& zw, const bundleItem& item,
                    std::vector<std::uint8_t>& buf) {
  // Non-blocking so a file swapped for a pipe since the walk cannot hang the open.
  Fd fd(::open(item.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A file that vanished or became unreadable since the walk fails here as ErrCouldNotRead.
  if (fd.get() < 0) return Fail(ErrCouldNotRead);
  struct stat st {};
  // fstat on the opened descriptor rechecks that what will actually be read is a regular file, and
  // that same fresh stat is what BeginFile receives.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrCouldNotRead);
  if (!zw.BeginFile(item.name, st)) return Fail(ErrCouldNotPrepare);
  for (;;) {
    // Polled before every chunk, so cancelling while copying a large file takes effect between
    // reads.
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      return Fail(ErrCouldNotRead);
    }
    if (n == 0) break;
    // Only the n bytes just read go to the archive; the buffer's tail may hold an older chunk.
    if (!zw.Write(std::span(buf).first(static_cast<std::size_t>(n)))) {
      return Fail(ErrCouldNotPrepare);
    }
  }
  if (!zw.EndFile()) return Fail(ErrCouldNotPrepare);
  return Ok();
}

// Writes the entries in list order into the already open descriptor; the descriptor stays owned by
// the caller.
Status WriteArchive(const Context& ctx, int fd, const std::vector<bundleItem>& items) {
  auto zw = ZipWriter::Open(fd);
  if (!zw) return Fail(ErrCouldNotPrepare);
  std::vector<std::uint8_t> buf(kReadChunk);
  for (const auto& item : items) {
    if (ctx.IsDone()) {
      (void)(*zw)->Close();
      return Fail(ContextError(ctx));
    }
    if (item.dir) {
      // A folder becomes a data-less entry under its slash-ended name.
      if (!(*zw)->AddFolder(item.name)) return Fail(ErrCouldNotPrepare);
    } else if (auto st = AddFileEntry(ctx, **zw, item, buf); !st) {
      return st;
    }
  }
  // Close finishes the archive; a failure there is a preparation failure like any other write.
  if (!(*zw)->Close()) return Fail(ErrCouldNotPrepare);
  return Ok();
}

}  // namespace

// The result is a view into p, so it lives only as long as p's characters. Examples: "/a/b//"
// gives "b", "///" shrinks to "/" and gives "/", "x" gives "x".
std::string_view LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

// seen holds views into the caller's strings, which outlive the loop. Comparison is after trimming
// and case-sensitive: " /a/b " repeats "/a/b", but "/A/b" is kept.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string_view t = TrimSpace(p);
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// stat follows links, so a link reports its target's kind, size and mode.
Result<std::vector<FileStatus>> statSelection(const std::vector<std::string>& paths) {
  std::vector<FileStatus> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(ErrCouldNotRead);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Fail(ErrChooseFile);
    out.push_back(FileStatus{p, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                             st.st_mode});
  }
  return out;
}

// Adds only the empty-list check; otherwise the result is statSelection's.
Result<std::vector<FileStatus>> CheckSelection(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(ErrChooseFile);
  return statSelection(paths);
}

// Bytes below 32 are dropped and each of the seven listed characters becomes '-', while bytes of
// 128 and up pass through. "a:b?" becomes "a-b-", giving "a-b-.zip"; a name CleanName refuses
// falls back to "files.zip".
std::string portableName(std::string_view folderName) {
  std::string s;
  s.reserve(folderName.size());
  for (char c : folderName) {
    if (static_cast<unsigned char>(c) < 32) continue;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        s.push_back('-');
        break;
      default:
        s.push_back(c);
    }
  }
  auto stem = dropfile::CleanName(TrimSpace(s));
  if (!stem) return "files.zip";
  // The ".zip" must fit the offer's name limit too, or the bundle could not be offered.
  auto name = dropfile::CleanName(*stem + ".zip");
  if (!name) return "files.zip";
  return *name;
}

// Backslashes become slashes and one leading slash is removed, so "//x" still starts with an empty
// element and is refused. A folder loses one trailing slash before the checks and regains it in
// the stored name.
Result<std::string> NameClaims::Claim(std::string_view raw, bool dir) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (dir && !name.empty() && name.back() == '/') name.pop_back();

  // The explicit length 3 makes the set include the NUL byte, which a plain C string would end at.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      !ValidUTF8(name)) {
    return Fail(ErrCouldNotPrepare);
  }
  // Each slash-separated element must be non-empty and neither "." nor ".."; an empty name is a
  // single empty element and is refused.
  for (std::size_t start = 0;;) {
    std::size_t end = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return Fail(ErrCouldNotPrepare);
    if (end == std::string::npos) break;
    start = end + 1;
  }

  // Folders are stored with their slash, so the file "Trip/raw" and the folder "Trip/raw/" do not
  // clash.
  const std::string suffix = dir ? "/" : "";
  std::string candidate = name + suffix;
  if (claimed_.contains(candidate)) {
    // On a clash the last element splits at its last dot: "a.tar.gz" tries "a.tar (2).gz",
    // ".profile" tries " (2).profile", and the counter climbs from 2 until a free name appears.
    std::size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string last = name.substr(folder.size());
    std::size_t dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot);
    std::string stem = last.substr(0, last.size() - ext.size());
    for (int n = 2;; ++n) {
      candidate = folder + fmt::format("{} ({}){}", stem, n, ext) + suffix;
      if (!claimed_.contains(candidate)) break;
    }
  }
  // The name actually returned is recorded, so a later request for "notes.txt" also skips a taken
  // "notes (2).txt".
  claimed_.insert(candidate);
  return candidate;
}

// Collector is named after the last element of root as given. The root "/" gives rootName "/",
// which Claim reduces to "" and refuses, so packing the file system root fails with
// ErrCouldNotPrepare.
Result<std::vector<bundleItem>> CollectEntries(const Context& ctx, const std::string& root) {
  Collector c(ctx, std::string(LastElement(root)));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Fail(ErrCouldNotRead);
  std::string walked = root;
  if (S_ISLNK(st.st_mode)) {
    // A root that is itself a link is resolved here because Visit leaves links to folders out;
    // disk paths then start from the resolved path while names keep the link's name.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(root.c_str(), nullptr), ::free);
    if (!resolved) return Fail(ErrCouldNotRead);
    walked = resolved.get();
  }
  if (auto s = c.Visit(walked, ""); !s) return Fail(s.error());
  return c.Take();
}

Result<prepared> prepareSend(const Context& ctx, const std::string& path,
                             const std::string& tempRoot) {
  // A missing path fails as ErrCouldNotRead and a special file as ErrChooseFile, both before
  // anything is created.
  auto sel = statSelection({path});
  if (!sel) return Fail(sel.error());
  if (!sel->front().dir) {
    // A lone file needs no copy: its own path, its last element as name, and a clean-up that does
    // nothing.
    return prepared{path, std::string(LastElement(path)), [] {}};
  }

  // The walk runs before any temporary folder exists, so its failures need no clean-up.
  auto items = CollectEntries(ctx, path);
  if (!items) return Fail(items.error());
  const std::string bundleName = portableName(LastElement(path));

  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern's buffer is passed; a
  // missing tempRoot makes it fail.
  std::string pattern = JoinPath(tempRoot.empty() ? SystemTempDir() : tempRoot,
                                 "wendrall-drop-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrCouldNotPrepare);
  const std::string dir = pattern;
  // From here on nothing may be left behind on failure.
  auto fail = [&](const Error& err) -> Result<prepared> {
    RemoveTree(dir);
    return Fail(err);
  };

  const std::string bundlePath = JoinPath(dir, bundleName);
  // O_EXCL with 0600 creates a new file readable only by its owner inside the just-made folder.
  Fd fd(::open(bundlePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(ErrCouldNotPrepare);
  if (auto st = WriteArchive(ctx, fd.get(), *items); !st) return fail(st.error());
  // The close is checked because an error reported at close must not yield a bundle that looks
  // complete.
  if (!fd.Close()) return fail(ErrCouldNotPrepare);

  // The clean-up captures the folder by value and removes it with the bundle inside, so it stays
  // valid after this frame returns.
  return prepared{bundlePath, bundleName, [dir] { RemoveTree(dir); }};
}

}  // namespace wd::bundle
