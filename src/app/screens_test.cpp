/*
 * Renders each screen from a hand-built snapshot through a fixture and checks what the render
 * records: text boxes, accessible descriptions, hit targets and single pixels. Render re-attaches
 * the fixture's editor and drop state to the widgets on every call. Drop state, scroll state and
 * clickables therefore carry over from one render to the next within a test, and the drag and
 * scroll tests rely on that. ExpectTidy holds the layout rules shared by several tests.
 */
#include <gtest/gtest.h>

#include "app/render.h"
#include "app/sample_views.h"
#include "app/texts.h"

namespace wd::app {
namespace {

// A window size with its pixel density. "dense" is the default size at density 2.
struct WindowSize {
  const char* name;
  double w, h, density;
};
// Most single-window tests use kWindows[1], the 880 × 760 default, so a 460-wide centred card
// starts at x = (880 − 460) / 2 = 210.
const WindowSize kWindows[] = {
    {"narrow", 760, 680, 1}, {"default", 880, 760, 1}, {"wide", 1400, 900, 1}, {"dense", 880, 760, 2}};

class Screens : public ::testing::Test {
 protected:
  // The clock is fixed so the output does not depend on the current time. Elapsed time comes in
  // seconds and is turned into whole nanoseconds, 30 s by default.
  Rendered Render(const snapshot& s, const WindowSize& win, double elapsedSeconds = 30) {
    ui_.recipient = &editor_;
    ui_.drops = &drops_;
    // Recomputed on every render from the snapshot, so a drop is blocked exactly when canPick
    // rejects this view.
    drops_.setDropBlocked(!canPick(s));
    RenderOptions opt{win.w, win.h, win.density,
                      std::chrono::nanoseconds(static_cast<long long>(elapsedSeconds * 1e9)),
                      std::chrono::system_clock::time_point(std::chrono::milliseconds(1600000))};
    return RenderWindow(theme_, ui_, s, opt);
  }
  Theme theme_;
  PlainEditor editor_;
  DropState drops_;
  // Holds the clickables that HitAt results are compared against by address (addPeer, copy, Save,
  // actScroll), and keeps scroll state between renders.
  Widgets ui_;
};

// Every label lies inside the window and no two overlap.
void ExpectTidy(const Rendered& r, const std::string& what) {
  // Bounds are checked on the left, right and bottom edges only. The overlap check compares every
  // pair once, using the visible part of each box.
  const auto& t = r.info.texts;
  for (size_t i = 0; i < t.size(); i++) {
    EXPECT_GE(t[i].rect.x0, 0) << what << ": " << t[i].text;
    EXPECT_LE(t[i].rect.x1, r.Width()) << what << ": " << t[i].text;
    EXPECT_LE(t[i].rect.y1, r.Height()) << what << ": " << t[i].text;
    for (size_t j = i + 1; j < t.size(); j++) {
      // What a scrolling list clips away cannot overlap anything.
      if (t[i].visible.W() == 0 || t[j].visible.W() == 0) continue;
      EXPECT_FALSE(t[i].visible.Overlaps(t[j].visible))
          << what << ": \"" << t[i].text << "\" overlaps \"" << t[j].text << "\"";
    }
  }
}

// Pixel (1, 1) being ivory shows that the window background is painted edge to edge in every
// sample and size.
TEST_F(Screens, EverySampleIsTidyInEveryWindow) {
  for (const WindowSize& win : kWindows) {
    for (const samples::Sample& s : samples::All()) {
      Rendered r = Render(s.view, win, s.elapsedSeconds);
      ExpectTidy(r, s.name + "/" + win.name);
      EXPECT_EQ(r.Pixel(1, 1), palette::ivory) << s.name;
    }
  }
}

// "nodes ready: 1" maps to progress 0.40, so the label reads "40%". After 6 s the estimate is 6 ×
// 0.6 / 0.4 = 9 s. The count "1" selects the singular wording.
TEST_F(Screens, LoadingShowsProgressAndItsFailureForm) {
  snapshot s;
  s.status = "VorlaneNetwork nodes ready: 1";
  Rendered r = Render(s, kWindows[1], 6);
  EXPECT_TRUE(r.info.FindText("1 VorlaneNetwork node is ready"));
  EXPECT_TRUE(r.info.FindText("40%"));
  EXPECT_TRUE(r.info.FindText("~ 9 seconds remaining"));
  // The card is 460 wide and centred: the bar spans it, filled to 40 %.
  const TextBox* pct = r.info.FindText("40%");
  ASSERT_TRUE(pct);
  // The bar lies 14 + 4 px above the percentage label. At 40 % of 460 the fill ends near x = 394,
  // so x = 220 is filled and x = 660 shows the unfilled track. x = 207 lies just left of the card.
  int barY = pct->rect.y0 - 14 - 4;
  EXPECT_EQ(r.Pixel(210 + 10, barY), palette::olive);
  EXPECT_EQ(r.Pixel(210 + 460 - 10, barY), palette::track);
  EXPECT_EQ(r.Pixel(210 - 3, barY), palette::ivory);

  // This status matches no start-up pattern and would map to 16 %, so the missing "16%" shows the
  // failure form drops the progress bar.
  s.status = "Wendrall Drop is already running";
  s.problem = true;
  r = Render(s, kWindows[1], 6);
  EXPECT_TRUE(r.info.FindText("Couldn't finish starting"));
  EXPECT_TRUE(r.info.FindText("Wendrall Drop did not finish setting up"));
  EXPECT_TRUE(r.info.FindText("Wendrall Drop is already running"));
  EXPECT_FALSE(r.info.FindText("16%"));
}

// A failed start's error is its cause: wrapped within the card, it is shown whole as long as the
// window can hold it, and cut only where the window ends.
TEST_F(Screens, AFailedStartShowsItsErrorWrappedWithinTheCard) {
  snapshot s;
  s.problem = true;
  std::string endless;
  // Forty copies of the error, joined by line breaks, are more than any of the windows can hold.
  for (int i = 0; i < 40; i++) endless += samples::kNoLedgerNode + "\n";
  struct Case {
    std::string status;
    bool whole;
  } cases[] = {{samples::kNoLedgerNode, true}, {endless, false}};
  for (const WindowSize& win : kWindows) {
    for (const Case& c : cases) {
      s.status = c.status;
      Rendered r = Render(s, win, 6);
      SCOPED_TRACE(testing::Message() << win.name << (c.whole ? " whole" : " endless"));
      ExpectTidy(r, "failed start");
      const TextBox* err = r.info.FindText(c.status);
      ASSERT_TRUE(err);
      // Cut with an ellipsis exactly when the text is too long to show whole.
      EXPECT_EQ(err->ellipsized, !c.whole);
      EXPECT_GT(err->lines, 3) << "wrapped";
      // The card's left edge, with its 460 width scaled by the window's density.
      const double cardLeft = (r.Width() - 460 * win.density) / 2;
      EXPECT_GE(err->rect.x0, cardLeft);
      EXPECT_LE(err->rect.x1, r.Width() - cardLeft);
      EXPECT_LE(err->rect.y1, r.Height());
      EXPECT_TRUE(r.info.FindText("Couldn't finish starting"));
    }
  }
}

TEST_F(Screens, LongTextsAreCutWithAnEllipsis) {
  snapshot s;
  s.ready = true;
  // A doubled ID cannot fit on one row. ready, linked and a peer ID with no peerUp select the lost
  // screen.
  s.id = samples::kOwnID + samples::kOwnID;  // far wider than the row
  s.peerID = samples::kPeerID + samples::kPeerID;
  s.linked = true;
  Rendered lost = Render(s, kWindows[0]);
  const TextBox* peer = lost.info.FindText(s.peerID);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->ellipsized);
  EXPECT_LE(peer->rect.W(), 460);

