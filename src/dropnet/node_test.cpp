// The node on scripted sessions: start-up and shut-down, the single-instance guard, the records
// of transfers both ways, held files, and the link publisher.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "base/log_line.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "base/thread_start_testing.h"
#include "dropcfg/files.h"
#include "dropcfg/files_testing.h"
#include "dropfile/dropfile.h"
#include "dropnet/folders.h"
#include "dropnet/node.h"
#include "dropnet/records_testing.h"
#include "dropnet/scripted_session_testing.h"
#include "session/test_support.h"

namespace wd::dropnet {
namespace {

using namespace std::chrono_literals;

const std::string kIDA(64, 'a');
const std::string kIDB(64, 'b');

using session::testing::TempDir;

std::set<std::string> Names(const TempDir& d) {
  std::vector<std::string> names = d.Names();
  return {names.begin(), names.end()};
}

std::set<std::string> Received(const TempDir& d) {
  std::set<std::string> out;
  for (const std::string& n : d.Names())
    if (n.starts_with(kIncomingPrefix)) out.insert(n);
  return out;
}

void Put(const std::string& path, const std::string& text) { session::testing::PutFile(path, text); }
std::string Get(const std::string& path) { return session::testing::GetFile(path); }
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string OfferText(const std::string& name, std::size_t size,
                      const std::string& magic = "WENDRALL-DROP/1") {
  return magic + "\n" + kIDB + "\n" + name + "\n" + std::to_string(size) + "\n";
}

std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}
// The threads and the open descriptors of this process.
std::size_t Threads() { return Entries("/proc/self/task"); }
std::size_t OpenFiles() { return Entries("/proc/self/fd"); }

// One node on a scripted session, with folders of its own.
struct NodeRig {
  explicit NodeRig(std::string id, std::size_t pipeCapacity = 256 * 1024)
      : session(std::make_shared<ScriptedSession>(std::move(id), pipeCapacity)) {
    std::tie(root, stop) = WithCancel(Context::Background());
  }
  ~NodeRig() { Stop(); }

  Options opts() {
    Options o;
    o.startSession = session->Starter(lines, startErr);
    o.appDir = appDir.empty() ? app.path() : appDir;
    o.incomingDir = incoming.path();
    o.runtimeDir = runtime.path();
    o.clock = clock;
    o.sendsAtOnce = sendsAtOnce;
    return o;
  }
  Result<std::shared_ptr<Node>> TryStart() {
    return dropnet::Start(root, [this](const std::string& l) { progress.push_back(l); }, opts());
  }
  void Start() {
    auto n = TryStart();
    ASSERT_TRUE(n) << n.error().Message();
    node = *n;
    // Start-up lines, then the ready record.
    for (;;) {
      Update u = Next(node->Updates());
      if (u.Ready || u == Update{}) break;
    }
  }
  // A second copy on this copy's folders is refused before it starts a session.
  void ExpectSecondRefused() {
    NodeRig second(kIDB);
    Options o = opts();
    o.startSession = second.session->Starter();
    auto n = dropnet::Start(second.root, {}, o);
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrAlreadyRunning)) << n.error().Message();
    EXPECT_EQ(second.session->statePath(), "") << "the second copy started a session";
  }
  void Stop() {
    stop();
    if (node) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      EXPECT_TRUE(node->Wait(ctx));
      cancel();
    }
  }
  // The node's time, and its streams' deadlines, on `c`; before Start.
  void UseClock(FakeClock& c) {
    clock = &c;
    root = Context::Background(c);
    std::tie(root, stop) = WithCancel(root);
    session->EnforceDeadlines(c);
  }
  // Link on the clock of UseClock: the publisher's next tick shows the window the link up.
  void LinkOnClock(FakeClock& c, const std::string& peer) {
    ASSERT_TRUE(c.WaitForTimers(1));  // the publisher's ticker
    ASSERT_TRUE(node->AddPeer(Context::Background(), peer));
    session->Up();
    c.Advance(100ms);
    ASSERT_EQ(Next(node->Updates()), (Update{.Link = dropnet::Link{peer, true}}));
  }
  // Admits `peer` and reports it up; returns once the window would see it up.
  void Link(const std::string& peer) {
    ASSERT_TRUE(node->AddPeer(Context::Background(), peer));
    session->Up();
    for (;;) {
      Update u = Next(node->Updates());
      if (u == Update{} || (u.Link && u.Link->Up)) break;
    }
  }
  // Receives `content` and returns its transfer ID and the held file.
  std::pair<std::string, std::string> ReceiveHeld(const std::string& content,
                                                  const std::string& name) {
    std::string id = Receive(content, name);
    auto held = Received(incoming);
    EXPECT_EQ(held.size(), 1u);
    return {id, held.empty() ? "" : incoming.File(*held.begin())};
  }
  // A stream the peer opens, with an offer written on it.
  std::shared_ptr<PipeConn> Offer(const std::string& name, std::size_t size,
                                  const std::string& magic = "WENDRALL-DROP/1") {
    auto remote = session->Incoming(OfferText(name, size, magic));
    EXPECT_TRUE(remote);
    return remote;
  }
  std::string Receive(const std::string& content, const std::string& name) {
    auto remote = Offer(name, content.size());
    EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
    EXPECT_TRUE(remote->WriteText(content));
    EXPECT_EQ(remote->ReadLine().value_or("?"), "OK");
    auto recs = Transfers(*node, 1);
    EXPECT_EQ(recs.size(), 1u);
    return recs.empty() ? "" : recs.begin()->first;
  }

  TempDir app, incoming, runtime;
  std::string appDir;  // app when empty
  std::shared_ptr<ScriptedSession> session;
  std::vector<std::string> lines;
  std::optional<Error> startErr;
  Clock* clock = nullptr;
  std::size_t sendsAtOnce = kSendsAtOnce;
  Context root = Context::Background();
  CancelFunc stop;
  std::vector<std::string> progress;
  std::shared_ptr<Node> node;
};

TEST(Node, StartUpAndShutDown) {
  ASSERT_EQ(std::getenv("WDP2P_STATE"), nullptr);
  NodeRig r(kIDA);
  r.lines = {"Loading VorlaneNetwork nodes...", "", "VorlaneNetwork nodes ready: 3"};
  Options o = r.opts();
  const std::string app = r.app.File("Wendrall Drop");
  const std::string incoming = r.incoming.File("cache/Wendrall Drop/incoming");
  o.appDir = app;
  o.incomingDir = incoming;
  auto n = dropnet::Start(r.root, [&](const std::string& l) { r.progress.push_back(l); }, o);
  ASSERT_TRUE(n) << n.error().Message();
  r.node = *n;
  std::vector<std::string> want = {"Loading VorlaneNetwork nodes...",
                                   "VorlaneNetwork nodes ready: 3"};
  EXPECT_EQ(r.progress, want);
  EXPECT_EQ(Next(r.node->Updates()), Update{.Status = want[0]});
  EXPECT_EQ(Next(r.node->Updates()), Update{.Status = want[1]});
  EXPECT_EQ(Next(r.node->Updates()),
            (Update{.Status = "Add a peer to connect", .ID = kIDA, .Ready = true}));
  EXPECT_EQ(r.node->ID(), kIDA);

  // The state file's path reaches the session as its argument, never through the environment.
  EXPECT_EQ(r.session->statePath(), app + "/state.json");
  EXPECT_EQ(std::getenv("WDP2P_STATE"), nullptr);
  // Both folders are this user's alone.
  EXPECT_EQ(Mode(app), 0700u);
  EXPECT_EQ(Mode(incoming), 0700u);
  EXPECT_EQ(Mode(r.incoming.File("cache")), 0700u);
  EXPECT_TRUE(Exists(app + "/drop.sock"));

  // The process's line logger writes to the log file while the node runs.
  DefaultLineLogger().Print("while running");
  EXPECT_NE(Get(app + "/wendrall.log").find("while running"), std::string::npos);
  EXPECT_EQ(Mode(app + "/wendrall.log"), 0600u);

  r.Stop();
  EXPECT_FALSE(Exists(app + "/drop.sock"));
  DefaultLineLogger().Print("after the node");
  EXPECT_EQ(Get(app + "/wendrall.log").find("after the node"), std::string::npos);
}

TEST(Node, SessionFailureEndsStartUp) {
  NodeRig r(kIDA);
  r.startErr = Error::New("state: network stunServers requires at least two endpoints");
  auto n = r.TryStart();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), *r.startErr));
  EXPECT_FALSE(Exists(r.app.File("drop.sock")));
  // Nothing is left holding the guard: the next start runs.
  r.startErr.reset();
  r.Start();
}

