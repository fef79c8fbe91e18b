// The window's drawing model. A frame is laid out by widgets, functions that take the size
// constraints in a layout context, record drawing operations and return the size they occupy.
// The recorded operations are replayed on a Cairo context: the window's, or an image surface
// when screens are drawn without a display. Lengths are dp converted to whole device pixels,
// each on its own; text sizes are sp; stroke widths are fixed device pixels.
#pragma once

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

typedef struct _PangoContext PangoContext;

namespace wd::app {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  constexpr Color WithAlpha(std::uint8_t alpha) const { return Color{r, g, b, alpha}; }
  bool operator==(const Color&) const = default;
};

namespace palette {
inline constexpr Color ivory{246, 243, 234};
inline constexpr Color paper{255, 252, 246};
inline constexpr Color navy{28, 43, 74};
inline constexpr Color olive{110, 127, 70};
inline constexpr Color oliveSoft{138, 145, 98};
inline constexpr Color oliveWash{231, 236, 216};
inline constexpr Color inkMuted{110, 115, 128};
inline constexpr Color line{225, 220, 208};
inline constexpr Color track{228, 224, 210};
inline constexpr Color dash{197, 203, 180};
inline constexpr Color fieldText{58, 69, 92};
}  // namespace palette

// dp to whole device pixels, rounding halves away from zero; a density of 0 counts as 1.
int DpToPx(double dp, double pxPerDp);

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct PointF {
  float x = 0, y = 0;
};
// A rectangle in whole pixels, [x0, x1) × [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Normalised so that (x0, y0) is the smaller corner.
  static Rect Corners(int ax, int ay, int bx, int by);
  int W() const { return x1 - x0; }
  int H() const { return y1 - y0; }
  bool Empty() const { return x0 == x1 && y0 == y1; }
  bool Contains(double x, double y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
  bool Overlaps(const Rect& o) const {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
  bool operator==(const Rect&) const = default;
};

inline constexpr int kInf = std::numeric_limits<int>::max() / 4;

struct Constraints {
  Size min, max;
  static Constraints Exact(Size s) { return {s, s}; }
  static Constraints Loose(Size s) { return {{0, 0}, s}; }
  Size Clamp(Size s) const;
};

// Someone's click state for one area: presses collected since the last frame, each reported
// once. The area is the one drawn on the previous frame.
class Clickable {
 public:
  bool Clicked() {
    if (pending_ == 0) return false;
    pending_--;
    return true;
  }
  void Press() { pending_++; }
  int Pending() const { return pending_; }

 private:
  int pending_ = 0;
};

// What a replay found: every label with its device rectangle, every clickable area and every
// accessibility description. Tests read it; the window uses the clickable areas for hit tests.
struct TextBox {
  std::string text;      // the full text given to the label
  Rect rect;             // the label's logical extents in device pixels
  Rect visible;          // the part of rect inside the clip it was drawn under
  bool ellipsized = false;
  int lines = 0;
};
struct HitArea {
  Clickable* target = nullptr;
  Rect rect;
};
struct Description {
  std::string text;
  Rect rect;
};
struct ReplayInfo {
  std::vector<TextBox> texts;
  std::vector<HitArea> hits;
  std::vector<Description> descriptions;
  // Named areas the window places native widgets over (the peer-ID editor) or reads back.
  std::vector<Description> areas;
  // The topmost clickable area under a point, or nullptr.
  Clickable* HitAt(double x, double y) const;
  const TextBox* FindText(std::string_view text) const;
  const Description* FindDescription(std::string_view text) const;
  const Description* FindArea(std::string_view name) const;
};

// A recorded list of drawing operations. Offsets and clips nest; a recording can be moved into
// another at an offset, which is how parents place children they measured first.
class Ops {
 public:
  using Paint = std::function<void(cairo_t*)>;
  void Draw(Paint fn);
  // Moves `child` in, drawn at `at`.
  void Place(Point at, Ops&& child);
  // Moves `child` in, clipped to the path that `clip` sets (in the child's coordinates).
  void Clip(Paint clip, Ops&& child);
  void Hit(Clickable* target, Size size);
  void Describe(std::string text, Size size);
  void Area(std::string name, Size size);
  void Text(std::string text, Rect logical, bool ellipsized, int lines);
  void Replay(cairo_t* cr, ReplayInfo* info) const;
  bool Empty() const { return ops_.empty(); }

 private:
  struct Op {
    enum Kind { kDraw, kPush, kPop, kHit, kDescribe, kArea, kText } kind;
    Paint fn;
    double dx = 0, dy = 0;
    Clickable* target = nullptr;
    std::string text;
    Rect rect;
    bool flag = false;
    int lines = 0;
  };
  void Append(Ops&& child);
  std::vector<Op> ops_;
};

// Fonts and text shaping for one thread's frames.
class Theme {
 public:
  // With `sharedFontMap` the thread's default font map is used, the one the toolkit's own
  // widgets use, so the window loads its fonts once; otherwise a font map of its own.
  explicit Theme(bool sharedFontMap = false);
  ~Theme();
  Theme(const Theme&) = delete;
  Theme& operator=(const Theme&) = delete;
  PangoContext* pango() const { return pango_; }

 private:
  PangoContext* pango_;
};

// The layout context of one widget call.
struct Gtx {
  Constraints cs;
  double pxPerDp = 1;
  Ops* ops = nullptr;
  Theme* theme = nullptr;
  std::chrono::system_clock::time_point now;

  int Dp(double dp) const { return DpToPx(dp, pxPerDp); }
  double Sp(double sp) const { return sp * (pxPerDp == 0 ? 1 : pxPerDp); }
  // The same context with other constraints and its own recording.
  Gtx Sub(Constraints c, Ops* into) const {
    Gtx g = *this;
    g.cs = c;
    g.ops = into;
    return g;
  }
};

using Widget = std::function<Size(Gtx&)>;

struct Recorded {
  Ops ops;
  Size size;
};
// Lays out `w` under `cs` into a recording of its own.
Recorded Record(const Gtx& gtx, Constraints cs, const Widget& w);

// Cairo helpers shared by the primitives.
void SetColor(cairo_t* cr, Color c);
void RoundedRectPath(cairo_t* cr, double x0, double y0, double x1, double y1, double radius);

}  // namespace wd::app
