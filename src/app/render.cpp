/*
 * Renders a frame off-screen. RenderWindow converts the window size from dp to pixels and has
 * DrawWindow lay out and record the snapshot's screen into an Ops list. RenderOps replays that
 * list onto a fresh white Cairo RGB24 surface, which the returned Rendered owns and reads pixels
 * back from.
 */
#include "app/render.h"

namespace wd::app {

Color Rendered::Pixel(int x, int y) const {
  // The flush makes pending drawing visible in the raw data before it is read.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  // RGB24 keeps each pixel in one native-endian 32-bit word with red, green and blue in the low 24
  // bits, so the shifts below pick them out.
  std::uint32_t v = *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4);
  return Color{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
}

int Rendered::Width() const { return cairo_image_surface_get_width(surface.get()); }
int Rendered::Height() const { return cairo_image_surface_get_height(surface.get()); }

Rendered RenderOps(const Ops& ops, Size size) {
  Rendered out;
  out.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.w, size.h));
  cairo_t* cr = cairo_create(out.surface.get());
  // The surface starts white, so anything the ops leave undrawn reads as white.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  ops.Replay(cr, &out.info);
  cairo_destroy(cr);
  return out;
}

Rendered RenderWindow(Theme& theme, Widgets& ui, const snapshot& s, const RenderOptions& opt) {
  Size px{DpToPx(opt.widthDp, opt.pxPerDp), DpToPx(opt.heightDp, opt.pxPerDp)};
  Ops ops;
  Gtx gtx;
  gtx.cs = Constraints::Exact(px);
  gtx.pxPerDp = opt.pxPerDp;
  gtx.ops = &ops;
  gtx.theme = &theme;
  gtx.now = opt.now;
  DrawWindow(gtx, ui, s, opt.elapsed);
  return RenderOps(ops, px);
}

}  // namespace wd::app
