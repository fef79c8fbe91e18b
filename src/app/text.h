// Labels: text shaped with Pango on the window's theme and drawn in one colour.
#pragma once

#include <string>

#include "app/layout.h"
#include "app/paint.h"

namespace wd::app {

// The serif face: the first family present wins, the generic serif family last.
inline constexpr const char* kSerifFamilies =
    "New York, Iowan Old Style, Palatino, Times New Roman, Georgia, serif";
inline constexpr const char* kMonoFamily = "monospace";

inline constexpr int kWeightNormal = 400;
inline constexpr int kWeightMedium = 500;

struct TextStyle {
  const char* family = kSerifFamilies;
  double sp = 14;
  int weight = kWeightNormal;
  bool italic = false;
  Color color = palette::navy;
  Align align = Align::kStart;
  // Lines shown at most; the last is cut with "…" when more text remains. With one line the
  // cut falls between characters. 0: wrapped over as many lines as the maximum height holds.
  int maxLines = 1;
};

// Lays out and draws a label; it is at least as large as the minimum it is given and as wide
// as its text up to the maximum, and places its text within that width by its alignment.
Size Label(Gtx& gtx, const std::string& text, const TextStyle& style);
inline Widget LabelWidget(std::string text, TextStyle style) {
  return [text = std::move(text), style](Gtx& gtx) { return Label(gtx, text, style); };
}

}  // namespace wd::app