TEST(Node, SecondStartRefusedStaleSocketRemoved) {
  NodeRig first(kIDA);
  // A killed run's socket file, with nobody listening.
  {
    auto stale = LocalListener::Listen(first.app.File("drop.sock"));
    ASSERT_TRUE(stale);
    ASSERT_TRUE((*stale)->Close());
  }
  first.Start();
  first.ExpectSecondRefused();
  // The first copy still holds the guard.
  first.ExpectSecondRefused();
}

// A second copy learns that it is second before it touches the state file: clearing the peers
// there would rewrite the running copy's file and could drop what it wrote meanwhile.
TEST(Node, SecondCopyLeavesStateAlone) {
  NodeRig first(kIDA);
  first.Start();
  const std::string state = first.app.File("state.json");
  const std::string text = "{\"version\":5,\"peers\":{\"x\":1},\"funding\":{\"a\":\"written\"}}";
  Put(state, text);  // what the running copy wrote since it started
  first.ExpectSecondRefused();
  EXPECT_EQ(Get(state), text);
}

TEST(Node, PeersClearedAtStart) {
  NodeRig r(kIDA);
  Put(r.app.File("state.json"), "{\"peers\":{\"x\":1},\"version\":5}");
  r.Start();
  EXPECT_EQ(Get(r.app.File("state.json")), "{\n  \"peers\": {},\n  \"version\": 5\n}\n");
}

// Received files of killed runs are deleted, but only by the copy that holds the guard: a
// second copy must not delete what the running copy is receiving.
TEST(Node, IncomingLeftoversRemovedByTheRunningCopyOnly) {
  NodeRig r(kIDA);
  Put(r.incoming.File("wendrall-drop-old1"), "left by a killed run");
  Put(r.incoming.File("notes.txt"), "not ours");
  r.Start();
  EXPECT_EQ(Names(r.incoming), std::set<std::string>{"notes.txt"});

  Put(r.incoming.File("wendrall-drop-busy"), "being received");
  r.ExpectSecondRefused();
  EXPECT_TRUE(Exists(r.incoming.File("wendrall-drop-busy")));
}

// $TMPDIR holds the user's own files, some of which may begin with the program's prefix: the
// received files go into a folder of the program's own there, and only that folder is cleaned
// at start. The single-instance socket's fallback beside it works as before.
TEST(Node, TmpdirHoldsAFolderOfTheProgramsOwn) {
  TempDir tmp;
  const std::string own = tmp.File("wendrall-drop-" + std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  Put(own + "/wendrall-drop-Ab12Cd", "left by a killed run");
  Put(tmp.File("wendrall-drop-notes.txt"), "the user's own");
  const std::string socket = tmp.File("wendrall-drop." + std::to_string(::getuid()) + ".sock");
  dropcfg::testing::ScopedEnv env("TMPDIR", tmp.path().c_str());

  NodeRig r(kIDA);
  Options o = r.opts();
  o.incomingDir.clear();  // as the program runs
  o.appDir = r.app.File(std::string(100, 'x'));
  o.runtimeDir = "";  // the socket falls back to the temporary folder
  auto n = dropnet::Start(r.root, {}, o);
  ASSERT_TRUE(n) << n.error().Message();
  r.node = *n;
  while (!Next(r.node->Updates()).Ready) {
  }
  EXPECT_EQ(Get(tmp.File("wendrall-drop-notes.txt")), "the user's own");
  EXPECT_TRUE(Exists(socket));
  std::vector<std::string> inOwn;
  auto listOwn = [&] {
    inOwn.clear();
    for (const auto& e : std::filesystem::directory_iterator(own))
      inOwn.push_back(e.path().filename());
  };
  listOwn();
  EXPECT_TRUE(inOwn.empty()) << inOwn.front();

  r.Link(kIDB);
  r.Receive("hello", "hello.txt");
  listOwn();
  ASSERT_EQ(inOwn.size(), 1u);
  EXPECT_TRUE(inOwn[0].starts_with(kIncomingPrefix)) << inOwn[0];
  EXPECT_EQ(Get(own + "/" + inOwn[0]), "hello");
  r.Stop();
  EXPECT_FALSE(Exists(socket));
  EXPECT_EQ(Get(tmp.File("wendrall-drop-notes.txt")), "the user's own");
}

// State writers killed between creating their temporary file and renaming it leave such files
// behind; the copy that holds the guard deletes them at start.
TEST(Node, StateWriterLeftoversRemovedByTheRunningCopyOnly) {
  NodeRig r(kIDA);
  Put(r.app.File(".drop-state-Ab12Cd"), "{\"version\":5");
  Put(r.app.File("state.json"), "{\"version\":5}");
  r.Start();
  EXPECT_FALSE(Exists(r.app.File(".drop-state-Ab12Cd")));
  EXPECT_EQ(Get(r.app.File("state.json")), "{\"version\":5}");

  Put(r.app.File(".drop-state-Ef34Gh"), "being written");
  r.ExpectSecondRefused();
  EXPECT_TRUE(Exists(r.app.File(".drop-state-Ef34Gh")));
}

TEST(Node, LongFolderPathUsesFallbackSocket) {
  NodeRig r(kIDA);
  r.appDir = r.app.File(std::string(100, 'x'));
  r.Start();
  EXPECT_TRUE(Exists(r.runtime.File("wendrall-drop.sock")));
  EXPECT_FALSE(Exists(r.appDir + "/drop.sock"));
  r.ExpectSecondRefused();
  r.Stop();
  EXPECT_FALSE(Exists(r.runtime.File("wendrall-drop.sock")));
}

TEST(Node, AddPeer) {
  NodeRig r(kIDA);
  r.Start();
  struct Case {
    std::string id;
    std::optional<Error> err;
  };
  for (const Case& c : std::vector<Case>{
           {"not an id", dropfile::ErrInvalidID},
           {" " + std::string(64, 'A') + " ", ErrOwnID},
           {std::string(63, 'b'), dropfile::ErrInvalidID},
       }) {
    Status s = r.node->AddPeer(Context::Background(), c.id);
    ASSERT_FALSE(s) << c.id;
    EXPECT_TRUE(Is(s.error(), *c.err)) << c.id << ": " << s.error().Message();
  }
  EXPECT_TRUE(r.session->added().empty());
  ASSERT_TRUE(r.node->AddPeer(Context::Background(), "  " + std::string(64, 'B') + "\n"));
  EXPECT_EQ(r.session->added(), std::vector<std::string>{kIDB});
}

// Starts two nodes whose scripted sessions carry streams to each other, linked both ways.
void StartLinked(NodeRig& a, NodeRig& b) {
  a.session->Connect(b.session);
  b.session->Connect(a.session);
  a.Start();
  b.Start();
  a.Link(b.session->ID());
  b.Link(a.session->ID());
}

// Two nodes whose scripted sessions carry streams to each other: IDs come from one counter per
// node for both directions, every transfer gives its record sequence, and the bytes arrive.
TEST(Node, TransfersBothWays) {
  NodeRig a(kIDA), b(kIDB);
  StartLinked(a, b);

  struct File {
    std::string name;
    std::string content;
  };
  const std::vector<File> files = {{"empty.txt", ""},
                                   {"one.bin", "x"},
                                   {"big.bin", Pattern(600 * 1024, 1)}};
  TempDir src, dest;
  for (const File& f : files) Put(src.File(f.name), f.content);

  // a sends the first file (its f1, b's f1); b answers with the second (b's f2, a's f2).
  struct Step {
    NodeRig* from;
    NodeRig* to;
    const File& file;
    std::string id;
  };
  for (const Step& st : {Step{&a, &b, files[0], "f1"}, Step{&b, &a, files[1], "f2"}}) {
    ASSERT_TRUE(st.from->node->Send(Context::Background(), src.File(st.file.name)));
    auto sent = Transfers(*st.from->node, 1);
    auto got = Transfers(*st.to->node, 1);
    ASSERT_TRUE(sent.contains(st.id) && got.contains(st.id)) << st.id;
    const auto size = static_cast<std::int64_t>(st.file.content.size());
    ExpectSuccess(sent[st.id], st.file.name, size, false);
    ExpectSuccess(got[st.id], st.file.name, size, true);
  }

  // Several at once in both directions.
  std::vector<std::thread> sends;
  for (NodeRig* from : {&a, &b})
    sends.emplace_back([&, from] {
      EXPECT_TRUE(from->node->Send(Context::Background(), src.File("big.bin")));
    });
  // Each node sent one and received one: its f3 and f4. The records are read while the files
  // move, as the window does; a full queue holds the transfers up.
  std::map<std::string, std::vector<FileUpdate>> recsOf[2];
  std::thread readA([&] { recsOf[0] = Transfers(*a.node, 2); });
  recsOf[1] = Transfers(*b.node, 2);
  readA.join();
  for (auto& t : sends) t.join();
  for (auto& recs : recsOf) {
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_TRUE(recs.contains("f3") && recs.contains("f4"));
    std::set<bool> directions;
    for (auto& [id, seq] : recs) {
      ExpectSuccess(seq, "big.bin", 600 * 1024, seq.front().Incoming);
      directions.insert(seq.front().Incoming);
    }
    EXPECT_EQ(directions.size(), 2u);
  }

  ASSERT_TRUE(b.node->SaveReceived("f1", dest.File("empty")));
  EXPECT_EQ(Get(dest.File("empty")), "");
  ASSERT_TRUE(a.node->SaveReceived("f2", dest.File("one")));
  EXPECT_EQ(Get(dest.File("one")), "x");
  int big = 0;
  for (NodeRig* n : {&a, &b})
    for (const char* id : {"f3", "f4"})
      if (n->node->SaveReceived(id, dest.File("big")).has_value()) {
        EXPECT_EQ(Get(dest.File("big")), files[2].content);
        big++;
      }
  EXPECT_EQ(big, 2);
  EXPECT_TRUE(Received(a.incoming).empty());
  EXPECT_TRUE(Received(b.incoming).empty());
}

// The peer's answer decides how Send ends.
TEST(Node, SendAnswers) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  TempDir src;
  Put(src.File("doc.txt"), "hello");
  struct Case {
    std::string reply;  // what the peer writes after the offer; then it closes
    Error err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"DECLINE\n", ErrDeclined, "declined"},
      {"BUSY\n", ErrBusy, "busy"},
      {"MAYBE\n", ErrNoAnswer, "the other computer did not answer"},
      {"", ErrNoAnswer, "the other computer did not answer"},
      // The stream ends without a result: the receiver could not store the file.
      {"ACCEPT\n", ErrNotStored, "the other computer could not store the file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::thread peer([&] {
      auto remote = Next(r.session->Outgoing());
      ASSERT_TRUE(remote);
      EXPECT_EQ(remote->ReadLine().value_or("?"), "WENDRALL-DROP/1");
      EXPECT_EQ(remote->ReadLine().value_or("?"), kIDA);
      EXPECT_EQ(remote->ReadLine().value_or("?"), "doc.txt");
      EXPECT_EQ(remote->ReadLine().value_or("?"), "5");
      EXPECT_TRUE(remote->WriteText(c.reply));
      if (c.reply == "ACCEPT\n") {
        EXPECT_EQ(remote->ReadBytes(5).value_or("?"), "hello");
      }
      (void)remote->Close();
    });
    Status s = r.node->Send(Context::Background(), src.File("doc.txt"));
    peer.join();
    ASSERT_FALSE(s) << c.reply;
    EXPECT_TRUE(Is(s.error(), c.err)) << c.reply << ": " << s.error().Message();
    const std::string id = "f" + std::to_string(++n);
    auto recs = Transfers(*r.node, 1)[id];
    ASSERT_FALSE(recs.empty()) << c.reply;
    EXPECT_EQ(recs.front(), (FileUpdate{.ID = id, .Name = "doc.txt", .Size = 5}));
    EXPECT_EQ(recs.back(), (FileUpdate{.ID = id, .Name = "doc.txt", .Size = 5, .Failed = true,
                                       .Err = c.text}));
  }
}