  // With peerUp set, ScreenFor moves to the share screen.
  s.peerUp = true;
  s.activity = samples::Cards(2);
  Rendered share = Render(s, kWindows[0]);
  ExpectTidy(share, "long peer ID on the share screen");
  const TextBox* id = share.info.FindText(s.peerID);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->ellipsized);
  // The count and the add-files button stay on the row.
  const TextBox* count = share.info.FindText("·  2 files");
  const Description* add = share.info.FindDescription("Add files");
  ASSERT_TRUE(count && add);
  EXPECT_LE(id->rect.x1, count->rect.x0);
  EXPECT_LE(count->rect.x1, add->rect.x0);
  // The add-files button ends at the same 22 px right margin as the drop well's left edge.
  EXPECT_LE(add->rect.x1, share.Width() - 22);
  // A card's long name is cut to one line.
  const TextBox* name = share.info.FindText(samples::Cards(2)[1].name);
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->ellipsized);
  EXPECT_EQ(name->lines, 1);

  // A fresh ready snapshot has no own ID yet, so the establish screen shows "Starting…" in its
  // place.
  s = snapshot{};
  s.ready = true;
  Rendered est = Render(s, kWindows[0]);
  EXPECT_TRUE(est.info.FindText("Starting…"));
}

// A ready snapshot with an own ID and no peer ID selects the establish screen.
TEST_F(Screens, EstablishScreenButtonFollowsAdding) {
  snapshot s;
  s.ready = true;
  s.id = samples::kOwnID;
  Rendered r = Render(s, kWindows[1]);
  EXPECT_TRUE(r.info.FindText("Connect to peer"));
  EXPECT_TRUE(r.info.FindText("Enter or paste peer's VorlaneNetwork ID"));
  ASSERT_TRUE(r.info.FindArea(kEditorArea));
  // The connect button is the one clickable under its label; it is 460 wide.
  const TextBox* label = r.info.FindText("Connect to peer");
  // The hit test 2 px below the label's top must land on the connect button, not on the label or
  // the card.
  EXPECT_EQ(r.info.HitAt((label->rect.x0 + label->rect.x1) / 2.0, label->rect.y0 + 2),
            &ui_.addPeer);
  // x = 213 is 3 px inside the card's left edge, inside the button's fill.
  Color enabled = r.Pixel(210 + 3, label->rect.y0);
  EXPECT_EQ(enabled, palette::olive);

  s.adding = true;
  r = Render(s, kWindows[1]);
  label = r.info.FindText("Connecting…");
  ASSERT_TRUE(label);
  // Faded: olive at alpha 136 over ivory.
  Color faded = r.Pixel(210 + 3, label->rect.y0);
  EXPECT_NE(faded, palette::olive);
  // Green channel of olive 127 at alpha 136 over ivory 243: (127 × 136 + 243 × 119) / 255 = 181 in
  // integer division, within 2.
  EXPECT_NEAR(faded.g, (127 * 136 + 243 * 119) / 255, 2);

  // The copy button reports its clicks.
  Clickable* copy = nullptr;
  const TextBox* copyLabel = r.info.FindText("Copy");
  ASSERT_TRUE(copyLabel);
  // One pixel inside the label's top-left corner must still hit the copy button.
  copy = r.info.HitAt(copyLabel->rect.x0 + 1, copyLabel->rect.y0 + 1);
  EXPECT_EQ(copy, &ui_.copy);
}

