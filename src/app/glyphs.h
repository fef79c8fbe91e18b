// The window's small line drawings: file kinds, marks, arrows, people, shield, clipboard; the
// icon plate that heads a file card; the device pair of the wait screen and the padlock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/paint.h"

namespace wd::app {

Size imageGlyph(Gtx& gtx);
Size pageGlyph(Gtx& gtx);
Size archiveGlyph(Gtx& gtx);
Size checkGlyph(Gtx& gtx);
Size downGlyph(Gtx& gtx);
Size upGlyph(Gtx& gtx);
Size peopleGlyph(Gtx& gtx);
Size shieldGlyph(Gtx& gtx);
Size clipboardIcon(Gtx& gtx);

enum class FileKind { kImage, kArchive, kPage };
FileKind KindOf(std::string_view name);
Size kindGlyph(Gtx& gtx, std::string_view name);

// The card's head: a wash band the constraints' full width and 92 dp tall, the kind glyph in its
// middle and, while the file moves, a thin track filled to `progress`.
Size iconPlate(Gtx& gtx, std::string_view name, bool moving, float progress);
// Whole px of a track `trackW` px wide that `progress` fills, cut toward zero.
int PlateFill(int trackW, float progress);

// `w` with an accessibility description attached to its area.
Size described(Gtx& gtx, std::string desc, const Widget& w);

// The wait screen's two devices with five dots travelling between them at wall-clock time `now`.
Size devicePair(Gtx& gtx);
void paintDevice(Gtx& gtx, int x, int y);
struct Dot {
  int x;
  std::uint8_t alpha;
};
// Where the five dots stand: left and span in px, the wall-clock milliseconds since 1970.
std::vector<Dot> PairDots(int left, int span, long long unixMillis);

Size lockBadge(Gtx& gtx, Color ink, Color wash);
Size lockBadgeSize(Gtx& gtx, double sideDp, Color ink, Color wash);
Size lockGlyph(Gtx& gtx, Color ink);
struct PadlockShape {
  Rect topBar, leftLeg, rightLeg, body;
  int radius;
  Size size;
};
PadlockShape Padlock(double pxPerDp);

}  // namespace wd::app