// Refusals before a transfer begins post no record.
TEST(Node, SendRefusals) {
  NodeRig r(kIDA);
  r.Start();
  TempDir src;
  Put(src.File("doc.txt"), "hello");
  const std::string longName(181, 'n');
  Put(src.File(longName), "x");
  Status s = r.node->Send(Context::Background(), src.File("doc.txt"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotEstablished));
  ASSERT_TRUE(r.node->AddPeer(Context::Background(), kIDB));
  s = r.node->Send(Context::Background(), src.File("doc.txt"));
  ASSERT_FALSE(s) << "the link is not up yet";
  EXPECT_TRUE(Is(s.error(), ErrNotEstablished));
  r.Link(kIDB);
  // Nothing but a regular file is sent, and refusing one never waits: a named pipe without a
  // writer would hold an opening for ever.
  ASSERT_EQ(::mkfifo(src.File("pipe").c_str(), 0600), 0);
  {
    auto sock = LocalListener::Listen(src.File("sock"));
    ASSERT_TRUE(sock);
    ASSERT_TRUE((*sock)->Close());
  }
  struct Case {
    std::string path;
    Error err;
  };
  for (const Case& c : std::vector<Case>{
           {src.path(), ErrChooseFile},
           {src.File("pipe"), ErrChooseFile},
           {"/dev/zero", ErrChooseFile},
           {src.File("sock"), ErrChooseFile},
           {src.File("missing"), dropcfg::ErrNotExist},
           {src.File(longName), dropfile::ErrNameTooLong},
       }) {
    s = r.node->Send(Context::Background(), c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_TRUE(Is(s.error(), c.err)) << c.path << ": " << s.error().Message();
  }
  // The next transfer is the first one.
  std::thread peer([&] {
    auto remote = Next(r.session->Outgoing());
    for (int i = 0; i < 4; i++) (void)remote->ReadLine();
    EXPECT_TRUE(remote->WriteText("DECLINE\n"));
  });
  EXPECT_FALSE(r.node->Send(Context::Background(), src.File("doc.txt")));
  peer.join();
  EXPECT_EQ(Next(r.node->Files()).ID, "f1");
}

// Only the size read when the offer was made is sent: a file that grows after its offer sends
// the size offered, one that shrinks fails and says so.
TEST(Node, SendFileChangingMeanwhile) {
  NodeRig r(kIDA, 64 * 1024);
  r.Start();
  r.Link(kIDB);
  TempDir src;
  const std::string first = Pattern(1024 * 1024, 2);
  for (bool grow : {true, false}) {
    Put(src.File("f.bin"), first);
    std::thread peer([&] {
      auto remote = Next(r.session->Outgoing());
      for (int i = 0; i < 4; i++) (void)remote->ReadLine();
      if (grow) {
        std::ofstream(src.File("f.bin"), std::ios::binary | std::ios::app) << Pattern(4096, 3);
      } else {
        ASSERT_EQ(::truncate(src.File("f.bin").c_str(), 1000), 0);
      }
      EXPECT_TRUE(remote->WriteText("ACCEPT\n"));
      if (grow) {
        EXPECT_EQ(remote->ReadBytes(first.size()).value_or("?"), first);
        EXPECT_TRUE(remote->WriteText("OK\n"));
        // Nothing follows the offered bytes.
        std::uint8_t c;
        auto more = remote->Read(std::span(&c, 1));
        EXPECT_FALSE(more);
      } else {
        std::uint8_t buf[4096];
        while (remote->Read(buf)) {
        }
      }
    });
    Status s;
    std::thread send([&] { s = r.node->Send(Context::Background(), src.File("f.bin")); });
    auto recs = Transfers(*r.node, 1);
    send.join();
    peer.join();
    ASSERT_EQ(recs.size(), 1u);
    auto& seq = recs.begin()->second;
    if (grow) {
      EXPECT_TRUE(s) << s.error().Message();
      ExpectSuccess(seq, "f.bin", static_cast<std::int64_t>(first.size()), false);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), ErrFileShrank)) << s.error().Message();
      EXPECT_EQ(seq.back().Err, ErrFileShrank.Message());
      EXPECT_TRUE(seq.back().Failed);
    }
  }
}

