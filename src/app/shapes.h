// The shape primitives every screen, glyph and picture is drawn with. Lengths in px unless a
// parameter says dp; strokes have round caps and joins.
#pragma once

#include <vector>

#include "app/paint.h"

namespace wd::app {

void fillRect(Gtx& gtx, Rect r, Color c);
// A 1 dp line across the whole maximum width.
Size hline(Gtx& gtx);
// `inner` on a rounded rectangle of its own size, clipped to it.
Size fillRounded(Gtx& gtx, Color c, double radiusDp, const Widget& inner);
// `inner`, then a 1 dp border inside its bounds.
Size roundedBox(Gtx& gtx, Color border, double radiusDp, const Widget& inner);
void strokeSegments(Gtx& gtx, float width, Color c, std::vector<PointF> pts);
void strokeEllipse(Gtx& gtx, Rect r, Color c);
void strokeArc(Gtx& gtx, PointF center, float radius, float width, Color c, bool left, bool top);
void drawDashLine(Gtx& gtx, PointF from, PointF to, float dash, float gap, float width, Color c);
void paintDashedRound(Gtx& gtx, PointF size, float radius, float width, Color c);

// The geometry behind the dashed primitives, for callers and tests.
struct Segment {
  PointF from, to;
};
std::vector<Segment> DashSegments(PointF from, PointF to, float dash, float gap);
struct QuarterArc {
  PointF center;
  float radius;
  bool left, top;
};
struct DashedRoundShape {
  std::vector<Segment> edges;  // top, bottom, left, right: the lines the dashes are cut from
  std::vector<QuarterArc> corners;
  float dash = 0, gap = 0;
};
DashedRoundShape DashedRound(PointF size, float radius, float width, float dash, float gap);

}  // namespace wd::app
