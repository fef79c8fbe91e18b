// The pieces every screen is assembled from: three serif label faces and a monospace one, two
// button styles, fixed spaces, the problem line, the own-ID row and the centred stage.
#pragma once

#include <string>

#include "app/layout.h"
#include "app/paint.h"
#include "app/text.h"
#include "app/view_state.h"

namespace wd::app {

// One upright serif line, cut between characters with "…".
Widget serif(std::string text, double sp, int weight, Color c, Align align);
// Italic serif text of up to three lines, the last cut with "…".
Widget italic(std::string text, double sp, Color c, Align align);
// Serif text of up to two lines, drawn at once.
Size paintText(Gtx& gtx, const std::string& text, double sp, int weight, bool italicStyle,
               Color c, Align align);
// One centred monospace line cut with "…".
Size centerMono(Gtx& gtx, const std::string& text, double sp, Color c);
// The widget forced to the full available width and exactly `heightDp`.
Size fixedHeight(Gtx& gtx, double heightDp, const Widget& w);
// The enabled flag changes the colour only: the area registers clicks either way.
Size fillButton(Gtx& gtx, Clickable& click, const std::string& label, bool enabled);
Size outlineButton(Gtx& gtx, Clickable& click, const std::string& label, bool enabled,
                   bool stretch);
// The status in olive while the view reports a problem; nothing (and no space) otherwise.
Size problemLine(Gtx& gtx, const snapshot& s);
// The own ID (or "Starting…") with the "Copy" button.
Size idRow(Gtx& gtx, const snapshot& s, Clickable& copy);
// The credit line above, and `inner` centred below in a column `widthDp` wide.
Size stage(Gtx& gtx, double widthDp, const Widget& inner);
Widget poweredBy(Align align);
// A progress bar across the maximum width.
Size progressBar(Gtx& gtx, double heightDp, double radiusDp, double fraction);

inline constexpr const char* kSpacedSubtitle =
    "P E E R   T O   P E E R   F I L E   S H A R I N G";

}  // namespace wd::app