// A file goes as it is when its turn comes. One replaced while it waits in line (a new file
// renamed over it, as editors save), bigger or smaller, or cut short in place, arrives whole as
// it is then, and its records carry that size from its turn on; its announcement has the size
// known when it was lined up. One that gets shorter after its size was offered fails on both
// sides and nothing of it is kept. A path that names a folder or a named pipe by its turn is
// refused without waiting, and a link is followed as when the file was picked. The files after
// each go on.
TEST(Node, AFileGoesAsItIsWhenItsTurnComes) {
  NodeRig a(kIDA), b(kIDB);
  a.sendsAtOnce = 1;
  StartLinked(a, b);
  TempDir src;

  enum class Change {
    kNone,
    kReplace,           // by a file holding `after`
    kTruncate,          // to the length of `after`
    kShrinkOnceOffered, // to the length of `after`, once its size is read at its turn
    kFolder,            // replaced by a folder
    kPipe,              // replaced by a named pipe, with no writer
    kLink,              // replaced by a link to a file holding `after`
  };
  struct Case {
    std::string name;
    std::string lined;  // the file when it is lined up
    Change change;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"bigger.bin", Pattern(1000, 1), Change::kReplace, Pattern(300 * 1024, 2)},
      {"smaller.bin", Pattern(200 * 1024, 3), Change::kReplace, "ten bytes!"},
      {"cut.bin", Pattern(100 * 1024, 4), Change::kTruncate, Pattern(100 * 1024, 4).substr(0, 4096)},
      {"emptied.bin", Pattern(5000, 5), Change::kTruncate, ""},
      {"folder.bin", "a file", Change::kFolder, ""},
      {"shrinks.bin", Pattern(300 * 1024, 6), Change::kShrinkOnceOffered,
       Pattern(300 * 1024, 6).substr(0, 100 * 1024)},
      {"pipe.bin", "a file", Change::kPipe, ""},
      {"link.bin", "a file", Change::kLink, Pattern(70 * 1024, 7)},
      {"after.txt", "the rest goes on", Change::kNone, "the rest goes on"},
  };
  auto refused = [](const Case& c) { return c.change == Change::kFolder || c.change == Change::kPipe; };
  auto shrinking = std::find_if(cases.begin(), cases.end(), [](const Case& c) {
    return c.change == Change::kShrinkOnceOffered;
  });
  // The first file's stream waits until the files behind it have changed; the shrinking file is
  // cut short while its stream opens, after its size was read for the offer and before its bytes.
  const auto shrinkingOpening = 2 + std::count_if(cases.begin(), shrinking, [&](const Case& c) {
    return !refused(c);
  });
  Signal holdFirst;
  int openings = 0;  // on one sender task at a time
  a.session->OnOpen([&](const Context& ctx) -> Status {
    const int n = ++openings;
    if (n == 1) return holdFirst.Wait(ctx);
    if (n == shrinkingOpening) {
      EXPECT_EQ(::truncate(src.File(shrinking->name).c_str(),
                           static_cast<off_t>(shrinking->after.size())), 0);
    }
    return Ok();
  });

  Queue<std::pair<std::string, Status>> ends(cases.size() + 1);
  auto lineUp = [&](const std::string& name) {
    ASSERT_TRUE(a.node->LineUp(Context::Background(), src.File(name), [&ends, name](Status s) {
      EXPECT_TRUE(ends.TryPush({name, std::move(s)}));
    }));
  };
  Put(src.File("first.txt"), "first");
  lineUp("first.txt");
  for (const Case& c : cases) {
    Put(src.File(c.name), c.lined);
    lineUp(c.name);
  }
  for (const Case& c : cases) {
    const std::string path = src.File(c.name), next = src.File(c.name + ".new");
    switch (c.change) {
      case Change::kReplace:
        Put(next, c.after);
        break;
      case Change::kTruncate:
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.after.size())), 0);
        break;
      case Change::kFolder:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Change::kPipe:
        ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
        break;
      case Change::kLink:
        Put(src.File(c.name + ".target"), c.after);
        ASSERT_EQ(::symlink((c.name + ".target").c_str(), next.c_str()), 0);
        break;
      case Change::kNone:
      case Change::kShrinkOnceOffered:
        break;
    }
    if (Exists(next)) {
      ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    }
  }
  holdFirst.Close();

  const int files = static_cast<int>(cases.size()) + 1;
  const int streams = files - static_cast<int>(std::count_if(cases.begin(), cases.end(), refused));
  std::map<std::string, std::vector<FileUpdate>> received;
  std::thread readB([&] { received = Transfers(*b.node, streams); });
  auto sent = Transfers(*a.node, files);
  readB.join();
  std::map<std::string, Status> outcome;
  for (int i = 0; i < files; ++i) {
    auto [name, s] = Next(ends);
    outcome[name] = s;
  }
  std::map<std::string, std::string> receivedID;  // name -> the receiver's transfer ID
  for (const auto& [id, recs] : received) receivedID[recs.front().Name] = id;
  EXPECT_EQ(receivedID.size(), static_cast<std::size_t>(streams));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(i + 2);
    ASSERT_TRUE(sent.contains(id));
    const std::vector<FileUpdate>& out = sent[id];
    const auto lined = static_cast<std::int64_t>(c.lined.size());
    EXPECT_EQ(out.front(), (FileUpdate{.ID = id, .Name = c.name, .Size = lined}));
    if (refused(c)) {
      ASSERT_FALSE(outcome[c.name]);
      EXPECT_TRUE(Is(outcome[c.name].error(), ErrChooseFile)) << outcome[c.name].error().Message();
      EXPECT_EQ(out.back(), (FileUpdate{.ID = id, .Name = c.name, .Size = lined, .Failed = true,
                                        .Err = ErrChooseFile.Message()}));
      EXPECT_FALSE(receivedID.contains(c.name)) << "a stream was opened for it";
      continue;
    }
    ASSERT_TRUE(receivedID.contains(c.name));
    const std::vector<FileUpdate>& in = received[receivedID[c.name]];
    if (c.change == Change::kShrinkOnceOffered) {
      // Offered whole, cut short before its bytes were read: neither side has it as sent.
      const std::int64_t offered = lined;
      ASSERT_FALSE(outcome[c.name]);
      EXPECT_TRUE(Is(outcome[c.name].error(), ErrFileShrank)) << outcome[c.name].error().Message();
      EXPECT_EQ(out.back(), (FileUpdate{.ID = id, .Name = c.name, .Size = offered, .Failed = true,
                                        .Err = ErrFileShrank.Message()}));
      EXPECT_EQ(in.back(), (FileUpdate{.ID = receivedID[c.name], .Name = c.name, .Size = offered,
                                       .Incoming = true, .Failed = true,
                                       .Err = ErrSenderStopped.Message()}));
      continue;
    }
    EXPECT_TRUE(outcome[c.name]) << outcome[c.name].error().Message();
    const auto size = static_cast<std::int64_t>(c.after.size());
    // From its turn on, the sender's records carry the size it had then, as the offer did.
    for (std::size_t k = 1; k < out.size(); ++k) {
      EXPECT_EQ(out[k].Size, size) << "record " << k;
      EXPECT_LE(out[k].Done, size) << "record " << k;
    }
    EXPECT_EQ(out.back(), (FileUpdate{.ID = id, .Name = c.name, .Size = size, .Done = size,
                                      .Ready = true}));
    ExpectSuccess(in, c.name, size, true);
    const std::string dest = src.File("saved-" + c.name);
    Status saved = b.node->SaveReceived(receivedID[c.name], dest);
    EXPECT_TRUE(saved) << "not held";
    if (saved) {
      EXPECT_TRUE(Get(dest) == c.after) << "what arrived is not the file at its turn";
    }
  }
  ASSERT_TRUE(b.node->SaveReceived(receivedID["first.txt"], src.File("saved-first.txt")));
  EXPECT_TRUE(Received(b.incoming).empty()) << "the receiver kept a part of the file that shrank";
}

TEST(Node, OfferWithBadFirstLineDropped) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  auto remote = r.Offer("x.txt", 1, "WENDRALL-DROP/2");
  // No reply: the stream just ends.
  auto reply = remote->ReadLine();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), ErrEOF) || Is(reply.error(), ErrConnClosed));
  // No record and no transfer ID taken: the next offer is the first transfer.
  EXPECT_EQ(r.Receive("abc", "x.txt"), "f1");
}

TEST(Node, FailedReceptionKeepsNothing) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  auto remote = r.Offer("big.bin", 100000);
  EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
  ASSERT_TRUE(remote->WriteText(Pattern(70000, 4)));
  (void)remote->Close();  // the sender goes away mid-file
  auto recs = Transfers(*r.node, 1)["f1"];
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (FileUpdate{.ID = "f1", .Name = "big.bin", .Size = 100000,
                                     .Incoming = true, .Failed = true,
                                     .Err = "the other computer stopped sending the file"}));
  EXPECT_TRUE(Received(r.incoming).empty());
}

