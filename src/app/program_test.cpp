#include "app/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/texts.h"
#include "base/signal.h"
#include "dropnet/fake_node.h"

namespace wd::app {
namespace {

namespace fs = std::filesystem;
using dropnet::FakeNode;
using dropnet::FileUpdate;
using dropnet::Link;
using dropnet::Update;

const std::string kOwn(64, 'a');
const std::string kPeer(64, 'b');
const std::string kOther(64, 'c');

// A view model over a scripted node on a fake clock. Every change of the view model asks for a
// repaint, which wakes Until().
class ProgramTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> lines = {}, Duration step = Duration(0),
             std::optional<Error> err = std::nullopt) {
    std::tie(root_, cancel_) = WithCancel(Context::Background(clock_));
    node_ = std::make_shared<FakeNode>(kOwn);
    prog_ = std::make_unique<program>(root_, dropnet::FakeStart(node_, lines, step, err));
    prog_->attach([this] { repaint_.Notify(); });
  }
  void TearDown() override {
    cancel_();
    prog_.reset();
  }
  // Waits, in real time, until the view satisfies pred.
  bool Until(const std::function<bool(const snapshot&)>& pred) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    for (;;) {
      if (pred(prog_->view())) {
        cancel();
        return true;
      }
      // Some conditions are the node's, which asks for no repaint: look again now and then.
      auto [slice, stop] = WithTimeout(ctx, std::chrono::milliseconds(20));
      (void)repaint_.Wait(slice);
      stop();
      if (ctx.IsDone()) {
        cancel();
        return pred(prog_->view());
      }
    }
  }
  void Ready() {
    Start();
    ASSERT_TRUE(Until([](const snapshot& s) { return s.ready; }));
  }
  void Connect(const std::string& peer = kPeer) {
    node_->Post(Update{.Link = Link{peer, true}});
    ASSERT_TRUE(Until([&](const snapshot& s) { return s.peerUp && s.peerID == peer; }));
  }
  // Posts a file record and waits until it has been merged or dropped: the record is posted
  // twice (merging is idempotent) and the reader takes the second only after it has finished
  // with the first. The second may still be in hand on return, and is merged or dropped by the
  // link state of that moment.
  void PostFile(const FileUpdate& f) {
    node_->Post(f);
    node_->Post(f);
    ASSERT_TRUE(Until([&](const snapshot&) { return node_->Files().Size() == 0; }));
  }
  std::optional<activityItem> Item(const snapshot& s, const std::string& id) {
    for (const activityItem& it : s.activity)
      if (it.id == id) return it;
    return std::nullopt;
  }

  FakeClock clock_;
  Context root_ = Context::Background(clock_);
  CancelFunc cancel_;
  std::shared_ptr<FakeNode> node_;
  std::unique_ptr<program> prog_;
  Token repaint_;
  int markers_ = 0;
};

TEST_F(ProgramTest, StartShowsProgressBeforeTheNodeIsReady) {
  Start({"Loading VorlaneNetwork nodes...", "Couldn't reach a node, retrying"},
        std::chrono::seconds(5));
  EXPECT_EQ(prog_->view().status.empty(), false);
  ASSERT_TRUE(Until([](const snapshot& s) { return s.status == "Loading VorlaneNetwork nodes..."; }));
  EXPECT_FALSE(prog_->view().ready);
  EXPECT_EQ(prog_->node(), nullptr);
  // The two tickers' timers and the start's pause after its line.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Until([](const snapshot& s) { return s.problem; }));
  EXPECT_EQ(prog_->view().status, "Couldn't reach a node, retrying");
  ASSERT_TRUE(clock_.WaitForTimers(3));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Until([](const snapshot& s) { return s.ready; }));
  snapshot s = prog_->view();
  EXPECT_EQ(s.status, "Add a peer to connect");
  EXPECT_FALSE(s.problem);
  EXPECT_EQ(s.id, kOwn);
  EXPECT_NE(prog_->node(), nullptr);
}

TEST_F(ProgramTest, FailedStartKeepsTheErrorAndHasNoNode) {
  Start({"Loading VorlaneNetwork nodes..."}, Duration(0), dropnet::ErrAlreadyRunning);
  ASSERT_TRUE(Until([](const snapshot& s) { return s.problem; }));
  snapshot s = prog_->view();
  EXPECT_EQ(s.status, "Wendrall Drop is already running");
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(prog_->node(), nullptr);
  EXPECT_TRUE(prog_->startDone().IsClosed());
  cancel_();
  EXPECT_TRUE(prog_->WaitForShutdown(std::chrono::seconds(1)));
}

