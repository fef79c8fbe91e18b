/*
 * Drives a real Ui frame by frame over a FakeNode, with no window. The start function waits on
 * `release_` before handing over the fake node, so each test decides when the node becomes ready.
 * `Until` polls the snapshot, woken by repaint notifications or every 20 ms, for up to 10 s.
 * `Frame` lays out one frame and replays its drawing into an off-screen cairo surface so the test
 * can look for drawn text. Clicks are queued with `Press` and take effect on the next frame.
 */
#include "app/ui.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "dropnet/fake_node.h"

namespace wd::app {
namespace {

using dropnet::FakeNode;
using dropnet::Link;
using dropnet::Update;

// Both IDs are 64 characters, and the test compares them whole.
const std::string kOwn(64, 'a');
const std::string kPeer(64, 'b');

// One object plays the platform, the picker and the save dialog. Every dialog answers as declined
// or cancelled, so no test blocks on one, and clipboard writes are only recorded.
class RecordingPlatform : public Platform, public PathPicker, public SaveDialog {
 public:
  std::vector<std::string> clipboard;
  void WriteClipboard(const std::string& text) override { clipboard.push_back(text); }
  PathPicker& picker() override { return *this; }
  SaveDialog& saver() override { return *this; }
  Result<std::vector<std::string>> choosePaths() override { return Fail(errPickDecline); }
  Result<std::string> AskSavePath(const std::string&) override { return Fail(errSaveCanceled); }
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_shared<FakeNode>(kOwn);
    // The node becomes ready only when a test says so.
    auto fake = dropnet::FakeStart(node_, {});
    // Until `Ready` closes the signal, startup blocks in `release_.Wait`, and cancelling the root
    // context makes it fail instead.
    prog_ = std::make_unique<program>(
        root_, [this, fake](const Context& ctx, const dropnet::StartProgress& p)
                   -> Result<std::shared_ptr<dropnet::Node>> {
          if (auto s = release_.Wait(ctx); !s) return Fail(s.error());
          return fake(ctx, p);
        });
    prog_->attach([this] { repaint_.Notify(); });
    ui_ = std::make_unique<Ui>(*prog_, platform_, editor_);
  }
  // The root context is cancelled first so spawned tasks and a blocked start can finish. The Ui
  // goes before the program it holds a reference to.
  void TearDown() override {
    cancel_();
    ui_.reset();
    prog_.reset();
  }
  void Ready() {
    release_.Close();
    ASSERT_TRUE(Until([](const snapshot& s) { return s.ready; }));
  }
  // On timeout the predicate is checked once more and its result returned, so a condition met at
  // the last moment still passes.
  bool Until(const std::function<bool(const snapshot&)>& pred) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    bool ok = true;
    while (!pred(prog_->view())) {
      // Some conditions are the node's, which asks for no repaint: look again now and then.
      auto [slice, stop] = WithTimeout(ctx, std::chrono::milliseconds(20));
      (void)repaint_.Wait(slice);
      stop();
      if (ctx.IsDone()) {
        ok = pred(prog_->view());
        break;
      }
    }
    cancel();
    return ok;
  }
  ReplayInfo Frame() {
    Ops ops;
    Gtx gtx;
    // An exact 880×760 layout matches the surface the operations are replayed onto.
    gtx.cs = Constraints::Exact({880, 760});
    gtx.ops = &ops;
    gtx.theme = &theme_;
    ui_->layout(gtx);
    ReplayInfo info;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 880, 760);
    cairo_t* cr = cairo_create(s);
    ops.Replay(cr, &info);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return info;
  }

  // The view model's clock: the copied mark's 1.2 s pass only when a test advances it, however
  // slowly the frames draw.
  FakeClock clock_;
  // These members are built in declaration order: the clock before the context that reads it, then
  // `root_` and `cancel_` from the pair.
  std::pair<Context, CancelFunc> rootPair_ = WithCancel(Context::Background(clock_));
  Context root_ = rootPair_.first;
  CancelFunc cancel_ = rootPair_.second;
  Theme theme_;
  PlainEditor editor_;
  RecordingPlatform platform_;
  std::shared_ptr<FakeNode> node_;
  std::unique_ptr<program> prog_;
  std::unique_ptr<Ui> ui_;
  Token repaint_;
  Signal release_;
};

TEST_F(UiTest, CopyWritesTheWholeIDOnlyOnceKnown) {
  // Before the node is ready the ID is empty: a click writes nothing.
  ui_->widgets().copy.Press();
  // The press is handled on this frame while the ID is still empty, so nothing is written and the
  // copied mark stays off.
  Frame();
  EXPECT_TRUE(platform_.clipboard.empty());
  EXPECT_FALSE(prog_->view().copied);
  Ready();
  ui_->widgets().copy.Press();
  Frame();
  EXPECT_EQ(platform_.clipboard, std::vector<std::string>{kOwn});
  EXPECT_TRUE(prog_->view().copied);
  // The "Copied" label shows up only on the frame drawn after the click was handled.
  ReplayInfo info = Frame();
  EXPECT_TRUE(info.FindText("Copied"));
}

TEST_F(UiTest, ConnectHandsOnTheTrimmedID) {
  Ready();
  // Surrounding spaces and a tab must be trimmed before the ID reaches the node.
  editor_.SetText("  " + kPeer + "\t");
  ui_->widgets().addPeer.Press();
  Frame();
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().addPeer.size() == 1; }));
  EXPECT_EQ(node_->calls().addPeer[0], kPeer);
  // With a peer set, the (now hidden) connect button does nothing.
  node_->Post(Update{.Link = Link{kPeer, false}});
  ASSERT_TRUE(Until([](const snapshot& s) { return !s.peerID.empty(); }));
  ui_->widgets().addPeer.Press();
  Frame();
  EXPECT_EQ(node_->calls().addPeer.size(), 1u);
}

TEST_F(UiTest, DropsWhileNotConnectedAreDiscarded) {
  char tmpl[] = "/tmp/wd-ui-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string file = tmpl;
  Ready();
  // Both drops arrive before the link is up: the panel transfer is taken and thrown away on the
  // next frame, and the OS drop is refused on delivery.
  ui_->DeliverTransfer({"text/uri-list", "file://" + file + "\n"});
  ui_->drops().deliverOSPaths({file});  // blocked: refused at once
  Frame();
  node_->Post(Update{.Link = Link{kPeer, true}});
  ASSERT_TRUE(Until([](const snapshot& s) { return s.peerUp; }));
  // Two frames with the link up show that neither early drop was kept for later.
  Frame();
  Frame();
  EXPECT_TRUE(node_->calls().sent.empty());
  // Connected: a drop on the panel is sent.
  ui_->DeliverTransfer({"text/plain", file});
  Frame();
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 1; }));
  ::unlink(tmpl);
}

TEST_F(UiTest, ReturnHomeEmptiesTheEditorOnTheNextFrame) {
  Ready();
  node_->Post(Update{.Link = Link{kPeer, true}});
  ASSERT_TRUE(Until([](const snapshot& s) { return s.peerUp; }));
  node_->Post(Update{.Link = Link{kPeer, false}});
  ASSERT_TRUE(Until([](const snapshot& s) { return s.linked && !s.peerUp; }));
  // The text typed while lost must be cleared once returning home completes.
  editor_.SetText("typed meanwhile");
  ui_->widgets().home.Press();
  Frame();
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().disconnect == 1; }));
  // returnHome finishes after the disconnect; the reset follows on a frame after that.
  ASSERT_TRUE(Until([&](const snapshot&) {
    Frame();
    return editor_.Text().empty();
  }));
}

}  // namespace
}  // namespace wd::app