// The node has exited only once every reception has ended: the process ends right after, so a
// reception still under way then would leave its half-written file behind.
TEST(Node, ExitsOnlyOnceReceptionsHaveDeletedTheirFiles) {
  // A stream whose failing read waits for the test, so the reception's end is held back.
  struct HeldConn final : session::FileConn {
    std::shared_ptr<PipeConn> inner;
    Signal failing, release;
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
      auto n = inner->Read(buf);
      if (!n) {
        failing.Close();
        release.Wait();
      }
      return n;
    }
    Status Write(std::span<const std::uint8_t> data) override { return inner->Write(data); }
    Status SetDeadline(std::optional<MonoTime> t) override { return inner->SetDeadline(t); }
    Status Close() override { return inner->Close(); }
  };
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  auto [mine, remote] = PipeConnPair();
  auto held = std::make_shared<HeldConn>();
  held->inner = mine;
  ASSERT_TRUE(r.session->Accepted().Push(Context::Background(), {kIDB, held}));
  ASSERT_TRUE(remote->WriteText("WENDRALL-DROP/1\n" + kIDB + "\nbig.bin\n100000\n"));
  EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
  ASSERT_TRUE(remote->WriteText(Pattern(65536, 4)));
  for (;;) {  // the bytes are on disk
    FileUpdate f = Next(r.node->Files());
    if (f.ID.empty() || f.Done == 65536) break;
  }
  ASSERT_EQ(Received(r.incoming).size(), 1u);

  r.stop();
  (void)remote->Close();  // the session's streams fail as it shuts down
  auto [limit, cancel] = WithTimeout(Context::Background(), 20s);
  ASSERT_TRUE(held->failing.Wait(limit));
  cancel();
  auto [early, cancelEarly] = WithTimeout(Context::Background(), 300ms);
  EXPECT_FALSE(r.node->Wait(early)) << "exited with a reception under way";
  cancelEarly();
  held->release.Close();
  r.Stop();
  EXPECT_TRUE(Received(r.incoming).empty());
}

// Bytes that stop moving fail the transfer after two minutes, both ways: a peer whose program
// restarted within the seconds its ICE session takes to notice keeps the old stream open but
// deaf, and the transfer would wait for ever. The partial received file goes with it.
TEST(Node, ATransferWhoseBytesStopMovingFails) {
  for (bool incoming : {false, true}) {
    SCOPED_TRACE(incoming ? "incoming" : "outgoing");
    FakeClock clock;
    NodeRig r(kIDA, 64 * 1024);
    r.UseClock(clock);
    r.Start();
    r.LinkOnClock(clock, kIDB);
    TempDir src;
    Put(src.File("big.bin"), Pattern(1 << 20, 5));
    std::shared_ptr<PipeConn> remote;
    std::thread sender;
    Status sent = Ok();
    if (incoming) {
      remote = r.Offer("big.bin", 1 << 20);
      EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
      ASSERT_TRUE(remote->WriteText(Pattern(100000, 5)));  // then nothing more
    } else {
      sender = std::thread([&] { sent = r.node->Send(Context::Background(), src.File("big.bin")); });
      remote = Next(r.session->Outgoing());
      ASSERT_TRUE(remote);
      for (int i = 0; i < 4; i++) (void)remote->ReadLine();
      ASSERT_TRUE(remote->WriteText("ACCEPT\n"));
      ASSERT_TRUE(remote->ReadBytes(100000));  // then it reads no more
    }
    // Virtual time goes on a second at a time until the transfer fails (its bytes stood still
    // from the start of the stepping).
    const MonoTime still = clock.Now();
    std::optional<FileUpdate> last;
    while (!(last && last->Failed) && clock.Now() - still < 200s) {
      clock.Advance(1s);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
      while (auto f = r.node->Files().Pop(ctx)) last = *f;
      cancel();
    }
    ASSERT_TRUE(last && last->Failed) << "the transfer never ended";
    EXPECT_GE(clock.Now() - still, 120s);
    EXPECT_EQ(last->Err, "i/o timeout");
    EXPECT_EQ(last->Incoming, incoming);
    if (sender.joinable()) sender.join();
    if (!incoming) {
      EXPECT_TRUE(Is(sent.error(), ErrTimeout)) << sent.error().Message();
    }
    EXPECT_TRUE(Received(r.incoming).empty());
  }
}

// A peer that opens a thousand streams, offers a file on each and then sends nothing more: the
// receptions at once stay bounded, with their tasks and files; the streams beyond the bound are
// answered BUSY at once, and so is one whose task cannot start, without ending the node; a file
// offered once a place is free arrives; the idle receptions end at the stall limit and leave
// no file behind.
TEST(Node, ManyIdleStreamsHoldBoundedReceptions) {
  FakeClock clock;
  NodeRig r(kIDA, 4096);
  r.UseClock(clock);
  r.Start();
  r.LinkOnClock(clock, kIDB);

  // The window reads every record as it comes, into a queue that holds them all.
  Queue<FileUpdate> records(4096);
  auto [reading, stopReading] = WithCancel(Context::Background());
  std::thread reader([&, reading = reading] {
    while (auto f = r.node->Files().Pop(reading))
      if (!records.Push(reading, *f)) break;
  });
  const std::size_t threadsBefore = Threads();

  constexpr std::size_t kStreams = 1000, kIdleSize = 8192, kIdleSent = 5000;
  std::vector<std::shared_ptr<PipeConn>> idle;
  std::map<std::string, std::size_t> replies;
  for (std::size_t i = 0; i < kStreams; i++) {
    auto remote = r.session->Incoming(OfferText("idle.bin", kIdleSize));
    ASSERT_TRUE(remote);
    const std::string reply = remote->ReadLine().value_or("?");
    replies[reply]++;
    if (reply != "ACCEPT") continue;
    // More than the pipe holds: written once the reception reads its bytes, and has armed
    // its stall limit.
    ASSERT_TRUE(remote->WriteText(Pattern(kIdleSent, 1)));
    idle.push_back(remote);
  }
  EXPECT_EQ(replies, (std::map<std::string, std::size_t>{
                         {"ACCEPT", kReceptionsAtOnce}, {"BUSY", kStreams - kReceptionsAtOnce}}));
  EXPECT_EQ(Received(r.incoming).size(), kReceptionsAtOnce);
  EXPECT_LE(Threads(), threadsBefore + kReceptionsAtOnce);

  // Every place is held: an honest file is answered BUSY as well.
  const std::string honest = OfferText("honest.txt", 5);
  EXPECT_EQ(r.session->Incoming(honest)->ReadLine().value_or("?"), "BUSY");

  // One idle sender finishes its file; once its stream has ended, its place is free.
  ASSERT_TRUE(idle.back()->WriteText(Pattern(kIdleSize - kIdleSent, 2)));
  EXPECT_EQ(idle.back()->ReadLine().value_or("?"), "OK");
  EXPECT_FALSE(idle.back()->ReadLine());
  idle.pop_back();

  // The process is out of threads: the file is answered BUSY and the node goes on.
  const std::size_t failedStarts = wd::testing::FailedThreadStarts();
  {
    wd::testing::FailThreadStarts fail;
    EXPECT_EQ(r.session->Incoming(honest)->ReadLine().value_or("?"), "BUSY");
  }
  EXPECT_GT(wd::testing::FailedThreadStarts(), failedStarts);
  auto remote = r.session->Incoming(honest);
  EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
  ASSERT_TRUE(remote->WriteText("hello"));
  EXPECT_EQ(remote->ReadLine().value_or("?"), "OK");

  // The idle receptions stood still from the start: they end at the stall limit, and delete
  // their files.
  clock.Advance(121s);
  std::map<std::string, std::size_t> ends;
  for (std::size_t failed = 0; failed < idle.size();) {
    FileUpdate f = Next(records);
    if (f.ID.empty()) break;
    if (f.Failed) {
      failed++;
      ends[f.Name + ": " + f.Err]++;
    } else if (f.Ready) {
      ends[f.Name + ": ready"]++;
    }
  }
  EXPECT_EQ(ends, (std::map<std::string, std::size_t>{{"honest.txt: ready", 1},
                                                       {"idle.bin: ready", 1},
                                                       {"idle.bin: i/o timeout", idle.size()}}));
  EXPECT_EQ(Received(r.incoming).size(), 2u);
  stopReading();
  reader.join();
}

TEST(Node, DeclinedWhenNothingCanBeStored) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  ASSERT_EQ(std::system(("rm -rf '" + r.incoming.path() + "'").c_str()), 0);
  auto remote = r.Offer("x.txt", 3);
  EXPECT_EQ(remote->ReadLine().value_or("?"), "DECLINE");
  auto recs = Transfers(*r.node, 1)["f1"];
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs.back().Failed && recs.back().Incoming);
  EXPECT_NE(recs.back().Err.find("no such file or directory"), std::string::npos)
      << recs.back().Err;
}

TEST(Node, SaveTwice) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  const std::string content = Pattern(100000, 5);
  const auto [id, held] = r.ReceiveHeld(content, "save.bin");
  EXPECT_EQ(Mode(held), 0600u);
  TempDir dest;
  ASSERT_TRUE(r.node->SaveReceived(id, dest.File("save.bin")));
  EXPECT_EQ(Get(dest.File("save.bin")), content);
  EXPECT_EQ(Names(dest), std::set<std::string>{"save.bin"});
  EXPECT_TRUE(Received(r.incoming).empty());
  Status again = r.node->SaveReceived(id, dest.File("again.bin"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotHeld));
  EXPECT_EQ(again.error().Message(), "that file is no longer in this session");
}

