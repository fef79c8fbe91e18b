// Writes every screen as PNG pictures, in a narrow, a wide and a dense window, so that a person
// can look at them: app_pictures OUTDIR
#include <cstdio>
#include <string>

#include "app/render.h"
#include "app/sample_views.h"

using namespace wd::app;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  Theme theme;
  struct Window {
    const char* name;
    double w, h, density;
  } windows[] = {{"narrow", 760, 680, 1}, {"wide", 1400, 900, 1}, {"default-2x", 880, 760, 2}};
  int written = 0;
  for (const Window& win : windows) {
    for (const samples::Sample& s : samples::All()) {
      PlainEditor editor;
      if (s.name == "establish-adding") editor.SetText(samples::kPeerID);
      DropState drops;
      drops.setDropBlocked(!canPick(s.view));
      Widgets ui;
      ui.recipient = &editor;
      ui.drops = &drops;
      RenderOptions opt{win.w, win.h, win.density,
                        std::chrono::nanoseconds(static_cast<long long>(s.elapsedSeconds * 1e9)),
                        std::chrono::system_clock::time_point(std::chrono::milliseconds(1600 * 1000 + 400))};
      if (s.dragOver) {
        // One frame to learn where the panel lies, then the drag over its middle.
        RenderWindow(theme, ui, s.view, opt);
        Rect well = drops.well();
        drops.noteDragAt((well.x0 + well.x1) / 2.0, (well.y0 + well.y1) / 2.0, true);
      }
      Rendered r = RenderWindow(theme, ui, s.view, opt);
      std::string path = dir + "/" + s.name + "-" + win.name + ".png";
      if (cairo_surface_write_to_png(r.surface.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      written++;
    }
  }
  std::printf("%d pictures in %s\n", written, dir.c_str());
  return 0;
}
