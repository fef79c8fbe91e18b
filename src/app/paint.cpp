/*
 * Implements the drawing model: unit conversion, rectangle and constraint helpers, the operation
 * list and its replay onto Cairo, and the Cairo helpers shared by the primitives. Widgets append
 * operations through Ops while laying out. Record gives each child its own list, which the parent
 * later moves in with Place or Clip as a push, the child's operations and a matching pop. Replay
 * walks the list once, turning each push and pop into a Cairo save and restore. When given a
 * ReplayInfo, it converts each label, clickable, description and named area to device pixels under
 * the transform and clip in force at that point.
 */
#include "app/paint.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace wd::app {

int DpToPx(double dp, double pxPerDp) {
  // A density of 0 would turn every length into 0, so it is read as 1: 7 dp at density 0 gives 7
  // px.
  if (pxPerDp == 0) pxPerDp = 1;
  return static_cast<int>(std::round(dp * pxPerDp));  // std::round: halves away from zero
}

Rect Rect::Corners(int ax, int ay, int bx, int by) {
  return Rect{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

Size Constraints::Clamp(Size s) const {
  // The upper bound is max(min, max), so std::clamp always gets lo <= hi. When the minimum exceeds
  // the maximum the minimum wins: with min 200 and max 150, a width of 100 becomes 200.
  return Size{std::clamp(s.w, min.w, std::max(min.w, max.w)),
              std::clamp(s.h, min.h, std::max(min.h, max.h))};
}

Clickable* ReplayInfo::HitAt(double x, double y) const {
  // Searches from the end because later areas were replayed, and so drawn, over earlier ones.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it)
    if (it->rect.Contains(x, y)) return it->target;
  return nullptr;
}

const TextBox* ReplayInfo::FindText(std::string_view text) const {
  for (const TextBox& t : texts)
    if (t.text == text) return &t;
  return nullptr;
}

const Description* ReplayInfo::FindDescription(std::string_view text) const {
  for (const Description& d : descriptions)
    if (d.text == text) return &d;
  return nullptr;
}

void Ops::Draw(Paint fn) { ops_.push_back(Op{.kind = Op::kDraw, .fn = std::move(fn)}); }

void Ops::Append(Ops&& child) {
  // When this list is empty, the whole vector is moved instead of element by element. Clearing
  // afterwards leaves the child empty in both branches.
  if (ops_.empty()) {
    ops_ = std::move(child.ops_);
  } else {
    ops_.insert(ops_.end(), std::make_move_iterator(child.ops_.begin()),
                std::make_move_iterator(child.ops_.end()));
  }
  child.ops_.clear();
}

void Ops::Place(Point at, Ops&& child) {
  // An empty child adds nothing, not even a push and pop pair. At the origin no translation is
  // needed, so the child's operations are spliced in directly.
  if (child.ops_.empty()) return;
  if (at.x == 0 && at.y == 0) {
    Append(std::move(child));
    return;
  }
  ops_.push_back(Op{.kind = Op::kPush, .dx = double(at.x), .dy = double(at.y)});
  Append(std::move(child));
  ops_.push_back(Op{.kind = Op::kPop});
}

void Ops::Clip(Paint clip, Ops&& child) {
  if (child.ops_.empty()) return;
  // A push with a clip painter and no offset; the pop that follows undoes the clip.
  ops_.push_back(Op{.kind = Op::kPush, .fn = std::move(clip)});
  Append(std::move(child));
  ops_.push_back(Op{.kind = Op::kPop});
}

void Ops::Hit(Clickable* target, Size size) {
  // The rectangle is local to where the operation sits; Replay converts it to device pixels with
  // the transform in force at that point.
  ops_.push_back(Op{.kind = Op::kHit, .target = target, .rect = Rect{0, 0, size.w, size.h}});
}

void Ops::Describe(std::string text, Size size) {
  ops_.push_back(
      Op{.kind = Op::kDescribe, .text = std::move(text), .rect = Rect{0, 0, size.w, size.h}});
}

void Ops::Area(std::string name, Size size) {
  ops_.push_back(
      Op{.kind = Op::kArea, .text = std::move(name), .rect = Rect{0, 0, size.w, size.h}});
}

void Ops::Text(std::string text, Rect logical, bool ellipsized, int lines) {
  ops_.push_back(Op{.kind = Op::kText,
                    .text = std::move(text),
                    .rect = logical,
                    .flag = ellipsized,
                    .lines = lines});
}

namespace {
// Maps both corners through the current transform and rounds them; Corners reorders them so the
// result stays normalised even if the transform flips an axis.
Rect DeviceRect(cairo_t* cr, const Rect& r) {
  double x0 = r.x0, y0 = r.y0, x1 = r.x1, y1 = r.y1;
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  return Rect::Corners(int(std::lround(x0)), int(std::lround(y0)), int(std::lround(x1)),
                       int(std::lround(y1)));
}
}  // namespace

void Ops::Replay(cairo_t* cr, ReplayInfo* info) const {
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Op::kDraw:
        // Save and restore around each painter keep its colour, path and transform changes from
        // reaching later operations.
        cairo_save(cr);
        op.fn(cr);
        cairo_restore(cr);
        break;
      case Op::kPush:
        cairo_save(cr);
        if (op.dx != 0 || op.dy != 0) cairo_translate(cr, op.dx, op.dy);
        if (op.fn) {
          // Starting from an empty path keeps leftover path segments out of the clip. cairo_clip
          // intersects with any clip already pushed, so nested clips only narrow.
          cairo_new_path(cr);
          op.fn(cr);
          cairo_clip(cr);
        }
        break;
      case Op::kPop:
        // Restores the state saved by the matching push, undoing both its offset and its clip;
        // Place and Clip always emit pushes and pops in pairs.
        cairo_restore(cr);
        break;
      case Op::kHit:
        // Without info, hit areas, descriptions, named areas and labels are skipped and only the
        // drawing takes effect.
        if (info) info->hits.push_back(HitArea{op.target, DeviceRect(cr, op.rect)});
        break;
      case Op::kDescribe:
        if (info) info->descriptions.push_back(Description{op.text, DeviceRect(cr, op.rect)});
        break;
      case Op::kArea:
        if (info) info->areas.push_back(Description{op.text, DeviceRect(cr, op.rect)});
        break;
      case Op::kText:
        if (info) {
          Rect r = DeviceRect(cr, op.rect);
          double cx0, cy0, cx1, cy1;
          // Clip extents come back in user coordinates. They are widened to whole pixels and
          // converted like the label's rectangle before the two are intersected.
          cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
          Rect clip = DeviceRect(cr, Rect{int(std::floor(cx0)), int(std::floor(cy0)),
                                          int(std::ceil(cx1)), int(std::ceil(cy1))});
          Rect vis{std::max(r.x0, clip.x0), std::max(r.y0, clip.y0), std::min(r.x1, clip.x1),
                   std::min(r.y1, clip.y1)};
          // A label wholly clipped away gets an empty visible rectangle rather than an inverted
          // one.
          if (vis.x1 <= vis.x0 || vis.y1 <= vis.y0) vis = Rect{};
          info->texts.push_back(TextBox{op.text, r, vis, op.flag, op.lines});
        }
        break;
    }
  }
}

