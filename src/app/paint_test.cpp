/*
 * Checks the drawing primitives: pure geometry helpers by their computed numbers, and widgets by
 * laying them out through the Drawing fixture and reading back sizes, replay info or rendered
 * pixels. The fixture lays a widget out at a chosen density, under loose constraints of the canvas
 * size. It records into a fresh list with the fixture's own theme and renders that list with
 * RenderOps. Pixel checks compare against palette colours, or against white where the tests expect
 * nothing to have been drawn.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/glyphs.h"
#include "app/layout.h"
#include "app/render.h"
#include "app/shapes.h"
#include "app/widgets.h"

namespace wd::app {
namespace {

TEST(DpToPx, RoundsEachLengthHalfAwayFromZero) {
  struct Case {
    double dp, density;
    int px;
  } cases[] = {{1, 1, 1},    {2.5, 1, 3},  {1.2, 1, 1},   {1.2, 2.5, 3}, {4, 0.5, 2},
               {3, 0.5, 2},  {1, 0.5, 1},  {-2.5, 1, -3}, {7, 0, 7},     {0.5, 1, 1},
               {1.25, 2, 3}, {460, 1.5, 690}};
  // Traced: 1.2 × 2.5 is exactly 3. 3 × 0.5 = 1.5 and 1 × 0.5 = 0.5 round up to 2 and 1. −2.5 goes
  // to −3, away from zero. 7 at density 0 stays 7.
  for (const Case& c : cases) EXPECT_EQ(DpToPx(c.dp, c.density), c.px) << c.dp << "@" << c.density;
}

TEST(DashSegments, CutsDashesAndStopsAtTheEnd) {
  struct Case {
    PointF to;
    std::vector<std::pair<float, float>> xs;
  } cases[] = {
      {{15, 0}, {{0, 7}, {12, 15}}},
      {{10, 0}, {{0, 7}}},
      {{0, 0}, {}},
      {{24, 0}, {{0, 7}, {12, 19}}},
  };
  for (const Case& c : cases) {
    // The expectations show a dash of 7 and a gap of 5. A 15 px line gives 0–7 and 12–15, the last
    // dash cut at the end. A 10 px line ends inside the gap, so it has one dash. A 24 px line
    // gives 0–7 and 12–19, and a third dash would start only at 24, the end.
    std::vector<Segment> segs = DashSegments({0, 0}, c.to, 7, 5);
    ASSERT_EQ(segs.size(), c.xs.size()) << c.to.x;
    for (size_t i = 0; i < segs.size(); i++) {
      EXPECT_FLOAT_EQ(segs[i].from.x, c.xs[i].first);
      EXPECT_FLOAT_EQ(segs[i].to.x, c.xs[i].second);
      EXPECT_FLOAT_EQ(segs[i].from.y, 0);
    }
  }
  // A step that cannot move forward must not loop for ever.
  EXPECT_TRUE(DashSegments({0, 0}, {5, 0}, 0, 0).empty());
}

TEST(DashedRound, RadiusLimitedByHalfTheSizeAndEdgesInsetByHalfAStroke) {
  // A 100 × 20 box with radius 16 and a 2 px stroke: the radius drops to half the height, 10, and
  // the edges sit half a stroke, 1 px, inside the top and bottom.
  DashedRoundShape s = DashedRound({100, 20}, 16, 2, 7, 5);
  ASSERT_EQ(s.corners.size(), 4u);
  for (const QuarterArc& a : s.corners) EXPECT_FLOAT_EQ(a.radius, 10);
  // Top edge runs from r to W - r, one half stroke down.
  EXPECT_FLOAT_EQ(s.edges[0].from.x, 10);
  EXPECT_FLOAT_EQ(s.edges[0].to.x, 90);
  EXPECT_FLOAT_EQ(s.edges[0].from.y, 1);
  EXPECT_FLOAT_EQ(s.edges[1].from.y, 19);
  // Vertical edges have no length and so no dashes.
  EXPECT_TRUE(DashSegments(s.edges[2].from, s.edges[2].to, 7, 5).empty());
  EXPECT_TRUE(DashSegments(s.edges[3].from, s.edges[3].to, 7, 5).empty());
  // The last corner's centre at (90, 10) is one radius in from the right edge and from the top.
  EXPECT_FLOAT_EQ(s.corners[3].center.x, 90);
  EXPECT_FLOAT_EQ(s.corners[3].center.y, 10);
}

TEST(DevicePair, DotsTravelFromTheLeftDevice) {
  // At 1 px per dp in 360 px: left 58, span 244, a clock at a whole period.
  std::vector<Dot> dots = PairDots(58, 244, 1600LL * 1000);
  std::vector<int> xs, alphas;
  for (const Dot& d : dots) {
    xs.push_back(d.x);
    alphas.push_back(d.alpha);
  }
  EXPECT_EQ(xs, (std::vector<int>{58, 97, 136, 175, 214}));
  EXPECT_EQ(alphas, (std::vector<int>{63, 155, 225, 254, 236}));
  // Half a period: the first dot is at the middle of its run and opaque.
  EXPECT_EQ(PairDots(58, 244, 800)[0].alpha, 255);
}

TEST(Padlock, ShapesAtSeveralDensities) {
  // At density 1 the bars are 2 px thick, and the 9 px legs overlap the body, which starts at y 7.
  PadlockShape p = Padlock(1);
  EXPECT_EQ(p.size, (Size{18, 21}));
  EXPECT_EQ(p.topBar, (Rect{3, 0, 15, 2}));
  EXPECT_EQ(p.leftLeg, (Rect{3, 0, 5, 9}));
  EXPECT_EQ(p.rightLeg, (Rect{13, 0, 15, 9}));
  EXPECT_EQ(p.body, (Rect{0, 7, 18, 21}));
  // Bars never thinner than 2 px.
  PadlockShape half = Padlock(0.5);
  EXPECT_EQ(half.topBar.H(), 2);
  EXPECT_EQ(half.leftLeg.W(), 2);
}

TEST(KindOf, ChoosesTheGlyphFromTheExtension) {
  struct Case {
    const char* name;
    FileKind kind;
  } cases[] = {{"Holiday.JPG", FileKind::kImage},  {"scan.HEIC", FileKind::kImage},
               {".png", FileKind::kImage},         {"backup.tar.gz", FileKind::kArchive},
               {"Photos.zip", FileKind::kArchive}, {"README", FileKind::kPage},
               {"name.", FileKind::kPage},         {"clip.mp4", FileKind::kPage},
               {"data.7z", FileKind::kPage},       {"data.tar", FileKind::kPage}};
  // The expectations show that matching ignores case and that a name made only of an extension
  // still counts. A trailing dot, no extension or an unlisted extension falls back to the page
  // glyph.
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.name), c.kind) << c.name;
}

class Drawing : public ::testing::Test {
 protected:
  // Lays out under loose constraints of the canvas, so widgets may report smaller sizes; `got`
  // receives the size the widget returned.
  Rendered Draw(Size canvas, double density, const Widget& w, Size* got = nullptr) {
    Ops ops;
    Gtx gtx;
    gtx.cs = Constraints::Loose(canvas);
    gtx.pxPerDp = density;
    gtx.ops = &ops;
    gtx.theme = &theme_;
    Size s = w(gtx);
    if (got) *got = s;
    return RenderOps(ops, canvas);
  }
  Theme theme_;
};

bool IsWhite(Color c) { return c.r == 255 && c.g == 255 && c.b == 255; }

TEST_F(Drawing, IconPlateTrackFillsItsShare) {
  // A 232 px plate has a 200 px track; at 0.5 the fill ends at 100 px.
  Size s;
  Rendered r = Draw({232, 92}, 1, [](Gtx& g) { return iconPlate(g, "a.txt", true, 0.5f); }, &s);
  EXPECT_EQ(s, (Size{232, 92}));
  int y = 92 - 10 - 2;
  // With the 200 px track starting 16 px in, x 66 lies in the filled half and x 166 in the
  // unfilled one.
  EXPECT_EQ(r.Pixel(16 + 50, y), palette::olive);
  EXPECT_EQ(r.Pixel(16 + 150, y), palette::track);
  // Not moving: no track at all, whatever the progress.
  Rendered still = Draw({232, 92}, 1, [](Gtx& g) { return iconPlate(g, "a.txt", false, 0.5f); });
  EXPECT_EQ(still.Pixel(16 + 50, y), palette::oliveWash);
  EXPECT_EQ(PlateFill(200, 0.5f), 100);
  EXPECT_EQ(PlateFill(200, 0.f), 0);
}

TEST_F(Drawing, FillRoundedClipsItsContentToTheCorners) {
  Size s;
  Rendered r = Draw({100, 60}, 1,
                    [](Gtx& g) {
                      return fillRounded(g, palette::oliveWash, 12, [](Gtx& g2) {
                        fillRect(g2, Rect{0, 0, 80, 40}, palette::navy);
                        return Size{80, 40};
                      });
                    },
                    &s);
  // The reported size is the content's, not the canvas's, and the fill does not spread past it.
  EXPECT_EQ(s, (Size{80, 40}));
  EXPECT_TRUE(IsWhite(r.Pixel(0, 0)));    // cut by the corner
  EXPECT_EQ(r.Pixel(40, 20), palette::navy);
  EXPECT_TRUE(IsWhite(r.Pixel(85, 20)));  // nothing beyond the content's size
}

TEST_F(Drawing, RoundedBoxBorderLiesInsideTheBounds) {
  Rendered r = Draw({60, 40}, 1, [](Gtx& g) {
    return roundedBox(g, palette::navy, 4, [](Gtx&) { return Size{50, 30}; });
  });
  // The 1 px stroke is centred 1 px inside: it covers half of rows 0 and 1.
  EXPECT_FALSE(IsWhite(r.Pixel(25, 0)));
  EXPECT_FALSE(IsWhite(r.Pixel(25, 1)));
  EXPECT_TRUE(IsWhite(r.Pixel(25, 2)));
  EXPECT_TRUE(IsWhite(r.Pixel(25, 15)));
  EXPECT_TRUE(IsWhite(r.Pixel(25, 31)));
}

TEST_F(Drawing, HlineTakesTheMaximumWidth) {
  Size s;
  Draw({500, 10}, 1, [](Gtx& g) { return hline(g); }, &s);
  // Even under loose constraints of 500 px the line takes the full width and is one pixel high.
  EXPECT_EQ(s, (Size{500, 1}));
}

TEST_F(Drawing, PolylineOfOnePointDrawsNothing) {
  Rendered r = Draw({20, 20}, 1, [](Gtx& g) {
    strokeSegments(g, 4, palette::navy, {{10, 10}});
    strokeSegments(g, 4, palette::navy, {});
    return Size{20, 20};
  });
  // Fewer than two points make no segment, so nothing is stroked.
  EXPECT_TRUE(IsWhite(r.Pixel(10, 10)));
}

TEST_F(Drawing, GlyphStrokesStayInDevicePixelsAtTwiceTheDensity) {
  Size one, two;
  Draw({100, 100}, 1, imageGlyph, &one);
  Rendered r = Draw({100, 100}, 2, imageGlyph, &two);
  // Sizes double with the density while stroke widths stay in device pixels, so the clear gap
  // below the top edge grows.
  EXPECT_EQ(one, (Size{28, 22}));
  EXPECT_EQ(two, (Size{56, 44}));
  // The frame's top edge is a 1.5 px stroke around y = 1: y = 4 is clear at any density.
  EXPECT_TRUE(IsWhite(r.Pixel(28, 4)));
  EXPECT_FALSE(IsWhite(r.Pixel(28, 1)));
}

TEST_F(Drawing, LockBadgeCentresThePadlockOnTheDisc) {
  Size s;
  Rendered r = Draw({54, 54}, 1,
                    [](Gtx& g) { return lockBadge(g, palette::dash, palette::track); }, &s);
  EXPECT_EQ(s, (Size{54, 54}));
  EXPECT_TRUE(IsWhite(r.Pixel(1, 1)));  // outside the disc
  EXPECT_EQ(r.Pixel(27, 30), palette::dash);  // the body: y 23 to 37
  EXPECT_EQ(r.Pixel(27, 12), palette::track);  // above the shackle
}

TEST_F(Drawing, ColumnStretchesToItsMinimumAndRowCentresVertically) {
  Size s;
  Draw({300, 300}, 1,
       [](Gtx& g) {
         g.cs.min.w = 200;
         return Column(g, Align::kCenter, {Rigid(Gap(10)), Rigid([](Gtx& g2) {
                                             return Row(g2, {Rigid([](Gtx&) { return Size{10, 30}; }),
                                                             Rigid([](Gtx&) { return Size{10, 10}; })});
                                           })});
       },
       &s);
  // Traced through Column: the width starts at the 200 px minimum, since no child is wider. The
  // height is 10 for the gap plus 30 for the row, whose height is its taller child.
  EXPECT_EQ(s, (Size{200, 40}));
}

TEST_F(Drawing, OutlineButtonCapsItsWidthUnlessStretched) {
  Clickable click;
  Size loose, stretched;
  Draw({400, 100}, 1, [&](Gtx& g) { return outlineButton(g, click, "Disconnect", true, false); },
       &loose);
  // Laid out loosely, the button stays between 32 and 148 px; when stretched, it takes the full
  // 460 px.
  EXPECT_LE(loose.w, 148);
  EXPECT_GT(loose.w, 32);
  Draw({460, 100}, 1, [&](Gtx& g) { return outlineButton(g, click, "Cancel", true, true); },
       &stretched);
  EXPECT_EQ(stretched.w, 460);
}

TEST_F(Drawing, FixedHeightTakesTheWidthAndExactlyItsHeight) {
  Size s;
  Draw({300, 200}, 2, [](Gtx& g) { return fixedHeight(g, 48, [](Gtx&) { return Size{10, 500}; }); },
       &s);
  // 48 dp at density 2 is 96 px. The child's 500 px height is not reported, and the width is the
  // full 300.
  EXPECT_EQ(s, (Size{300, 96}));
}

TEST_F(Drawing, OneLineSerifIsCutWithAnEllipsisInsideAWord) {
  Ops ops;
  Gtx gtx;
  gtx.cs = Constraints::Loose({60, 100});
  gtx.ops = &ops;
  gtx.theme = &theme_;
  // A 60 px maximum cannot hold the one long word, so the label is cut with an ellipsis and kept
  // on one line.
  Size s = serif("Incomprehensibilities", 14, kWeightNormal, palette::navy, Align::kStart)(gtx);
  ReplayInfo info = RenderOps(ops, {100, 100}).info;
  ASSERT_EQ(info.texts.size(), 1u);
  EXPECT_TRUE(info.texts[0].ellipsized);
  EXPECT_EQ(info.texts[0].lines, 1);
  EXPECT_LE(s.w, 60);
  EXPECT_GT(s.w, 30);  // cut between characters, not before the word
}

}  // namespace
}  // namespace wd::app