// Makes a folder refuse new entries while in scope, to root too: immutable for root, read-only
// for anyone else. Locked() is false where the file system cannot do that.
class LockedFolder {
 public:
  explicit LockedFolder(std::string dir) : dir_(std::move(dir)) { locked_ = set(true); }
  ~LockedFolder() {
    if (locked_) set(false);
  }
  bool Locked() const { return locked_; }

 private:
  bool set(bool lock) {
    if (::getuid() != 0) return ::chmod(dir_.c_str(), lock ? 0500 : 0700) == 0;
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = lock ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_;
  bool locked_ = false;
};

// A save that fails leaves the destination as it was and keeps the held copy, so saving can be
// tried again. Its error names the destination the user chose and why, never the temporary file
// written beside it nor that file's folder.
TEST(Node, FailedSaveKeepsHeldCopyAndDestination) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  const std::string content = Pattern(100000, 6);
  const auto [id, heldPath] = r.ReceiveHeld(content, "keep.bin");
  TempDir dest;
  Put(dest.File("keep.bin"), "the user's older file");
  for (const char* dir : {"folder", "locked", "locked/folder"})
    ASSERT_EQ(::mkdir(dest.File(dir).c_str(), 0700), 0);
  Put(dest.File("folder/inside"), "x");
  LockedFolder locked(dest.File("locked"));
  struct Case {
    std::string name, dest, why;
    bool needsLock = false;
  };
  const std::vector<Case> cases = {
      // A folder stands where the held copy was: reading it fails in the middle of the copy.
      {"the held copy unreadable", "keep.bin",
       "the received file could not be read (is a directory)"},
      {"a missing folder", "missing/keep.bin", "no such folder"},
      {"a file as the folder", "keep.bin/x", "no such folder"},
      {"a folder", "folder", "is a folder"},
      {"a folder in a folder the user cannot write", "locked/folder", "is a folder", true},
      {"a folder the user cannot write", "locked/keep.bin", "permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsLock && !locked.Locked()) continue;  // this file system has no way to refuse root
    const bool swapHeld = c.name == "the held copy unreadable";
    if (swapHeld) {
      ASSERT_EQ(::rename(heldPath.c_str(), (heldPath + ".aside").c_str()), 0);
      ASSERT_EQ(::mkdir(heldPath.c_str(), 0700), 0);
    }
    Status s = r.node->SaveReceived(id, dest.File(c.dest));
    if (swapHeld) {
      ASSERT_EQ(::rmdir(heldPath.c_str()), 0);
      ASSERT_EQ(::rename((heldPath + ".aside").c_str(), heldPath.c_str()), 0);
    }
    ASSERT_FALSE(s);
    const std::string name = c.dest.substr(c.dest.find_last_of('/') + 1);
    EXPECT_EQ(s.error().Message(),
              "couldn't save " + name + ": " + c.why + " (" + dest.File(c.dest) + ")");
    EXPECT_EQ(Get(dest.File("keep.bin")), "the user's older file");
    EXPECT_EQ(Names(dest), (std::set<std::string>{"keep.bin", "folder", "locked"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.File("locked")), {}), 1);
    EXPECT_TRUE(Exists(heldPath));
  }

  ASSERT_TRUE(r.node->SaveReceived(id, dest.File("keep.bin")));
  EXPECT_EQ(Get(dest.File("keep.bin")), content);
  EXPECT_FALSE(Exists(heldPath));
}

// Once the new file is in place the save has happened, whatever the flush of its folder says
// afterwards: it succeeds and lets the held copy go, and the failed flush is logged.
TEST(Node, SaveStandsWhenItsFolderCannotBeFlushed) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  const auto [id, heldPath] = r.ReceiveHeld("saved all the same", "s.txt");
  TempDir dest;
  auto capture = std::make_shared<CaptureHandler>(Level::kWarn);
  ScopedDefaultLogger logs{Logger(capture)};
  std::optional<Status> saved;
  std::string skip;
  // The filter holds this one thread and ends with it.
  std::thread([&] {
    if (!dropcfg::testing::FailFolderOpens()) {
      skip = std::string("no seccomp filter: ") + std::strerror(errno);
      return;
    }
    saved = r.node->SaveReceived(id, dest.File("s.txt"));
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(*saved) << saved->error().Message();
  EXPECT_EQ(Get(dest.File("s.txt")), "saved all the same");
  EXPECT_EQ(Names(dest), std::set<std::string>{"s.txt"});
  EXPECT_FALSE(Exists(heldPath));
  std::vector<std::string> warned;
  for (const Record& rec : capture->Records()) warned.push_back(rec.message);
  EXPECT_EQ(warned, std::vector<std::string>{
                        "file: folder not synced after the rename; the new file stands"});
}

TEST(Node, DisconnectDropsHeldFiles) {
  NodeRig r(kIDA);
  r.Start();
  // Without a peer it only drops held files.
  ASSERT_TRUE(r.node->Disconnect(Context::Background()));
  EXPECT_TRUE(r.session->removed().empty());
  r.Link(kIDB);
  const std::string one = r.Receive("one", "1.txt");
  const std::string two = r.Receive("two", "2.txt");
  EXPECT_EQ(Received(r.incoming).size(), 2u);
  ASSERT_TRUE(r.node->Disconnect(Context::Background()));
  EXPECT_EQ(r.session->removed(), std::vector<std::string>{kIDB});
  EXPECT_TRUE(Received(r.incoming).empty());
  TempDir dest;
  for (const std::string& id : {one, two}) {
    Status s = r.node->SaveReceived(id, dest.File("x"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrNotHeld));
  }
  // The session's report of no peer reaches the window.
  for (;;) {
    Update u = Next(r.node->Updates());
    if (u == Update{} || (u.Link && u.Link->ID.empty())) {
      EXPECT_EQ(u, Update{.Link = Link{}});
      break;
    }
  }
}

// On a fake clock: link changes between two ticks of the publisher reach the window as one
// record with the last state, and the data channel's 30 s limit.
TEST(Node, LinkPublisherAndOpenLimit) {
  FakeClock clock;
  NodeRig r(kIDA);
  r.clock = &clock;
  r.root = Context::Background(clock);
  std::tie(r.root, r.stop) = WithCancel(r.root);
  r.Start();
  ASSERT_TRUE(clock.WaitForTimers(1));  // the publisher's ticker
  r.session->ReportLink(kIDB, false);
  r.session->ReportLink(kIDB, true);
  r.session->ReportLink("c" + kIDB.substr(1), true);
  clock.Advance(100ms);
  EXPECT_EQ(Next(r.node->Updates()), (Update{.Link = Link{"c" + kIDB.substr(1), true}}));
  ASSERT_TRUE(r.node->AddPeer(Context::Background(), kIDB));  // reports kIDB down
  r.session->Up();
  clock.Advance(100ms);
  EXPECT_EQ(Next(r.node->Updates()), (Update{.Link = Link{kIDB, true}}));

  // The channel never opens: after 30 s the transfer fails.
  r.session->OnOpen([](const Context& ctx) -> Status {
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  TempDir src;
  Put(src.File("doc.txt"), "hello");
  Status s;
  std::thread send([&] { s = r.node->Send(Context::Background(clock), src.File("doc.txt")); });
  EXPECT_EQ(Next(r.node->Files()), (FileUpdate{.ID = "f1", .Name = "doc.txt", .Size = 5}));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ticker and the 30 s limit
  clock.Advance(29s);
  clock.Advance(1s);
  send.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrChannelNotOpen));
  EXPECT_EQ(Next(r.node->Files()),
            (FileUpdate{.ID = "f1", .Name = "doc.txt", .Size = 5, .Failed = true,
                        .Err = "the data channel did not open"}));
  r.Stop();
  r.node.reset();
}

// The peer's side of one outgoing file: the offer's name, then ACCEPT, the bytes and OK.
std::string OfferedName(PipeConn& remote) {
  for (int i = 0; i < 2; ++i) (void)remote.ReadLine();  // magic, sender
  return remote.ReadLine().value_or("?");
}
void Complete(PipeConn& remote, std::size_t size) {
  (void)remote.ReadLine();  // size
  EXPECT_TRUE(remote.WriteText("ACCEPT\n"));
  EXPECT_EQ(remote.ReadBytes(size).value_or("?").size(), size);
  EXPECT_TRUE(remote.WriteText("OK\n"));
}

// Files given at once are sent a few at a time, in the order given (their transfer IDs): each
// waits, announced, until an earlier one ends. A file still waiting when the link goes down
// fails then, as the files moving on the link do.
TEST(Node, FilesGoAFewAtATimeInTheOrderGiven) {
  NodeRig r(kIDA);
  r.sendsAtOnce = 2;
  r.Start();
  r.Link(kIDB);
  TempDir src;
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  std::map<std::string, Status> results;
  std::mutex mu;
  std::vector<std::thread> sends;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Put(src.File(names[i]), names[i]);
    sends.emplace_back([&, path = src.File(names[i]), name = names[i]] {
      Status s = r.node->Send(Context::Background(), path);
      std::lock_guard lock(mu);
      results[name] = s;
    });
    // Its announcement, before the next file is given.
    EXPECT_EQ(Next(r.node->Files()), (FileUpdate{.ID = "f" + std::to_string(i + 1),
                                                 .Name = names[i], .Size = 5}));
  }
  auto next = [&] {
    auto remote = Next(r.session->Outgoing());
    return std::pair{remote, remote ? OfferedName(*remote) : ""};
  };
  auto [first, firstName] = next();
  auto [second, secondName] = next();
  // The first two go at once, on two sender tasks: their streams open in either order.
  if (firstName == "b.txt") {
    std::swap(first, second);
    std::swap(firstName, secondName);
  }
  EXPECT_EQ(firstName, "a.txt");
  EXPECT_EQ(secondName, "b.txt");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.session->Outgoing().TryPop()) << "a third file went before one had ended";
  // The second ends first: the third file in line goes next, then the fourth.
  Complete(*second, 5);
  auto [third, thirdName] = next();
  EXPECT_EQ(thirdName, "c.txt");
  Complete(*first, 5);
  auto [fourth, fourthName] = next();
  EXPECT_EQ(fourthName, "d.txt");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.session->Outgoing().TryPop());

  // The link goes: the fifth, still waiting, fails at once; the two on the link fail as their
  // streams end.
  r.session->ReportLink(kIDB, false);
  for (auto& remote : {third, fourth}) (void)remote->Close();
  for (auto& t : sends) t.join();
  EXPECT_TRUE(results["a.txt"]);
  EXPECT_TRUE(results["b.txt"]);
  for (const char* name : {"c.txt", "d.txt", "e.txt"}) EXPECT_FALSE(results[name]) << name;
  EXPECT_TRUE(Is(results["e.txt"].error(), ErrLinkLost)) << results["e.txt"].error().Message();
  auto recs = Transfers(*r.node, 5);
  EXPECT_EQ(recs["f5"].back(), (FileUpdate{.ID = "f5", .Name = "e.txt", .Size = 5, .Failed = true,
                                           .Err = ErrLinkLost.Message()}));
  EXPECT_FALSE(r.session->Outgoing().TryPop()) << "the file that waited opened a stream";
}

