// Stacks, insets and centring: how widgets are placed. A parent records each child, reads its
// size, then moves the child's recording to where it belongs.
#pragma once

#include <vector>

#include "app/paint.h"

namespace wd::app {

enum class Align { kStart, kCenter };

struct Child {
  Widget w;
  // > 0: takes that share of the space the rigid children leave. < 0 (rows only): laid out
  // after the rigid children with no minimum and what they leave as its maximum.
  float flex = 0;
};
inline Child Rest(Widget w) { return Child{std::move(w), -1}; }
inline Child Rigid(Widget w) { return Child{std::move(w), 0}; }
inline Child Flexed(float weight, Widget w) { return Child{std::move(w), weight}; }

// Children top to bottom. Each gets the column's own minimum and maximum width; rigid ones their
// natural height, flexed ones exactly their share of what is left. `cross` places children
// narrower than the column.
Size Column(Gtx& gtx, Align cross, const std::vector<Child>& children);
enum class VAlign { kTop, kMiddle };
// Children left to right, centred vertically (or at the top). Rigid children get no minimum
// width.
Size Row(Gtx& gtx, const std::vector<Child>& children, VAlign align = VAlign::kMiddle);
// `w` with no minimum width, centred in the width it is given.
Size CenterH(Gtx& gtx, const Widget& w);
// Fixed vertical space.
Widget Gap(double dp);
// Fixed horizontal space (in a row).
Widget HGap(double dp);
Size Inset(Gtx& gtx, double top, double right, double bottom, double left, const Widget& w);
// `w` laid out with no minimum, centred in the maximum size, which it reports.
Size Center(Gtx& gtx, const Widget& w);
// `w` with its width fixed at `width` px (never above the maximum).
Size FixedWidth(Gtx& gtx, int width, const Widget& w);

}  // namespace wd::app
