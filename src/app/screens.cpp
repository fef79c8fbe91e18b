/*
 * Builds each screen as a tree of layout widgets recorded into Ops. DrawWindow paints the ivory
 * background and dispatches on ScreenFor(s) to the loading, establish, waiting, lost or share
 * screen. The share screen records its header and footer first and gives the height left over to
 * the drop panel. That panel holds a file grid which scrolls through Widgets::actScroll. Widgets
 * carries state between frames: clickables registered with Ops::Hit, one Clickable per save-able
 * file id, the peer editor and the drop state, whose pointers are checked for null before use.
 */
#include "app/screens.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/layout.h"
#include "app/shapes.h"
#include "app/text.h"
#include "app/texts.h"
#include "app/widgets.h"

namespace wd::app {

// Returns the same Clickable for an id on every frame, creating it on the first request, so the
// object passed to Hit persists between frames. No code here removes entries.
Clickable& Widgets::Save(const std::string& id) {
  auto& slot = saves[id];
  if (!slot) slot = std::make_unique<Clickable>();
  return *slot;
}

namespace {
const Align kC = Align::kCenter;
const Align kS = Align::kStart;
using namespace palette;

Widget Subtitle(Align a) { return serif(kSpacedSubtitle, 11, kWeightNormal, oliveSoft, a); }
Widget Title(double sp, Align a) { return serif("Wendrall Drop", sp, kWeightNormal, navy, a); }
}  // namespace

Size loading(Gtx& gtx, const snapshot& s, std::chrono::nanoseconds elapsed) {
  // The bar's fraction always comes from the status text, even when the copy is overridden.
  double fraction = startupProgress(s.status);
  // A problem replaces the status-derived headline and detail with fixed failure copy.
  StartupCopy copy = s.problem ? StartupCopy{"Couldn't finish starting",
                                             "Wendrall Drop did not finish setting up"}
                               : startupCopy(s.status);
  auto card = [&](Gtx& g) {
    std::vector<Child> rows = {
        Rigid(Title(44, kC)),
        Rigid(Gap(14)),
        Rigid(Subtitle(kC)),
        Rigid(Gap(46)),
        Rigid([&](Gtx& g2) {
          return paintText(g2, copy.headline, 22, kWeightNormal, false, navy, kC);
        }),
        Rigid(Gap(8)),
        Rigid(italic(copy.detail, 16, inkMuted, kC)),
        Rigid(Gap(28)),
        Rigid([&](Gtx& g2) { return progressBar(g2, 7, 4, fraction); }),
        Rigid(Gap(14)),
    };
    // On failure the raw status takes the place of the percentage and time-remaining rows.
    if (s.problem) {
      // The error's cause is often at the end of its lines (a node refused the connection): it
      // is wrapped, as far down as the window goes.
      rows.push_back(Rigid(LabelWidget(
          s.status, TextStyle{kSerifFamilies, 14, kWeightNormal, false, olive, kC, 0})));
    } else {
      rows.push_back(Rigid(serif(percentText(fraction), 16, kWeightMedium, navy, kC)));
      rows.push_back(Rigid(Gap(8)));
      rows.push_back(Rigid(italic(remainingText(elapsed, fraction), 15, inkMuted, kC)));
    }
    return Column(g, kC, rows);
  };
  return Column(gtx, kS,
                {Rigid([](Gtx& g) { return Inset(g, 22, 22, 0, 22, poweredBy(kS)); }),
                 Flexed(1, [&](Gtx& g) {
                   return Center(g, [&](Gtx& g2) {
                     // The card is at most 460 dp wide and never wider than the space given. Its
                     // height bound is the available height less 22 dp, floored at 0.
                     int w = std::min(g2.Dp(460), g2.cs.max.w);
                     // A card as tall as the space keeps a margin below, as the credit line
                     // above it.
                     Constraints c{{w, 0}, {w, std::max(0, g2.cs.max.h - g2.Dp(22))}};
                     // Recording first gives the card's size, which is returned so Center can
                     // position the placed ops.
                     Recorded r = Record(g2, c, card);
                     g2.ops->Place({0, 0}, std::move(r.ops));
                     return r.size;
                   });
                 })});
}

namespace {
Widget Heading(std::string text) { return serif(std::move(text), 14, kWeightMedium, navy, kS); }

// A 48 dp rounded box holding one inset line of monospace text: the editor's text, or a muted hint
// when it is empty or there is no editor.
Size peerField(Gtx& gtx, Widgets& ui) {
  PeerEditor* ed = ui.recipient;
  return fixedHeight(gtx, 48, [&](Gtx& g) {
    return roundedBox(g, line, 10, [&](Gtx& g2) {
      return Row(g2, {Flexed(1, [&](Gtx& g3) {
                   return Inset(g3, 0, 14, 0, 14, [&](Gtx& g4) {
                     std::string text = ed ? ed->Text() : "";
                     bool hint = text.empty();
                     bool native = ed && ed->Native();
                     TextStyle st{kMonoFamily, 13, kWeightNormal, false, hint ? inkMuted : navy, kS,
                                  1};
                     // The minimum width is the full inner width, so the label and the editor area
                     // span the whole field.
                     Constraints c{{g4.cs.max.w, 0}, g4.cs.max};
                     Recorded r = Record(g4, c, LabelWidget(
                         hint ? "Enter or paste peer's VorlaneNetwork ID" : text, st));
                     // A native entry draws its own text and hint over the field.
                     if (!native) g4.ops->Place({0, 0}, std::move(r.ops));
                     // The area is registered whether or not the editor is native, so a window can
                     // find where to put its entry. It is sized to the recorded label.
                     g4.ops->Area(kEditorArea, r.size);
                     return r.size;
                   });
                 })});
    });
  });
}
}  // namespace

Size establishScreen(Gtx& gtx, Widgets& ui, const snapshot& s) {
  return stage(gtx, 460, [&](Gtx& g) {
    return Column(g, kC,
                  {Rigid(Title(28, kC)), Rigid(Gap(6)), Rigid(Subtitle(kC)), Rigid(Gap(36)),
                   Rigid(serif("Establish a secure connection", 26, kWeightNormal, navy, kC)),
                   Rigid(Gap(8)),
                   Rigid(italic("Create a direct, encrypted peer-to-peer connection.", 16,
                                inkMuted, kC)),
                   Rigid(Gap(28)), Rigid(Heading("Your VorlaneNetwork ID")), Rigid(Gap(8)),
                   Rigid([&](Gtx& g2) { return idRow(g2, s, ui.copy); }), Rigid(Gap(18)),
                   Rigid(Heading("Peer's VorlaneNetwork ID")), Rigid(Gap(8)),
                   Rigid([&](Gtx& g2) { return peerField(g2, ui); }), Rigid(Gap(8)),
                   Rigid(italic("Both peers must add each other's VorlaneNetwork ID before a "
                                "connection can be established.",
                                13, inkMuted, kS)),
                   Rigid(Gap(18)), Rigid([&](Gtx& g2) {
                     // The button is enabled only once the node is ready and no add is in
                     // progress.
                     return fillButton(g2, ui.addPeer, s.adding ? "Connecting…" : "Connect to peer",
                                       s.ready && !s.adding);
                   }),
                   Rigid(Gap(10)), Rigid([&](Gtx& g2) { return problemLine(g2, s); })});
  });
}

Size waitingScreen(Gtx& gtx, Widgets& ui, const snapshot& s) {
  return stage(gtx, 460, [&](Gtx& g) {
    // Cancel is disabled while an add is in progress.
    return Column(
        g, kC,
        {Rigid(Title(28, kC)), Rigid(Gap(6)), Rigid(Subtitle(kC)), Rigid(Gap(36)),
         Rigid(devicePair), Rigid(Gap(22)),
         Rigid(serif("Establishing a secure connection...", 24, kWeightNormal, navy, kC)),
         Rigid(Gap(8)),
         Rigid(italic("The other peer must also add your VorlaneNetwork ID.", 16, inkMuted, kC)),
         Rigid(Gap(8)),
         Rigid(italic("This may take a few minutes. Please stay on this page.", 16, inkMuted, kC)),
         Rigid(Gap(24)), Rigid(Heading("Your VorlaneNetwork ID")), Rigid(Gap(8)),
         Rigid([&](Gtx& g2) { return idRow(g2, s, ui.copy); }), Rigid(Gap(16)),
         Rigid([&](Gtx& g2) { return outlineButton(g2, ui.cancel, "Cancel", !s.adding, true); })});
  });
}

Size lostScreen(Gtx& gtx, Widgets& ui, const snapshot& s) {
  return stage(gtx, 460, [&](Gtx& g) {
    return Column(
        g, kC,
        {Rigid(Title(28, kC)), Rigid(Gap(28)),
         Rigid([](Gtx& g2) { return lockBadge(g2, dash, track); }), Rigid(Gap(16)),
         Rigid(serif("Connection lost", 26, kWeightNormal, navy, kC)), Rigid(Gap(8)),
         Rigid(italic("File transfers are paused. Wendrall is no longer reporting a direct "
                      "connection.",
                      16, inkMuted, kC)),
         Rigid(Gap(14)), Rigid([&](Gtx& g2) { return centerMono(g2, s.peerID, 13, fieldText); }),
         Rigid(Gap(22)),
         Rigid([&](Gtx& g2) {
           // The button is disabled while an add is in progress.
           return fillButton(g2, ui.home, "Return to Homepage", !s.adding);
         }),
         Rigid(Gap(10)), Rigid([&](Gtx& g2) { return problemLine(g2, s); })});
  });
}

namespace {
Size statusLine(Gtx& gtx, const std::string& label) {
  return CenterH(gtx, [&](Gtx& g) {
    return Row(g, {Rigid(checkGlyph), Rigid(HGap(6)),
                   Rigid(serif(label, 14, kWeightMedium, olive, kS))});
  });
}

// The row is recorded first so that the hit area registered for this file's Clickable matches the
// drawn size exactly.
Size saveLine(Gtx& gtx, Widgets& ui, const activityItem& it) {
  Clickable& click = ui.Save(it.id);
  return CenterH(gtx, [&](Gtx& g) {
    Recorded r = Record(g, g.cs, [&](Gtx& g2) {
      return described(g2, "Save " + it.name, [&](Gtx& g3) {
        return Row(g3, {Rigid(downGlyph), Rigid(HGap(6)),
                        Rigid(serif("Save file", 14, kWeightMedium, olive, kS))});
      });
    });
    g.ops->Place({0, 0}, std::move(r.ops));
    g.ops->Hit(&click, r.size);
    return r.size;
  });
}

Size cardFooterWidget(Gtx& gtx, Widgets& ui, const activityItem& it) {
  // kDelivered, like any value the cases do not list, falls through to the final return.
  switch (cardFooter(it)) {
    case Footer::kFailed:
      return italic("Couldn't share", 13, olive, kC)(gtx);
    case Footer::kSaved:
      return statusLine(gtx, "Saved");
    case Footer::kSave:
      return saveLine(gtx, ui, it);
    case Footer::kMoving:
      // A moving transfer shows a thin bar with its progress label below.
      return Column(gtx, kC,
                    {Rigid([&](Gtx& g) { return progressBar(g, 4, 2, cardProgress(it)); }),
                     Rigid(Gap(6)), Rigid(italic(progressLabel(it), 13, olive, kC))});
    case Footer::kDelivered:
      break;
  }
  return statusLine(gtx, "Delivered");
}
}  // namespace

// A card with an icon plate, the name, size and sharer, a rule and a state footer, filled with
// paper inside a 12 dp line-coloured border.
Size fileCard(Gtx& gtx, Widgets& ui, const activityItem& it) {
  auto content = [&](Gtx& g) {
    return Column(
        g, kS,
        {Rigid([&](Gtx& g2) {
           return iconPlate(g2, it.name, cardMoving(it), float(cardProgress(it)));
         }),
         Rigid([&](Gtx& g2) {
           return Inset(g2, 12, 14, 8, 14, [&](Gtx& g3) {
             return Column(g3, kS,
                           {Rigid(serif(it.name, 15, kWeightMedium, navy, kS)), Rigid(Gap(3)),
                            Rigid(serif(formatSize(it.size), 13, kWeightNormal, inkMuted, kS)),
                            Rigid(Gap(2)),
                            Rigid(italic(it.incoming ? "Shared by peer" : "Shared by you", 13,
                                         olive, kS))});
           });
         }),
         Rigid([](Gtx& g2) { return Inset(g2, 0, 14, 0, 14, hline); }),
         Rigid([&](Gtx& g2) {
           return Inset(g2, 8, 0, 10, 0, [&](Gtx& g3) { return cardFooterWidget(g3, ui, it); });
         })});
  };
  return described(gtx, "File " + it.name, [&](Gtx& g) {
    return roundedBox(g, line, 12, [&](Gtx& g2) { return fillRounded(g2, paper, 12, content); });
  });
}

// Fits n cards when n*card + (n-1)*gap <= available, that is n <= (available+gap)/(card+gap). At 1
// px/dp: 836 px gives 850/224 = 3, 400 px gives 1, and 100 px gives 0, which is raised to 1. The
// result is capped at 3.
int gridColumns(const Gtx& gtx, int available) {
  int gap = gtx.Dp(14), card = gtx.Dp(210);
  // Guards the division when the card width rounds to zero or below.
  if (card <= 0) return 1;
  int cols = (available + gap) / (card + gap);
  return std::clamp(cols, 1, 3);
}

Size fileGrid(Gtx& gtx, Widgets& ui, const snapshot& s) {
  const int W = gtx.cs.max.w, H = gtx.cs.max.h;
  const int n = int(s.activity.size());
  const int cols = gridColumns(gtx, W);
  // Ceiling division: 7 items in 3 columns give 3 rows.
  const int rows = (n + cols - 1) / cols;
  auto row = [&](int r) {
    // Rows are not cached: each call lays the row out again at the full width with unbounded
    // height.
    return Record(gtx, Constraints{{W, 0}, {W, kInf}}, [&, r](Gtx& g) {
      std::vector<Child> cells;
      for (int c = 0; c < cols; c++) {
        if (c > 0) cells.push_back(Rigid(HGap(12)));
        int k = cols * r + c;
        cells.push_back(Flexed(1, [&, k](Gtx& g2) {
          // An empty trailing cell keeps its minimum width and zero height, so the flexed columns
          // stay the same width.
          if (k >= n) return Size{g2.cs.min.w, 0};
          // Cards are taken from the end of activity, so the last item is shown first, at the top
          // left.
          return fileCard(g2, ui, s.activity[n - 1 - k]);
        }));
      }
      // The 12 dp gap is part of each row's height, which the scroll arithmetic below relies on.
      return Column(g, kS,
                    {Rigid([&](Gtx& g2) { return Row(g2, cells, VAlign::kTop); }), Rigid(Gap(12))});
    });
  };
  ListState& ls = ui.actScroll;
  // An empty list resets the scroll and still takes the whole space.
  if (rows == 0) {
    ls = ListState{};
    return {W, H};
  }
  // Keeps first valid if the list has shrunk since the last frame.
  ls.first = std::clamp(ls.first, 0, rows - 1);
  // The pending scroll is applied once and then cleared.
  ls.offset += ls.scrollBy;
  ls.scrollBy = 0;
  // Bring the scroll position back to a row boundary and inside the list.
  while (ls.offset < 0 && ls.first > 0) ls.offset += row(--ls.first).size.h;
  if (ls.offset < 0) ls.offset = 0;
  // The last row is never skipped past, so the offset can still exceed its height; the second pass
  // corrects that.
  while (ls.first < rows - 1) {
    int h = row(ls.first).size.h;
    if (ls.offset < h) break;
    ls.offset -= h;
    ls.first++;
  }
  Ops list;
  // The first pass draws the view. If the rows end above the bottom, the offset is pulled back and
  // the view is drawn once more.
  for (int pass = 0; pass < 2; pass++) {
    list = Ops();
    int y = -ls.offset, r = ls.first;
    // Only rows that start above the bottom edge are recorded.
    while (r < rows && y < H) {
      Recorded rec = row(r++);
      int h = rec.size.h;
      list.Place({0, y}, std::move(rec.ops));
      y += h;
    }
    // Scrolled past the end: pull back so that the last row ends at the bottom.
    if (r < rows || y >= H || (ls.first == 0 && ls.offset == 0)) break;
    // For example, H 500 with the rows ending at y 380 gives a deficit of 120, so the offset moves
    // up 120 px, stepping back rows as needed.
    int deficit = H - y;
    ls.offset -= deficit;
    while (ls.offset < 0 && ls.first > 0) ls.offset += row(--ls.first).size.h;
    if (ls.offset < 0) ls.offset = 0;
  }
  // The clip keeps partly visible rows from drawing outside the panel.
  gtx.ops->Clip([W, H](cairo_t* cr) { cairo_rectangle(cr, 0, 0, W, H); }, std::move(list));
  return {W, H};
}

namespace {
Size dropHint(Gtx& gtx) {
  return Column(gtx, kC,
                {Rigid(upGlyph), Rigid(Gap(10)),
                 Rigid(serif("Drop files anywhere here to share", 16, kWeightMedium, navy, kC)),
                 Rigid(Gap(4)), Rigid(italic("Files or folders", 13, inkMuted, kC))});
}
}  // namespace

Size dropPanel(Gtx& gtx, Widgets& ui, const snapshot& s) {
  Size size = gtx.cs.max;
  // The panel is highlighted only when picking is allowed, drop state exists and a drag is over
  // the well.
  bool hot = canPick(s) && ui.drops && ui.drops->dragOverWell();
  int r = gtx.Dp(16);
  if (hot) {
    // The wash is drawn before the content so that it lies behind it.
    gtx.ops->Draw([size, r](cairo_t* cr) {
      RoundedRectPath(cr, 0, 0, size.w, size.h, r);
      SetColor(cr, oliveWash);
      cairo_fill(cr);
    });
  }
  Recorded content = Record(gtx, Constraints::Exact(size), [&](Gtx& g) {
    return Inset(g, 14, 14, 16, 14, [&](Gtx& g2) {
      // With no files the hint is centred. Otherwise the grid flexes above the hint.
      if (s.activity.empty()) return Center(g2, dropHint);
      return Column(g2, kC,
                    {Flexed(1, [&](Gtx& g3) { return fileGrid(g3, ui, s); }), Rigid(Gap(16)),
                     Rigid(dropHint)});
    });
  });
  gtx.ops->Place({0, 0}, std::move(content.ops));
  // The dashed border is drawn after the content, on top of it, and turns olive while hot.
  paintDashedRound(gtx, PointF{float(size.w), float(size.h)}, float(r), float(gtx.Dp(1.2)),
                   hot ? olive : dash);
  // The drop area covers the panel's full size.
  gtx.ops->Area(kDropPanelArea, size);
  return size;
}

namespace {
Size addFilesButton(Gtx& gtx, Widgets& ui) {
  // Loose constraints let the button keep its natural size. The hit area is then sized to match.
  Recorded r = Record(gtx, Constraints::Loose(gtx.cs.max), [&](Gtx& g) {
    return described(g, "Add files", [&](Gtx& g2) {
      return fillRounded(g2, olive, 8, [&](Gtx& g3) {
        return Inset(g3, 10, 16, 10, 16, [&](Gtx& g4) {
          return paintText(g4, "+  Add files", 15, kWeightMedium, false, ivory, kC);
        });
      });
    });
  });
  gtx.ops->Place({0, 0}, std::move(r.ops));
  gtx.ops->Hit(&ui.upload, r.size);
  return r.size;
}

Size peerLine(Gtx& gtx, const snapshot& s) {
  return Row(gtx, {Rigid(peopleGlyph), Rigid(HGap(6)),
                   Rigid(italic("Connected with", 13, olive, kS)), Rigid(HGap(6)),
                   Rest([&](Gtx& g) {
                     // The rest width is floored at 0, so a crowded row cannot give a negative
                     // bound.
                     int space = std::max(0, g.cs.max.w);
                     int minH = g.Dp(18);
                     Recorded r = Record(g, Constraints{{0, 0}, {space, g.cs.max.h}},
                                         LabelWidget(s.peerID, TextStyle{kMonoFamily, 12,
                                                                         kWeightNormal, false,
                                                                         fieldText, kS, 1}));
                     // The box is as wide as the label but no wider than the space, and at least
                     // 18 dp tall. The label is centred vertically in it and clipped, so a long ID
                     // is cut off at the edge.
                     Size box{std::min(r.size.w, space), std::max(minH, r.size.h)};
                     Ops inner;
                     inner.Place({0, (box.h - r.size.h) / 2}, std::move(r.ops));
                     g.ops->Clip([box](cairo_t* cr) { cairo_rectangle(cr, 0, 0, box.w, box.h); },
                                 std::move(inner));
                     return box;
                   }),
                   Rigid(HGap(8)),
                   Rigid(italic("·  " + countText(s.activity.size()), 13, olive, kS))});
}
}  // namespace

// Lays out inside a 22 dp margin. Each piece is recorded with the height still left as its limit,
// and its height is then subtracted. The order therefore matters: header and footer are measured
// before the drop panel takes what remains.
Size shareScreen(Gtx& gtx, Widgets& ui, const snapshot& s) {
  const int m = gtx.Dp(22);
  const Size win = gtx.cs.max;
  const int W = std::max(0, win.w - 2 * m), H = std::max(0, win.h - 2 * m);
  int remaining = H;
  auto rec = [&](const Widget& w) {
    Recorded r = Record(gtx, Constraints{{W, 0}, {W, std::max(0, remaining)}}, w);
    remaining -= r.size.h;
    return r;
  };
  std::vector<Recorded> above;
  above.push_back(rec([&](Gtx& g) {
    return Row(g, {Flexed(1, [](Gtx& g2) {
                     return Column(g2, kS, {Rigid(Title(28, kS)), Rigid(Gap(2)),
                                            Rigid(Subtitle(kS))});
                   }),
                   Rigid([&](Gtx& g2) {
                     return outlineButton(g2, ui.disconnect, "Disconnect", true, false);
                   })});
  }));
  above.push_back(rec(Gap(14)));
  above.push_back(rec([&](Gtx& g) {
    return fillRounded(g, oliveWash, 14, [&](Gtx& g2) {
      return Inset(g2, 14, 18, 14, 18, [&](Gtx& g3) {
        return Column(g3, kS,
                      {Rigid([](Gtx& g4) {
                         return Row(g4, {Rigid([](Gtx& g5) { return lockGlyph(g5, olive); }),
                                         Rigid(HGap(8)),
                                         Rigid(serif("Secure connection established.", 18,
                                                     kWeightMedium, olive, kS))});
                       }),
                       Rigid(Gap(4)),
                       Rigid(italic("Direct, encrypted peer-to-peer connection.", 14, inkMuted,
                                    kS))});
      });
    });
  }));
  above.push_back(rec(Gap(16)));
  above.push_back(rec([&](Gtx& g) {
    return Row(g, {Flexed(1, [&](Gtx& g2) {
                     return Column(g2, kS,
                                   {Rigid(serif("Shared Drop folder", 22, kWeightMedium, navy, kS)),
                                    Rigid(Gap(6)),
                                    Rigid([&](Gtx& g3) { return peerLine(g3, s); })});
                   }),
                   Rigid([&](Gtx& g2) { return addFilesButton(g2, ui); })});
  }));
  above.push_back(rec(Gap(12)));
  std::vector<Recorded> below;
  below.push_back(rec(Gap(12)));
  below.push_back(rec([](Gtx& g) {
    return CenterH(g, [](Gtx& g2) {
      return Row(g2, {Rigid(shieldGlyph), Rigid(HGap(6)),
                      Rigid(italic("Private, encrypted and only available during this session.",
                                   13, inkMuted, kS))});
    });
  }));
  // The header and footer can use up all the height; the panel then gets 0 rather than a negative
  // height.
  int panelH = std::max(0, remaining);
  Recorded panel =
      Record(gtx, Constraints::Exact({W, panelH}), [&](Gtx& g) { return dropPanel(g, ui, s); });

  int y = m;
  for (Recorded& r : above) {
    int h = r.size.h;
    gtx.ops->Place({m, y}, std::move(r.ops));
    y += h;
  }
  // The well rectangle is given in this context's coordinates at the panel's final position, so it
  // is set only after the header rows are stacked.
  if (ui.drops) ui.drops->setDropWell(Rect{m, y, m + panel.size.w, y + panel.size.h});
  gtx.ops->Place({m, y}, std::move(panel.ops));
  y += panel.size.h;
  for (Recorded& r : below) {
    int h = r.size.h;
    gtx.ops->Place({m, y}, std::move(r.ops));
    y += h;
  }
  // The screen always reports the whole window, whatever its content used.
  return win;
}

void DrawWindow(Gtx& gtx, Widgets& ui, const snapshot& s, std::chrono::nanoseconds elapsed) {
  Size win = gtx.cs.max;
  // The background covers the whole window before any screen draws.
  fillRect(gtx, Rect{0, 0, win.w, win.h}, ivory);
  Gtx g = gtx.Sub(Constraints::Exact(win), gtx.ops);
  switch (ScreenFor(s)) {
    case Screen::kLoading:
      loading(g, s, elapsed);
      break;
    case Screen::kShare:
      shareScreen(g, ui, s);
      break;
    case Screen::kWait:
      waitingScreen(g, ui, s);
      break;
    case Screen::kLost:
      lostScreen(g, ui, s);
      break;
    case Screen::kEstablish:
      establishScreen(g, ui, s);
      break;
  }
}

}  // namespace wd::app