TEST_F(Screens, ProblemLineOnlyWithAProblemAndAText) {
  snapshot s;
  s.ready = true;
  // The same status is rendered with and without the problem flag. The line appears only when the
  // flag is set.
  s.status = "enter the 64-character VorlaneNetwork ID";
  for (bool problem : {false, true}) {
    s.problem = problem;
    Rendered r = Render(s, kWindows[1]);
    EXPECT_EQ(r.info.FindText(s.status) != nullptr, problem);
  }
}

TEST_F(Screens, GridColumnsFromTheWidth) {
  Gtx gtx;
  // At one pixel per dp the width in dp equals the width in pixels.
  gtx.pxPerDp = 1;
  struct Case {
    int width, cols;
  } cases[] = {{100, 1}, {433, 1}, {434, 2}, {657, 2}, {658, 3}, {5000, 3}};
  for (const Case& c : cases) EXPECT_EQ(gridColumns(gtx, c.width), c.cols) << c.width;
}

TEST_F(Screens, NewestCardFirstAndPartRowsKeepTheirWidth) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.peerID = samples::kPeerID;
  for (int i = 1; i <= 4; i++)
    s.activity.push_back(activityItem{"f" + std::to_string(i), "file" + std::to_string(i) + ".txt",
                                      10, 10, false, true, false, false, ""});
  Rendered r = Render(s, WindowSize{"grid", 760, 900, 1});
  const Description* c[5] = {};
  for (int i = 1; i <= 4; i++) {
    c[i] = r.info.FindDescription("File file" + std::to_string(i) + ".txt");
    ASSERT_TRUE(c[i]) << i;
  }
  // Three cards fit on the first row: 4, 3, 2 from left to right. Card 1 starts the second row
  // under card 4, keeps the same width and is not stretched across the row.
  EXPECT_EQ(c[4]->rect.y0, c[3]->rect.y0);
  EXPECT_EQ(c[3]->rect.y0, c[2]->rect.y0);
  EXPECT_LT(c[4]->rect.x0, c[3]->rect.x0);
  EXPECT_LT(c[3]->rect.x0, c[2]->rect.x0);
  EXPECT_GT(c[1]->rect.y0, c[4]->rect.y0);
  EXPECT_EQ(c[1]->rect.x0, c[4]->rect.x0);
  EXPECT_EQ(c[1]->rect.W(), c[4]->rect.W());
  // Neighbouring cards in a row are 12 px apart.
  EXPECT_EQ(c[3]->rect.x0 - c[4]->rect.x1, 12);
}