// A drop holds a few tasks and a few open files whatever its size: a file waiting its turn has
// neither, and is opened only when its turn comes. A file for which no task can be had fails
// with the reason, and the files after it go on.
TEST(Node, ADropHoldsAFewTasksAndFilesWhateverItsSize) {
  NodeRig r(kIDA);
  r.sendsAtOnce = 2;
  r.Start();
  r.Link(kIDB);
  // The window reads every record as it comes.
  Queue<FileUpdate> records(4096);
  auto [reading, stopReading] = WithCancel(Context::Background());
  std::thread reader([&, reading = reading] {
    while (auto f = r.node->Files().Pop(reading))
      if (!records.Push(reading, *f)) break;
  });
  TempDir src;
  constexpr std::size_t kFiles = 300;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; i++) {
    names.push_back("f" + std::to_string(1000 + i) + ".txt");
    Put(src.File(names.back()), "12345");
  }
  Queue<std::pair<std::string, Status>> ends(kFiles + 1);
  auto lineUp = [&](const std::string& name) {
    return r.node->LineUp(Context::Background(), src.File(name), [&ends, name](Status s) {
      EXPECT_TRUE(ends.TryPush({name, std::move(s)}));
    });
  };

  Put(src.File("first.txt"), "12345");
  {
    wd::testing::FailThreadStarts fail;
    ASSERT_TRUE(lineUp("first.txt"));
  }
  auto [name, first] = Next(ends);
  EXPECT_EQ(name, "first.txt");
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ErrTaskNotStarted)) << first.error().Message();
  EXPECT_EQ(Next(records), (FileUpdate{.ID = "f1", .Name = "first.txt", .Size = 5}));
  FileUpdate failed = Next(records);
  EXPECT_TRUE(failed.Failed);
  EXPECT_EQ(failed.Err, first.error().Message());

  const std::size_t threadsBefore = Threads(), filesBefore = OpenFiles();
  for (const std::string& n : names) ASSERT_TRUE(lineUp(n));
  // Two files have their turn and wait for the peer's answer; the rest wait, holding nothing.
  auto a = Next(r.session->Outgoing());
  auto b = Next(r.session->Outgoing());
  ASSERT_TRUE(a && b);
  (void)OfferedName(*a);
  (void)OfferedName(*b);
  EXPECT_LE(Threads(), threadsBefore + r.sendsAtOnce);
  EXPECT_LE(OpenFiles(), filesBefore + r.sendsAtOnce);
  // The rest go as these end, and all arrive.
  Complete(*a, 5);
  Complete(*b, 5);
  for (std::size_t i = 2; i < kFiles; i++) {
    auto remote = Next(r.session->Outgoing());
    ASSERT_TRUE(remote);
    (void)OfferedName(*remote);
    Complete(*remote, 5);
  }
  std::set<std::string> sent;
  for (std::size_t i = 0; i < kFiles; i++) {
    auto [n, s] = Next(ends);
    EXPECT_TRUE(s) << n << ": " << s.error().Message();
    sent.insert(n);
  }
  EXPECT_EQ(sent, std::set<std::string>(names.begin(), names.end()));
  stopReading();
  reader.join();
}

// A lined-up file's completion may wait for the node: for a file it sends, or for one further
// back in line. However few files go at once, and even when no task can start as a sender hands
// the line over, every file is sent and every completion ends.
TEST(Node, ACompletionMayWaitForTheNode) {
  enum class Then { kSendsAnother, kWaitsForTheLast };
  // Thread starts fail from the first file's end until the next file is offered, or until the
  // last one is (the line is then empty): the test is the peer, so that the limit covers just
  // that time.
  enum class NoTask { kNever, kAtTheFirstEnd, kUntilTheLineIsEmpty };
  struct Case {
    std::size_t sendsAtOnce;
    Then then;
    NoTask noTask = NoTask::kNever;
  };
  for (const Case& c :
       {Case{1, Then::kSendsAnother}, Case{2, Then::kSendsAnother},
        Case{1, Then::kWaitsForTheLast}, Case{2, Then::kWaitsForTheLast},
        Case{1, Then::kWaitsForTheLast, NoTask::kAtTheFirstEnd},
        Case{1, Then::kWaitsForTheLast, NoTask::kUntilTheLineIsEmpty}}) {
    const char* noTask = c.noTask == NoTask::kAtTheFirstEnd ? ", no task at the first file's end"
                         : c.noTask == NoTask::kUntilTheLineIsEmpty
                             ? ", no task until the line is empty"
                             : "";
    SCOPED_TRACE(::testing::Message()
                 << c.sendsAtOnce << " at once, "
                 << (c.then == Then::kSendsAnother ? "sends another" : "waits for the last")
                 << noTask);
    // Whatever a completion waits on ends with `waiting`, so that a node stuck in them still
    // shuts down at the end of the case; they outlive the nodes.
    auto [waiting, stopWaiting] = WithCancel(Context::Background());
    constexpr int kFiles = 4;
    Queue<std::pair<std::string, Status>> ends(2 * kFiles);
    Signal lastDone;
    TempDir src;
    NodeRig a(kIDA), b(kIDB);
    a.sendsAtOnce = c.sendsAtOnce;
    if (c.noTask != NoTask::kNever) {
      a.Start();
      a.Link(kIDB);
    } else {
      StartLinked(a, b);
    }

    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "lined" + std::to_string(i), more = "more" + std::to_string(i);
      Put(src.File(name), name);
      Put(src.File(more), more);
      const bool last = i == kFiles - 1;
      // A file's outcome is counted once its completion has done what it waits for.
      auto done = [&, name, more, last, waiting = waiting](Status s) {
        if (last) {
          lastDone.Close();
        } else if (c.then == Then::kSendsAnother) {
          EXPECT_TRUE(ends.TryPush({more, a.node->Send(waiting, src.File(more))}));
        } else {
          EXPECT_TRUE(lastDone.Wait(waiting)) << name << "'s completion waited in vain";
        }
        EXPECT_TRUE(ends.TryPush({name, std::move(s)}));
      };
      ASSERT_TRUE(a.node->LineUp(Context::Background(), src.File(name), done));
    }
    if (c.noTask != NoTask::kNever) {
      const std::size_t failedStarts = wd::testing::FailedThreadStarts();
      std::optional<wd::testing::FailThreadStarts> fail;
      for (int i = 0; i < kFiles; ++i) {
        auto remote = Next(a.session->Outgoing(), 5s);
        if (c.noTask == NoTask::kAtTheFirstEnd || i == kFiles - 1 || !remote) fail.reset();
        if (!remote) break;  // the line stood still
        const std::string name = OfferedName(*remote);
        if (i == 0) fail.emplace();
        Complete(*remote, name.size());
      }
      EXPECT_GT(wd::testing::FailedThreadStarts(), failedStarts) << "every task started";
    }
    const int outcomes = c.then == Then::kSendsAnother ? 2 * kFiles - 1 : kFiles;
    std::set<std::string> sent;
    for (int i = 0; i < outcomes; ++i) {
      auto [name, s] = Next(ends, 10s);
      if (name.empty()) break;
      EXPECT_TRUE(s) << name << ": " << s.error().Message();
      sent.insert(name);
    }
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(outcomes)) << "the node's line stood still";
    stopWaiting();
  }
}

