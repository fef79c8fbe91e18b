#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "dropnet/folders.h"
#include "session/test_support.h"

namespace wd::dropnet {
namespace {

using session::testing::PutFile;
using session::testing::TempDir;

std::set<std::string> Names(const TempDir& d) {
  std::vector<std::string> names = d.Names();
  return {names.begin(), names.end()};
}

TEST(Folders, Incoming) {
  struct Case {
    FolderEnv env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // $TMPDIR holds the user's own files too: the program keeps to a folder of its own.
           {{.tmpDir = "/scratch/me", .cacheHome = "/c", .home = "/home/me", .uid = 1000},
            "/scratch/me/wendrall-drop-1000"},
           {{.tmpDir = "/tmp/", .uid = 0}, "/tmp/wendrall-drop-0"},
           {{.cacheHome = "/c", .home = "/home/me"}, "/c/Wendrall Drop/incoming"},
           // A relative cache folder is not a cache folder.
           {{.cacheHome = "rel", .home = "/home/me"}, "/home/me/.cache/Wendrall Drop/incoming"},
           {{.home = "/home/me/"}, "/home/me/.cache/Wendrall Drop/incoming"},
       }) {
    EXPECT_EQ(incomingDir(c.env), c.want);
  }
}

// The type and permission bits of what is at `path`, not following a link; 0 when nothing is.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(Folders, PrepareIncoming) {
  const unsigned kOwnerOnly = S_IFDIR | 0700;
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> before;  // lays out "p" and what is at "p/in" first
    std::string refused;  // empty: prepared as an owner-only folder; else the error's ending
    std::string kept;     // a folder whose permissions the refusal leaves alone
    unsigned keptMode = 0;
    bool needsRoot = false;
  };
  auto parent = [](const TempDir& t) { ASSERT_EQ(::mkdir(t.File("p").c_str(), 0700), 0); };
  auto folder = [](const std::string& path, unsigned mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {"missing, with its parent", [](const TempDir&) {}},
      {"own folder open to others",
       [&](const TempDir& t) {
         parent(t);
         folder(t.File("p/in"), 0755);
       }},
      // A link laid by another user would lead the received bytes, and the start-up's
      // clean-up, into a folder of their choosing.
      {"symbolic link to a folder",
       [&](const TempDir& t) {
         parent(t);
         folder(t.File("elsewhere"), 0755);
         ASSERT_EQ(::symlink(t.File("elsewhere").c_str(), t.File("p/in").c_str()), 0);
       },
       "is a symbolic link", "elsewhere", S_IFDIR | 0755},
      {"a file",
       [&](const TempDir& t) {
         parent(t);
         PutFile(t.File("p/in"), "x");
       },
       "is not a folder"},
      {"another user's folder",
       [&](const TempDir& t) {
         parent(t);
         folder(t.File("p/in"), 0777);
         ASSERT_EQ(::chown(t.File("p/in").c_str(), 65534, 65534), 0);
       },
       "belongs to another user (uid 65534)", "p/in", S_IFDIR | 0777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::getuid() != 0) continue;  // making another user's folder needs root
    TempDir t;
    c.before(t);
    const std::string dir = t.File("p/in");
    Status s = prepareIncoming(dir);
    if (c.refused.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(Mode(dir), kOwnerOnly);
      EXPECT_EQ(Mode(t.File("p")), kOwnerOnly);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrIncomingNotOwn));
    EXPECT_EQ(s.error().Message(), "the folder of received files " + dir + " " + c.refused);
    if (!c.kept.empty()) {
      EXPECT_EQ(Mode(t.File(c.kept)), c.keptMode);
    }
  }
}

