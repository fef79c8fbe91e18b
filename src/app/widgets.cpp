/*
 * Builds the shared screen pieces out of the layout primitives. Each piece records its content
 * under adjusted constraints with `Record`, places the recorded operations at its origin and
 * returns the size it claims. The size a piece returns is also the area its click region covers.
 * Text faces differ only in family, weight, slant and the line limit passed as the last
 * `TextStyle` field. Colours come from `palette`.
 */
#include "app/widgets.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/shapes.h"

namespace wd::app {

Widget serif(std::string text, double sp, int weight, Color c, Align align) {
  // The final 1 is the line limit. The italic face allows 3 and `paintText` 2.
  return LabelWidget(std::move(text), TextStyle{kSerifFamilies, sp, weight, false, c, align, 1});
}

Widget italic(std::string text, double sp, Color c, Align align) {
  return LabelWidget(std::move(text),
                     TextStyle{kSerifFamilies, sp, kWeightNormal, true, c, align, 3});
}

Size paintText(Gtx& gtx, const std::string& text, double sp, int weight, bool italicStyle,
               Color c, Align align) {
  return Label(gtx, text, TextStyle{kSerifFamilies, sp, weight, italicStyle, c, align, 2});
}

Size centerMono(Gtx& gtx, const std::string& text, double sp, Color c) {
  return Label(gtx, text, TextStyle{kMonoFamily, sp, kWeightNormal, false, c, Align::kCenter, 1});
}

Size fixedHeight(Gtx& gtx, double heightDp, const Widget& w) {
  // Width is the full maximum width, whatever the widget asks for, and height is exactly the given
  // dp converted to pixels.
  Size s{gtx.cs.max.w, gtx.Dp(heightDp)};
  Recorded rec = Record(gtx, Constraints::Exact(s), w);
  gtx.ops->Place({0, 0}, std::move(rec.ops));
  return s;
}

namespace {
// Registers a clickable over what `w` draws.
Size Clicks(Gtx& gtx, Clickable& click, const Widget& w) {
  // The hit area is the size the content reported, so clicks outside the drawn content are not
  // caught.
  Recorded rec = Record(gtx, gtx.cs, w);
  gtx.ops->Place({0, 0}, std::move(rec.ops));
  gtx.ops->Hit(&click, rec.size);
  return rec.size;
}
}  // namespace

Size fillButton(Gtx& gtx, Clickable& click, const std::string& label, bool enabled) {
  // A disabled button only gets a lighter fill; the caller must still ignore its clicks.
  Color fill = enabled ? palette::olive : palette::olive.WithAlpha(136);
  return Clicks(gtx, click, [&](Gtx& g) {
    return fillRounded(g, fill, 8, [&](Gtx& g2) {
      return Inset(g2, 12, 0, 12, 0, [&](Gtx& g3) {
        return paintText(g3, label, 16, kWeightMedium, false, palette::ivory, Align::kCenter);
      });
    });
  });
}

Size outlineButton(Gtx& gtx, Clickable& click, const std::string& label, bool enabled,
                   bool stretch) {
  Color ink = enabled ? palette::navy : palette::navy.WithAlpha(102);
  return Clicks(gtx, click, [&](Gtx& g) {
    return roundedBox(g, palette::line, 8, [&](Gtx& g2) {
      Constraints cs = g2.cs;
      // With stretch the button fills the width. Otherwise it is capped at 148 dp, and the minimum
      // is lowered to match so min never exceeds max.
      if (stretch) {
        cs.min.w = cs.max.w;
      } else {
        cs.max.w = std::min(cs.max.w, g2.Dp(148));
        cs.min.w = std::min(cs.min.w, cs.max.w);
      }
      Recorded in = Record(g2, cs, [&](Gtx& g3) {
        return Inset(g3, 10, 16, 10, 16, [&](Gtx& g4) {
          return paintText(g4, label, 15, kWeightMedium, false, ink, Align::kCenter);
        });
      });
      g2.ops->Place({0, 0}, std::move(in.ops));
      return in.size;
    });
  });
}

Size problemLine(Gtx& gtx, const snapshot& s) {
  // An empty status draws nothing even while a problem is flagged, and the zero size takes no room
  // in a column.
  if (!s.problem || s.status.empty()) return {0, 0};
  return italic(s.status, 14, palette::olive, Align::kCenter)(gtx);
}

Size idRow(Gtx& gtx, const snapshot& s, Clickable& copy) {
  return fixedHeight(gtx, 48, [&](Gtx& g) {
    return roundedBox(g, palette::line, 10, [&](Gtx& g2) {
      // The row height is read from the box's inner constraints, which `fixedHeight` made exact,
      // so the divider and the copy button can use the full height.
      int rowH = g2.cs.max.h;
      std::string id = s.id.empty() ? "Starting…" : s.id;
      return Row(g2, {
          Flexed(1, [&](Gtx& g3) {
            return Inset(g3, 0, 8, 0, 14, [&](Gtx& g4) {
              Constraints c = g4.cs;
              // A zero minimum height lets the ID line keep its natural height instead of being
              // stretched to the row.
              c.min.h = 0;
              Recorded r = Record(g4, c, LabelWidget(id, TextStyle{kMonoFamily, 13, kWeightNormal,
                                                                   false, palette::fieldText,
                                                                   Align::kStart, 1}));
              g4.ops->Place({0, 0}, std::move(r.ops));
              return r.size;
            });
          }),
          Rigid([&](Gtx& g3) {
            int w = g3.Dp(1), top = g3.Dp(10), bottom = g3.Dp(10);
            // The divider keeps a 10 dp gap at top and bottom, with a 1 px minimum. If 10 dp is 10
            // px and the row is 48 px, it runs from 10 to 38, 28 px tall.
            int h = rowH < top + bottom ? 1 : rowH - top - bottom;
            fillRect(g3, Rect{0, top, w, top + h}, palette::line);
            return Size{w, rowH};
          }),
          Rigid([&](Gtx& g3) {
            return Clicks(g3, copy, [&](Gtx& g4) {
              Recorded content = Record(g4, Constraints::Loose(g4.cs.max), [&](Gtx& g5) {
                return Inset(g5, 0, 14, 0, 12, [&](Gtx& g6) {
                  return Row(g6, {Rigid(clipboardIcon), Rigid(HGap(6)),
                                  Rigid(serif(s.copied ? "Copied" : "Copy", 14, kWeightNormal,
                                              palette::navy, Align::kStart))});
                });
              });
              // The content is centred vertically, and the full row height is returned so the copy
              // click area covers the whole height of the row.
              g4.ops->Place({0, (rowH - content.size.h) / 2}, std::move(content.ops));
              return Size{content.size.w, rowH};
            });
          }),
      });
    });
  });
}

Widget poweredBy(Align align) {
  return serif("Powered by VorlaneNetwork", 12, kWeightNormal, palette::inkMuted, align);
}

Size stage(Gtx& gtx, double widthDp, const Widget& inner) {
  return Column(gtx, Align::kStart,
                {Rigid([](Gtx& g) {
                   // The credit line takes its own height at the top, and the flexed part below
                   // gets all the remaining space.
                   return Inset(g, 18, 22, 0, 22, poweredBy(Align::kCenter));
                 }),
                 Flexed(1, [&](Gtx& g) {
                   return Center(g, [&](Gtx& g2) {
                     // The inner column is as wide as the given dp allows within the available
                     // width, and may be any height from zero up to what remains.
                     int w = std::min(g2.Dp(widthDp), g2.cs.max.w);
                     Constraints c{{w, 0}, {w, g2.cs.max.h}};
                     Recorded r = Record(g2, c, inner);
                     g2.ops->Place({0, 0}, std::move(r.ops));
                     return r.size;
                   });
                 })});
}

Size progressBar(Gtx& gtx, double heightDp, double radiusDp, double fraction) {
  int w = gtx.cs.max.w, h = gtx.Dp(heightDp);
  double r = gtx.Dp(radiusDp);
  // The fraction is clamped so a value outside 0 to 1 never overdraws the track, and the fill is
  // drawn only for a positive fraction. 0.25 on a 400 px bar fills 100 px.
  double f = std::clamp(fraction, 0.0, 1.0);
  gtx.ops->Draw([w, h, r, f](cairo_t* cr) {
    RoundedRectPath(cr, 0, 0, w, h, r);
    SetColor(cr, palette::track);
    cairo_fill(cr);
    if (f > 0) {
      RoundedRectPath(cr, 0, 0, w * f, h, r);
      SetColor(cr, palette::olive);
      cairo_fill(cr);
    }
  });
  return {w, h};
}

}  // namespace wd::app
