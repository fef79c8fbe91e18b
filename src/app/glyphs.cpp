#include "app/glyphs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "app/layout.h"
#include "app/shapes.h"

namespace wd::app {

namespace {
const Color kInk = palette::olive;

// The frame shared by the three kind glyphs: inset 1 px, corner radius 3 dp.
void Frame(Gtx& gtx, int w, int h, float width) {
  double r = gtx.Dp(3);
  gtx.ops->Draw([w, h, r, width](cairo_t* cr) {
    RoundedRectPath(cr, 1, 1, w - 1, h - 1, r);
    SetColor(cr, kInk);
    cairo_set_line_width(cr, width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  });
}

void Disc(Gtx& gtx, double x0, double y0, double x1, double y1, Color c) {
  gtx.ops->Draw([=](cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, (x0 + x1) / 2, (y0 + y1) / 2);
    cairo_scale(cr, std::max(1e-6, (x1 - x0) / 2), std::max(1e-6, (y1 - y0) / 2));
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    SetColor(cr, c);
    cairo_fill(cr);
  });
}

float F(int v) { return float(v); }
}  // namespace

Size imageGlyph(Gtx& gtx) {
  int w = gtx.Dp(28), h = gtx.Dp(22);
  Frame(gtx, w, h, 1.5f);
  int cx = w - gtx.Dp(8), cy = gtx.Dp(7), r = gtx.Dp(2);
  Disc(gtx, cx - r, cy - r, cx + r, cy + r, kInk);
  strokeSegments(gtx, 1.5f, kInk,
                 {{F(gtx.Dp(4)), F(h - gtx.Dp(4))},
                  {F(gtx.Dp(11)), F(gtx.Dp(11))},
                  {F(gtx.Dp(15)), F(gtx.Dp(15))},
                  {F(w - gtx.Dp(4)), F(gtx.Dp(8))}});
  return {w, h};
}

Size pageGlyph(Gtx& gtx) {
  int w = gtx.Dp(22), h = gtx.Dp(26);
  Frame(gtx, w, h, 1.6f);
  int left = gtx.Dp(5), right = w - gtx.Dp(5);
  strokeSegments(gtx, 1.4f, kInk, {{F(left), F(gtx.Dp(10))}, {F(right), F(gtx.Dp(10))}});
  strokeSegments(gtx, 1.4f, kInk, {{F(left), F(gtx.Dp(15))}, {F(right - 3), F(gtx.Dp(15))}});
  return {w, h};
}

Size archiveGlyph(Gtx& gtx) {
  int w = gtx.Dp(22), h = gtx.Dp(26);
  Frame(gtx, w, h, 1.6f);
  int x = w / 2;
  strokeSegments(gtx, 1.4f, kInk, {{F(x), F(gtx.Dp(5))}, {F(x), F(h - gtx.Dp(4))}});
  return {w, h};
}

Size checkGlyph(Gtx& gtx) {
  auto d = [&](double v) { return F(gtx.Dp(v)); };
  strokeSegments(gtx, 1.6f, kInk, {{d(1), d(6)}, {d(4), d(9)}, {d(11), d(2)}});
  return {gtx.Dp(13), gtx.Dp(12)};
}

Size downGlyph(Gtx& gtx) {
  auto d = [&](double v) { return F(gtx.Dp(v)); };
  strokeSegments(gtx, 1.6f, kInk, {{d(6), d(1)}, {d(6), d(8)}});
  strokeSegments(gtx, 1.6f, kInk, {{d(2), d(6)}, {d(6), d(10)}, {d(10), d(6)}});
  return {gtx.Dp(12), gtx.Dp(12)};
}

Size upGlyph(Gtx& gtx) {
  auto d = [&](double v) { return F(gtx.Dp(v)); };
  strokeSegments(gtx, 1.8f, kInk, {{d(8), d(16)}, {d(8), d(2)}});
  strokeSegments(gtx, 1.8f, kInk, {{d(2), d(8)}, {d(8), d(2)}, {d(14), d(8)}});
  return {gtx.Dp(16), gtx.Dp(18)};
}

Size peopleGlyph(Gtx& gtx) {
  int r = gtx.Dp(2);
  for (double xd : {4.0, 11.0}) {
    int x = gtx.Dp(xd);
    Disc(gtx, x - r, 0, x + r, 2 * r, kInk);
    strokeEllipse(gtx, Rect{x - 2 * r, 3 * r, x + 2 * r, 6 * r}, kInk);
  }
  return {gtx.Dp(16), gtx.Dp(14)};
}

Size shieldGlyph(Gtx& gtx) {
  int wi = gtx.Dp(12), hi = gtx.Dp(14);
  float w = F(wi), h = F(hi);
  gtx.ops->Draw([w, h](cairo_t* cr) {
    // Quadratic curves as cubics with the standard 2/3 control points.
    auto quad = [cr](float x0, float y0, float qx, float qy, float x1, float y1) {
      cairo_curve_to(cr, x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0),
                     x1 + 2.0 / 3 * (qx - x1), y1 + 2.0 / 3 * (qy - y1), x1, y1);
    };
    cairo_move_to(cr, w / 2, 1);
    cairo_line_to(cr, w - 1, 3);
    cairo_line_to(cr, w - 1, 0.55 * h);
    quad(w - 1, 0.55f * h, w - 1, h - 2, w / 2, h - 1);
    quad(w / 2, h - 1, 1, h - 2, 1, 0.55f * h);
    cairo_line_to(cr, 1, 3);
    cairo_close_path(cr);
    SetColor(cr, palette::inkMuted);
    cairo_set_line_width(cr, 1.3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  });
  return {wi, hi};
}

Size clipboardIcon(Gtx& gtx) {
  int w = gtx.Dp(13), h = gtx.Dp(15);
  gtx.ops->Draw([w, h](cairo_t* cr) {
    auto box = [cr](double x0, double y0, double x1, double y1) {
      cairo_move_to(cr, x0, y0);
      cairo_line_to(cr, x1, y0);
      cairo_line_to(cr, x1, y1);
      cairo_line_to(cr, x0, y1);
      cairo_close_path(cr);
    };
    SetColor(cr, palette::navy);
    cairo_set_line_width(cr, 1.3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    box(1, 3, w - 1, h - 1);
    cairo_stroke(cr);
    box(4, 1, w - 4, 4);
    cairo_stroke(cr);
  });
  return {w, h};
}

FileKind KindOf(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : name.substr(dot + 1)) ext += char(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "heic"})
    if (ext == e) return FileKind::kImage;
  for (const char* e : {"zip", "gz", "tgz"})
    if (ext == e) return FileKind::kArchive;
  return FileKind::kPage;
}