TEST_F(Screens, ShareScreenCountsAndHintPlacement) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.peerID = samples::kPeerID;
  Rendered empty = Render(s, kWindows[1]);
  EXPECT_TRUE(empty.info.FindText("·  0 files"));
  const Description* panel = empty.info.FindArea(kDropPanelArea);
  const TextBox* hint = empty.info.FindText("Drop files anywhere here to share");
  ASSERT_TRUE(panel && hint);
  // Alone, the hint stands in the middle of the panel.
  EXPECT_NEAR((hint->rect.y0 + hint->rect.y1) / 2.0, (panel->rect.y0 + panel->rect.y1) / 2.0, 25);

  s.activity = samples::Cards(7);
  Rendered seven = Render(s, kWindows[1]);
  EXPECT_TRUE(seven.info.FindText("·  7 files"));
  // resize keeps only the first of the seven cards, so the count switches to the singular.
  s.activity.resize(1);
  Rendered one = Render(s, kWindows[1]);
  EXPECT_TRUE(one.info.FindText("·  1 file"));
  hint = one.info.FindText("Drop files anywhere here to share");
  const Description* card = one.info.FindDescription("File " + s.activity[0].name);
  ASSERT_TRUE(hint && card);
  // Once there is a card, the hint moves below it.
  EXPECT_GT(hint->rect.y0, card->rect.y1);
}

