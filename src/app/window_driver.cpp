// The real window over a scripted node, for tests under a virtual display. It prints what the
// window does on standard output, one line per event:
//   area NAME X Y W H     where a named area or a button label was drawn (once per change)
//   addpeer ID            the node was asked to add a peer
//   send PATH             the node was asked to send a file
//   disconnect N          the node was asked to disconnect, for the Nth time
// Once the link is up the peer sends one file, "hello.txt", which the window can save.
//   saved ID              a received file was saved
//   first-frame-ns T      the wall-clock time (ns since 1970) when the first frame was drawn
// The node becomes ready at once; an added peer connects after a moment.
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_main.h"
#include "dropnet/fake_node.h"

using namespace wd;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto node = std::make_shared<dropnet::FakeNode>(std::string(64, 'e'));
  node->OnSend([node](const Context&, const std::string& path) {
    Say("send " + path);
    return Ok();
  });
  node->Exit();
  dropnet::StartFunc fake = dropnet::FakeStart(
      node, {"Loading VorlaneNetwork nodes...", "VorlaneNetwork nodes ready: 3"},
      std::chrono::milliseconds(300));
  dropnet::StartFunc start = [node, fake](const Context& ctx, const dropnet::StartProgress& p)
      -> Result<std::shared_ptr<dropnet::Node>> {
    auto n = fake(ctx, p);
    // Watch the add-peer calls and answer them as a node would: the peer, then its link.
    std::thread([node, ctx] {
      size_t seen = 0;
      int disconnects = 0;
      size_t saves = 0;
      while (!ctx.IsDone()) {
        auto calls = node->calls();
        while (saves < calls.saved.size()) Say("saved " + calls.saved[saves++]);
        while (disconnects < calls.disconnect) {
          Say("disconnect " + std::to_string(++disconnects));
          node->Post(dropnet::Update{.Link = dropnet::Link{}});
        }
        while (seen < calls.addPeer.size()) {
          std::string id = calls.addPeer[seen++];
          Say("addpeer " + id);
          node->Post(dropnet::Update{.Link = dropnet::Link{id, false}});
          (void)ctx.Sleep(std::chrono::milliseconds(500));
          node->Post(dropnet::Update{.Link = dropnet::Link{id, true}});
          node->Hold("r1", "hello from the peer\n");
          node->Post(dropnet::FileUpdate{
              .ID = "r1", .Name = "hello.txt", .Size = 20, .Incoming = true});
          node->Post(dropnet::FileUpdate{
              .ID = "r1", .Name = "hello.txt", .Size = 20, .Incoming = true, .Ready = true});
        }
        (void)ctx.Sleep(std::chrono::milliseconds(50));
      }
    }).detach();
    return n;
  };
  std::map<std::string, std::string> shown;
  app::Clickable* copy = nullptr;
  app::WindowOptions opt;
  opt.onWidgets = [&copy](app::Widgets& w) { copy = &w.copy; };
  opt.onFrame = [shown, &copy, first = true](const app::ReplayInfo& info) mutable {
    if (first) {
      first = false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      Say("first-frame-ns " + std::to_string(ns));
    }
    auto report = [&](const std::string& name, const app::Rect& r) {
      std::string line = "area " + name + " " + std::to_string(r.x0) + " " + std::to_string(r.y0) +
                         " " + std::to_string(r.W()) + " " + std::to_string(r.H());
      if (shown[name] != line) {
        shown[name] = line;
        Say(line);
      }
    };
    for (const auto& a : info.areas) report(a.text, a.rect);
    for (const auto& t : info.texts)
      if (t.text == "Connect to peer" || t.text == "Disconnect" || t.text == "Cancel")
        report(t.text, t.rect);
    for (const auto& d : info.descriptions)
      if (d.text.starts_with("Save ")) report(d.text, d.rect);
    for (const auto& h : info.hits)
      if (h.target == copy) report("copy", h.rect);
  };
  app::RunApp(argc, argv, start, opt);
}
