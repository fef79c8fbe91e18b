/*
 * Paints the shapes the screens use by recording cairo closures into gtx.ops, which are run when
 * the ops are replayed. Each stroke sets its colour, width, round caps and joins through
 * StrokeStyle just before stroking. The boxed helpers record their inner widget first to learn its
 * size, then draw around it. A dashed rounded outline is built in two steps: DashedRound computes
 * its geometry, then its four edges are cut into dashes and its four corners are drawn as solid
 * quarter arcs.
 */
#include "app/shapes.h"

#include <algorithm>
#include <cmath>

namespace wd::app {

namespace {
// Called inside each stroke closure, so no style carries over between strokes.
void StrokeStyle(cairo_t* cr, float width, Color c) {
  SetColor(cr, c);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}
}  // namespace

void fillRect(Gtx& gtx, Rect r, Color c) {
  r = Rect::Corners(r.x0, r.y0, r.x1, r.y1);
  // The rectangle and colour are captured by value, so the closure does not depend on the caller's
  // locals when it runs later.
  gtx.ops->Draw([r, c](cairo_t* cr) {
    cairo_rectangle(cr, r.x0, r.y0, r.W(), r.H());
    SetColor(cr, c);
    cairo_fill(cr);
  });
}

Size hline(Gtx& gtx) {
  // The line is 1 dp thick and spans the full maximum width of the constraints.
  int h = gtx.Dp(1);
  int w = gtx.cs.max.w;
  fillRect(gtx, Rect{0, 0, w, h}, palette::line);
  return Size{w, h};
}

Size fillRounded(Gtx& gtx, Color c, double radiusDp, const Widget& inner) {
  // The inner widget is recorded first because its size fixes both the background and the clip.
  Recorded in = Record(gtx, gtx.cs, inner);
  double r = gtx.Dp(radiusDp);
  Size s = in.size;
  Ops clipped;
  // The background goes into its own op list before the inner ops, so the content is drawn over
  // it. The rounded clip then applies to both.
  clipped.Draw([s, c](cairo_t* cr) {
    cairo_rectangle(cr, 0, 0, s.w, s.h);
    SetColor(cr, c);
    cairo_fill(cr);
  });
  clipped.Place({0, 0}, std::move(in.ops));
  gtx.ops->Clip([s, r](cairo_t* cr) { RoundedRectPath(cr, 0, 0, s.w, s.h, r); },
                std::move(clipped));
  return s;
}

Size roundedBox(Gtx& gtx, Color border, double radiusDp, const Widget& inner) {
  Recorded in = Record(gtx, gtx.cs, inner);
  // The content is placed first and the border stroked after it, so the border lies over the
  // content.
  gtx.ops->Place({0, 0}, std::move(in.ops));
  int w = gtx.Dp(1);
  // Half the stroke width, rounded up (1 → 1, 2 → 1, 3 → 2). The path is inset by this much so the
  // stroke stays inside the box.
  int q = (w + 1) / 2;
  double r = gtx.Dp(radiusDp);
  Size s = in.size;
  gtx.ops->Draw([s, w, q, r, border](cairo_t* cr) {
    RoundedRectPath(cr, q, q, s.w - q, s.h - q, r);
    StrokeStyle(cr, float(w), border);
    cairo_stroke(cr);
  });
  return s;
}

void strokeSegments(Gtx& gtx, float width, Color c, std::vector<PointF> pts) {
  // A single point or none draws nothing.
  if (pts.size() < 2) return;
  gtx.ops->Draw([pts = std::move(pts), width, c](cairo_t* cr) {
    cairo_move_to(cr, pts[0].x, pts[0].y);
    for (size_t i = 1; i < pts.size(); i++) cairo_line_to(cr, pts[i].x, pts[i].y);
    StrokeStyle(cr, width, c);
    cairo_stroke(cr);
  });
}

void strokeEllipse(Gtx& gtx, Rect r, Color c) {
  r = Rect::Corners(r.x0, r.y0, r.x1, r.y1);
  gtx.ops->Draw([r, c](cairo_t* cr) {
    // Four cubic quarters, as a closed path.
    double cx = (r.x0 + r.x1) / 2.0, cy = (r.y0 + r.y1) / 2.0;
    double rx = r.W() / 2.0, ry = r.H() / 2.0;
    // 0.5522848 × radius is the usual control-point distance for approximating a quarter circle
    // with a cubic Bézier.
    double kx = 0.5522848 * rx, ky = 0.5522848 * ry;
    // The path starts at the rightmost point and goes down, left, up and back to the start, with a
    // fixed 1.5 px stroke.
    cairo_move_to(cr, cx + rx, cy);
    cairo_curve_to(cr, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
    cairo_curve_to(cr, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
    cairo_curve_to(cr, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
    cairo_curve_to(cr, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
    cairo_close_path(cr);
    StrokeStyle(cr, 1.5f, c);
    cairo_stroke(cr);
  });
}

namespace {
// left && top runs from the top point to the left point, the top-left corner. left alone runs from
// the left point to the bottom one, top alone from the top point to the right one, and neither
// from the right point to the bottom one.
void ArcPath(cairo_t* cr, const QuarterArc& a) {
  float cx = a.center.x, cy = a.center.y, r = a.radius, k = 0.5522848f * r;
  if (a.left && a.top) {
    cairo_move_to(cr, cx, cy - r);
    cairo_curve_to(cr, cx - k, cy - r, cx - r, cy - k, cx - r, cy);
  } else if (a.left) {
    cairo_move_to(cr, cx - r, cy);
    cairo_curve_to(cr, cx - r, cy + k, cx - k, cy + r, cx, cy + r);
  } else if (a.top) {
    cairo_move_to(cr, cx, cy - r);
    cairo_curve_to(cr, cx + k, cy - r, cx + r, cy - k, cx + r, cy);
  } else {
    cairo_move_to(cr, cx + r, cy);
    cairo_curve_to(cr, cx + r, cy + k, cx + k, cy + r, cx, cy + r);
  }
}
}  // namespace

void strokeArc(Gtx& gtx, PointF center, float radius, float width, Color c, bool left, bool top) {
  QuarterArc a{center, radius, left, top};
  gtx.ops->Draw([a, width, c](cairo_t* cr) {
    ArcPath(cr, a);
    StrokeStyle(cr, width, c);
    cairo_stroke(cr);
  });
}

std::vector<Segment> DashSegments(PointF from, PointF to, float dash, float gap) {
  std::vector<Segment> out;
  float dx = to.x - from.x, dy = to.y - from.y;
  float length = std::sqrt(dx * dx + dy * dy);
  // The negated comparison also returns nothing when the length is NaN.
  if (!(length > 0)) return out;
  float ux = dx / length, uy = dy / length;
  // A step that does not move would never end.
  if (!(dash + gap > 0)) return out;
  // A dash starts every dash + gap and the last one is cut at the end. With length 15, dash 7 and
  // gap 5 the dashes are [0, 7] and [12, 15].
  for (float pos = 0; pos < length; pos += dash + gap) {
    float end = std::min(pos + dash, length);
    out.push_back(Segment{{from.x + ux * pos, from.y + uy * pos},
                          {from.x + ux * end, from.y + uy * end}});
  }
  return out;
}

void drawDashLine(Gtx& gtx, PointF from, PointF to, float dash, float gap, float width, Color c) {
  std::vector<Segment> segs = DashSegments(from, to, dash, gap);
  if (segs.empty()) return;
  gtx.ops->Draw([segs = std::move(segs), width, c](cairo_t* cr) {
    StrokeStyle(cr, width, c);
    for (const Segment& s : segs) {
      cairo_move_to(cr, s.from.x, s.from.y);
      cairo_line_to(cr, s.to.x, s.to.y);
      // Each dash is stroked on its own, so every dash gets round caps at both ends.
      cairo_stroke(cr);
    }
  });
}

DashedRoundShape DashedRound(PointF size, float radius, float width, float dash, float gap) {
  float W = size.x, H = size.y;
  // The radius is capped at half the smaller side, so the corners never overlap.
  float r = std::min({radius, W / 2, H / 2});
  // The straight edges are moved in by half the stroke width, so their strokes stay inside the
  // size. Each edge runs between the points where it meets the corner arcs, r in from either end.
  float h = width / 2;
  DashedRoundShape s;
  s.dash = dash;
  s.gap = gap;
  s.edges = {{{r, h}, {W - r, h}},
             {{r, H - h}, {W - r, H - h}},
             {{h, r}, {h, H - r}},
             {{W - h, r}, {W - h, H - r}}};
  // Top-left, top-right, bottom-left, bottom-right, with the left and top flags that ArcPath turns
  // into each corner's quarter.
  s.corners = {{{r, r}, r, true, true},
               {{W - r, r}, r, false, true},
               {{r, H - r}, r, true, false},
               {{W - r, H - r}, r, false, false}};
  return s;
}

void paintDashedRound(Gtx& gtx, PointF size, float radius, float width, Color c) {
  // Dashes 7 dp long with 5 dp gaps. Only the edges are dashed; the corners are stroked whole.
  float dash = float(gtx.Dp(7)), gap = float(gtx.Dp(5));
  DashedRoundShape s = DashedRound(size, radius, width, dash, gap);
  for (const Segment& e : s.edges) drawDashLine(gtx, e.from, e.to, dash, gap, width, c);
  for (const QuarterArc& a : s.corners) strokeArc(gtx, a.center, a.radius, width, c, a.left, a.top);
}

}  // namespace wd::app
