// The real window over a scripted node, for tests under a virtual display. It prints what the
// window does on standard output, one line per event:
//   area NAME X Y W H     where a named area or a button label was drawn (app/frame_report.h)
//   addpeer ID            the node was asked to add a peer
//   send PATH             the node was asked to send a file
//   disconnect N          the node was asked to disconnect, for the Nth time
// Once the link is up the peer sends one file, "hello.txt", which the window can save.
//   saved ID              a received file was saved
//   first-frame-ns T      when the first frame was drawn
// The node becomes ready at once; an added peer connects after a moment.
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/app_main.h"
#include "app/frame_report.h"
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
  app::RunApp(argc, argv, start, app::ReportFrames(Say));
}