TEST_F(ProgramTest, LinkRecordsDriveTheScreens) {
  Ready();
  struct Step {
    Link link;
    std::optional<FileUpdate> file;  // posted after the link record
    Screen screen;
    size_t cards;
    int released;
  } steps[] = {
      {{kPeer, false}, std::nullopt, Screen::kWait, 0, 0},
      {{kPeer, true}, FileUpdate{.ID = "f1", .Name = "a", .Size = 10}, Screen::kShare, 1, 0},
      // Down after up: cards emptied, records ignored, unsaved files released. The record is
      // the next step's: its second copy may still be in the reader's hands when the link comes
      // back, and is merged then, as the next step's record is anyway.
      {{kPeer, false}, FileUpdate{.ID = "f2", .Name = "b", .Size = 10}, Screen::kLost, 0, 1},
      {{kPeer, true}, FileUpdate{.ID = "f2", .Name = "b", .Size = 10}, Screen::kShare, 1, 1},
      // Another peer, not yet up: never linked, so the wait screen.
      {{kOther, false}, std::nullopt, Screen::kWait, 0, 2},
      {{"", false}, std::nullopt, Screen::kEstablish, 0, 2},
  };
  for (const Step& st : steps) {
    node_->Post(Update{.Link = st.link});
    // The node is told to release once the view shows the link down.
    ASSERT_TRUE(Until([&](const snapshot& s) {
      return s.peerID == st.link.ID && s.peerUp == st.link.Up &&
             node_->calls().released >= st.released;
    }));
    if (st.file) PostFile(*st.file);
    snapshot s = prog_->view();
    EXPECT_EQ(ScreenFor(s), st.screen) << ScreenName(st.screen);
    EXPECT_EQ(s.activity.size(), st.cards) << ScreenName(st.screen);
    EXPECT_EQ(node_->calls().released, st.released) << ScreenName(st.screen);
  }
}

TEST_F(ProgramTest, FileRecordsMerge) {
  Ready();
  Connect();
  struct Case {
    std::vector<FileUpdate> records;
    activityItem want;
  } cases[] = {
      {{{.ID = "a1", .Name = "x", .Size = 100}, {.ID = "a1", .Done = 60}, {.ID = "a1", .Done = 40}},
       {"a1", "x", 100, 60, false, false, false, false, ""}},
      {{{.ID = "a2", .Name = "x", .Size = 100, .Incoming = true},
        {.ID = "a2", .Name = "x", .Size = 100, .Done = 10, .Incoming = true},
        {.ID = "a2", .Name = "x", .Size = 100, .Incoming = true, .Ready = true}},
       {"a2", "x", 100, 100, true, true, false, false, ""}},
      {{{.ID = "a3", .Name = "x", .Size = 100}, {.ID = "a3", .Failed = true, .Err = "declined"}},
       {"a3", "x", 100, 0, false, false, false, true, "declined"}},
      // First seen already finished: done is the size.
      {{{.ID = "a4", .Name = "y", .Size = 7, .Ready = true}},
       {"a4", "y", 7, 7, false, true, false, false, ""}},
      {{{.ID = "a5", .Name = "z", .Size = 0, .Done = 3}, {.ID = "a5", .Name = "z2", .Size = 9}},
       {"a5", "z2", 9, 3, false, false, false, false, ""}},
      // Announced with the size the file had when it was given, sent as it was at its turn:
      // the success record's size holds, an empty file's too.
      {{{.ID = "a6", .Name = "e", .Size = 1000}, {.ID = "a6", .Name = "e", .Ready = true}},
       {"a6", "e", 0, 0, false, true, false, false, ""}},
      {{{.ID = "a7", .Name = "g", .Size = 1000},
        {.ID = "a7", .Name = "g", .Size = 3000, .Done = 3000, .Ready = true}},
       {"a7", "g", 3000, 3000, false, true, false, false, ""}},
  };
  for (const Case& c : cases) {
    for (const FileUpdate& f : c.records) PostFile(f);
    std::optional<activityItem> it = Item(prog_->view(), c.want.id);
    ASSERT_TRUE(it) << c.want.id;
    EXPECT_EQ(*it, c.want) << c.want.id;
  }
}

TEST_F(ProgramTest, AddPeerOnlyWhenReadyWithoutPeerAndReportsErrors) {
  Ready();
  node_->FailAddPeer(dropnet::ErrOwnID);
  prog_->addPeer(kOwn);
  snapshot s = prog_->view();
  EXPECT_EQ(s.status, "that ID is this computer");
  EXPECT_TRUE(s.problem);
  EXPECT_FALSE(s.adding);
  node_->FailAddPeer(std::nullopt);
  prog_->addPeer(kPeer);
  EXPECT_EQ(node_->calls().addPeer, (std::vector<std::string>{kOwn, kPeer}));
  node_->Post(Update{.Link = Link{kPeer, false}});
  ASSERT_TRUE(Until([](const snapshot& v) { return !v.peerID.empty(); }));
  prog_->addPeer(kOther);  // a peer is already set: nothing happens
  EXPECT_EQ(node_->calls().addPeer.size(), 2u);
}

