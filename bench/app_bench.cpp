// The window's drawing without a display: the first frame (fonts loaded, every layout built
// cold), and one frame of the share screen with 200 file cards (layout and rasterising), at
// the default window size.
#include <benchmark/benchmark.h>

#include "app/render.h"
#include "app/sample_views.h"

namespace {

using namespace wd::app;

snapshot ShareWith(int cards) {
  snapshot s;
  s.ready = s.peerUp = s.linked = true;
  s.id = samples::kOwnID;
  s.peerID = samples::kPeerID;
  s.activity = samples::Cards(cards);
  return s;
}

// A new theme each time: the font map and shaping caches start empty, as in a new process
// (the fontconfig configuration itself is loaded once per process and is not counted).
void BM_FirstFrame(benchmark::State& state) {
  snapshot s;
  s.status = "Starting Wendrall…";
  for (auto _ : state) {
    Theme theme;
    PlainEditor editor;
    DropState drops;
    Widgets ui;
    ui.recipient = &editor;
    ui.drops = &drops;
    Rendered r = RenderWindow(theme, ui, s, RenderOptions{});
    benchmark::DoNotOptimize(r.Pixel(10, 10));
  }
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
  snapshot s = ShareWith(int(state.range(0)));
  Theme theme;
  PlainEditor editor;
  DropState drops;
  Widgets ui;
  ui.recipient = &editor;
  ui.drops = &drops;
  RenderWindow(theme, ui, s, RenderOptions{});  // warm caches, as in a running window
  for (auto _ : state) {
    Rendered r = RenderWindow(theme, ui, s, RenderOptions{});
    benchmark::DoNotOptimize(r.Pixel(10, 10));
  }
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(7)->Arg(200)->Unit(benchmark::kMillisecond);

// The same 200 cards scrolled to the middle of the list.
void BM_FrameScrolled(benchmark::State& state) {
  snapshot s = ShareWith(200);
  Theme theme;
  PlainEditor editor;
  DropState drops;
  Widgets ui;
  ui.recipient = &editor;
  ui.drops = &drops;
  ui.actScroll.first = 30;
  RenderWindow(theme, ui, s, RenderOptions{});
  for (auto _ : state) {
    Rendered r = RenderWindow(theme, ui, s, RenderOptions{});
    benchmark::DoNotOptimize(r.Pixel(10, 10));
  }
}
BENCHMARK(BM_FrameScrolled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