// A sender that can start no task to hand the line over to keeps it and holds the completions of
// the files it sent back. Each is called all the same, once: when the line is empty, or when the
// node ends before that.
TEST(Node, EveryHeldCompletionIsCalled) {
  constexpr int kFiles = 4;
  struct Case {
    const char* what;
    int answered;  // files the peer takes; the node ends in the turn of the next, if any
  };
  for (const Case& c : {Case{"the line empties", kFiles}, Case{"the node ends", 2}}) {
    SCOPED_TRACE(c.what);
    NodeRig a(kIDA);
    a.sendsAtOnce = 1;
    a.Start();
    a.Link(kIDB);
    TempDir src;
    Queue<std::pair<std::string, Status>> ends(2 * kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "held" + std::to_string(i);
      Put(src.File(name), name);
      ASSERT_TRUE(a.node->LineUp(Context::Background(), src.File(name), [&ends, name](Status s) {
        EXPECT_TRUE(ends.TryPush({name, std::move(s)}));
      }));
    }
    {
      // From the first file's end on, no task starts, the node's end included.
      const std::size_t failedStarts = wd::testing::FailedThreadStarts();
      std::optional<wd::testing::FailThreadStarts> fail;
      for (int i = 0; i < c.answered; ++i) {
        auto remote = Next(a.session->Outgoing(), 5s);
        ASSERT_TRUE(remote);
        const std::string name = OfferedName(*remote);
        if (!fail) fail.emplace();
        Complete(*remote, name.size());
      }
      if (c.answered < kFiles) {
        auto unanswered = Next(a.session->Outgoing(), 5s);
        ASSERT_TRUE(unanswered);
        a.Stop();
      }
      EXPECT_GT(wd::testing::FailedThreadStarts(), failedStarts) << "every task started";
    }
    std::map<std::string, Status> outcomes;
    for (int i = 0; i < kFiles; ++i) {
      auto [name, s] = Next(ends, 10s);
      if (name.empty()) break;
      EXPECT_TRUE(outcomes.emplace(name, std::move(s)).second) << name << " called twice";
    }
    a.Stop();
    EXPECT_FALSE(ends.TryPop()) << "a completion called twice";
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kFiles)) << "a completion never called";
    for (const auto& [name, s] : outcomes) {
      const int i = std::stoi(name.substr(4));
      if (i < c.answered) {
        EXPECT_TRUE(s) << name << ": " << s.error().Message();
      } else if (s) {
        ADD_FAILURE() << name << " succeeded";  // the one in its turn fails as its stream ends
      } else if (i > c.answered) {
        EXPECT_TRUE(Is(s.error(), ErrLinkLost)) << name << ": " << s.error().Message();
      }
    }
  }
}

// A stream that the session refuses because the link has just gone, before the node has heard
// of it, fails the file with the link lost, as the files moving on the link do.
TEST(Node, AStreamRefusedForALinkJustGoneFailsAsTheLinkLost) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  TempDir src;
  Put(src.File("doc.txt"), "hello");
  int n = 0;
  for (const Error& refused : {session::ErrPeerNotReady, session::ErrPeerNotAdmitted}) {
    r.session->OnOpen([refused](const Context&) -> Status { return Fail(refused); });
    Status s = r.node->Send(Context::Background(), src.File("doc.txt"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrLinkLost)) << s.error().Message();
    const std::string id = "f" + std::to_string(++n);
    auto recs = Transfers(*r.node, 1)[id];
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back(), (FileUpdate{.ID = id, .Name = "doc.txt", .Size = 5, .Failed = true,
                                       .Err = ErrLinkLost.Message()}));
  }
}

// The limits that catch a peer that does not answer count from a file's turn, not from when it
// was given: a file that waited longer than them still has them whole.
TEST(Node, AFileThatWaitedHasItsLimitsFromItsTurn) {
  FakeClock clock;
  NodeRig r(kIDA);
  r.sendsAtOnce = 1;
  r.UseClock(clock);
  r.Start();
  r.LinkOnClock(clock, kIDB);
  std::vector<std::optional<MonoTime>> openLimits;
  std::mutex mu;
  r.session->OnOpen([&](const Context& ctx) -> Status {
    std::lock_guard lock(mu);
    openLimits.push_back(ctx.Deadline());
    return Ok();
  });
  TempDir src;
  Put(src.File("first.txt"), "12345");
  Put(src.File("second.txt"), "12345");
  Status first, second;
  std::thread a([&] { first = r.node->Send(Context::Background(clock), src.File("first.txt")); });
  EXPECT_EQ(Next(r.node->Files()).ID, "f1");
  std::thread b([&] { second = r.node->Send(Context::Background(clock), src.File("second.txt")); });
  EXPECT_EQ(Next(r.node->Files()).ID, "f2");
  auto remote = Next(r.session->Outgoing());
  ASSERT_TRUE(remote);
  EXPECT_EQ(OfferedName(*remote), "first.txt");
  // The first waits for its answer (180 s) while the second waits its turn, past 30 s. The
  // clock moves once the answer's limit has taken the place of the offer's 30 s.
  const MonoTime opened = clock.Now();
  auto answerAwaited = [&] {
    auto d = r.session->OpenedDeadlines(0);
    return !d.empty() && d.back() == opened + 180s;
  };
  for (int i = 0; i < 5000 && !answerAwaited(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(answerAwaited());
  clock.Advance(100s);
  const MonoTime turn = clock.Now();
  Complete(*remote, 5);
  a.join();
  auto next = Next(r.session->Outgoing());
  ASSERT_TRUE(next);
  EXPECT_EQ(OfferedName(*next), "second.txt");
  Complete(*next, 5);
  b.join();
  EXPECT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(second) << second.error().Message();
  std::lock_guard lock(mu);
  ASSERT_EQ(openLimits.size(), 2u);
  EXPECT_EQ(openLimits[1], turn + 30s) << "the second file's opening was bounded from its Send";
}

// A name the peer chose reaches the records, which the window's cards, its save dialog and
// drop_driver's lines show, with no character that drives a terminal or reorders the text.
TEST(Node, HostileNamesAreRecordedCleaned) {
  NodeRig r(kIDA);
  r.Start();
  r.Link(kIDB);
  struct Case {
    std::string offered;
    std::string recorded;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"\x1b[31mred\x1b[0m.txt", "_[31mred_[0m.txt"},
           {"evil\u202etxt.exe", "evil_txt.exe"},
           {"\x1b]0;title\x07\u2066note\u2069\u0085.pdf", "_]0;title__note__.pdf"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.offered));
    auto remote = r.Offer(c.offered, 3);
    EXPECT_EQ(remote->ReadLine().value_or("?"), "ACCEPT");
    EXPECT_TRUE(remote->WriteText("abc"));
    EXPECT_EQ(remote->ReadLine().value_or("?"), "OK");
    const std::string id = "f" + std::to_string(++n);
    auto recs = Transfers(*r.node, 1);
    ASSERT_TRUE(recs.contains(id));
    ExpectSuccess(recs[id], c.recorded, 3, true);
  }
}

}  // namespace
}  // namespace wd::dropnet