TEST_F(ProgramTest, FailedDisconnectKeepsLaterTransfersVisible) {
  Ready();
  Connect();
  PostFile({.ID = "f1", .Name = "a", .Size = 5});
  node_->FailDisconnect(Error::New("keeper: peer removal failed"));
  prog_->disconnect();
  snapshot s = prog_->view();
  EXPECT_EQ(s.status, "keeper: peer removal failed");
  EXPECT_TRUE(s.problem);
  // The peer is still connected: a new transfer gets its card.
  PostFile({.ID = "f2", .Name = "b", .Size = 5});
  EXPECT_TRUE(Item(prog_->view(), "f2"));

  // A disconnect that works: records of transfers still in flight are ignored.
  node_->FailDisconnect(std::nullopt);
  prog_->disconnect();
  EXPECT_TRUE(prog_->view().activity.empty());
  PostFile({.ID = "f2", .Name = "b", .Size = 5, .Done = 5});
  EXPECT_TRUE(prog_->view().activity.empty());
  EXPECT_EQ(node_->calls().disconnect, 2);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wd-app-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content = "x") {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(ProgramTest, SharingPathsSendsEachOrRefusesAll) {
  TempDir dir;
  std::string a = dir.File("a.txt"), b = dir.File("b.txt");
  Ready();
  Connect();
  // One path that cannot be read: nothing is sent, not even the good one.
  prog_->sharePaths({a, dir.path() + "/missing"});
  snapshot s = prog_->view();
  EXPECT_EQ(s.status, "couldn't read that file");
  EXPECT_TRUE(s.problem);
  prog_->sharePaths({" " + a + " ", b, a});
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 2; }));
  auto sent = node_->calls().sent;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{a, b}));
  EXPECT_FALSE(prog_->view().problem);
}

// The threads of this process.
std::size_t Threads() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// A drop of any size takes one task, which lines every file up in the node and ends: files
// waiting their turn hold no task of the window's.
TEST_F(ProgramTest, ADropTakesOneTaskWhateverItsSize) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; i++) paths.push_back(dir.File("f" + std::to_string(i) + ".txt"));
  Ready();
  Connect();
  // The node is busy with the first file until the end.
  auto release = std::make_shared<Signal>();
  node_->OnSend([release](const Context& ctx, const std::string&) { return release->Wait(ctx); });
  const std::size_t before = Threads();
  prog_->sharePaths(paths);
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == paths.size(); }));
  EXPECT_LE(Threads(), before + 1);
  EXPECT_EQ(node_->calls().sent, paths) << "lined up in the order given";
  release->Close();
}

// Every file given shows: one that fails before the node has announced it gets a failed card
// of its own, with the reason.
TEST_F(ProgramTest, AFileRefusedBeforeItsFirstRecordShowsAsFailed) {
  TempDir dir;
  std::string a = dir.File("a.txt"), b = dir.File("b.txt");
  Ready();
  Connect();
  node_->RefuseLineUp(b, dropnet::ErrNotEstablished);
  prog_->sharePaths({a, b});
  ASSERT_TRUE(Until([&](const snapshot& s) { return s.activity.size() == 1; }));
  const activityItem card = prog_->view().activity[0];
  EXPECT_EQ(card.name, "b.txt");
  EXPECT_TRUE(card.failed);
  EXPECT_EQ(card.detail, dropnet::ErrNotEstablished.Message());
  EXPECT_EQ(cardFooter(card), Footer::kFailed);
  EXPECT_EQ(node_->calls().sent, (std::vector<std::string>{a}));
}

TEST_F(ProgramTest, PathsChosenWhileDownWaitForTheNextShare) {
  TempDir dir;
  std::string a = dir.File("a.txt"), b = dir.File("b.txt"), c = dir.File("c.txt");
  Ready();
  Connect();
  node_->Post(Update{.Link = Link{kPeer, false}});
  ASSERT_TRUE(Until([](const snapshot& v) { return !v.peerUp; }));
  prog_->sharePaths({a});
  EXPECT_TRUE(node_->calls().sent.empty());
  Connect();
  prog_->sharePaths({b});
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 2; }));
  // returnHome discards a waiting selection and asks for the editor to be emptied.
  node_->Post(Update{.Link = Link{kPeer, false}});
  ASSERT_TRUE(Until([](const snapshot& v) { return !v.peerUp; }));
  prog_->sharePaths({c});
  prog_->returnHome();
  EXPECT_TRUE(prog_->consumeReset());
  EXPECT_FALSE(prog_->consumeReset());
  Connect();
  prog_->sharePaths({a});
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 3; }));
  EXPECT_EQ(node_->calls().sent.back(), a);
}

