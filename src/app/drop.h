// Dropped paths: the drop state shared by the window's drag-and-drop callbacks and the frame,
// and the turning of dropped data into paths.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paint.h"

namespace wd::app {

// Where the drop panel lies, whether a drag hovers over it, which dropped paths wait for the
// frame, and whether drops are refused (while no peer is connected).
class DropState {
 public:
  // The repaint request used when the hover flags change or paths arrive.
  void setDropWindow(std::function<void()> repaint);
  // Set on every frame unless the view is ready with the link up; clears the hover flags.
  void setDropBlocked(bool blocked);
  bool blocked() const { return blocked_.load(); }
  void setDropWell(Rect well);
  Rect well() const;
  // A drag at (x, y) in window pixels; `active` false when it left.
  void noteDragAt(double x, double y, bool active);
  bool dragOverWell() const;
  bool dragOverWindow() const;
  // Paths dropped on the window; kept only while drops are not blocked.
  void deliverOSPaths(const std::vector<std::string>& paths);
  std::vector<std::string> takeOSDrops();

 private:
  void Repaint();
  mutable std::mutex mu_;
  std::function<void()> repaint_;
  Rect well_;
  std::vector<std::string> pending_;
  bool overWindow_ = false;
  bool overWell_ = false;
  std::atomic<bool> blocked_{true};
};

#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

// Only on Windows: "/C:/x" (a URI path naming a drive) becomes "C:/x". Elsewhere a path that
// begins with "/" is absolute and stays as it is.
std::string cleanDropPath(std::string_view path, bool windows = kWindowsPaths);
// One line of dropped text: a "file://" URI (its path decoded; the host ignored), a line of
// another scheme (nothing), or a plain path. Escapes that decode to NUL give nothing.
std::optional<std::string> pathFromToken(std::string_view line, bool windows = kWindowsPaths);
// Lines of one text: CR and LF split, blank lines and "#" comments skipped, repeats dropped.
std::vector<std::string> pathsFromList(std::string_view text, bool windows = kWindowsPaths);
// Paths of several texts in order, each path once.
std::vector<std::string> uniquePaths(const std::vector<std::string>& chunks,
                                     bool windows = kWindowsPaths);

inline constexpr std::size_t kTransferReadLimit = 1 << 20;
inline constexpr const char* kTransferTypes[] = {"text/uri-list", "text/plain",
                                                "application/octet-stream"};
// One piece of dropped data with its MIME type.
struct Transfer {
  std::string mime;
  std::string data;
};
// The paths of one frame's transfers: URI lists (by type, or by holding "file://") win over
// plain text. Data beyond 1 MiB is ignored; empty data is skipped.
std::vector<std::string> PathsFromTransfers(const std::vector<Transfer>& transfers,
                                            bool windows = kWindowsPaths);

}  // namespace wd::app