Size kindGlyph(Gtx& gtx, std::string_view name) {
  switch (KindOf(name)) {
    case FileKind::kImage:
      return imageGlyph(gtx);
    case FileKind::kArchive:
      return archiveGlyph(gtx);
    case FileKind::kPage:
      break;
  }
  return pageGlyph(gtx);
}

int PlateFill(int trackW, float progress) { return int(float(trackW) * progress); }

Size iconPlate(Gtx& gtx, std::string_view name, bool moving, float progress) {
  int height = gtx.Dp(92), width = gtx.cs.max.w;
  fillRect(gtx, Rect{0, 0, width, height}, palette::oliveWash);
  Recorded glyph = Record(gtx, Constraints::Loose({width, height}),
                          [&](Gtx& g) { return kindGlyph(g, name); });
  gtx.ops->Place({(width - glyph.size.w) / 2, (height - glyph.size.h) / 2}, std::move(glyph.ops));
  if (moving) {
    Rect t{gtx.Dp(16), height - gtx.Dp(4) - gtx.Dp(10), width - gtx.Dp(16), height - gtx.Dp(10)};
    double r = gtx.Dp(4) / 2;
    gtx.ops->Draw([t, r](cairo_t* cr) {
      RoundedRectPath(cr, t.x0, t.y0, t.x1, t.y1, r);
      SetColor(cr, palette::track);
      cairo_fill(cr);
    });
    int fill = PlateFill(t.W(), progress);
    if (fill > 0) {
      gtx.ops->Draw([t, r, fill](cairo_t* cr) {
        RoundedRectPath(cr, t.x0, t.y0, t.x0 + fill, t.y1, r);
        SetColor(cr, palette::olive);
        cairo_fill(cr);
      });
    }
  }
  return {width, height};
}

Size described(Gtx& gtx, std::string desc, const Widget& w) {
  Recorded rec = Record(gtx, gtx.cs, w);
  Size s = rec.size;
  Ops inner;
  inner.Describe(std::move(desc), s);
  inner.Place({0, 0}, std::move(rec.ops));
  gtx.ops->Clip([s](cairo_t* cr) { cairo_rectangle(cr, 0, 0, s.w, s.h); }, std::move(inner));
  return s;
}

