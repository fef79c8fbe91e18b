/*
 * Lays out children in columns, rows and simple wrappers by recording each child under constraints
 * of its own, reading back the size it reports, then moving its recording into the parent's at the
 * computed offset. Column and Row measure rigid children first and split what is left among flexed
 * ones, but place every child in the order given, because recordings are kept by index. The
 * wrappers shrink, drop or fix one bound before recording, and most clamp the reported size to the
 * parent's constraints; Center and FixedWidth report sizes of their own.
 */
#include "app/layout.h"

#include <algorithm>

namespace wd::app {

Size Column(Gtx& gtx, Align cross, const std::vector<Child>& children) {
  const Constraints cs = gtx.cs;
  // Rigid children take height in turn from the column's maximum; a later one gets only what
  // earlier ones left, never below zero.
  int remaining = cs.max.h;
  float flexTotal = 0;
  std::vector<Recorded> rec(children.size());
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex > 0) {
      flexTotal += children[i].flex;
      continue;
    }
    Constraints c{{cs.min.w, 0}, {cs.max.w, std::max(0, remaining)}};
    rec[i] = Record(gtx, c, children[i].w);
    remaining -= rec[i].size.h;
  }
  int flexSpace = std::max(0, remaining);
  int given = 0;
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex <= 0) continue;
    // Shares truncate toward zero: with 250 px left and weights 1 and 3, the children get exactly
    // 62 and 187 px, and the leftover pixel goes to none. This runs only for positive weights,
    // which all went into flexTotal, so it is above zero here.
    int share = int(flexSpace * (children[i].flex / flexTotal));
    given += share;
    Constraints c{{cs.min.w, share}, {cs.max.w, share}};
    rec[i] = Record(gtx, c, children[i].w);
  }
  (void)given;
  int width = cs.min.w;
  int height = 0;
  for (const Recorded& r : rec) {
    width = std::max(width, r.size.w);
    height += r.size.h;
  }
  // The cap is max(min, max), so a minimum above the maximum still wins, as in Constraints::Clamp.
  width = std::min(width, std::max(cs.min.w, cs.max.w));
  int y = 0;
  for (Recorded& r : rec) {
    // Centring uses the column's final width: a 200 px column with an 80 px child puts the child
    // at x = 60.
    int x = cross == Align::kCenter ? (width - r.size.w) / 2 : 0;
    int h = r.size.h;
    gtx.ops->Place({x, y}, std::move(r.ops));
    y += h;
  }
  return cs.Clamp(Size{width, height});
}

Size Row(Gtx& gtx, const std::vector<Child>& children, VAlign align) {
  const Constraints cs = gtx.cs;
  int remaining = cs.max.w;
  float flexTotal = 0;
  std::vector<Recorded> rec(children.size());
  // Three passes. First the rigid children (flex 0) measure against the whole width. Next the
  // flexed ones split what the rigid ones left. Last the rest children (flex below 0) get whatever
  // both left as their maximum. With 400 px and a 100 px rigid child, a rest child may take up to
  // 300 px. Add a flexed child that fills its share, and the flexed child takes those 300, leaving
  // the rest child 0.
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex != 0) {
      if (children[i].flex > 0) flexTotal += children[i].flex;
      continue;
    }
    Constraints c{{0, 0}, {std::max(0, remaining), cs.max.h}};
    rec[i] = Record(gtx, c, children[i].w);
    remaining -= rec[i].size.w;
  }
  int flexSpace = std::max(0, remaining);
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex <= 0) continue;
    int share = int(flexSpace * (children[i].flex / flexTotal));
    Constraints c{{share, 0}, {share, cs.max.h}};
    rec[i] = Record(gtx, c, children[i].w);
    remaining -= rec[i].size.w;
  }
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex >= 0) continue;
    Constraints c{{0, 0}, {std::max(0, remaining), cs.max.h}};
    rec[i] = Record(gtx, c, children[i].w);
    remaining -= rec[i].size.w;
  }
  // Height starts at the row's minimum, so vertical centring happens within at least that height.
  int width = 0, height = cs.min.h;
  for (const Recorded& r : rec) {
    width += r.size.w;
    height = std::max(height, r.size.h);
  }
  int x = 0;
  for (Recorded& r : rec) {
    int w = r.size.w;
    int y = align == VAlign::kMiddle ? (height - r.size.h) / 2 : 0;
    gtx.ops->Place({x, y}, std::move(r.ops));
    x += w;
  }
  return cs.Clamp(Size{width, height});
}

Size CenterH(Gtx& gtx, const Widget& w) {
  Constraints cs = gtx.cs;
  // Only the minimum width is dropped; the minimum height passes through to the child.
  Recorded rec = Record(gtx, Constraints{{0, cs.min.h}, cs.max}, w);
  // Centring shows only when the minimum width exceeds the child's width: a minimum of 200 and an
  // 80 px child gives x = 60.
  int width = std::max(cs.min.w, rec.size.w);
  gtx.ops->Place({(width - rec.size.w) / 2, 0}, std::move(rec.ops));
  return cs.Clamp(Size{width, rec.size.h});
}

Widget Gap(double dp) {
  // Records nothing; it only reports the converted height as its size.
  return [dp](Gtx& gtx) { return Size{0, gtx.Dp(dp)}; };
}

Widget HGap(double dp) {
  return [dp](Gtx& gtx) { return Size{gtx.Dp(dp), 0}; };
}

Size Inset(Gtx& gtx, double top, double right, double bottom, double left, const Widget& w) {
  int t = gtx.Dp(top), r = gtx.Dp(right), b = gtx.Dp(bottom), l = gtx.Dp(left);
  Constraints cs = gtx.cs;
  // Unbounded values (kInf or more) stay unbounded; others lose the insets but never go below
  // zero.
  auto shrink = [](int v, int by) { return v >= kInf ? v : std::max(0, v - by); };
  Constraints in{{shrink(cs.min.w, l + r), shrink(cs.min.h, t + b)},
                 {shrink(cs.max.w, l + r), shrink(cs.max.h, t + b)}};
  Recorded rec = Record(gtx, in, w);
  gtx.ops->Place({l, t}, std::move(rec.ops));
  // The reported size adds the insets back, then fits the outer constraints.
  return cs.Clamp(Size{rec.size.w + l + r, rec.size.h + t + b});
}

Size Center(Gtx& gtx, const Widget& w) {
  Constraints cs = gtx.cs;
  Recorded rec = Record(gtx, Constraints::Loose(cs.max), w);
  // On an unbounded axis the child's own size is reported instead of the maximum, so the offset on
  // that axis is zero.
  Size s{cs.max.w >= kInf ? rec.size.w : cs.max.w, cs.max.h >= kInf ? rec.size.h : cs.max.h};
  gtx.ops->Place({(s.w - rec.size.w) / 2, (s.h - rec.size.h) / 2}, std::move(rec.ops));
  return s;
}

Size FixedWidth(Gtx& gtx, int width, const Widget& w) {
  // The child's size is reported as it returned it, not clamped to the caller's constraints.
  width = std::min(width, gtx.cs.max.w);
  Constraints c{{width, gtx.cs.min.h}, {width, gtx.cs.max.h}};
  Recorded rec = Record(gtx, c, w);
  gtx.ops->Place({0, 0}, std::move(rec.ops));
  return rec.size;
}

}  // namespace wd::app
