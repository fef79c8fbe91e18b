#include "app/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <string>

namespace wd::app {

namespace {
struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};

// `text` as one paragraph: each line break (LF, CR LF, CR) becomes a line separator (U+2028).
// Bounded by height, a text of several paragraphs loses those past the bound with no "…" when the
// cut falls between two of them; one paragraph has its last shown line cut with "…".
std::string OneParagraph(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      out += "\u2028";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
}  // namespace

Size Label(Gtx& gtx, const std::string& text, const TextStyle& style) {
  std::shared_ptr<PangoLayout> layout(pango_layout_new(gtx.theme->pango()), LayoutDeleter{});
  PangoLayout* l = layout.get();
  PangoFontDescription* fd = pango_font_description_from_string(style.family);
  pango_font_description_set_family(fd, style.family);
  pango_font_description_set_absolute_size(fd, gtx.Sp(style.sp) * PANGO_SCALE);
  pango_font_description_set_weight(fd, PangoWeight(style.weight));
  pango_font_description_set_style(fd, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(l, fd);
  pango_font_description_free(fd);
  const std::string shown = style.maxLines == 0 ? OneParagraph(text) : text;
  pango_layout_set_text(l, shown.c_str(), int(shown.size()));

  const Constraints cs = gtx.cs;
  bool bounded = cs.max.w < kInf;
  if (bounded) {
    pango_layout_set_width(l, std::max(0, cs.max.w) * PANGO_SCALE);
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    if (style.maxLines == 0) {
      // A positive height bounds the whole text; a negative one would bound each paragraph.
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_height(l, std::clamp(cs.max.h, 0, G_MAXINT / PANGO_SCALE) * PANGO_SCALE);
    } else if (style.maxLines > 1) {
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_height(l, -style.maxLines);
    } else {
      pango_layout_set_height(l, -1);
    }
  }
  pango_layout_set_alignment(
      l, style.align == Align::kCenter ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);

  PangoRectangle logical;
  pango_layout_get_pixel_extents(l, nullptr, &logical);
  int tw = logical.width, th = logical.height;
  Size size = cs.Clamp(Size{tw, th});
  int dx = style.align == Align::kCenter ? (size.w - tw) / 2 : 0;
  double ox = dx - logical.x;
  double oy = -logical.y;
  Color c = style.color;
  gtx.ops->Draw([layout, ox, oy, c](cairo_t* cr) {
    SetColor(cr, c);
    cairo_move_to(cr, ox, oy);
    pango_cairo_show_layout(cr, layout.get());
  });
  gtx.ops->Text(text, Rect{dx, 0, dx + tw, th}, pango_layout_is_ellipsized(l) != 0,
                pango_layout_get_line_count(l));
  return size;
}

}  // namespace wd::app