void paintDevice(Gtx& gtx, int x, int y) {
  int w = gtx.Dp(42), h = gtx.Dp(68);
  double r8 = gtx.Dp(8), r6 = gtx.Dp(6), r3 = gtx.Dp(3);
  int i2 = gtx.Dp(2), sx = gtx.Dp(7), sy = gtx.Dp(10), sb = gtx.Dp(16);
  Ops dev;
  dev.Draw([=](cairo_t* cr) {
    RoundedRectPath(cr, 0, 0, w, h, r8);
    SetColor(cr, palette::line);
    cairo_fill(cr);
    RoundedRectPath(cr, i2, i2, w - i2, h - i2, r6);
    SetColor(cr, palette::ivory);
    cairo_fill(cr);
    RoundedRectPath(cr, sx, sy, w - sx, h - sb, r3);
    SetColor(cr, palette::oliveWash);
    cairo_fill(cr);
  });
  gtx.ops->Place({x, y}, std::move(dev));
}

std::vector<Dot> PairDots(int left, int span, long long unixMillis) {
  double phase = double(((unixMillis % 1600) + 1600) % 1600) / 1600.0;
  std::vector<Dot> dots;
  for (int i = 0; i < 5; i++) {
    double t = i * 0.16 + phase;
    t -= std::floor(t);
    int x = left + int(span * t);
    double alpha = 0.25 + 0.75 * std::sin(M_PI * t);
    dots.push_back(Dot{x, std::uint8_t(int(255 * alpha))});
  }
  return dots;
}

Size devicePair(Gtx& gtx) {
  int width = std::min(gtx.Dp(360), gtx.cs.max.w), height = gtx.Dp(78), deviceW = gtx.Dp(42);
  paintDevice(gtx, 0, 0);
  paintDevice(gtx, width - deviceW, 0);
  int left = deviceW + gtx.Dp(16), right = width - deviceW - gtx.Dp(16);
  int dot = gtx.Dp(7);
  int midY = height / 2 - dot / 2;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(gtx.now.time_since_epoch())
                     .count();
  for (const Dot& d : PairDots(left, right - left, ms)) {
    Color c = palette::olive.WithAlpha(d.alpha);
    Ops one;
    one.Draw([dot, c](cairo_t* cr) {
      cairo_arc(cr, dot / 2.0, dot / 2.0, dot / 2.0, 0, 2 * M_PI);
      SetColor(cr, c);
      cairo_fill(cr);
    });
    gtx.ops->Place({d.x, midY}, std::move(one));
  }
  return {width, height};
}

PadlockShape Padlock(double pxPerDp) {
  auto dp = [&](double v) { return DpToPx(v, pxPerDp); };
  int bodyW = dp(18), bodyH = dp(14), shackleW = dp(12), shackleH = dp(9);
  int thick = std::max(2, dp(2));
  int totalH = shackleH + bodyH - thick;
  int x0 = (bodyW - shackleW) / 2, x1 = (bodyW + shackleW) / 2;
  return PadlockShape{Rect{x0, 0, x1, thick},
                      Rect{x0, 0, x0 + thick, shackleH},
                      Rect{x1 - thick, 0, x1, shackleH},
                      Rect{0, shackleH - thick, bodyW, totalH},
                      dp(3),
                      Size{bodyW, totalH}};
}

Size lockGlyph(Gtx& gtx, Color ink) {
  PadlockShape p = Padlock(gtx.pxPerDp);
  fillRect(gtx, p.topBar, ink);
  fillRect(gtx, p.leftLeg, ink);
  fillRect(gtx, p.rightLeg, ink);
  Rect b = p.body;
  double r = p.radius;
  gtx.ops->Draw([b, r, ink](cairo_t* cr) {
    RoundedRectPath(cr, b.x0, b.y0, b.x1, b.y1, r);
    SetColor(cr, ink);
    cairo_fill(cr);
  });
  return p.size;
}

Size lockBadgeSize(Gtx& gtx, double sideDp, Color ink, Color wash) {
  int side = gtx.Dp(sideDp);
  Ops disc;
  disc.Draw([side, wash](cairo_t* cr) {
    cairo_rectangle(cr, 0, 0, side, side);
    SetColor(cr, wash);
    cairo_fill(cr);
  });
  Recorded lock = Record(gtx, Constraints::Loose({side, side}),
                         [ink](Gtx& g) { return lockGlyph(g, ink); });
  disc.Place({(side - lock.size.w) / 2, (side - lock.size.h) / 2}, std::move(lock.ops));
  gtx.ops->Clip(
      [side](cairo_t* cr) { cairo_arc(cr, side / 2.0, side / 2.0, side / 2.0, 0, 2 * M_PI); },
      std::move(disc));
  return {side, side};
}

Size lockBadge(Gtx& gtx, Color ink, Color wash) { return lockBadgeSize(gtx, 54, ink, wash); }

}  // namespace wd::app
