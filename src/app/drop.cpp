#include "app/drop.h"

#include <algorithm>
#include <set>

#include "bundle/bundle.h"

namespace wd::app {

void DropState::setDropWindow(std::function<void()> repaint) {
  std::lock_guard lock(mu_);
  repaint_ = std::move(repaint);
}

// The callback is copied under the lock but called after the lock is released, so a callback that
// calls back into DropState does not block on the non-recursive mutex.
void DropState::Repaint() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = repaint_;
  }
  if (fn) fn();
}

void DropState::setDropBlocked(bool blocked) {
  blocked_.store(blocked);
  // Blocking clears both hover flags without a repaint; unblocking leaves them for the next
  // noteDragAt.
  if (blocked) {
    std::lock_guard lock(mu_);
    overWindow_ = false;
    overWell_ = false;
  }
}

void DropState::setDropWell(Rect well) {
  std::lock_guard lock(mu_);
  well_ = well;
}

Rect DropState::well() const {
  std::lock_guard lock(mu_);
  return well_;
}

void DropState::noteDragAt(double x, double y, bool active) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    bool overWindow = false, overWell = false;
    // A drag counts only while it is active, drops are allowed and a non-empty well is known; then
    // it is over the window anywhere and over the well only inside the rectangle.
    if (active && !blocked_.load() && !well_.Empty()) {
      overWindow = true;
      overWell = well_.Contains(x, y);
    }
    changed = overWindow != overWindow_ || overWell != overWell_;
    overWindow_ = overWindow;
    overWell_ = overWell;
  }
  // Repaints only when a flag changed, so a drag moving within the well causes none.
  if (changed) Repaint();
}

bool DropState::dragOverWell() const {
  std::lock_guard lock(mu_);
  return overWell_;
}

bool DropState::dragOverWindow() const {
  std::lock_guard lock(mu_);
  return overWindow_;
}

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

void DropState::deliverOSPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> clean = bundle::dedupePaths(paths);
  {
    std::lock_guard lock(mu_);
    // While drops are blocked the paths are discarded, but the hover flags are still cleared and a
    // repaint still follows, since the drop ends the drag.
    if (!clean.empty() && !blocked_.load())
      pending_.insert(pending_.end(), clean.begin(), clean.end());
    overWindow_ = false;
    overWell_ = false;
  }
  Repaint();
}

std::vector<std::string> DropState::takeOSDrops() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The swap hands over the pending paths and leaves the list empty.
  out.swap(pending_);
  return out;
}

std::string cleanDropPath(std::string_view path, bool windows) {
  // Only positions 0 and 2 are checked: "/C:/x" gives "C:/x", while "/home" keeps its slash
  // because its third character is not ':'.
  if (windows && path.size() >= 3 && path[0] == '/' && path[2] == ':')
    return std::string(path.substr(1));
  return std::string(path);
}

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URI with its escapes decoded, or nothing when the URI is malformed
// (control characters, a bad escape) or its path is empty or would hold a NUL byte.
std::optional<std::string> FileURIPath(std::string_view uri) {
  for (char c : uri) {
    auto u = static_cast<unsigned char>(c);
    // Any control character, a tab included, rejects the whole URI.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string_view rest = uri.substr(7);  // after "file://"
  size_t end = rest.find_first_of("?#");
  std::string_view hierPart = rest.substr(0, end);
  size_t slash = hierPart.find('/');
  std::string_view authority = hierPart.substr(0, slash);
  // With no slash after the authority the path is empty, and the empty decode below returns
  // nothing.
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : hierPart.substr(slash);
  // Escapes must be well formed anywhere in the URI, the authority included.
  for (std::string_view part : {authority, rest.substr(std::min(rest.size(), end))}) {
    for (size_t i = 0; i < part.size(); i++) {
      if (part[i] != '%') continue;
      // An escape needs two more characters: a trailing "%4" is rejected, while "%41" at the very
      // end passes.
      if (i + 2 >= part.size() || Hex(part[i + 1]) < 0 || Hex(part[i + 2]) < 0) return std::nullopt;
    }
  }
  std::string decoded;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0) return std::nullopt;
    // Two hex digits make one byte, for example "%2F" gives '/'.
    char c = char(Hex(path[i + 1]) * 16 + Hex(path[i + 2]));
    // A path cannot hold a NUL byte; one smuggled in as an escape would cut the path short
    // wherever it is handed to the system.
    if (c == '\0') return std::nullopt;
    decoded += c;
    // Steps past the two digits that were just consumed.
    i += 2;
  }
  if (decoded.empty()) return std::nullopt;
  return decoded;
}
}  // namespace

std::optional<std::string> pathFromToken(std::string_view line, bool windows) {
  if (line.starts_with("file://")) {
    auto p = FileURIPath(line);
    if (!p) return std::nullopt;
    return cleanDropPath(*p, windows);
  }
  if (line.find("://") != std::string_view::npos) return std::nullopt;
  // No file system takes a NUL byte in a path; one would cut the path short where it is used.
  if (line.empty() || line.find('\0') != std::string_view::npos) return std::nullopt;
  return cleanDropPath(line, windows);
}

std::vector<std::string> pathsFromList(std::string_view text, bool windows) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  while (i < text.size()) {
    // CR and LF both split lines, so a CRLF pair leaves an empty line between them, which is
    // skipped.
    size_t j = text.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = Trim(text.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line.front() == '#') continue;
    auto p = pathFromToken(line, windows);
    // Repeats within one text are dropped, and the first occurrence keeps its place.
    if (!p || p->empty() || seen.count(*p)) continue;
    seen.insert(*p);
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> uniquePaths(const std::vector<std::string>& chunks, bool windows) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& chunk : chunks) {
    for (std::string& p : pathsFromList(chunk, windows)) {
      // The seen set spans all chunks, so a path found in an earlier text is not added again.
      if (seen.count(p)) continue;
      seen.insert(p);
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::string> PathsFromTransfers(const std::vector<Transfer>& transfers, bool windows) {
  std::vector<std::string> uriChunks, plainChunks;
  for (const Transfer& t : transfers) {
    if (t.data.empty()) continue;
    // At most 1 << 20 = 1048576 bytes of each transfer are parsed.
    std::string text = t.data.substr(0, kTransferReadLimit);
    bool uriList = t.mime == "text/uri-list" || text.find("file://") != std::string::npos;
    (uriList ? uriChunks : plainChunks).push_back(std::move(text));
  }
  std::vector<std::string> paths = uniquePaths(uriChunks, windows);
  // Plain text is read only when the URI lists gave no path at all.
  if (paths.empty()) paths = uniquePaths(plainChunks, windows);
  return paths;
}

}  // namespace wd::app
