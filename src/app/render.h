// Drawing a whole window into an image, without a display: for tests, pictures and benchmarks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/paint.h"
#include "app/screens.h"

namespace wd::app {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct Rendered {
  Surface surface;
  ReplayInfo info;
  // The pixel at (x, y), opaque RGB.
  Color Pixel(int x, int y) const;
  int Width() const;
  int Height() const;
};

struct RenderOptions {
  double widthDp = 880, heightDp = 760;
  double pxPerDp = 1;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::system_clock::time_point now{};
};

// Lays out and draws one frame of the window for `s` into a new image surface.
Rendered RenderWindow(Theme& theme, Widgets& ui, const snapshot& s, const RenderOptions& opt);
// Draws recorded operations onto a new white surface of `size`, for tests of one widget.
Rendered RenderOps(const Ops& ops, Size size);

}  // namespace wd::app