const Description* ReplayInfo::FindArea(std::string_view name) const {
  for (const Description& d : areas)
    if (d.text == name) return &d;
  return nullptr;
}

Theme::Theme(bool sharedFontMap) {
  if (sharedFontMap) {
    // The default font map is not owned here, so it is not released; only the context created from
    // it is kept.
    pango_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
  } else {
    PangoFontMap* map = pango_cairo_font_map_new();
    pango_ = pango_font_map_create_context(map);
    // The local reference to the new map is dropped at once; the theme keeps only the context,
    // which the destructor releases.
    g_object_unref(map);
  }
  // Metrics independent of the surface, so that measuring and drawing agree at every size.
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango_, fo);
  cairo_font_options_destroy(fo);
  // A fixed resolution of 96 makes text size depend only on the font sizes given, not on the
  // display.
  pango_cairo_context_set_resolution(pango_, 96);
}

Theme::~Theme() { g_object_unref(pango_); }

Recorded Record(const Gtx& gtx, Constraints cs, const Widget& w) {
  Recorded r;
  // The child records into r.ops, not into the caller's list; the parent decides later where, or
  // whether, to place it.
  Gtx sub = gtx.Sub(cs, &r.ops);
  r.size = w(sub);
  return r;
}

void SetColor(cairo_t* cr, Color c) {
  // Channels go from the 0–255 range to Cairo's 0–1 range.
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void RoundedRectPath(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
  // The radius is capped at half the width and half the height: a 100 × 20 box with radius 16 gets
  // radius 10 and fully round ends.
  double r = std::max(0.0, std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2}));
  // A new sub-path stops the first arc from being joined to the current point by a straight line.
  cairo_new_sub_path(cr);
  if (r <= 0) {
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    return;
  }
  // Corners run clockwise from the top right; each arc adds the straight edge from the end of the
  // previous one.
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace wd::app
