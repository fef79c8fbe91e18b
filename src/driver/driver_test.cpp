/*
 * Drives a Driver over a scripted fake node and checks the lines it emits. Rig routes each emitted
 * line into a bounded queue. A test issues commands through Handle, posts records to the node,
 * then awaits lines by regular expression. Lines passed over while waiting are kept in `seen`. The
 * tests cover admission timing, sends waiting in the node's line, saving into a folder under
 * numbered names, the filtering of status lines, file record formatting and the reply of each
 * command.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/signal.h"
#include "crypto/hash.h"
#include "base/text.h"
#include "dropnet/fake_node.h"

namespace wd::driver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Differs from the 64 'a' characters the fake node is built with, which the test later adds to get
// the own-ID refusal.
const std::string kPeer(64, 'b');

// A driver over a scripted node whose output lines a test waits for.
struct Rig {
  std::shared_ptr<dropnet::FakeNode> node = std::make_shared<dropnet::FakeNode>(std::string(64, 'a'));
  // Emit uses TryPush, so once 1024 lines are queued further lines are dropped rather than
  // blocking the driver's tasks.
  Queue<std::string> out{1024};
  std::vector<std::string> seen;
  std::unique_ptr<Driver> driver;

  explicit Rig(Options opt = {}) {
    driver = std::make_unique<Driver>(Context::Background(), node, std::move(opt),
                                      [this](const std::string& l) { (void)out.TryPush(l); });
  }
  // Destroying the driver cancels and joins its tasks, which push into `out`, before the queue
  // itself goes.
  ~Rig() { driver.reset(); }

  // The next line matching `pattern` (earlier lines are kept in `seen`); fails after 10 s.
  std::string Await(const std::string& pattern) {
    const std::regex re(pattern);
    // Each call gets its own 10-second deadline; cancel is called on both return paths.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    while (true) {
      auto l = out.Pop(ctx);
      // A failed Pop ends the wait as a test failure and returns an empty string, so the caller's
      // comparison fails instead of hanging.
      if (!l) {
        ADD_FAILURE() << "no line matching " << pattern;
        cancel();
        return {};
      }
      seen.push_back(*l);
      // regex_search matches anywhere in the line, which is why callers anchor their patterns with
      // ^.
      if (std::regex_search(*l, re)) {
        cancel();
        return *l;
      }
    }
  }
};

TEST(DriverTest, AddReportsTheConnectTimeOnceForTheAddedPeerOrThatItIsUpAlready) {
  Rig r;
  EXPECT_TRUE(r.driver->Handle("add " + kPeer));
  EXPECT_EQ(r.node->calls().addPeer, std::vector<std::string>{kPeer});
  r.Await("^added " + kPeer + " t=\\d+$");
  // The four records run down, up, down, up. OnLink clears adding_ at the first up after the add,
  // so only that up carries connect_ms.
  r.node->Post(dropnet::Update{.Link = dropnet::Link{kPeer, false}});
  r.node->Post(dropnet::Update{.Link = dropnet::Link{kPeer, true}});
  r.node->Post(dropnet::Update{.Link = dropnet::Link{kPeer, false}});
  r.node->Post(dropnet::Update{.Link = dropnet::Link{kPeer, true}});
  EXPECT_TRUE(std::regex_match(r.Await("^link "), std::regex("link " + kPeer + " down t=\\d+")));
  EXPECT_TRUE(std::regex_match(r.Await("^link "),
                               std::regex("link " + kPeer + " up t=\\d+ connect_ms=\\d+")));
  r.Await("^link " + kPeer + " down");
  // Up again later is no new connection to time.
  EXPECT_TRUE(std::regex_match(r.Await("^link "), std::regex("link " + kPeer + " up t=\\d+")));
  // Adding a peer whose link is up already says so: no change will follow.
  r.driver->Handle("add " + kPeer);
  // The link to this ID is up, so Handle clears adding_ and appends link=up instead of waiting for
  // a change.
  EXPECT_TRUE(std::regex_match(r.Await("^added "), std::regex("added " + kPeer + " t=\\d+ link=up")));
  // A default Link has an empty ID and Up false, printed as "-" and "down".
  r.node->Post(dropnet::Update{.Link = dropnet::Link{}});
  EXPECT_TRUE(std::regex_match(r.Await("^link "), std::regex("link - down t=\\d+")));

  // The refusal is scripted; the line carries ErrOwnID's message after "error add: ".
  r.node->FailAddPeer(dropnet::ErrOwnID);
  r.driver->Handle("add " + std::string(64, 'a'));
  EXPECT_EQ(r.Await("^error"), "error add: that ID is this computer");
}

TEST(DriverTest, SendsWaitInTheNodesLineAndReportTheirOutcome) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("driver-test-{}", ::getpid());
  fs::create_directories(dir);
  const std::string a = (dir / "a.bin").string(), b = (dir / "b.bin").string(),
                    c = (dir / "c.bin").string();
  std::ofstream(a) << std::string(1000, 'x');
  std::ofstream(b) << "yy";
  Rig r;
  // The first send holds the node's line until the commands after it have run: a send never
  // holds the commands up.
  Signal statsDone;
  // Sending `a` blocks until statsDone closes, holding the line; any other path fails with
  // ErrDeclined.
  r.node->OnSend([&](const Context& ctx, const std::string& path) -> Status {
    if (path == a) return statsDone.Wait(ctx);
    return Fail(dropnet::ErrDeclined);
  });
  // `c` is refused by LineUp itself, so Driver::Send emits its failure before Handle returns,
  // ahead of any outcome from the node.
  r.node->RefuseLineUp(c, dropnet::ErrNotEstablished);
  r.driver->Handle("send " + a);
  r.driver->Handle("send " + b);
  r.driver->Handle("send " + c);
  // "^sen" matches both "sent" and "send-failed" lines.
  EXPECT_EQ(r.Await("^sen"), "send-failed " + c + ": the direct connection is not established");
  // stats answers while `a` still holds the line, showing that Handle does not wait on sends.
  r.driver->Handle("stats");
  EXPECT_TRUE(std::regex_match(r.Await("^stats"), std::regex("stats cpu_s=.*")));
  statsDone.Close();
  // The node's outcomes, as they come.
  EXPECT_TRUE(std::regex_match(r.Await("^sen"),
                               std::regex("sent 1000 \\d+\\.\\d{3} \\d+\\.\\d " + a)));
  // `b` runs only after `a` leaves the line, so its failure comes second.
  EXPECT_EQ(r.Await("^sen"), "send-failed " + b + ": declined");
  fs::remove_all(dir);
}

TEST(DriverTest, ReceivedFilesAreTimedSavedIntoTheFolderAndHashed) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("driver-save-{}", ::getpid());
  fs::create_directories(dir);
  Rig r(Options{.saveDir = dir.string()});
  const std::string content = "hello from the peer\n";
  // The expected lowercase hex digest of the held content, which the "saved" line must carry.
  const std::string sum = HexEncode(crypto::Sha256(crypto::AsBytes(content)));
  struct Case {
    std::string id, name, savedAs;
  };
  // A name is used by its last part only, so nothing lands outside the folder.
  for (const Case& c : {Case{"f1", "hello.txt", "hello.txt"}, Case{"f2", "../up.txt", "up.txt"},
                        Case{"f3", "..", "f3"}}) {
    // The content is held under the ID so the node can save it once the ready record triggers
    // SaveNew.
    r.node->Hold(c.id, content);
    const auto size = static_cast<std::int64_t>(content.size());
    // The announcement record puts the ID in incoming_ with its time. The ready record below reads
    // that time for the duration and erases the entry.
    r.node->Post(dropnet::FileUpdate{.ID = c.id, .Name = c.name, .Size = size, .Incoming = true});
    r.node->Post(dropnet::FileUpdate{
        .ID = c.id, .Name = c.name, .Size = size, .Done = size, .Incoming = true, .Ready = true});
    // 20 is the length of `content` in bytes.
    EXPECT_TRUE(std::regex_match(r.Await("^received " + c.id),
                                 std::regex("received " + c.id + " 20 \\d+\\.\\d{3} \\d+\\.\\d .*")));
    EXPECT_EQ(r.Await("^sav"),
              fmt::format("saved {} 20 {} {}", c.id, sum, (dir / c.savedAs).string()));
    // The node no longer holds it once it has saved it.
    EXPECT_FALSE(r.node->Holds(c.id));
  }
  // An outgoing file is never saved; a failed save says why and leaves nothing.
  r.node->Post(dropnet::FileUpdate{.ID = "f4", .Name = "out.txt", .Size = 1, .Done = 1, .Ready = true});
  r.Await("^file f4 out ready 1/1 out.txt$");
  // f5 was never held, so SaveReceived fails. SaveNew then unlinks the empty file it claimed,
  // which the next check confirms.
  r.node->Post(dropnet::FileUpdate{.ID = "f5", .Name = "gone.txt", .Size = 1, .Done = 1,
                                   .Incoming = true, .Ready = true});
  EXPECT_EQ(r.Await("^sav"), "save-failed f5: that file is no longer in this session");
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  fs::remove_all(dir);
}

// A received file never replaces one in the save folder, the user's or an earlier received
// one, even when two of one name complete at once: it takes the next free numbered name.
TEST(DriverTest, SavedFilesNeverReplaceOneAlreadyThere) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("driver-names-{}", ::getpid());
  fs::create_directories(dir);
  // The user's file takes the plain name, so received copies must start at "notes (2).txt".
  std::ofstream(dir / "notes.txt") << "the user's own";
  Rig r(Options{.saveDir = dir.string()});
  // Both saves run on separate spawned tasks, so which ID gets (2) and which (3) is not fixed;
  // hence the set comparison below.
  for (const char* id : {"f1", "f2"}) {
    // Each file's content is its own two-character ID, which lets the read-back tell the two saved
    // files apart.
    r.node->Hold(id, id);
    r.node->Post(dropnet::FileUpdate{
        .ID = id, .Name = "notes.txt", .Size = 2, .Done = 2, .Incoming = true, .Ready = true});
  }
  std::map<std::string, std::string> savedAs;  // transfer ID -> path
  for (int i = 0; i < 2; i++) {
    std::smatch m;
    const std::string line = r.Await("^sav");
    // [0-9a-f]{64} is a lowercase hex SHA-256.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("saved (f\\d) 2 [0-9a-f]{64} (.*)"))) << line;
    savedAs[m[1]] = m[2];
  }
  EXPECT_EQ(std::set<std::string>({savedAs["f1"], savedAs["f2"]}),
            std::set<std::string>(
                {(dir / "notes (2).txt").string(), (dir / "notes (3).txt").string()}));
  auto read = [](const fs::path& p) {
    std::stringstream in;
    in << std::ifstream(p).rdbuf();
    return in.str();
  };
  for (const auto& [id, path] : savedAs) EXPECT_EQ(read(path), id);
  EXPECT_EQ(read(dir / "notes.txt"), "the user's own");
  fs::remove_all(dir);
}

TEST(DriverTest, NumberedNames) {
  struct Case {
    std::string name;
    int n;
    std::string want;
  };
  // "a.tar.gz" numbers before the last dot only. ".bashrc" has its dot at 0, so it counts as no
  // extension. "a." keeps an empty extension after its dot.
  for (const Case& c : std::vector<Case>{
           {"a.txt", 1, "a.txt"},
           {"a.txt", 2, "a (2).txt"},
           {"a.tar.gz", 3, "a.tar (3).gz"},
           {"README", 2, "README (2)"},
           {".bashrc", 2, ".bashrc (2)"},
           {"a.", 12, "a (12)."},
       }) {
    EXPECT_EQ(NumberedName(c.name, c.n), c.want) << c.name << " " << c.n;
  }
}

// The node's start-up lines, printed as "starting" lines while it started, wait on its queue
// before the ready record as well: they are not printed again.
TEST(DriverTest, StatusLinesFromTheReadyRecordOn) {
  Rig r;
  // The first record comes before the ready record and is dropped. The ready record's own status
  // prints because `ready` is set before the check. The third prints too.
  r.node->Post(dropnet::Update{.Status = "Loading VorlaneNetwork nodes..."});
  r.node->Post(dropnet::Update{.Status = "Add a peer to connect", .ID = std::string(64, 'a'),
                               .Ready = true});
  r.node->Post(dropnet::Update{.Status = "Loading VorlaneNetwork nodes..."});
  // "." matches any non-empty line, so this takes the very next line.
  EXPECT_EQ(r.Await("."), "status Add a peer to connect");
  EXPECT_EQ(r.Await("."), "status Loading VorlaneNetwork nodes...");
}

TEST(DriverTest, RecordLines) {
  struct Case {
    dropnet::FileUpdate f;
    std::string line;
  };
  // FileLine picks the kind in order Failed, Ready, then Done > 0. A ready zero-byte file reads
  // "ready 0/0", and a failed one with Done 0 reads "failed", not "announce".
  const Case cases[] = {
      {{.ID = "f1", .Name = "a b.txt", .Size = 10}, "file f1 out announce 0/10 a b.txt"},
      {{.ID = "f1", .Name = "a", .Size = 10, .Done = 4, .Incoming = true},
       "file f1 in progress 4/10 a"},
      {{.ID = "f2", .Name = "z", .Size = 0, .Ready = true}, "file f2 out ready 0/0 z"},
      {{.ID = "f3", .Name = "a", .Size = 10, .Incoming = true, .Failed = true,
        .Err = "unexpected EOF"},
       "file f3 in failed 0/10 a: unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileLine(c.f), c.line);
}

TEST(DriverTest, CommandsAnswerOrSayWhatWentWrong) {
  Rig r;
  // Handle returns true for every command except quit.
  EXPECT_TRUE(r.driver->Handle("disconnect"));
  EXPECT_EQ(r.Await("."), "disconnected");
  r.node->FailDisconnect(Error::New("no"));
  r.driver->Handle("disconnect");
  EXPECT_EQ(r.Await("."), "error disconnect: no");
  r.driver->Handle("release");
  EXPECT_EQ(r.Await("."), "released");
  EXPECT_EQ(r.node->calls().released, 1);
  // f9 was never held, so the save fails before any path is touched.
  r.driver->Handle("save f9 /nonexistent/x");
  EXPECT_EQ(r.Await("."), "save-failed f9: that file is no longer in this session");
  r.driver->Handle("stats");
  EXPECT_TRUE(std::regex_match(r.Await("."), std::regex("stats cpu_s=\\d+\\.\\d{3} rss_kb=\\d+ t=\\d+")));
  r.driver->Handle("frobnicate 1");
  EXPECT_EQ(r.Await("."), "error unknown command: frobnicate 1");
  // An empty line is ignored: it returns true and emits nothing.
  EXPECT_TRUE(r.driver->Handle(""));
  EXPECT_FALSE(r.driver->Handle("quit"));
}

}  // namespace
}  // namespace wd::driver