TEST(Folders, SingleInstanceSocket) {
  const std::string shortDir = "/home/me/.local/share/Wendrall Drop";
  // "/drop.sock" is 10 bytes: a folder of 90 bytes gives a path of exactly 100.
  const std::string at100 = "/" + std::string(89, 'a');
  const std::string at101 = "/" + std::string(90, 'a');
  struct Case {
    std::string appDir;
    FolderEnv env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {shortDir, {.runtimeDir = "/run/user/1000", .uid = 1000}, shortDir + "/drop.sock"},
           {at100, {.runtimeDir = "/run/user/1000", .uid = 1000}, at100 + "/drop.sock"},
           {at101, {.runtimeDir = "/run/user/1000", .uid = 1000},
            "/run/user/1000/wendrall-drop.sock"},
           // Without a runtime folder the shared temporary folder holds one name per user.
           {at101, {.tmpDir = "/var/tmp", .uid = 1000}, "/var/tmp/wendrall-drop.1000.sock"},
           {at101, {.uid = 1000}, "/tmp/wendrall-drop.1000.sock"},
       }) {
    EXPECT_EQ(singleInstancePath(c.appDir, c.env), c.want);
  }
}

TEST(Folders, RemoveLeftovers) {
  TempDir d, outside;
  PutFile(d.File("wendrall-drop-a1b2c3"), "old");
  PutFile(d.File("keep.txt"), "mine");
  PutFile(d.File("xwendrall-drop-1"), "mine");
  ASSERT_EQ(::mkdir(d.File("wendrall-drop-dir").c_str(), 0700), 0);
  PutFile(outside.File("target"), "not a leftover");
  ASSERT_EQ(::symlink(outside.File("target").c_str(), d.File("wendrall-drop-link").c_str()), 0);
  std::set<std::string> want = {"keep.txt", "xwendrall-drop-1", "wendrall-drop-dir",
                                "wendrall-drop-link"};
  if (::getuid() == 0) {
    // Another user's file in a shared folder is not ours to delete.
    PutFile(d.File("wendrall-drop-theirs"), "theirs");
    ASSERT_EQ(::chown(d.File("wendrall-drop-theirs").c_str(), 65534, 65534), 0);
    want.insert("wendrall-drop-theirs");
  }
  removeLeftovers(d.path(), kIncomingPrefix);
  EXPECT_EQ(Names(d), want);
  EXPECT_EQ(Names(outside), std::set<std::string>{"target"});
}

TEST(InstanceGuardTest, SecondRefusedStaleRemoved) {
  TempDir d;
  const std::string path = d.File("drop.sock");
  {
    // A killed run leaves its socket file behind with nobody listening.
    auto stale = LocalListener::Listen(path);
    ASSERT_TRUE(stale);
    ASSERT_TRUE((*stale)->Close());
  }
  ASSERT_TRUE(Names(d).contains("drop.sock"));
  auto first = InstanceGuard::Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = InstanceGuard::Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().Message(), "Wendrall Drop is already running");
  (*first)->Close();
  EXPECT_FALSE(Names(d).contains("drop.sock"));
  auto third = InstanceGuard::Acquire(path);
  EXPECT_TRUE(third);
}

// Every connection is answered and let go: copies started again and again while one runs do
// not fill the listener's backlog until a later copy finds nobody answering and runs too.
TEST(InstanceGuardTest, ManyAttemptsStillRefused) {
  TempDir d;
  const std::string path = d.File("drop.sock");
  auto guard = InstanceGuard::Acquire(path);
  ASSERT_TRUE(guard);
  TaskGroup tasks;
  tasks.Spawn([&](const Context& c) { (*guard)->Serve(c); });
  for (int i = 0; i < 40; i++) {
    auto again = InstanceGuard::Acquire(path);
    ASSERT_FALSE(again) << "attempt " << i;
    ASSERT_TRUE(Is(again.error(), ErrAlreadyRunning));
  }
  tasks.Cancel();
  EXPECT_TRUE(tasks.Wait());
}

TEST(InstanceGuardTest, ForeignSocketNeitherRemovedNorTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
  const std::string path = d.File("wendrall-drop.0.sock");
  // Another user listens on the path this user would use.
  auto theirs = LocalListener::Listen(path);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto got = InstanceGuard::Acquire(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrForeignSocket));
  EXPECT_FALSE(Is(got.error(), ErrAlreadyRunning));
  EXPECT_NE(got.error().Message().find(path), std::string::npos) << got.error().Message();
  // Nobody listening there any more: still not removed.
  ASSERT_TRUE((*theirs)->Close());
  got = InstanceGuard::Acquire(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrForeignSocket));
  EXPECT_TRUE(Names(d).contains("wendrall-drop.0.sock"));
}

}  // namespace
}  // namespace wd::dropnet
