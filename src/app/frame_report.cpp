#include "app/frame_report.h"

#include <chrono>
#include <map>
#include <memory>

namespace wd::app {

WindowOptions ReportFrames(std::function<void(const std::string&)> say) {
  struct State {
    std::map<std::string, std::string> shown;
    Clickable* copy = nullptr;
    bool first = true;
  };
  auto st = std::make_shared<State>();
  WindowOptions opt;
  opt.onWidgets = [st](Widgets& w) { st->copy = &w.copy; };
  opt.onFrame = [st, say = std::move(say)](const ReplayInfo& info) {
    if (st->first) {
      st->first = false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      say("first-frame-ns " + std::to_string(ns));
    }
    auto report = [&](const std::string& name, const Rect& r) {
      std::string line = "area " + name + " " + std::to_string(r.x0) + " " + std::to_string(r.y0) +
                         " " + std::to_string(r.W()) + " " + std::to_string(r.H());
      if (st->shown[name] != line) {
        st->shown[name] = line;
        say(line);
      }
    };
    for (const auto& a : info.areas) report(a.text, a.rect);
    for (const auto& t : info.texts)
      if (t.text == "Connect to peer" || t.text == "Disconnect" || t.text == "Cancel")
        report(t.text, t.rect);
    for (const auto& d : info.descriptions)
      if (d.text.starts_with("Save ")) report(d.text, d.rect);
    for (const auto& h : info.hits)
      if (h.target == st->copy) report("copy", h.rect);
  };
  return opt;
}

}  // namespace wd::app