TEST_F(Screens, DropWellIsThePanelAndLightsUnderADrag) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.peerID = samples::kPeerID;
  Rendered r = Render(s, kWindows[1]);
  const Description* panel = r.info.FindArea(kDropPanelArea);
  ASSERT_TRUE(panel);
  Rect well = drops_.well();
  EXPECT_EQ(well, panel->rect);
  // The drop well is the panel's own rectangle, exactly 22 px from the left edge of the window.
  EXPECT_EQ(well.x0, 22);

  int midX = (well.x0 + well.x1) / 2;
  // A drag one pixel above the well does not light it. A drag on its top row does, so that edge
  // counts as inside. Ending the drag (false) turns the light off again.
  drops_.noteDragAt(midX, well.y0 - 1, true);
  r = Render(s, kWindows[1]);
  EXPECT_EQ(r.Pixel(midX, well.y0 + 30), palette::ivory);
  drops_.noteDragAt(midX, well.y0, true);
  r = Render(s, kWindows[1]);
  EXPECT_EQ(r.Pixel(midX, well.y0 + 30), palette::oliveWash);
  drops_.noteDragAt(0, 0, false);
  r = Render(s, kWindows[1]);
  EXPECT_EQ(r.Pixel(midX, well.y0 + 30), palette::ivory);
}

TEST_F(Screens, CardFootersAndSaveButtons) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.peerID = samples::kPeerID;
  // Fields are given in order. Only in.txt is both incoming and ready, so only it gets a save
  // button. half.bin is still receiving at 50 of 100, bad.bin failed with "declined", and done.bin
  // is outgoing and ready.
  s.activity = {activityItem{"f1", "in.txt", 100, 100, true, true, false, false, ""},
                activityItem{"f2", "half.bin", 100, 50, true, false, false, false, ""},
                activityItem{"f3", "bad.bin", 100, 50, false, false, false, true, "declined"},
                activityItem{"f4", "done.bin", 100, 100, false, true, false, false, ""}};
  Rendered r = Render(s, kWindows[2]);
  EXPECT_TRUE(r.info.FindText("Receiving  ·  50%"));
  EXPECT_TRUE(r.info.FindText("Couldn't share"));
  EXPECT_TRUE(r.info.FindText("Delivered"));
  const Description* save = r.info.FindDescription("Save in.txt");
  ASSERT_TRUE(save);
  // The save button at the centre of its description must be the clickable kept for card "f1".
  EXPECT_EQ(r.info.HitAt((save->rect.x0 + save->rect.x1) / 2.0, (save->rect.y0 + save->rect.y1) / 2.0),
            &ui_.Save("f1"));
  EXPECT_FALSE(r.info.FindDescription("Save half.bin"));
}

TEST_F(Screens, ScrollingListLaysOutOnlyVisibleRows) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.peerID = samples::kPeerID;
  // Two hundred cards would overflow any window, so the list lays out only the rows it can show.
  s.activity = samples::Cards(200);
  Rendered r = Render(s, kWindows[1]);
  size_t cards = 0;
  for (const Description& d : r.info.descriptions) cards += d.text.starts_with("File ");
  EXPECT_GT(cards, 0u);
  EXPECT_LT(cards, 20u);
  // The newest card is first; scrolling far down reaches the oldest.
  EXPECT_TRUE(r.info.FindDescription("File " + s.activity[199].name));
  // Scrolling a million px overshoots the end. The list stops at the oldest card, and the newest
  // is no longer laid out.
  ui_.actScroll.scrollBy = 1'000'000;
  r = Render(s, kWindows[1]);
  EXPECT_TRUE(r.info.FindDescription("File " + s.activity[0].name));
  EXPECT_FALSE(r.info.FindDescription("File " + s.activity[199].name));
  // Overshooting the other way returns to the top. The first row and its offset both go back to
  // zero.
  ui_.actScroll.scrollBy = -1'000'000;
  r = Render(s, kWindows[1]);
  EXPECT_TRUE(r.info.FindDescription("File " + s.activity[199].name));
  EXPECT_EQ(ui_.actScroll.first, 0);
  EXPECT_EQ(ui_.actScroll.offset, 0);
}

}  // namespace
}  // namespace wd::app