TEST_F(ProgramTest, FoldersGoAsBundlesAndAreCleanedUp) {
  TempDir dir;
  fs::create_directory(dir.path() + "/Trip");
  dir.File("Trip/notes.txt", "hello");
  Ready();
  Connect();
  node_->OnSend([](const Context&, const std::string& p) {
    EXPECT_TRUE(fs::exists(p));
    return Ok();
  });
  prog_->sharePaths({dir.path() + "/Trip"});
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 1; }));
  fs::path sent = node_->calls().sent[0];
  EXPECT_EQ(sent.filename(), "Trip.zip");
  // The bundle's folder goes once the send has returned.
  ASSERT_TRUE(Until([&](const snapshot&) { return !fs::exists(sent.parent_path()); }));
}

class FakeSaveDialog : public SaveDialog {
 public:
  Result<std::string> answer = Fail(errSaveCanceled);
  std::string suggested;
  Result<std::string> AskSavePath(const std::string& name) override {
    suggested = name;
    return answer;
  }
};

TEST_F(ProgramTest, SavingHandsThePathToTheNode) {
  TempDir dir;
  Ready();
  Connect();
  PostFile({.ID = "f1", .Name = "in.txt", .Size = 5, .Incoming = true, .Ready = true});
  node_->Hold("f1", "hello");
  FakeSaveDialog dialog;
  // Cancelled: nothing happens, no message.
  prog_->saveReceived(dialog, "f1", "in.txt");
  EXPECT_EQ(dialog.suggested, "in.txt");
  EXPECT_FALSE(prog_->view().problem);
  EXPECT_FALSE(Item(prog_->view(), "f1")->saved);

  std::string dest = dir.path() + "/saved.txt";
  dialog.answer = dest;
  prog_->saveReceived(dialog, "f1", "in.txt");
  EXPECT_TRUE(Item(prog_->view(), "f1")->saved);
  std::ifstream in(dest);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hello");
  EXPECT_FALSE(node_->Holds("f1"));

  // A second save of the same file: the node no longer holds it.
  prog_->saveReceived(dialog, "f1", "in.txt");
  EXPECT_EQ(prog_->view().status, "that file is no longer in this session");
  EXPECT_TRUE(prog_->view().problem);

  dialog.answer = Fail(Error::New("couldn't open the save dialog"));
  prog_->saveReceived(dialog, "f1", "in.txt");
  EXPECT_EQ(prog_->view().status, "couldn't open the save dialog");
}

class FakePicker : public PathPicker {
 public:
  Result<std::vector<std::string>> answer = Fail(errPickDecline);
  Result<std::vector<std::string>> choosePaths() override { return answer; }
};

TEST_F(ProgramTest, ChooseIgnoresDeclineAndReportsFailure) {
  TempDir dir;
  Ready();
  Connect();
  FakePicker picker;
  prog_->choose(picker);
  EXPECT_FALSE(prog_->view().problem);
  picker.answer = Fail(errChooserFailed);
  prog_->choose(picker);
  EXPECT_EQ(prog_->view().status, "couldn't open the file chooser");
  picker.answer = std::vector<std::string>{dir.File("p.txt")};
  prog_->choose(picker);
  ASSERT_TRUE(Until([&](const snapshot&) { return node_->calls().sent.size() == 1; }));
}

TEST_F(ProgramTest, CopiedMarkLastsOnePointTwoSecondsFromTheFirstCopy) {
  Ready();
  // No wait for the timers before advancing: each copy's 1.2 s count from its call.
  prog_->markCopied();
  EXPECT_TRUE(prog_->view().copied);
  clock_.Advance(std::chrono::milliseconds(600));
  prog_->markCopied();
  clock_.Advance(std::chrono::milliseconds(599));
  EXPECT_TRUE(prog_->view().copied);
  clock_.Advance(std::chrono::milliseconds(1));
  // The first copy's timer clears the mark even though the second copy is more recent.
  ASSERT_TRUE(Until([](const snapshot& s) { return !s.copied; }));
}

TEST(ProgramShutdown, WaitForAHungNodeIsBounded) {
  auto [root, cancel] = WithCancel(Context::Background());
  auto node = std::make_shared<FakeNode>(kOwn);
  node->Hang(true);
  program prog(root, dropnet::FakeStart(node, {}));
  auto [ctx, stop] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(prog.startDone().Wait(ctx));
  cancel();
  EXPECT_FALSE(prog.WaitForShutdown(std::chrono::milliseconds(100)));
  // A node that shuts down is waited for.
  node->Hang(false);
  node->Exit();
  EXPECT_TRUE(prog.WaitForShutdown(std::chrono::seconds(10)));
  stop();
}

}  // namespace
}  // namespace wd::app
